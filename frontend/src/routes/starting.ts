import type { StoreData } from '@/state/store';

// Start-up has not produced a first answer for everything the routes depend on.
export function isStarting(s: StoreData): boolean {
  return (
    s.bootstrap === 'idle' ||
    s.bootstrap === 'loading' ||
    s.session.status === 'unknown' ||
    s.toolchain === null ||
    s.toolchain.phase === 'checking'
  );
}
