import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '@/lib/error-text';
import { log } from '@/lib/log';
import './error-screen.css';

interface Props {
  children: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

// Replaces the whole interface when drawing a view fails. Failures of
// operations never get here: they are shown as notices.
export class ErrorScreenGuard extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    log.error('ui: uncaught render error', { error, componentStack: info.componentStack ?? '' });
  }

  private retry = () => this.setState({ error: null, failed: false });

  render() {
    if (this.state.failed) return <ErrorScreen error={this.state.error} onRetry={this.retry} />;
    return this.props.children;
  }
}

function ErrorScreen({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="error-screen" role="alert">
      <div className="error-screen-panel">
        <h1 className="error-screen-title">{t('app.errorTitle')}</h1>
        <p className="error-screen-message">{errorText(error)}</p>
        <button type="button" className="button button-primary" onClick={onRetry}>
          {t('app.tryAgain')}
        </button>
      </div>
    </div>
  );
}
