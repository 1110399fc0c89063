import type { StoreData } from './store';

export type Screen = 'select' | 'extract' | 'split' | 'render';
export type GatedAction = 'home' | 'new' | 'open' | 'resume';
export type GatingReason =
  | 'home.gating.switching'
  | 'home.gating.busy'
  | 'home.gating.bootstrap'
  | 'home.gating.signIn'
  | 'home.gating.tools'
  | 'home.gating.folderLoading'
  | 'home.gating.folder';

const installingPhases = new Set(['checking', 'downloading', 'verifying', 'extracting']);

export function isBusy(s: StoreData): boolean {
  return s.workflow.phase === 'working' || s.workflow.phase === 'presenting';
}

// An automatic run that waits, for the project asks for it, until the user
// has reviewed the stage it presents and continues.
// Continue was pressed at the review stop the workflow is at.
export function reviewContinuing(s: StoreData): boolean {
  return s.reviewContinuing !== null && s.reviewContinuing === s.workflow.jobID;
}

export function awaitingReview(s: StoreData): boolean {
  return s.workflow.mode === 'automatic' && s.workflow.phase === 'presenting' && s.project?.reviewBeforeBurnIn === true;
}

export function toolchainReady(s: StoreData): boolean {
  return s.toolchain !== null && s.toolchain.status.ready;
}

export function toolchainSettled(s: StoreData): boolean {
  return s.toolchain !== null && !installingPhases.has(s.toolchain.phase);
}

export function canReach(s: StoreData, screen: Screen): boolean {
  switch (screen) {
    case 'select':
      return true;
    case 'extract':
      return s.workflow.extraction.reached || (s.script?.segments.length ?? 0) > 0;
    case 'split':
      return s.workflow.splitting.reached || s.clips.length > 0;
    case 'render':
      return (
        s.workflow.rendering.reached ||
        s.clips.some(
          (c) => c.outputPath !== '' || c.status === 'rendering' || c.status === 'failed' || c.status === 'done',
        )
      );
  }
}

export function landingPath(s: StoreData): string {
  if (canReach(s, 'render')) return '/render';
  if (canReach(s, 'split')) return '/split';
  if (canReach(s, 'extract')) return '/extract';
  return '/select';
}

export function homeTarget(s: StoreData): string | null {
  const started = s.bootstrap === 'done' || s.bootstrap === 'error';
  if (!started || s.session.status !== 'authenticated') return null;
  if (!toolchainReady(s) || !toolchainSettled(s) || !s.project) return null;
  return landingPath(s);
}

// Why an action of the home controls is unavailable, or null when it is not.
// ignoreSwitch evaluates as if no project switch were running, for the
// second check inside a switch.
export function gatingReason(s: StoreData, action: GatedAction, ignoreSwitch = false): GatingReason | null {
  if (s.projectSwitching && !ignoreSwitch) return 'home.gating.switching';
  if (action !== 'resume' && (isBusy(s) || s.job.status === 'running' || s.selection.starting)) {
    return 'home.gating.busy';
  }
  if (action === 'home') return null;
  if (s.bootstrap !== 'done' && s.bootstrap !== 'error') return 'home.gating.bootstrap';
  if (s.session.status !== 'authenticated') return 'home.gating.signIn';
  if (!toolchainReady(s) || !toolchainSettled(s)) return 'home.gating.tools';
  if (action === 'new') {
    const prefs = s.projectPreferences;
    if (prefs.busy || !prefs.snapshot) return 'home.gating.folderLoading';
    if (!prefs.snapshot.usable) return 'home.gating.folder';
  }
  return null;
}

export function updatePromptVisible(s: StoreData): boolean {
  return s.update.ready && !s.update.deferred && s.update.status !== 'installing';
}

// The interface proper takes no input while the update prompt is up or an
// update installs.
export function interfaceInert(s: StoreData): boolean {
  return updatePromptVisible(s) || s.update.status === 'installing';
}
