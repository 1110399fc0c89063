import { useTranslation } from 'react-i18next';
import { TitleBar } from '@/chrome/title-bar';
import './loading-view.css';

export function LoadingView() {
  const { t } = useTranslation();
  return (
    <div className="loading-view">
      <TitleBar />
      <main className="loading-view-main">
        <p className="loading-view-status" role="status" aria-live="polite">
          {t('app.starting')}
        </p>
      </main>
    </div>
  );
}
