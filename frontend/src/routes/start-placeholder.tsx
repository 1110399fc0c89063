import { useTranslation } from 'react-i18next';
import { NoticesRegion } from '@/overlays/notices-region';
import { useAppStore } from '@/state/store';
import './start-placeholder.css';

export function StartPlaceholder() {
  const { t } = useTranslation();
  const starting = useAppStore((s) => s.bootstrap === 'idle' || s.bootstrap === 'loading');
  return (
    <main className="start-placeholder">
      <h1 className="start-placeholder-name">{t('app.name')}</h1>
      {starting && (
        <p className="start-placeholder-status" role="status" aria-live="polite">
          {t('app.starting')}
        </p>
      )}
      <NoticesRegion />
    </main>
  );
}
