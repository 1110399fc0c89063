import type { Bridge } from './bridge';
import { SocketBridge } from './socket-bridge';

let current: Bridge | null = null;

// The bridge every operation goes through: the shell's socket unless a test
// has put a fake in its place.
export function getBridge(): Bridge {
  current ??= new SocketBridge();
  return current;
}

export function setBridge(bridge: Bridge): void {
  current = bridge;
}
