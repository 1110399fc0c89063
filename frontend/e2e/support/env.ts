import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The executables under test; scripts/e2e documents how they are built.
export function appExecutable(): string {
  return process.env.ZELMAR_E2E_EXE || path.join(repo, 'build-e2e/src/app/zelmar');
}

export function serviceExecutable(): string {
  return process.env.ZELMAR_E2E_SERVICE || path.join(repo, 'build-e2e/service/zelmar-service');
}

// The application's build fixes the service origin; the default build points
// at this port.
export function servicePort(): number {
  return Number(process.env.ZELMAR_E2E_SERVICE_PORT || '8787');
}

// Values the global set-up hands to every test through the environment.
export interface RunFacts {
  runDir: string; // removed when the run ends
  user: string;
  password: string;
  video: string; // a few seconds of test pattern with spoken words
  longVideo: string; // the same, repeated to about a minute
  spoken: string[]; // words the recogniser is expected to find in it
  ffmpegVersion: string; // as `ffmpeg -version` reports it, e.g. 5.1.9
}

const factsVariable = 'ZELMAR_E2E_FACTS';

export function publishFacts(facts: RunFacts): void {
  process.env[factsVariable] = JSON.stringify(facts);
}

export function runFacts(): RunFacts {
  const text = process.env[factsVariable];
  if (!text) throw new Error('e2e: the global set-up did not run');
  return JSON.parse(text) as RunFacts;
}
