import { useTranslation } from 'react-i18next';
import { cancelCurrentJob } from '@/state/commands';
import { isBusy } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { HomeButton } from './home-button';
import { StepNav } from './step-nav';
import { WindowButtons } from './window-buttons';
import './project-header.css';

export function ProjectHeader() {
  const { t } = useTranslation();
  const mac = useAppStore((s) => s.platform === 'darwin');
  const busy = useAppStore(isBusy);
  const username = useAppStore((s) => s.session.session?.username ?? '');
  return (
    <header className="project-header glass">
      <div className="project-header-start">
        {mac ? <WindowButtons /> : <span className="project-header-mark">{t('app.name')}</span>}
      </div>
      <div className="project-header-centre">
        <HomeButton />
        <StepNav />
      </div>
      <div className="project-header-end">
        {busy ? (
          <button type="button" className="button button-quiet" onClick={() => void cancelCurrentJob()}>
            {t('app.cancel')}
          </button>
        ) : (
          <span className="project-header-user">{username}</span>
        )}
        {!mac && <WindowButtons />}
      </div>
    </header>
  );
}
