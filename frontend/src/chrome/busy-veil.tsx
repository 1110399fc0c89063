import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cancelCurrentJob } from '@/state/commands';
import { useAppStore, type StoreData } from '@/state/store';
import { formatTimeLeft } from '@/lib/duration';
import { ProgressBar, clampFraction } from './progress-bar';
import { rememberTranscriptionRate, transcriptionRate, useForetoldTimeLeft, useTimeLeft } from './time-left';
import './busy-veil.css';

export const veilFadeMs = 220;

// A run in automatic mode, or a stage over all clips, covers the screen; a
// single clip render in manual mode shows its progress on the clip instead.
export function veilShown(s: StoreData): boolean {
  const wf = s.workflow;
  return wf.phase === 'working' && (wf.mode === 'automatic' || wf.clipIndex < 0);
}

function stageMessageKey(stage: string): string {
  if (stage === 'extraction') return 'components.extracting';
  if (stage === 'splitting') return 'components.findingCuts';
  return 'components.rendering';
}

// The back end names its steps in its own (English) words; each has a text
// in the catalogue, and any other step is told by its stage.
const stepKeys: Readonly<Record<string, string>> = {
  'probing video': 'components.step.probing',
  'extracting audio': 'components.step.audio',
  transcribing: 'components.step.transcribing',
  'cleaning script': 'components.step.cleaning',
  'splitting into clips': 'components.findingCuts',
  'saving clips': 'components.step.savingClips',
};

export function veilMessageKey(message: string, stage: string): string {
  return stepKeys[message] ?? stageMessageKey(stage);
}

// The steps of extraction whose share moves as their work goes (the audio,
// by FFmpeg's progress; the transcription, by the speech service's), with
// the part of the stage's share each fills. The other steps report only
// where they start, and the steps go at rates of their own, so the stage's
// rate says nothing about its time left. A service that reports no progress
// leaves the transcription to the rate it last worked at.
const measuredSteps: Readonly<Record<string, { from: number; to: number }>> = {
  'extracting audio': { from: 0.15, to: 0.45 },
  transcribing: { from: 0.45, to: 0.85 },
};

export interface VeilClock {
  key: string; // the work the rate is measured on
  fraction: number; // its share done
  step: boolean; // one step of the stage rather than the whole stage
}

// What the veil's time left is measured on: the whole stage when its share
// moves with its work (splitting, rendering); for extraction the step that
// reports as it goes, and nothing while another step runs.
export function veilClock(jobID: string | null, stage: string, message: string, pct: number): VeilClock | null {
  if (jobID === null) return null;
  if (stage !== 'extraction') return { key: jobID, fraction: pct, step: false };
  const span = measuredSteps[message];
  if (!span) return null;
  return { key: `${jobID}:${message}`, fraction: clampFraction((pct - span.from) / (span.to - span.from)), step: true };
}

// The transcription of this extraction, with the time it should take at the
// rate the service was last seen to work at (none before that is known);
// when the step after it arrives, the rate is measured again.
function useTranscriptionClock(
  jobID: string | null,
  stage: string,
  step: string,
): { key: string; expectedMs: number | null } | null {
  const audioMs = useAppStore((s) => s.workflow.sourceDurationMs);
  const began = useRef<{ jobID: string; at: number } | null>(null);
  const running = jobID !== null && stage === 'extraction' && step === 'transcribing';
  useEffect(() => {
    if (running) {
      if (began.current?.jobID !== jobID) began.current = { jobID, at: Date.now() };
      return;
    }
    const at = began.current;
    if (at === null) return;
    // Only the next step of the same job ends it; a cancelled or failed job is no measure.
    if (at.jobID === jobID && step !== '') rememberTranscriptionRate(audioMs, Date.now() - at.at);
    began.current = null;
  }, [running, jobID, step, audioMs]);
  const rate = running ? transcriptionRate() : null;
  const expectedMs = rate !== null && audioMs > 0 ? audioMs / rate : null;
  return running ? { key: `${jobID}:transcribing`, expectedMs } : null;
}

