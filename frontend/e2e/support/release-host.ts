import fs from 'node:fs';
import path from 'node:path';
import { serviceExecutable, tlsPort } from './env';
import { Child, listening, waitFor } from './process';

// The reference service as the release host of the release-like build:
// HTTPS on 127.0.0.1:tlsPort() with the given certificate, serving `dir`
// (ffmpeg/<version>/<archive>, update/<file>; a "<file>.redirect" answers a
// redirect to the URL it holds).
export class ReleaseHost {
  private constructor(
    private readonly child: Child,
    readonly dir: string,
  ) {}

  static async start(dir: string, tls: { cert: string; key: string }): Promise<ReleaseHost> {
    const port = tlsPort();
    if (await listening(port)) throw new Error(`e2e: something already listens on 127.0.0.1:${port}`);
    const work = fs.mkdtempSync(path.join(path.dirname(dir), 'release-host-'));
    const child = Child.start(
      'release host',
      serviceExecutable(),
      [
        '--users',
        path.join(work, 'users.json'),
        '--listen',
        '127.0.0.1:0',
        // Only its release files are asked for: the quickest recogniser to load.
        '--engine',
        'pocketsphinx',
        '--hash-iterations',
        '1000',
        '--releases',
        dir,
        '--tls-listen',
        `127.0.0.1:${port}`,
        '--tls-cert',
        tls.cert,
        '--tls-key',
        tls.key,
      ],
      {
        cwd: work,
        env: { PATH: '/usr/bin:/bin', HOME: work, ZELMAR_SERVICE_PASSWORD: 'unused-here' },
        logFile: path.join(work, 'release-host.log'),
      },
    );
    await waitFor('release host', child, async () => ((await listening(port)) ? true : undefined));
    return new ReleaseHost(child, dir);
  }

  log(): string {
    return this.child.log();
  }

  async stop(): Promise<void> {
    await this.child.stop();
  }
}
