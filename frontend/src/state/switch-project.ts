import { useCallback } from 'react';
import { useNavigate } from 'react-router';
import { StoreService, SystemService } from '@/bridge/services';
import { log } from '@/lib/log';
import { refreshSnapshot } from '@/state/commands';
import { flushEdits } from '@/state/save-queue';
import { gatingReason, landingPath } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { pushFailureNotice } from '@/state/user-message';

export type SwitchAction = 'new' | 'open' | 'home';

// Where a switch leads, or null to stay where the user is.
export type SwitchBody = () => Promise<string | null>;

async function reload(): Promise<void> {
  await refreshSnapshot();
  useAppStore.getState().clearProjectUI();
}

export const switchBodies: Record<SwitchAction, SwitchBody> = {
  async new() {
    await StoreService.NewProject();
    await reload();
    log.info('project: new blank project');
    return '/select';
  },
  async open() {
    const path = await SystemService.OpenProjectFile();
    if (path === '') return null;
    await StoreService.OpenProject(path);
    await reload();
    log.info('project: opened', { name: useAppStore.getState().project?.name ?? '' });
    return landingPath(useAppStore.getState());
  },
  async home() {
    await StoreService.Reset();
    await reload();
    log.info('project: closed, returning Home');
    return '/start';
  },
};

// Replaces the held project. Pending edits are written first; a failure keeps
// the previous project, is shown by notice and still reaches the caller.
export async function switchProject(
  action: SwitchAction,
  body: SwitchBody = switchBodies[action],
): Promise<string | null> {
  const store = useAppStore.getState();
  if (gatingReason(store, action) !== null) return null;
  store.setProjectSwitching(true);
  try {
    await flushEdits();
    if (gatingReason(useAppStore.getState(), action, true) !== null) return null;
    return await body();
  } catch (err) {
    log.error('project: switch failed', { action, error: err });
    pushFailureNotice(err);
    throw err;
  } finally {
    useAppStore.getState().setProjectSwitching(false);
  }
}

// The switch as the buttons use it: follow the answered path. The notice
// has already told the user about a failure.
export function useProjectSwitch(): (action: SwitchAction) => Promise<void> {
  const navigate = useNavigate();
  return useCallback(
    async (action: SwitchAction) => {
      let path: string | null;
      try {
        path = await switchProject(action);
      } catch {
        return;
      }
      if (path !== null) void navigate(path, { replace: action === 'home' });
    },
    [navigate],
  );
}