export function BusyVeil() {
  const { t } = useTranslation();
  const shown = useAppStore(veilShown);
  const message = useAppStore((s) => {
    const p = s.job.progress;
    const step = p && p.jobID === s.workflow.jobID ? p.message : '';
    return t(veilMessageKey(step, s.workflow.stage));
  });
  const step = useAppStore((s) => {
    const p = s.job.progress;
    return p && p.jobID === s.workflow.jobID ? p.message : '';
  });
  const stage = useAppStore((s) => s.workflow.stage);
  const jobID = useAppStore((s) => (shown ? s.workflow.jobID : null));
  const reported = useAppStore((s) => {
    const p = s.job.progress;
    return p && p.jobID === s.workflow.jobID ? p.pct : null;
  });
  // While it fades out the veil keeps the last share it showed, so the bar
  // does not drop back to nothing on its way out.
  const [lastShown, setLastShown] = useState(0);
  if (shown && reported !== null && reported !== lastShown) setLastShown(reported);
  const fraction = shown ? (reported ?? 0) : lastShown;
  const clock = veilClock(jobID, stage, step, fraction);
  const measured = useTimeLeft(clock?.key ?? null, clock?.fraction ?? 0);
  const transcribing = useTranscriptionClock(jobID, stage, step);
  const foretold = useForetoldTimeLeft(transcribing?.key ?? null, transcribing?.expectedMs ?? null);
  const left = measured ?? foretold;
  const stepLeft = clock?.step === true || transcribing !== null;
  // Drawn from the render that shows it until its fade has ended.
  const [drawn, setDrawn] = useState(shown);
  if (shown && !drawn) setDrawn(true);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef<HTMLElement | null>(null);
  const messageId = useId();

  // Focus moves in before paint, so no key press lands on the screen beneath.
  useLayoutEffect(() => {
    if (shown) {
      const active = document.activeElement;
      returnFocus.current = active instanceof HTMLElement && active !== document.body ? active : null;
      return;
    }
    const back = returnFocus.current;
    returnFocus.current = null;
    if (back?.isConnected) back.focus({ preventScroll: true });
    // The run may have moved on to another screen meanwhile; its heading stands in.
    else if (back) document.querySelector<HTMLElement>('[data-screen-heading]')?.focus({ preventScroll: true });
    const timer = window.setTimeout(() => setDrawn(false), veilFadeMs);
    return () => window.clearTimeout(timer);
  }, [shown]);

  useLayoutEffect(() => {
    if (shown && drawn) cancelRef.current?.focus({ preventScroll: true });
  }, [shown, drawn]);

  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        void cancelCurrentJob();
      } else if (e.key === 'Tab') {
        e.preventDefault();
        cancelRef.current?.focus({ preventScroll: true });
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [shown]);

  if (!shown && !drawn) return null;
  return (
    <div className={shown ? 'busy-veil' : 'busy-veil busy-veil-leaving'}>
      <div className="busy-veil-panel" role="dialog" aria-modal="true" aria-busy="true" aria-labelledby={messageId}>
        <span className="busy-veil-spinner" aria-hidden="true" />
        <p id={messageId} className="busy-veil-message" aria-live="polite">
          {message}
        </p>
        <div className="busy-veil-progress">
          <ProgressBar
            value={fraction}
            note={
              left !== null
                ? t(stepLeft ? 'components.stepTimeLeft' : 'components.timeLeft', {
                    duration: formatTimeLeft(left),
                  })
                : undefined
            }
          />
        </div>
        <p className="busy-veil-hint">{t('components.busyHint')}</p>
        <button ref={cancelRef} type="button" className="button" onClick={() => void cancelCurrentJob()}>
          {t('app.cancel')}
        </button>
      </div>
    </div>
  );
}
