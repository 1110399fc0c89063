import { useTranslation } from 'react-i18next';
import { t as translate } from '@/i18n/i18n';
import { log } from '@/lib/log';
import { acknowledgePresentation, cancelCurrentJob } from '@/state/commands';
import { flushEdits } from '@/state/save-queue';
import { awaitingReview, reviewContinuing } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import './review-bar.css';

// Edits made during the review are written before the run goes on, so that
// the next stage works from them.
// Editing stops from the press on: a keystroke after it would be written
// to a run that has moved on, and be refused.
async function continueRun(): Promise<void> {
  const store = useAppStore.getState();
  const { runID, jobID } = store.workflow;
  store.setReviewContinuing(jobID);
  try {
    await flushEdits();
  } catch (err) {
    log.warn('review: edits not written; the run waits', { error: err });
    useAppStore.getState().setReviewContinuing(null);
    useAppStore.getState().pushNotice(translate('nav.unsavedEdits'));
    return;
  }
  // Stays set for this stop: the next one has a job of its own.
  if (!(await acknowledgePresentation(runID, jobID))) useAppStore.getState().setReviewContinuing(null);
}

// Shown while an automatic run waits for the user to review what a stage
// made: Continue lets it go on, Cancel ends it.
export function ReviewBar() {
  const { t } = useTranslation();
  const waiting = useAppStore(awaitingReview);
  const stage = useAppStore((s) => s.workflow.stage);
  const sending = useAppStore(reviewContinuing);
  if (!waiting) return null;
  const key = stage === 'extraction' ? 'components.review.extraction' : 'components.review.splitting';
  const onContinue = () => {
    if (!sending) void continueRun();
  };
  return (
    <section className="review-bar" aria-label={t('select.review.label')}>
      <p className="review-bar-message" role="status">
        {t(key)}
      </p>
      <div className="review-bar-actions">
        <button type="button" className="button" onClick={() => void cancelCurrentJob()}>
          {t('app.cancel')}
        </button>
        <button type="button" className="button button-primary" disabled={sending} onClick={onContinue}>
          {t('components.review.continue')}
          <span aria-hidden="true">→</span>
        </button>
      </div>
    </section>
  );
}
