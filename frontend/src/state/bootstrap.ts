import { FFmpegSetupService, AppService, AuthService, SystemService, UpdaterService } from '@/bridge/services';
import { t } from '@/i18n/i18n';
import { errorText } from '@/lib/error-text';
import { log } from '@/lib/log';
import { applySession, refreshProjectFolder } from './commands';
import { startEventBridge } from './events';
import { refreshSnapshot } from './snapshot';
import { useAppStore, type Platform } from './store';
import { pushFailureNotice } from './user-message';

const sessionTokenKey = 'zelmar.session.token';
const platforms: ReadonlySet<string> = new Set(['darwin', 'windows', 'linux']);

let run: Promise<void> | null = null;

// The start-up sequence runs once per document; later requests share it.
export function startBootstrap(): Promise<void> {
  run ??= bootstrap();
  return run;
}

export function resetBootstrap(): void {
  run = null;
}

async function bootstrap(): Promise<void> {
  const store = () => useAppStore.getState();
  try {
    try {
      window.sessionStorage.removeItem(sessionTokenKey);
    } catch {
      // Nothing to remove when storage is unavailable.
    }
    store().setBootstrap('loading');
    log.info('bootstrap: start');

    // Subscribe before any read, so no change between a read and its
    // events is missed.
    startEventBridge();

    void readUpdateSnapshot();
    void refreshProjectFolder(false);
    void readTranslateTargets();

    store().setPlatform(await readPlatform());
    await readToolchain();
    await restoreLastProject();
    await restoreSession();

    store().setBootstrap('done');
    log.info('bootstrap: done');
  } catch (err) {
    log.error('bootstrap: unexpected failure', { error: err });
    store().setBootstrap('error');
  }
}

async function readUpdateSnapshot(): Promise<void> {
  try {
    useAppStore.getState().applyUpdate(await UpdaterService.GetSnapshot());
  } catch (err) {
    log.warn('update: snapshot unavailable', { error: err });
  }
}

async function readTranslateTargets(): Promise<void> {
  try {
    const targets = await SystemService.TranslateTargets();
    useAppStore.getState().setTranslateTargets(targets);
    log.info('translate: targets loaded', { count: targets.length });
  } catch (err) {
    log.warn('translate: target table read failed', { error: err });
    useAppStore.getState().setTranslateTargets([]);
  }
}

async function readPlatform(): Promise<Platform> {
  try {
    const answer = await SystemService.Platform();
    return platforms.has(answer) ? (answer as Platform) : 'web';
  } catch (err) {
    log.warn('bootstrap: platform detection failed', { error: err });
    return 'web';
  }
}

async function readToolchain(): Promise<void> {
  const store = useAppStore.getState();
  try {
    const snapshot = await FFmpegSetupService.GetSnapshot();
    store.applyToolchain(snapshot);
    log.info('toolchain: snapshot', {
      revision: snapshot.revision,
      phase: snapshot.phase,
      ready: snapshot.status.ready,
    });
  } catch (err) {
    log.warn('bootstrap: toolchain snapshot read failed', { error: err });
    store.applyToolchain({
      revision: 0,
      installID: '',
      phase: 'idle',
      pct: 0,
      indeterminate: false,
      status: { ready: false, ffmpegPath: '', ffprobePath: '', version: '', source: '', reason: 'status unavailable' },
      error: '',
    });
  }
}

async function restoreLastProject(): Promise<void> {
  try {
    const loaded = await AppService.LoadLastProject();
    log.info('bootstrap: LoadLastProject', { loaded });
    await refreshSnapshot();
  } catch (err) {
    log.warn('bootstrap: last-project restore failed; starting fresh', { error: err });
    useAppStore.getState().pushNotice(t('errors.restoreProject'), 'info');
  }
}

// How long start-up waits for the saved sign-in. Reading it may wait on the
// system keyring (an unlock prompt nobody has answered yet, a hung daemon);
// after this the screens show signed out, saying that the keyring is being
// asked, and the session follows when it arrives.
export const keyringPatienceMs = 2000;

async function restoreSession(): Promise<void> {
  const restored = settleRestore();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const patience = new Promise<'waiting'>((resolve) => {
    timer = setTimeout(() => resolve('waiting'), keyringPatienceMs);
  });
  const first = await Promise.race([restored.then(() => 'settled' as const), patience]);
  clearTimeout(timer);
  if (first === 'settled') return;
  const store = useAppStore.getState();
  log.info('bootstrap: the saved sign-in has not been read yet; going on');
  if (store.session.status === 'unknown') store.sessionAnonymous();
  store.setKeyringAsked(true);
}

async function settleRestore(): Promise<void> {
  try {
    applySession(await AuthService.RestoreSession());
  } catch (err) {
    const store = useAppStore.getState();
    if (store.session.status === 'unknown') store.sessionAnonymous();
    // Having to sign in is the ordinary state after a sign-out, not news;
    // nor is a restore that a sign-in of the user's own overtook.
    const overtaken = store.session.status === 'authenticated';
    if (!overtaken && !errorText(err).includes('Login required')) pushFailureNotice(err, 'app');
  } finally {
    useAppStore.getState().setKeyringAsked(false);
  }
}
