import { useTranslation } from 'react-i18next';
import type { Stage } from '@/bridge/records';
import { FailureDetails } from '@/overlays/failure-details';
import { startStage } from '@/state/commands';
import { describeFailure } from '@/state/failure-text';
import { useAppStore } from '@/state/store';
import './stage-notice.css';

// Tells the user a stage ended badly or was cancelled, and offers to run it again.
export function StageNotice({ stage }: { stage: Stage }) {
  const { t } = useTranslation();
  const wfStage = useAppStore((s) => s.workflow.stage);
  const phase = useAppStore((s) => s.workflow.phase);
  const error = useAppStore((s) => s.workflow.error);
  if (wfStage !== stage || (phase !== 'error' && phase !== 'cancelled')) return null;
  const failure = describeFailure(error);
  const message = error !== '' ? failure.message : t('components.stageCancelled');
  const retry = () => {
    // The command has already told the user when the retry failed.
    startStage(stage).catch(() => {});
  };
  return (
    <div className={`stage-notice stage-notice-${phase}`}>
      <div className="stage-notice-body">
        <p className="stage-notice-message" role={phase === 'error' ? 'alert' : 'status'}>
          {message}
        </p>
        <FailureDetails text={failure.details} />
      </div>
      <button type="button" className="button" onClick={retry}>
        {t('app.retry')}
      </button>
    </div>
  );
}
