import { StoreService } from '@/bridge/services';
import { useAppStore } from './store';

// Reads the whole state again; the revision rules decide what of it is new.
export async function refreshSnapshot(): Promise<void> {
  const snapshot = await StoreService.GetSnapshot();
  useAppStore.getState().applySnapshot(snapshot);
}
