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

// Where the speech service keeps its models: beside the build whose service
// runs, so the model is fetched and converted once for every run and the
// C++ tests of that build.
export function speechCache(): string {
  return (
    process.env.ZELMAR_E2E_SPEECH_CACHE || path.join(path.dirname(path.dirname(serviceExecutable())), 'speech-cache')
  );
}

// The model hub's settings of this machine (its address, time-outs), which
// the service's downloads need; nothing else of the environment.
export function hubEnvironment(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (value !== undefined && (name.startsWith('HF_') || /^(https?|no)_proxy$/i.test(name))) out[name] = value;
  }
  return out;
}

// The release-like configuration of the same build (HTTPS only, trusting
// only the CA at tlsDir()/ca.pem), and its newer version, published as the
// update; src/app/CMakeLists.txt builds both beside the application.
export function releaseLikeExecutable(): string {
  return process.env.ZELMAR_E2E_RELEASE_EXE || path.join(path.dirname(appExecutable()), 'zelmar-release-like');
}

export function nextVersionExecutable(): string {
  return `${releaseLikeExecutable()}-next`;
}

// The build folder of the application under test.
function buildDir(): string {
  return path.resolve(path.dirname(appExecutable()), '../..');
}

// The releases folder the build made (the managed FFmpeg archive).
export function buildReleases(): string {
  return process.env.ZELMAR_E2E_RELEASES || path.join(buildDir(), 'releases');
}

// Where the release-like build looks for the CA it trusts; the run makes it.
export function tlsDir(): string {
  return process.env.ZELMAR_E2E_TLS_DIR || path.join(buildDir(), 'test-tls');
}

// The port of the release-like build's HTTPS origin: the build's default,
// one above the service port.
export function tlsPort(): number {
  return Number(process.env.ZELMAR_E2E_TLS_PORT || String(servicePort() + 1));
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
  releasesDir: string; // what the shared service serves under /ffmpeg/ and /update/
  tls: TlsFiles;
}

// Certificates made for the run: a host certificate from the CA the
// release-like build trusts, and one from another CA.
export interface TlsFiles {
  trustedCert: string;
  trustedKey: string;
  foreignCert: string;
  foreignKey: string;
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
