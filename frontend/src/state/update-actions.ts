import { UpdaterService } from '@/bridge/services';
import { log } from '@/lib/log';
import { flushEdits } from './save-queue';
import { useAppStore, type UpdateAction } from './store';
import { describeError } from './user-message';

// Installs the ready update now (after writing pending edits) or defers it
// to the next start. A failure stays visible under the prompt's text.
export async function runUpdateAction(action: UpdateAction): Promise<void> {
  const store = useAppStore.getState();
  if (store.updateAction) return;
  store.setUpdateAction(action, '');
  try {
    let snapshot;
    if (action === 'install') {
      await flushEdits();
      snapshot = await UpdaterService.Install();
    } else {
      snapshot = await UpdaterService.Defer();
    }
    useAppStore.getState().applyUpdate(snapshot);
  } catch (err) {
    log.error(`update: ${action} failed`, { error: err });
    const { message, details } = describeError(err);
    useAppStore.getState().setUpdateAction(action, message);
    useAppStore.getState().pushNotice(message, 'error', { scope: 'app', details });
    try {
      useAppStore.getState().applyUpdate(await UpdaterService.GetSnapshot());
    } catch (readErr) {
      log.warn('update: snapshot unavailable', { error: readErr });
    }
  } finally {
    useAppStore.getState().setUpdateAction(null);
  }
}
