import { useTranslation } from 'react-i18next';
import { SystemService } from '@/bridge/services';
import { log } from '@/lib/log';
import { useAppStore } from '@/state/store';
import './window-buttons.css';

type WindowAction = 'minimise' | 'maximise' | 'close';

const actions: Record<WindowAction, { glyph: string; call: () => Promise<void> }> = {
  minimise: { glyph: '–', call: () => SystemService.Minimise() },
  maximise: { glyph: '□', call: () => SystemService.Maximise() },
  close: { glyph: '✕', call: () => SystemService.Close() },
};

function press(action: WindowAction): void {
  log.info(`ui: ${action} window`);
  actions[action].call().catch((err: unknown) => log.warn(`ui: ${action} window failed`, { error: err }));
}

// The window has no system frame, so its buttons are drawn here in the
// platform's own manner; a browser tab has none.
export function WindowButtons() {
  const { t } = useTranslation();
  const platform = useAppStore((s) => s.platform);
  if (platform === 'web') return null;
  const mac = platform === 'darwin';
  const order: WindowAction[] = mac ? ['close', 'minimise', 'maximise'] : ['minimise', 'maximise', 'close'];
  return (
    <div className={mac ? 'window-buttons window-buttons-mac' : 'window-buttons window-buttons-caption'}>
      {order.map((action) => (
        <button
          key={action}
          type="button"
          className={`window-button window-button-${action}`}
          aria-label={t(`app.${action}`)}
          title={t(`app.${action}`)}
          onClick={() => press(action)}
        >
          {!mac && <span aria-hidden="true">{actions[action].glyph}</span>}
        </button>
      ))}
    </div>
  );
}
