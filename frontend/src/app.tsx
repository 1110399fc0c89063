import { useEffect } from 'react';
import { I18nextProvider } from 'react-i18next';
import { i18n } from '@/i18n/i18n';
import { ErrorScreenGuard } from '@/overlays/error-screen';
import { NoticesRegion } from '@/overlays/notices-region';
import { UpdatePrompt } from '@/overlays/update-prompt';
import { AppRoutes } from '@/routes/app-routes';
import { startBootstrap } from '@/state/bootstrap';
import { interfaceInert } from '@/state/selectors';
import { useAppStore } from '@/state/store';

// The root arrangement: the error screen's guard around the interface and,
// above it, the update prompt. While the prompt is up, or an update is being
// installed, the interface takes no input or focus.
export function App() {
  const inert = useAppStore(interfaceInert);

  useEffect(() => {
    void startBootstrap();
  }, []);

  return (
    <I18nextProvider i18n={i18n}>
      <ErrorScreenGuard>
        <div className="interface" inert={inert}>
          <AppRoutes />
        </div>
        <UpdatePrompt />
        <NoticesRegion overPrompt />
      </ErrorScreenGuard>
    </I18nextProvider>
  );
}
