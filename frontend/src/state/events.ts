import { reconnectedEvent } from '@/bridge/bridge';
import { getBridge } from '@/bridge/current';
import {
  toClips,
  toJobError,
  toJobProgress,
  toJobTerminal,
  toProject,
  toScript,
  toSessionInfo,
  toStateEvent,
  toToolchainSnapshot,
  toUpdateSnapshot,
  toWorkflow,
} from '@/bridge/records';
import { AuthService, FFmpegSetupService, StoreService, UpdaterService } from '@/bridge/services';
import { log } from '@/lib/log';
import { applySession } from './commands';
import { flushEdits } from './save-queue';
import { useAppStore } from './store';

type Handler = (data: unknown) => void;

// Job events carry no revision: only those of the job the held workflow
// names are current.
function currentJob(jobID: string): boolean {
  return jobID !== '' && jobID === useAppStore.getState().workflow.jobID;
}

const store = () => useAppStore.getState();

const handlers: ReadonlyArray<[string, Handler]> = [
  [
    'project:updated',
    (data) => {
      const e = toStateEvent(data, toProject);
      store().acceptStateEvent('project', e.revision, e.data);
    },
  ],
  [
    'script:updated',
    (data) => {
      const e = toStateEvent(data, toScript);
      store().acceptStateEvent('script', e.revision, e.data);
    },
  ],
  [
    'clips:updated',
    (data) => {
      const e = toStateEvent(data, toClips);
      store().acceptStateEvent('clips', e.revision, e.data);
    },
  ],
  [
    'workflow:updated',
    (data) => {
      const e = toStateEvent(data, toWorkflow);
      store().acceptStateEvent('workflow', e.revision, e.data);
    },
  ],
  ['tool:ffmpeg', (data) => store().applyToolchain(toToolchainSnapshot(data))],
  ['auth:changed', (data) => applySession(toSessionInfo(data))],
  ['update:changed', (data) => store().applyUpdate(toUpdateSnapshot(data))],
  [
    'job:progress',
    (data) => {
      const p = toJobProgress(data);
      if (currentJob(p.jobID)) store().jobProgress(p);
    },
  ],
  [
    'job:done',
    (data) => {
      const e = toJobTerminal(data);
      if (currentJob(e.jobID)) store().jobDone(e.stage);
    },
  ],
  [
    'job:cancelled',
    (data) => {
      const e = toJobTerminal(data);
      if (currentJob(e.jobID)) store().jobCancelled(e.stage);
    },
  ],
  [
    'job:error',
    (data) => {
      const e = toJobError(data);
      if (currentJob(e.jobID)) store().jobError(e.stage, e.message);
    },
  ],
  [reconnectedEvent, () => void readAgain()],
];

// A job still shown running that the back end no longer runs ended while the
// bridge was away: its failure, when the workflow kept one, is told now;
// otherwise it is simply over.
function settleLostJob(): void {
  const s = store();
  if (s.job.status !== 'running') return;
  const stage = s.job.progress?.stage ?? '';
  if (s.workflow.phase === 'working' && s.workflow.jobID !== '' && s.workflow.jobID === s.job.progress?.jobID) return;
  if (s.workflow.phase === 'error' && s.workflow.error !== '') {
    s.jobError(stage, s.workflow.error);
  } else {
    s.jobEnded();
  }
}

// Edits whose write the dropped connection cut off are written first, so
// that the state read next holds them and a closing window loses none.
async function flushAfterReconnect(): Promise<void> {
  try {
    await flushEdits();
  } catch (err) {
    log.warn('events: pending edits not written after a reconnect', { error: err });
  }
}

// Events sent while the bridge was away are lost: every state held from the
// back end is read again; the revision rules keep what is newer.
async function readAgain(): Promise<void> {
  log.info('events: reading the state again after a reconnect');
  const reads = await Promise.allSettled([
    flushAfterReconnect()
      .then(() => StoreService.GetSnapshot())
      .then((snapshot) => {
        store().applySnapshot(snapshot);
        settleLostJob();
      }),
    FFmpegSetupService.GetSnapshot().then((snapshot) => store().applyToolchain(snapshot)),
    UpdaterService.GetSnapshot().then((snapshot) => store().applyUpdate(snapshot)),
    AuthService.GetSession().then(applySession),
  ]);
  for (const read of reads) {
    if (read.status === 'rejected') log.warn('events: reading again failed', { error: read.reason });
  }
}

// A failing handler is reported and the next event is handled as usual.
function guarded(name: string, handler: Handler): Handler {
  return (data) => {
    try {
      handler(data);
    } catch (err) {
      log.error(`events: ${name}`, { error: err });
      store().pushNotice(`Event handling failed (${name})`);
    }
  };
}

let stop: (() => void) | null = null;

// Subscribes once per document; a second start hands back the first one's
// unsubscribe.
export function startEventBridge(): () => void {
  if (stop) return stop;
  const bridge = getBridge();
  const unsubscribes = handlers.map(([name, handler]) => bridge.subscribe(name, guarded(name, handler)));
  const unsubscribe = () => {
    for (const u of unsubscribes) u();
    if (stop === unsubscribe) stop = null;
  };
  stop = unsubscribe;
  log.info('events: bridge started');
  return unsubscribe;
}

export function stopEventBridge(): void {
  stop?.();
}
