import type { Stage } from '@/bridge/records';
import type { Screen } from '@/state/selectors';

export interface ScreenInfo {
  screen: Screen;
  path: string;
  labelKey: string;
  reasonKey: string | null;
  stage: Stage | null;
}

export const projectScreens: readonly ScreenInfo[] = [
  { screen: 'select', path: '/select', labelKey: 'nav.select', reasonKey: null, stage: null },
  { screen: 'extract', path: '/extract', labelKey: 'nav.extract', reasonKey: 'nav.extractReason', stage: 'extraction' },
  { screen: 'split', path: '/split', labelKey: 'nav.split', reasonKey: 'nav.splitReason', stage: 'splitting' },
  { screen: 'render', path: '/render', labelKey: 'nav.render', reasonKey: 'nav.renderReason', stage: 'rendering' },
];

export function pathOfStage(stage: string): string | null {
  return projectScreens.find((s) => s.stage === stage)?.path ?? null;
}
