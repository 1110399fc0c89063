// The interface's one way to the back end: named operations of named
// services, and named events pushed from the back end.

export interface CallOptions {
  // Aborting asks the back end to cancel the call's context; the call then
  // rejects with a CallCancelledError.
  signal?: AbortSignal;
  // Milliseconds the caller waits for the answer; after that the back end is
  // asked to cancel and the call rejects with a BridgeCallError whose text
  // says it timed out. Without it the call waits as long as it takes.
  timeoutMs?: number;
}

export type EventHandler = (data: unknown) => void;

// Sent by the bridge itself, without data, when a connection opens after an
// earlier one dropped: events of the gap are lost, so whoever holds state
// read from the back end reads it again.
export const reconnectedEvent = 'bridge:reconnected';

export interface Bridge {
  call(service: string, method: string, args?: readonly unknown[], options?: CallOptions): Promise<unknown>;
  subscribe(name: string, handler: EventHandler): () => void;
}

export class CallCancelledError extends Error {
  constructor(service: string, method: string) {
    super(`bridge: ${service}.${method} cancelled`);
    this.name = 'CallCancelledError';
  }
}

export function isCancellation(err: unknown): boolean {
  return err instanceof CallCancelledError;
}

// A rejected call: the message is the back end's error text, unchanged, so
// that it can be matched against the service texts.
export class BridgeCallError extends Error {
  readonly service: string;
  readonly method: string;

  constructor(service: string, method: string, text: string) {
    super(text);
    this.name = 'BridgeCallError';
    this.service = service;
    this.method = method;
  }
}

export function timedOutText(service: string, method: string, timeoutMs: number): string {
  return `bridge: ${service}.${method} timed out after ${timeoutMs / 1000} s`;
}
