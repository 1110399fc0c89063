import type { ReactNode } from 'react';
import { Navigate } from 'react-router';
import { canReach, homeTarget, toolchainReady, toolchainSettled, type Screen } from '@/state/selectors';
import { useAppStore, type StoreData } from '@/state/store';
import { LoadingView } from './loading-view';
import { isStarting } from './starting';

function projectOpen(s: StoreData): boolean {
  return s.session.status === 'authenticated' && toolchainReady(s) && toolchainSettled(s) && s.project !== null;
}

// "/" shows the loading view, then sends the user where they belong.
export function RootRoute() {
  const starting = useAppStore(isStarting);
  const target = useAppStore(homeTarget);
  if (starting) return <LoadingView />;
  return <Navigate to={target ?? '/start'} replace />;
}

// Losing the sign-in, the tools or the project sends every project screen Home.
export function ProjectGuard({ children }: { children: ReactNode }) {
  const starting = useAppStore(isStarting);
  const open = useAppStore(projectOpen);
  if (starting) return <LoadingView />;
  if (!open) return <Navigate to="/start" replace />;
  return children;
}

export function ScreenGuard({ screen, children }: { screen: Screen; children: ReactNode }) {
  const reachable = useAppStore((s) => canReach(s, screen));
  if (!reachable) return <Navigate to="/select" replace />;
  return children;
}
