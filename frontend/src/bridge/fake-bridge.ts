import {
  BridgeCallError,
  CallCancelledError,
  timedOutText,
  type Bridge,
  type CallOptions,
  type EventHandler,
} from './bridge';

export interface RecordedCall {
  service: string;
  method: string;
  args: unknown[];
  cancelled: boolean;
}

// What a scripted operation does: answer a value (or a promise of one), or
// throw/reject with an Error whose message becomes the back end's error text.
export type FakeHandler = (args: unknown[], call: RecordedCall) => unknown;

// A call the test answers by hand, to control the order in which calls end.
export interface HeldCall extends RecordedCall {
  resolve(value?: unknown): void;
  reject(text: string): void;
}

// An in-memory back end with the bridge's interface. Tests script the
// operations they need; anything unscripted fails the way an unknown
// operation fails at the real bridge. Values cross it as JSON, as on the
// wire, so a test cannot share objects with the store by accident.
export class FakeBridge implements Bridge {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly held = new Map<string, HeldCall[]>();
  private readonly holding = new Set<string>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  handle(service: string, method: string, handler: FakeHandler): this {
    this.handlers.set(`${service}.${method}`, handler);
    this.holding.delete(`${service}.${method}`);
    return this;
  }

  answer(service: string, method: string, value: unknown = null): this {
    return this.handle(service, method, () => value);
  }

  fail(service: string, method: string, text: string): this {
    return this.handle(service, method, () => {
      throw new Error(text);
    });
  }

  // From now on calls of this operation wait until the test settles them.
  hold(service: string, method: string): this {
    this.holding.add(`${service}.${method}`);
    return this;
  }

  heldCalls(service: string, method: string): HeldCall[] {
    return this.held.get(`${service}.${method}`) ?? [];
  }

  callsTo(service: string, method: string): RecordedCall[] {
    return this.calls.filter((c) => c.service === service && c.method === method);
  }

  // The order in which operations were called, as "Service.Method".
  callLog(): string[] {
    return this.calls.map((c) => `${c.service}.${c.method}`);
  }

  emit(name: string, data: unknown): void {
    const wire = roundTrip(data);
    for (const handler of [...(this.listeners.get(name) ?? [])]) handler(wire);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  subscribe(name: string, handler: EventHandler): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    const entry: EventHandler = (data) => handler(data);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  call(service: string, method: string, args: readonly unknown[] = [], options: CallOptions = {}): Promise<unknown> {
    const key = `${service}.${method}`;
    const recorded: RecordedCall = { service, method, args: roundTrip([...args]) as unknown[], cancelled: false };
    this.calls.push(recorded);
    const { signal, timeoutMs } = options;
    if (signal?.aborted) {
      recorded.cancelled = true;
      return Promise.reject(new CallCancelledError(service, method));
    }

    let answer: Promise<unknown>;
    if (this.holding.has(key)) {
      answer = new Promise((resolve, reject) => {
        const held: HeldCall = Object.assign(recorded, {
          resolve: (value: unknown = null) => resolve(value),
          reject: (text: string) => reject(new Error(text)),
        });
        const queue = this.held.get(key) ?? [];
        queue.push(held);
        this.held.set(key, queue);
      });
    } else {
      const handler = this.handlers.get(key);
      answer = handler
        ? Promise.resolve().then(() => handler(recorded.args, recorded))
        : Promise.reject(new Error(`fake bridge: no handler for ${key}`));
    }

    return new Promise((resolve, reject) => {
      let done = false;
      const onAbort = () => {
        if (done) return;
        done = true;
        recorded.cancelled = true;
        reject(new CallCancelledError(service, method));
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      // As at the real bridge: past its time the call is cancelled and fails.
      const timer =
        timeoutMs === undefined
          ? null
          : setTimeout(() => {
              if (done) return;
              done = true;
              recorded.cancelled = true;
              signal?.removeEventListener('abort', onAbort);
              reject(new BridgeCallError(service, method, timedOutText(service, method, timeoutMs)));
            }, timeoutMs);
      const finish = () => {
        done = true;
        signal?.removeEventListener('abort', onAbort);
        if (timer !== null) clearTimeout(timer);
      };
      answer.then(
        (value) => {
          if (done) return;
          finish();
          resolve(roundTrip(value ?? null));
        },
        (err: unknown) => {
          if (done) return;
          finish();
          reject(new BridgeCallError(service, method, err instanceof Error ? err.message : String(err)));
        },
      );
    });
  }
}

function roundTrip(value: unknown): unknown {
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}
