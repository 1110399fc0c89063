import { useRef } from 'react';
import { Outlet, useLocation } from 'react-router';
import { NoticesRegion } from '@/overlays/notices-region';
import { awaitingReview, isBusy } from '@/state/selectors';
import { useAppStore, type StoreData } from '@/state/store';
import { BusyVeil } from './busy-veil';
import { ProjectHeader } from './project-header';
import { ReviewBar } from './review-bar';
import { SourceMissingBar, useLoadFindings } from './source-missing-bar';
import { useArrival } from './use-arrival';
import { useAutomaticRun } from './use-automatic-run';
import './project-shell.css';

export function viewportInert(s: StoreData): boolean {
  if (s.projectSwitching) return true;
  if (awaitingReview(s)) return false;
  return isBusy(s) && (s.workflow.mode === 'automatic' || s.workflow.clipIndex < 0);
}

// The frame of the four project screens.
export function ProjectShell() {
  const { pathname } = useLocation();
  const inert = useAppStore(viewportInert);
  const viewportRef = useRef<HTMLElement>(null);
  const onScroll = useArrival(viewportRef, pathname);
  useAutomaticRun();
  useLoadFindings();
  return (
    <div className="project-shell">
      <ProjectHeader />
      <NoticesRegion />
      <SourceMissingBar />
      <ReviewBar />
      <div className="project-shell-body">
        <main ref={viewportRef} className="project-shell-viewport" inert={inert} onScrollCapture={onScroll}>
          <div key={pathname} className="project-shell-screen" data-path={pathname}>
            <Outlet />
          </div>
        </main>
        <BusyVeil />
      </div>
    </div>
  );
}
