import { useTranslation } from 'react-i18next';
import { useAppStore } from '@/state/store';
import { WindowButtons } from './window-buttons';
import './title-bar.css';

// The bar above the loading view and the setup screen; it drags the window.
export function TitleBar() {
  const { t } = useTranslation();
  const mac = useAppStore((s) => s.platform === 'darwin');
  return (
    <div className="title-bar">
      <div className="title-bar-side">{mac && <WindowButtons />}</div>
      <div className="title-bar-name">{t('app.name')}</div>
      <div className="title-bar-side title-bar-side-end">{!mac && <WindowButtons />}</div>
    </div>
  );
}
