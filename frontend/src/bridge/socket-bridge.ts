import { log } from '@/lib/log';
import {
  BridgeCallError,
  CallCancelledError,
  reconnectedEvent,
  timedOutText,
  type Bridge,
  type CallOptions,
  type EventHandler,
} from './bridge';

// The part of the browser's WebSocket that the bridge uses; tests hand in
// their own.
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface SocketBridgeOptions {
  url?: string;
  createSocket?: (url: string) => SocketLike;
}

interface Pending {
  service: string;
  method: string;
  resolve: (value: unknown) => void;
  reject: (err: unknown) => void;
  detach: () => void;
}

const OPEN = 1;
const firstRetryMs = 250;
const lastRetryMs = 5000;

export function defaultBridgeURL(loc: Location = window.location): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/bridge`;
}

// The WebSocket client of the shell's /bridge endpoint. It connects on first
// use, queues frames until the socket is open, and reconnects after a drop
// while anyone listens for events, telling them with reconnectedEvent. Calls
// in flight when the connection drops fail: the back end cancels them when it
// sees the connection close.
export class SocketBridge implements Bridge {
  private readonly url: string;
  private readonly createSocket: (url: string) => SocketLike;
  private socket: SocketLike | null = null;
  private outbox: string[] = [];
  private nextID = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private retryMs = firstRetryMs;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnecting = false; // a connection dropped since the last open

  constructor(options: SocketBridgeOptions = {}) {
    this.url = options.url ?? defaultBridgeURL();
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url));
  }

  call(service: string, method: string, args: readonly unknown[] = [], options: CallOptions = {}): Promise<unknown> {
    const { signal, timeoutMs } = options;
    if (signal?.aborted) return Promise.reject(new CallCancelledError(service, method));
    const id = this.nextID++;
    return new Promise((resolve, reject) => {
      const onAbort = () => this.cancel(id, new CallCancelledError(service, method));
      signal?.addEventListener('abort', onAbort, { once: true });
      const timer =
        timeoutMs === undefined
          ? null
          : setTimeout(
              () => this.cancel(id, new BridgeCallError(service, method, timedOutText(service, method, timeoutMs))),
              timeoutMs,
            );
      this.pending.set(id, {
        service,
        method,
        resolve,
        reject,
        detach: () => {
          signal?.removeEventListener('abort', onAbort);
          if (timer !== null) clearTimeout(timer);
        },
      });
      this.send({ t: 'call', id, service, method, args: [...args] });
    });
  }

  subscribe(name: string, handler: EventHandler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    // A handler subscribed twice still gets its own unsubscribe.
    const entry: EventHandler = (data) => handler(data);
    set.add(entry);
    this.connect();
    return () => {
      set.delete(entry);
      if (set.size === 0) this.handlers.delete(name);
    };
  }

  // Ends a call that has not been answered with `reason`, and asks the back
  // end to cancel it.
  private cancel(id: number, reason: Error): void {
    const call = this.pending.get(id);
    if (!call) return;
    this.settle(id);
    const queued = this.outbox.findIndex((frame) => frameID(frame) === id);
    if (queued >= 0) {
      // Never sent: nothing to cancel at the back end.
      this.outbox.splice(queued, 1);
    } else {
      this.send({ t: 'cancel', id });
    }
    call.reject(reason);
  }

  private settle(id: number): Pending | undefined {
    const call = this.pending.get(id);
    if (call) {
      this.pending.delete(id);
      call.detach();
    }
    return call;
  }

  private send(frame: object): void {
    const text = JSON.stringify(frame);
    this.connect();
    if (this.socket && this.socket.readyState === OPEN) {
      this.socket.send(text);
    } else {
      this.outbox.push(text);
    }
  }

  private connect(): void {
    if (this.socket || this.retryTimer) return;
    const socket = this.createSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.retryMs = firstRetryMs;
      const frames = this.outbox;
      this.outbox = [];
      for (const frame of frames) socket.send(frame);
      if (this.reconnecting) {
        this.reconnecting = false;
        log.info('bridge: reconnected');
        this.dispatch(reconnectedEvent, null);
      }
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onerror = () => {
      // A close always follows; the close handler does the work.
    };
    socket.onclose = () => this.dropped(socket);
  }

  private dropped(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.reconnecting = true;
    // Frames still queued belong to calls that fail below.
    this.outbox = [];
    for (const [id, call] of [...this.pending]) {
      this.settle(id);
      call.reject(new BridgeCallError(call.service, call.method, 'bridge: connection closed'));
    }
    log.warn('bridge: connection closed', { retryMs: this.retryMs });
    if (this.handlers.size === 0) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, lastRetryMs);
  }

  private receive(raw: unknown): void {
    let frame: Record<string, unknown>;
    try {
      frame = JSON.parse(String(raw)) as Record<string, unknown>;
    } catch {
      log.warn('bridge: malformed frame');
      return;
    }
    if (frame.t === 'result' && typeof frame.id === 'number') {
      const call = this.settle(frame.id);
      if (!call) return; // cancelled meanwhile
      if (frame.ok === true) {
        call.resolve(frame.value ?? null);
      } else {
        call.reject(new BridgeCallError(call.service, call.method, typeof frame.error === 'string' ? frame.error : ''));
      }
    } else if (frame.t === 'event' && typeof frame.name === 'string') {
      this.dispatch(frame.name, frame.data);
    }
  }

  private dispatch(name: string, data: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(data);
      } catch (err) {
        log.error('bridge: event handler failed', { event: name, error: err });
      }
    }
  }
}

function frameID(frame: string): number | undefined {
  const parsed = JSON.parse(frame) as { t?: string; id?: number };
  return parsed.t === 'call' ? parsed.id : undefined;
}
