import { useTranslation } from 'react-i18next';
import { interfaceInert } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { FailureDetails } from './failure-details';
import './notices-region.css';

// Transient messages, oldest first, each until the user dismisses it. The
// region takes its own room in the page flow, so a notice never lies over the
// screen's heading or its controls. While the interface is inert under the
// update prompt, the region is drawn over the prompt instead (`overPrompt`),
// outside the inert part, where notices can be read and dismissed.
export function NoticesRegion({ overPrompt = false }: { overPrompt?: boolean }) {
  const { t } = useTranslation();
  const notices = useAppStore((s) => s.notices);
  const dismiss = useAppStore((s) => s.dismissNotice);
  const inert = useAppStore(interfaceInert);
  if (notices.length === 0 || inert !== overPrompt) return null;
  return (
    <section className={overPrompt ? 'notices notices-over-prompt' : 'notices'} aria-label={t('app.notifications')}>
      <ul className="notices-list">
        {notices.map((n) => (
          <li key={n.id} className={`notice notice-${n.severity}${n.remember !== undefined ? ' notice-quiet' : ''}`}>
            <div className="notice-body">
              <div role="alert" className="notice-message">
                {n.key !== undefined ? t(n.key) : n.message}
              </div>
              <FailureDetails text={n.details} />
            </div>
            <button
              type="button"
              className="notice-dismiss"
              aria-label={t('app.dismiss')}
              title={t('app.dismiss')}
              onClick={() => dismiss(n.id)}
            >
              <span aria-hidden="true">✕</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
