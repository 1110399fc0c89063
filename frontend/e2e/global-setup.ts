import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  appExecutable,
  buildReleases,
  hubEnvironment,
  publishFacts,
  serviceExecutable,
  servicePort,
  speechCache,
  tlsDir,
} from './support/env';
import { ffmpegVersion, makeLongVideo, makeSpokenVideo, spokenWords } from './support/media';
import { Child, listening, waitFor } from './support/process';
import { makeAuthority } from './support/tls';

// Starts the reference speech service for the whole run and makes the
// spoken test video; the returned function stops the service and removes
// every file the run made.
export default async function globalSetup(): Promise<() => Promise<void>> {
  for (const [what, file] of [
    ['application', appExecutable()],
    ['speech service', serviceExecutable()],
  ]) {
    if (!fs.existsSync(file)) {
      throw new Error(`e2e: the ${what} executable ${file} does not exist; build it first (see scripts/e2e)`);
    }
  }
  const port = servicePort();
  if (await listening(port)) {
    throw new Error(`e2e: something already listens on 127.0.0.1:${port}; stop it (a running speech service?) first`);
  }

  const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelmar-e2e-'));
  // Removed by the runner script too, should the tear-down never run.
  if (process.env.ZELMAR_E2E_PIDFILE) fs.appendFileSync(process.env.ZELMAR_E2E_PIDFILE, `dir ${runDir}\n`);
  const password = randomBytes(12).toString('hex');
  let service: Child | undefined;
  const cleanUp = async () => {
    await service?.stop();
    if (!process.env.ZELMAR_E2E_KEEP) fs.rmSync(runDir, { recursive: true, force: true });
  };

  try {
    const mediaDir = path.join(runDir, 'media');
    fs.mkdirSync(mediaDir);
    const tlsWork = path.join(runDir, 'tls');
    const [video, version, trusted, foreign] = await Promise.all([
      makeSpokenVideo(mediaDir),
      ffmpegVersion(),
      makeAuthority(tlsWork, 'trusted'),
      makeAuthority(tlsWork, 'foreign'),
    ]);
    // The release-like build trusts the CA at this fixed path only.
    fs.mkdirSync(tlsDir(), { recursive: true });
    fs.copyFileSync(trusted.ca, path.join(tlsDir(), 'ca.pem'));
    // A copy, so that tests may change what is served without touching the build.
    const releasesDir = path.join(runDir, 'releases');
    fs.cpSync(buildReleases(), releasesDir, { recursive: true });
    const longVideo = await makeLongVideo(mediaDir, video, 8);

    service = Child.start(
      'zelmar-service',
      serviceExecutable(),
      [
        '--users',
        path.join(runDir, 'users.json'),
        '--listen',
        `127.0.0.1:${port}`,
        // The smallest Whisper model, fetched once into the build's cache.
        '--model',
        'openai/whisper-tiny',
        '--cache',
        speechCache(),
        '--releases',
        releasesDir,
        // The stored hash's work factor only slows sign-in down here.
        '--hash-iterations',
        '1000',
      ],
      {
        cwd: runDir,
        env: { PATH: '/usr/bin:/bin', HOME: runDir, ZELMAR_SERVICE_PASSWORD: password, ...hubEnvironment() },
        logFile: path.join(runDir, 'service.log'),
      },
    );
    const running = service;
    await waitFor('listening', running, async () => ((await listening(port)) ? true : undefined));

    publishFacts({
      runDir,
      user: 'dev',
      password,
      video,
      longVideo,
      spoken: spokenWords,
      ffmpegVersion: version,
      releasesDir,
      tls: { trustedCert: trusted.cert, trustedKey: trusted.key, foreignCert: foreign.cert, foreignKey: foreign.key },
    });
    return cleanUp;
  } catch (err) {
    await cleanUp();
    throw err;
  }
}
