import { isCancellation } from '@/bridge/bridge';
import type { ProjectFolderSnapshot, SessionInfo, Stage } from '@/bridge/records';
import { StoreService, SystemService } from '@/bridge/services';
import { t } from '@/i18n/i18n';
import { log } from '@/lib/log';
import { describeFailure, failureKey } from './failure-text';
import { flushEdits } from './save-queue';
import { refreshSnapshot } from './snapshot';
import { revisionOf, useAppStore } from './store';
import { pushFailureNotice, userMessage } from './user-message';

export { refreshSnapshot };

// Writes pending edits, then runs a pipeline call and reads the state back.
// A failure is logged and shown, and still reaches the caller.
export async function runPipelineCommand<T>(label: string, call: () => Promise<T>): Promise<T> {
  try {
    await flushEdits();
    log.info(label);
    const result = await call();
    await refreshSnapshot();
    return result;
  } catch (err) {
    if (!isCancellation(err)) {
      log.error(label, { error: err });
      pushFailureNotice(err);
    }
    throw err;
  }
}

export function startPipeline(): Promise<string> {
  return runPipelineCommand('pipeline: start', () => StoreService.StartPipeline());
}

export function startStage(stage: Stage): Promise<void> {
  return runPipelineCommand(`stage: ${stage}`, () => StoreService.StartStage(stage));
}

export function startRenderClip(index: number): Promise<void> {
  return runPipelineCommand(`render: clip ${index}`, () => StoreService.StartRenderClip(index));
}

export async function cancelCurrentJob(): Promise<void> {
  try {
    await StoreService.CancelJob();
    await refreshSnapshot();
  } catch (err) {
    log.error('cancel failed', { error: err });
    useAppStore.getState().pushNotice(t('errors.cancelOperation'));
  }
}

// Whether the run was told to go on; a failure is shown by notice.
export async function acknowledgePresentation(runID: string, jobID: string): Promise<boolean> {
  try {
    await StoreService.AdvancePipeline(runID, jobID);
    return true;
  } catch (err) {
    log.error('pipeline: advance failed', { runID, jobID, error: err });
    pushFailureNotice(err);
    return false;
  }
}

// Sign-outs of the user's own under way: the signed-out session they bring
// is no news.
let ownSignOuts = 0;

export async function ownSignOut<T>(run: () => Promise<T>): Promise<T> {
  ownSignOuts += 1;
  try {
    return await run();
  } finally {
    ownSignOuts -= 1;
  }
}

export function applySession(info: SessionInfo): void {
  const store = useAppStore.getState();
  const held = revisionOf(store, 'auth');
  if (info.revision < held) return;
  const wasSignedIn = store.session.status === 'authenticated';
  store.setAuthRevision(info.revision);
  if (info.username !== '') {
    store.sessionAuthenticated(info);
  } else {
    store.sessionAnonymous();
    // The service stopped accepting the sign-in (it expired, or was
    // revoked): the project screens give way to Home, and this says why.
    if (wasSignedIn && ownSignOuts === 0 && info.revision > held) {
      store.pushNotice(t('errors.signInExpired'), 'error', { scope: 'app', key: 'errors.signInExpired' });
    }
  }
  // A sign-in reaches us twice with one revision (its answer and its event);
  // its warning is news only the first time.
  if (info.warning !== '' && info.revision > held) {
    // The keyring's word is the same at every sign-in: told once, and out of
    // the way for good once dismissed.
    const shown = describeFailure(info.warning);
    const key = failureKey(info.warning);
    store.pushNotice(shown.message, 'info', {
      scope: 'app',
      details: shown.details,
      ...(key !== undefined ? { key } : {}),
      ...(key === 'errors.loginNotKept' ? { remember: 'keyring' } : {}),
    });
  }
}

// Reads the projects folder, or lets the user choose one. A failed request
// keeps what was known and shows why.
export async function refreshProjectFolder(choose = false): Promise<void> {
  const store = useAppStore.getState();
  if (store.projectPreferences.busy) return;
  if (choose && store.projectSwitching) return;
  store.setProjectPreferences({ busy: true });
  let snapshot: ProjectFolderSnapshot;
  try {
    snapshot = choose ? await SystemService.SelectProjectFolder() : await SystemService.GetProjectFolder();
    if (snapshot.error !== '') log.warn('project folder: validation', { ...snapshot });
    else log.info('project folder: resolved', { ...snapshot });
  } catch (err) {
    log.warn('project folder: request failed', { error: err });
    const previous = useAppStore.getState().projectPreferences.snapshot;
    snapshot = {
      ...(previous ?? { path: '', source: '', usable: false, error: '' }),
      error: userMessage(err),
    };
  }
  useAppStore.getState().setProjectPreferences({ snapshot, busy: false });
}
