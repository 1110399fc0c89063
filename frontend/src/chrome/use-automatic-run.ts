import { useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { acknowledgePresentation } from '@/state/commands';
import { useAppStore } from '@/state/store';
import { pathOfStage } from './screens';

// The pause in which the user sees a finished stage before the run moves on.
export const presentationPauseMs = 670;

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Takes the user along as an automatic run moves from stage to stage, and
// lets the back end move on once a finished stage has been shown.
export function useAutomaticRun(): void {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const automatic = useAppStore((s) => s.workflow.automatic);
  const stage = useAppStore((s) => s.workflow.stage);
  const jobID = useAppStore((s) => s.workflow.jobID);
  const mode = useAppStore((s) => s.workflow.mode);
  const phase = useAppStore((s) => s.workflow.phase);
  const runID = useAppStore((s) => s.workflow.runID);
  // The user reviews each presented stage and continues by hand.
  const review = useAppStore((s) => s.project?.reviewBeforeBurnIn === true);
  const followed = useRef('');
  const here = useRef(pathname);

  // Declared first, so the effects below read the committed location.
  useEffect(() => {
    here.current = pathname;
  }, [pathname]);

  useEffect(() => {
    if (!automatic || stage === '' || jobID === followed.current) return;
    followed.current = jobID;
    const path = pathOfStage(stage);
    if (path && here.current !== path) void navigate(path, { replace: true });
  }, [automatic, stage, jobID, navigate]);

  useEffect(() => {
    if (mode !== 'automatic' || phase !== 'presenting' || review) return;
    if (prefersReducedMotion()) {
      void acknowledgePresentation(runID, jobID);
      return;
    }
    const timer = window.setTimeout(() => void acknowledgePresentation(runID, jobID), presentationPauseMs);
    return () => window.clearTimeout(timer);
  }, [mode, phase, runID, jobID, review]);
}
