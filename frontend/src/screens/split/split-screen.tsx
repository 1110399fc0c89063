import { useTranslation } from 'react-i18next';
import type { Clip } from '@/bridge/records';
import { ScreenHeading } from '@/chrome/screen-heading';
import { StageNotice } from '@/chrome/stage-notice';
import { startStage } from '@/state/commands';
import { awaitingReview, isBusy, reviewContinuing } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { ClipCard, type ClipRelation } from './clip-card';
import './split-screen.css';

function relationOf(clip: Clip, previous: Clip | undefined): ClipRelation {
  if (!previous || clip.startMs === previous.endMs) return null;
  return clip.startMs > previous.endMs ? 'gap' : 'overlap';
}

// The clips of the project, each with its range and subtitle cues to edit.
export function SplitScreen() {
  const { t } = useTranslation();
  const clips = useAppStore((s) => s.clips);
  const stale = useAppStore((s) => s.workflow.splitting.stale);
  const busy = useAppStore(isBusy);
  // A run waiting for review takes edits of the clips it presents.
  const editLocked = useAppStore((s) => (isBusy(s) && !awaitingReview(s)) || reviewContinuing(s));

  const recalculateAll = () => {
    // Re-splitting throws away every edited range and cue, so ask first.
    if (clips.length > 0 && !window.confirm(t('split.recalculateConfirm'))) return;
    // The command shows its own failure.
    startStage('splitting').catch(() => {});
  };

  return (
    <div className="split-screen">
      <ScreenHeading
        eyebrow={t('split.eyebrow')}
        title={t('split.title')}
        description={t('split.description')}
        actions={
          <button type="button" className="button button-primary" disabled={busy} onClick={recalculateAll}>
            {t('split.recalculateAll')}
          </button>
        }
      />
      <StageNotice stage="splitting" />
      {stale && <p className="split-stale">{t('split.stale')}</p>}
      <p className="split-summary">
        <span className="split-count">{t('split.clips', { count: clips.length })}</span>
        <span>{t('split.sourceTime')}</span>
        <span>{t('split.autosave')}</span>
      </p>
      {clips.length === 0 ? (
        <div className="split-empty card">
          <h2 className="split-empty-title">{t('split.emptyTitle')}</h2>
          <p className="split-empty-body">{t('split.emptyBody')}</p>
        </div>
      ) : (
        <ol className="split-clips">
          {clips.map((clip, i) => (
            <li key={clip.index}>
              <ClipCard clip={clip} relation={relationOf(clip, clips[i - 1])} busy={editLocked} />
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
