import { useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { AuthService } from '@/bridge/services';
import { CheckIcon } from '@/chrome/icons';
import { log } from '@/lib/log';
import { applySession, ownSignOut } from '@/state/commands';
import { isBusy } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { describeError } from '@/state/user-message';

// Pushes the failure's notice; answers its text and the notice's id.
function notify(err: unknown): { message: string; id: number | undefined } {
  const { message, details } = describeError(err);
  const store = useAppStore.getState();
  store.pushNotice(message, 'error', { scope: 'app', details });
  return { message, id: useAppStore.getState().notices.at(-1)?.id };
}

function SignInForm() {
  const { t } = useTranslation();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  // The flag in state lags a render behind; a second quick submit must not slip through.
  const inFlight = useRef(false);
  // The notice of the last failed attempt: it is about a failure that a
  // successful sign-in has put right, so that takes it away.
  const failedNotice = useRef<number | undefined>(undefined);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (inFlight.current) return;
    inFlight.current = true;
    setSubmitting(true);
    setError(null);
    try {
      applySession(await AuthService.Login(username, password));
      log.info('ui: sign-in succeeded on setup screen');
      if (failedNotice.current !== undefined) useAppStore.getState().dismissNotice(failedNotice.current);
      failedNotice.current = undefined;
    } catch (err) {
      const failure = notify(err);
      failedNotice.current = failure.id;
      setError(failure.message);
    } finally {
      inFlight.current = false;
      setPassword('');
      setSubmitting(false);
    }
  };

  const cancel = () => {
    AuthService.CancelLogin().catch((err: unknown) => log.warn('ui: sign-in cancel failed', { error: err }));
  };

  return (
    <form className="setup-form" aria-label={t('setup.account.formLabel')} noValidate onSubmit={(e) => void submit(e)}>
      {error !== null && (
        <p className="inline-alert" role="alert">
          {error}
        </p>
      )}
      <label className="setup-field">
        <span>{t('login.username')}</span>
        <input
          type="text"
          name="username"
          autoComplete="username"
          required
          disabled={submitting}
          value={username}
          onChange={(e) => setUsername(e.target.value)}
        />
      </label>
      <label className="setup-field">
        <span>{t('login.password')}</span>
        <input
          type="password"
          name="password"
          autoComplete="current-password"
          required
          disabled={submitting}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <div className="setup-row">
        <button type="submit" className="button button-primary" disabled={submitting}>
          {submitting ? t('login.submitting') : t('login.submit')}
        </button>
        {submitting && (
          <button type="button" className="button" onClick={cancel}>
            {t('app.cancel')}
          </button>
        )}
      </div>
    </form>
  );
}

function SignedIn({ user }: { user: string }) {
  const { t } = useTranslation();
  const blocked = useAppStore((s) => isBusy(s) || s.projectSwitching);
  const [signingOut, setSigningOut] = useState(false);
  const inFlight = useRef(false);

  const signOut = async () => {
    const s = useAppStore.getState();
    if (inFlight.current || isBusy(s) || s.projectSwitching) return;
    inFlight.current = true;
    setSigningOut(true);
    log.info('ui: sign-out requested on setup screen');
    await ownSignOut(async () => {
      try {
        await AuthService.Logout();
      } catch (err) {
        notify(err);
      }
      // Whatever the sign-out did, show the session as the back end has it.
      try {
        applySession(await AuthService.GetSession());
      } catch (err) {
        log.warn('ui: sign-out session read failed', { error: err });
        notify(err);
      }
    });
    inFlight.current = false;
    setSigningOut(false);
  };

  return (
    <div className="setup-stack">
      <p className="setup-status setup-status-ok">
        <CheckIcon />
        <span>{t('setup.account.signedIn', { user })}</span>
      </p>
      <div className="setup-row">
        <button type="button" className="button" disabled={signingOut || blocked} onClick={() => void signOut()}>
          {t('app.signOut')}
        </button>
      </div>
    </div>
  );
}

export function AccountCard() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.session.status);
  const user = useAppStore((s) => s.session.session?.username ?? '');
  const keyringAsked = useAppStore((s) => s.keyringAsked);
  return (
    <section className="setup-card card" aria-labelledby="setup-account-title">
      <h2 id="setup-account-title" className="setup-card-title">
        {t('setup.account.title')}
      </h2>
      {status !== 'authenticated' && keyringAsked && (
        <p className="setup-status" role="status">
          {t('setup.account.keyringAsked')}
        </p>
      )}
      {status === 'authenticated' ? <SignedIn user={user} /> : <SignInForm />}
    </section>
  );
}
