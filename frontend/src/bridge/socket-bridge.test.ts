import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BridgeCallError, CallCancelledError, reconnectedEvent } from './bridge';
import { defaultBridgeURL, SocketBridge, type SocketLike } from './socket-bridge';

// The far end of the bridge's socket as a test sees it: frames sent, and
// ways to answer.
class TestSocket implements SocketLike {
  readyState = 0;
  sent: unknown[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;

  constructor(readonly url: string) {}

  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  frame(data: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: JSON.stringify(data) }));
  }
  drop() {
    this.readyState = 3;
    this.onclose?.(new CloseEvent('close'));
  }
}

let sockets: TestSocket[];
let bridge: SocketBridge;
const socket = () => sockets[sockets.length - 1];

beforeEach(() => {
  sockets = [];
  bridge = new SocketBridge({
    url: 'ws://127.0.0.1:4100/bridge',
    createSocket: (url) => {
      const s = new TestSocket(url);
      sockets.push(s);
      return s;
    },
  });
});

describe('SocketBridge', () => {
  it('sends call frames once the socket opens and resolves with the value', async () => {
    const snapshot = bridge.call('StoreService', 'GetSnapshot');
    const update = bridge.call('StoreService', 'UpdateClipContent', [2, { startMs: 0 }]);
    expect(socket().sent).toEqual([]);
    socket().open();
    expect(socket().sent).toEqual([
      { t: 'call', id: 1, service: 'StoreService', method: 'GetSnapshot', args: [] },
      { t: 'call', id: 2, service: 'StoreService', method: 'UpdateClipContent', args: [2, { startMs: 0 }] },
    ]);
    socket().frame({ t: 'result', id: 2, ok: true, value: null });
    socket().frame({ t: 'result', id: 1, ok: true, value: { hasProject: false } });
    await expect(snapshot).resolves.toEqual({ hasProject: false });
    await expect(update).resolves.toBeNull();
    expect(sockets).toHaveLength(1);
  });

  it('rejects with the back end error text unchanged', async () => {
    const call = bridge.call('StoreService', 'GetProject');
    socket().open();
    socket().frame({ t: 'result', id: 1, ok: false, error: 'store: no project loaded' });
    const err = await call.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeCallError);
    expect((err as Error).message).toBe('store: no project loaded');
  });

  it('sends a cancel frame and rejects as cancelled, ignoring the late result', async () => {
    const controller = new AbortController();
    const call = bridge.call('PreviewService', 'Frame', [1000, 'Subtitle preview'], { signal: controller.signal });
    socket().open();
    controller.abort();
    await expect(call).rejects.toBeInstanceOf(CallCancelledError);
    expect(socket().sent[1]).toEqual({ t: 'cancel', id: 1 });
    socket().frame({ t: 'result', id: 1, ok: true, value: { dataURL: 'late' } });
  });

  it('drops a call cancelled before the socket opened without sending it', async () => {
    const controller = new AbortController();
    const call = bridge.call('SystemService', 'MediaURL', ['/out/a.mp4'], { signal: controller.signal });
    controller.abort();
    await expect(call).rejects.toBeInstanceOf(CallCancelledError);
    socket().open();
    expect(socket().sent).toEqual([]);
  });

  it('delivers events to their subscribers until they unsubscribe', () => {
    const got: unknown[] = [];
    const unsubscribe = bridge.subscribe('job:progress', (data) => got.push(data));
    socket().open();
    socket().frame({ t: 'event', name: 'job:progress', data: { pct: 0.5 } });
    socket().frame({ t: 'event', name: 'job:done', data: {} });
    unsubscribe();
    socket().frame({ t: 'event', name: 'job:progress', data: { pct: 0.9 } });
    expect(got).toEqual([{ pct: 0.5 }]);
  });

  it('keeps delivering to other subscribers when one throws, and survives bad frames', () => {
    const got: unknown[] = [];
    bridge.subscribe('tool:ffmpeg', () => {
      throw new Error('broken');
    });
    bridge.subscribe('tool:ffmpeg', (data) => got.push(data));
    socket().open();
    socket().onmessage?.(new MessageEvent('message', { data: 'not json' }));
    socket().frame({ t: 'event', name: 'tool:ffmpeg', data: { revision: 1 } });
    expect(got).toEqual([{ revision: 1 }]);
  });

  it('fails calls in flight when the connection drops and reconnects for events', async () => {
    vi.useFakeTimers();
    bridge.subscribe('project:updated', () => {});
    const call = bridge.call('StoreService', 'SaveAll');
    socket().open();
    socket().drop();
    await expect(call).rejects.toThrow('bridge: connection closed');
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(250);
    expect(sockets).toHaveLength(2);
    socket().open();
    const next = bridge.call('StoreService', 'SaveAll');
    expect(socket().sent).toEqual([{ t: 'call', id: 2, service: 'StoreService', method: 'SaveAll', args: [] }]);
    socket().frame({ t: 'result', id: 2, ok: true, value: null });
    await expect(next).resolves.toBeNull();
  });

  it('tells subscribers when a connection opens after a drop, not at the first open', () => {
    vi.useFakeTimers();
    let reconnects = 0;
    bridge.subscribe(reconnectedEvent, () => reconnects++);
    socket().open();
    expect(reconnects).toBe(0);
    for (const want of [1, 2]) {
      socket().drop();
      vi.advanceTimersByTime(5000);
      expect(reconnects).toBe(want - 1); // not before the new socket is open
      socket().open();
      expect(reconnects).toBe(want);
    }
    // A connection that never opened is dropped too: the next open still tells.
    socket().drop();
    vi.advanceTimersByTime(5000);
    socket().drop();
    vi.advanceTimersByTime(5000);
    socket().open();
    expect(reconnects).toBe(3);
  });

  it('times a call out: cancels it at the back end, rejects with the time, ignores a late answer', async () => {
    vi.useFakeTimers();
    const slow = bridge.call('FFMPEGService', 'Probe', ['/v/stuck.mp4'], { timeoutMs: 30_000 });
    const quick = bridge.call('StoreService', 'GetSnapshot', [], { timeoutMs: 30_000 });
    const unbounded = bridge.call('SystemService', 'OpenVideoFile');
    socket().open();
    socket().frame({ t: 'result', id: 2, ok: true, value: { hasProject: false } });
    await expect(quick).resolves.toEqual({ hasProject: false });
    vi.advanceTimersByTime(29_999);
    expect(socket().sent).toHaveLength(3);
    vi.advanceTimersByTime(1);
    const err = await slow.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeCallError);
    expect((err as Error).message).toBe('bridge: FFMPEGService.Probe timed out after 30 s');
    expect(socket().sent).toEqual([
      { t: 'call', id: 1, service: 'FFMPEGService', method: 'Probe', args: ['/v/stuck.mp4'] },
      { t: 'call', id: 2, service: 'StoreService', method: 'GetSnapshot', args: [] },
      { t: 'call', id: 3, service: 'SystemService', method: 'OpenVideoFile', args: [] },
      { t: 'cancel', id: 1 },
    ]);
    socket().frame({ t: 'result', id: 1, ok: true, value: { width: 1 } });
    // A call without a time waits for as long as it takes.
    vi.advanceTimersByTime(3_600_000);
    socket().frame({ t: 'result', id: 3, ok: true, value: '/v/a.mp4' });
    await expect(unbounded).resolves.toBe('/v/a.mp4');
    expect(socket().sent).toHaveLength(4);
  });

  it('addresses the page own origin', () => {
    expect(defaultBridgeURL(new URL('http://127.0.0.1:4100/select') as unknown as Location)).toBe(
      'ws://127.0.0.1:4100/bridge',
    );
    expect(defaultBridgeURL(new URL('https://localhost:9/') as unknown as Location)).toBe('wss://localhost:9/bridge');
  });
});
