import { describe, expect, inject, it } from 'vitest';
import { startEventBridge } from '@/state/events';
import { installFakeBridge } from '@/test/reset';
import '@/test/contract-records';
import {
  toClips,
  toJobError,
  toJobProgress,
  toJobTerminal,
  toMediaInfo,
  toPreviewFrame,
  toProject,
  toScript,
  toSessionInfo,
  toSnapshot,
  toStateEvent,
  toToolchainSnapshot,
  toTranslateTarget,
  toUpdateSnapshot,
  toWorkflow,
} from './records';

// The records the back end's own encoder wrote, every member set to a value
// of its own (see test-setup/contract-records.ts for where they come from).
interface Written {
  snapshot: unknown;
  events: Record<string, unknown>;
  answers: Record<string, unknown>;
}

const found = inject('contractRecords');
const written = found.records === null ? null : (JSON.parse(found.records) as Written);

type Decoder = (raw: unknown) => unknown;

// How the interface decodes each event's payload (state/events.ts).
const eventDecoders: Record<string, Decoder> = {
  'update:changed': toUpdateSnapshot,
  'tool:ffmpeg': toToolchainSnapshot,
  'auth:changed': toSessionInfo,
  'project:updated': (v) => toStateEvent(v, toProject),
  'script:updated': (v) => toStateEvent(v, toScript),
  'clips:updated': (v) => toStateEvent(v, toClips),
  'job:progress': toJobProgress,
  'job:done': toJobTerminal,
  'job:cancelled': toJobTerminal,
  'job:error': toJobError,
  'workflow:updated': (v) => toStateEvent(v, toWorkflow),
};

const answerDecoders: Record<string, Decoder> = {
  mediaInfo: toMediaInfo,
  previewFrame: toPreviewFrame,
  translateTarget: toTranslateTarget,
};

// Members the interface leaves out on purpose: the earlier anchor placement
// of banner and subtitle, which only the back end reads, converting it when
// it loads a stored project.
const notRead = new Set(['banner.anchor', 'banner.marginPx', 'subtitle.anchor', 'subtitle.marginPx']);

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Every way `decoded` is not `sent`: a member dropped, renamed, read from
// another member, or read although the back end never sends it.
function differences(sent: unknown, decoded: unknown, path = ''): string[] {
  if (Array.isArray(sent)) {
    if (!Array.isArray(decoded) || decoded.length !== sent.length) return [`${path}: the list did not arrive`];
    return sent.flatMap((item, i) => differences(item, decoded[i], `${path}[${i}]`));
  }
  if (isRecord(sent)) {
    if (!isRecord(decoded)) return [`${path}: the record did not arrive`];
    const out: string[] = [];
    const at = (key: string) => (path === '' ? key : `${path}.${key}`);
    for (const key of Object.keys(sent)) {
      if (notRead.has(at(key).split('.').slice(-2).join('.'))) continue;
      if (!(key in decoded)) out.push(`${at(key)}: sent, but the interface drops it`);
      else out.push(...differences(sent[key], decoded[key], at(key)));
    }
    for (const key of Object.keys(decoded)) {
      if (!(key in sent)) out.push(`${at(key)}: read by the interface, never sent`);
    }
    return out;
  }
  return Object.is(sent, decoded) ? [] : [`${path}: sent ${JSON.stringify(sent)}, decoded ${JSON.stringify(decoded)}`];
}

// Members left at their zero value, which could not tell a dropped member
// from one that arrived.
function unset(v: unknown, path = ''): string[] {
  if (Array.isArray(v)) return v.length === 0 ? [path] : v.flatMap((item, i) => unset(item, `${path}[${i}]`));
  if (isRecord(v)) return Object.entries(v).flatMap(([key, m]) => unset(m, path === '' ? key : `${path}.${key}`));
  return v === '' || v === 0 || v === false || v === null ? [path] : [];
}

// Skipped only where no build of the back end is at hand (never under CI).
describe.skipIf(written === null)(`the back end's records as the interface decodes them (${found.source})`, () => {
  const records = written ?? { snapshot: {}, events: {}, answers: {} };

  it('come with every member set', () => {
    expect(unset(records)).toEqual([]);
  });

  it('cover the event catalogue, and the interface listens to every event in it', () => {
    expect(Object.keys(records.events).sort()).toEqual(Object.keys(eventDecoders).sort());
    const fake = installFakeBridge();
    const stop = startEventBridge();
    try {
      for (const name of Object.keys(records.events)) expect(fake.listenerCount(name), name).toBe(1);
    } finally {
      stop();
    }
  });

  it.each([
    ['the state snapshot', records.snapshot, toSnapshot],
    ...Object.entries(records.events).map(([name, payload]): [string, unknown, Decoder] => [
      `the ${name} payload`,
      payload,
      eventDecoders[name] ?? (() => undefined),
    ]),
    ...Object.entries(records.answers).map(([name, answer]): [string, unknown, Decoder] => [
      `the ${name} answer`,
      answer,
      answerDecoders[name] ?? (() => undefined),
    ]),
  ])('%s arrives member for member', (_, sent, decode) => {
    expect(differences(sent, decode(sent))).toEqual([]);
  });
});
