import { useTranslation } from 'react-i18next';
import { SystemService } from '@/bridge/services';
import { HomeButton } from '@/chrome/home-button';
import { ScreenHeading } from '@/chrome/screen-heading';
import { StageNotice } from '@/chrome/stage-notice';
import { log } from '@/lib/log';
import { startStage } from '@/state/commands';
import { isBusy } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { pushFailureNotice } from '@/state/user-message';
import { ClipCard } from './clip-card';
import { isReady } from './clip-state';
import './render-screen.css';

// The gallery of clips with their renders, and the way out to the next project.
export function RenderScreen() {
  const { t } = useTranslation();
  const clips = useAppStore((s) => s.clips);
  const outputDir = useAppStore((s) => s.project?.outputDir ?? '');
  const busy = useAppStore(isBusy);
  const stale = useAppStore((s) => s.workflow.splitting.stale);
  const ready = clips.filter(isReady).length;

  const openOutput = async () => {
    try {
      await SystemService.RevealInFinder(outputDir);
    } catch (err) {
      log.error('ui: reveal output folder failed', { path: outputDir, error: err });
      pushFailureNotice(err);
    }
  };

  const renderAll = () => {
    // The command has already shown why it failed.
    startStage('rendering').catch(() => {});
  };

  return (
    <div className="render-screen">
      <ScreenHeading
        eyebrow={t('render.eyebrow')}
        title={t('render.title')}
        description={t('render.description')}
        actions={
          <>
            <button
              type="button"
              className="button"
              disabled={busy || outputDir === ''}
              onClick={() => void openOutput()}
            >
              {t('render.openOutput')}
            </button>
            <button
              type="button"
              className="button button-primary"
              disabled={busy || stale || clips.length === 0}
              onClick={renderAll}
            >
              {t('render.renderAll')}
            </button>
          </>
        }
      />

      <StageNotice stage="rendering" />

      {stale && <p className="render-stale">{t('render.stale')}</p>}

      <p className="render-summary">
        <span className="render-summary-count">{t('render.ready', { ready, total: clips.length })}</span>
        <span className="render-summary-note">{t('render.summaryNote')}</span>
      </p>

      {clips.length > 0 && (
        <ul className="render-gallery">
          {clips.map((clip) => (
            <li key={clip.index} className="render-gallery-item">
              <ClipCard clip={clip} />
            </li>
          ))}
        </ul>
      )}

      <section className="render-next" aria-label={t('render.nextLabel')}>
        <div className="render-next-text">
          <h2 className="render-next-title">{t('render.nextTitle')}</h2>
          <p className="render-next-body">{t('render.nextBody')}</p>
        </div>
        <HomeButton labelled />
      </section>
    </div>
  );
}
