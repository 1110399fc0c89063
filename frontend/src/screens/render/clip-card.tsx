import { useState, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';
import type { Aspect, Clip } from '@/bridge/records';
import { SystemService } from '@/bridge/services';
import { FilmIcon, RefreshIcon } from '@/chrome/icons';
import { ProgressBar } from '@/chrome/progress-bar';
import { useTimeLeft } from '@/chrome/time-left';
import { aspectLabel, clipFiles, type ClipFile } from '@/lib/canvases';
import { formatShortDuration, formatTimeLeft } from '@/lib/duration';
import { log } from '@/lib/log';
import { cancelCurrentJob, startRenderClip } from '@/state/commands';
import { isBusy } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { pushFailureNotice } from '@/state/user-message';
import { FailureDetails } from '@/overlays/failure-details';
import { describeFailure } from '@/state/failure-text';
import { ClipPlayer } from './clip-player';
import { wasStopped } from './clip-state';
import './clip-card.css';

type Tone = 'active' | 'changed' | 'ready';

function statusOf(clip: Clip): { key: string; tone: Tone } {
  const tone: Tone = clip.status === 'rendering' ? 'active' : clip.needsRender ? 'changed' : 'ready';
  if (clip.status === 'rendering') return { key: 'render.status.rendering', tone };
  if (wasStopped(clip)) return { key: 'render.status.stopped', tone: 'changed' };
  if (clip.status === 'failed') return { key: 'render.status.failed', tone };
  if (clip.needsRender) return { key: 'render.status.needsRender', tone };
  return { key: 'render.status.ready', tone };
}

function actionKey(clip: Clip): string {
  if (wasStopped(clip)) return 'render.action.renderAgain';
  if (clip.status === 'failed') return 'render.action.retry';
  if (clip.outputPath !== '') return 'render.action.reRender';
  return 'render.action.render';
}

const unsetAspect: Aspect = { width: 0, height: 0 };

function ratioOf(aspect: Aspect): number {
  return aspect.width > 0 && aspect.height > 0 ? aspect.width / aspect.height : 9 / 16;
}

async function reveal(file: ClipFile): Promise<void> {
  try {
    await SystemService.RevealInFinder(file.outputPath);
  } catch (err) {
    log.error('ui: reveal clip file failed', { path: file.outputPath, error: err });
    pushFailureNotice(err);
  }
}

// One clip of the gallery: its state, its rendered file (one per canvas of
// the project, any of which plays) and the action that renders just this
// clip again.
export function ClipCard({ clip }: { clip: Clip }) {
  const { t } = useTranslation();
  const mainAspect = useAppStore((s) => s.project?.aspect ?? unsetAspect);
  const files = clipFiles(clip, mainAspect);
  const [shownLabel, setShownLabel] = useState('');
  // A canvas the clip no longer has shows the main one.
  const shown = files.find((f) => aspectLabel(f.aspect) === shownLabel) ?? files[0];
  const canvases = files.length > 1;
  const blocked = useAppStore((s) => isBusy(s) || s.workflow.splitting.stale);
  const rendering = clip.status === 'rendering';
  const clipPct = useAppStore((s) => (rendering ? (s.job.clipProgress?.[clip.index] ?? 0) : 0));

  const clockKey = useAppStore((s) =>
    rendering && s.workflow.jobID !== '' ? `${s.workflow.jobID}:${clip.index}` : null,
  );
  const left = useTimeLeft(clockKey, clipPct);

  const number = clip.index + 1;
  const title = t('render.clip', { number });
  const status = statusOf(clip);
  const action = t(actionKey(clip));
  const headingId = `render-clip-${clip.index}`;

  const render = () => {
    // The command has already shown why it failed.
    startRenderClip(clip.index).catch(() => {});
  };

  return (
    <article className="clip-card" aria-labelledby={headingId}>
      <header className="clip-card-header">
        <div>
          <h2 id={headingId} className="clip-card-title">
            {title}
          </h2>
          <p className="clip-card-times">
            {formatShortDuration(clip.startMs)}–{formatShortDuration(clip.endMs)} ·{' '}
            {formatShortDuration(clip.endMs - clip.startMs)}
          </p>
        </div>
        <span className={`clip-card-chip clip-card-chip-${status.tone}`}>{t(status.key)}</span>
      </header>

      {canvases && (
        <div className="pill-row" role="group" aria-label={t('render.canvases', { number })}>
          {files.map((f) => {
            const label = aspectLabel(f.aspect);
            const stale = t('render.status.needsRender');
            return (
              <button
                key={label}
                type="button"
                className="pill pill-small"
                aria-pressed={f === shown}
                title={f.needsRender ? `${label} · ${stale}` : label}
                onClick={() => setShownLabel(label)}
              >
                {label}
                {f.needsRender && (
                  <>
                    <span className="clip-card-canvas-stale" aria-hidden="true" />
                    <span className="visually-hidden"> · {stale}</span>
                  </>
                )}
              </button>
            );
          })}
        </div>
      )}

      <div
        className="clip-card-media"
        style={{ '--clip-aspect': String(shown === undefined ? 9 / 16 : ratioOf(shown.aspect)) } as CSSProperties}
      >
        {shown !== undefined && shown.outputPath !== '' ? (
          <ClipPlayer path={shown.outputPath} version={shown.outputVersion} />
        ) : (
          <div className="clip-card-placeholder">
            <FilmIcon className="clip-card-placeholder-icon" />
            <p className="clip-card-placeholder-title">{t('render.placeholderTitle')}</p>
            <p className="clip-card-placeholder-body">{t('render.placeholderBody')}</p>
          </div>
        )}
      </div>

      {/* Below the media, never over it: a banner at the top of the clip
          stays in view. */}
      <div className="clip-card-actions">
        {canvases && shown !== undefined && shown.outputPath !== '' && (
          <button
            type="button"
            className="pill"
            aria-label={t('render.revealLabel', { aspect: aspectLabel(shown.aspect), number })}
            onClick={() => void reveal(shown)}
          >
            <span>{t('render.reveal')}</span>
          </button>
        )}
        <button
          type="button"
          className="pill"
          aria-label={t('render.actionLabel', { action, number })}
          disabled={blocked}
          onClick={render}
        >
          <RefreshIcon />
          <span>{action}</span>
        </button>
      </div>

      {rendering && (
        <div className="clip-card-progress">
          <ProgressBar
            value={clipPct}
            note={left !== null ? t('components.timeLeft', { duration: formatTimeLeft(left) }) : undefined}
          />
          <button type="button" className="button button-quiet" onClick={() => void cancelCurrentJob()}>
            {t('app.cancel')}
          </button>
        </div>
      )}

      {wasStopped(clip) ? (
        <p className="clip-card-note">
          {clip.outputPath !== ''
            ? `${t('render.stoppedNote')} ${t('render.previousPreserved')}`
            : t('render.stoppedNote')}
        </p>
      ) : (
        clip.error !== '' && <ClipError clip={clip} />
      )}
    </article>
  );
}

// A render failure in the user's words, the renderer's own text folded away.
function ClipError({ clip }: { clip: Clip }) {
  const { t } = useTranslation();
  const failure = describeFailure(clip.error);
  return (
    <div className="clip-card-error" role="alert">
      <p>{clip.outputPath !== '' ? `${failure.message} ${t('render.previousPreserved')}` : failure.message}</p>
      <FailureDetails text={failure.details} />
    </div>
  );
}
