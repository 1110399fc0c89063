import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import type { Page } from '@playwright/test';
import { nextVersionExecutable, releaseLikeExecutable, servicePort, tlsPort } from './support/env';
import { expect, test } from './support/fixtures';
import { fillSelect, renderedFiles, startButton } from './support/project-screens';
import { ReleaseHost } from './support/release-host';
import { newProject, signIn, toolchainCard } from './support/setup-screen';
import type { Zelmar } from './support/zelmar';

const run = promisify(execFile);

// The managed toolchain of this machine's release table entry.
const archiveArch = process.arch === 'arm64' ? 'arm64' : 'x64';
const archivePath = `ffmpeg/9.0.2/ffmpeg-linux-${archiveArch}.zip`;
const managedFolder = `9.0.2-linux-${archiveArch}`;
const updateArch = process.arch === 'arm64' ? 'arm64' : 'amd64';

function sha256(bytes: Buffer): string {
  return createHash('sha256').update(bytes).digest('hex');
}

async function sha256File(file: string): Promise<string> {
  const hash = createHash('sha256');
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk as Buffer);
  return hash.digest('hex');
}

// Everything below `dir`, as paths relative to it; [] when it does not exist.
function contents(dir: string): string[] {
  if (!fs.existsSync(dir)) return [];
  return (fs.readdirSync(dir, { recursive: true }) as string[]).sort();
}

function managedDir(zelmar: Zelmar): string {
  return path.join(zelmar.configDir, 'zelmar', 'bin');
}

// Waits until the card reports the managed pair ready; `version` is the
// start of what FFmpeg reports (5.1.9 of 5.1.9-0+deb12u1).
async function expectManaged(page: Page, version: string): Promise<void> {
  await expect(toolchainCard(page).getByText(/^FFmpeg .* — downloaded in Zelmar$/)).toContainText(`FFmpeg ${version}`);
}

// Records what the toolchain card shows while an installation runs: each
// phase line and each value of its progress bar, in order.
async function watchToolchainCard(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { toolchainSeen: string[] }).toolchainSeen = seen;
    const card = document.querySelector('[aria-labelledby="setup-toolchain-title"]');
    if (!card) throw new Error('no toolchain card');
    const note = (text: string) => {
      if (seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(() => {
      const phase = card.querySelector('[role="status"]')?.textContent;
      if (phase) note(phase);
      const bar = card.querySelector('[role="progressbar"]');
      if (bar) note(`bar ${bar.getAttribute('aria-valuenow')}`);
    }).observe(card, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { toolchainSeen: string[] }).toolchainSeen);
}

test.describe('the managed FFmpeg download from the reference service', () => {
  test('with no FFmpeg on PATH, Install downloads, verifies and installs the pair, and the pipeline renders with it', async ({
    page,
    installation,
    facts,
  }) => {
    test.setTimeout(180_000);
    const zelmar = installation({ withoutFFmpeg: true });
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    const card = toolchainCard(page);
    await expect(card.getByText('Not ready: not found')).toBeVisible();

    await test.step('Install shows the download, then the managed pair is ready', async () => {
      const seen = await watchToolchainCard(page);
      await card.getByRole('button', { name: 'Install FFmpeg' }).click();
      await expectManaged(page, facts.ffmpegVersion);
      const shown = await seen();
      expect(shown).toContain('Downloading');
      expect(shown.filter((s) => s.startsWith('bar '))).not.toEqual([]);
      expect(shown.indexOf('Verifying the download')).toBeGreaterThan(shown.indexOf('Downloading'));
      expect(shown.indexOf('Installing')).toBeGreaterThan(shown.indexOf('Verifying the download'));
    });

    await test.step('the archive was verified and only the pair is in the managed folder', async () => {
      const size = fs.statSync(path.join(facts.releasesDir, archivePath)).size;
      await zelmar.logShows(new RegExp(`msg="ffmpegsetup: archive verified" .*bytes=${size}`));
      expect(contents(managedDir(zelmar))).toEqual([
        managedFolder,
        `${managedFolder}/ffmpeg`,
        `${managedFolder}/ffprobe`,
      ]);
      expect(contents(zelmar.tmpDir)).toEqual([]);
      const installed = path.join(managedDir(zelmar), managedFolder, 'ffmpeg');
      await zelmar.logShows(new RegExp(`msg="ffmpegsetup: toolchain activated" source=managed .*ffmpeg=${installed}`));
    });

    await test.step('a project renders its clips with the managed pair', async () => {
      await newProject(page);
      const settings = { video: facts.video, name: 'Managed', targetSec: 3, outputDir: zelmar.outputDir };
      await fillSelect(page, zelmar, settings);
      await startButton(page).click();
      await expect(page.getByText(/^(\d+) of \1 clips ready$/)).toBeVisible({ timeout: 120_000 });
      expect(renderedFiles(settings.outputDir).videos.length).toBeGreaterThan(0);
    });
  });

  test('a release-like build refuses a changed or resized archive, a redirect to another host and plain HTTP, then installs over TLS', async ({
    page,
    installation,
    facts,
  }) => {
    test.setTimeout(120_000);
    const zelmar = installation({ executable: releaseLikeExecutable(), withoutFFmpeg: true });
    const dir = path.join(zelmar.home, 'releases');
    fs.cpSync(path.join(facts.releasesDir, 'ffmpeg'), path.join(dir, 'ffmpeg'), { recursive: true });
    const archive = path.join(dir, archivePath);
    const good = fs.readFileSync(archive);
    const url = `https://127.0.0.1:${tlsPort()}/${archivePath}`;
    const host = await ReleaseHost.start(dir, { cert: facts.tls.trustedCert, key: facts.tls.trustedKey });
    try {
      await zelmar.open(page);
      const card = toolchainCard(page);
      await expect(card.getByText('Not ready: not found')).toBeVisible();

      const changed = Buffer.from(good);
      changed[Math.floor(changed.length / 2)] ^= 0xff;
      const cases = [
        {
          name: 'one byte changed',
          serve: () => fs.writeFileSync(archive, changed),
          error: `ffmpegsetup: archive checksum mismatch: got ${sha256(changed)}, expected ${sha256(good)}`,
        },
        {
          name: 'one byte more',
          serve: () => fs.writeFileSync(archive, Buffer.concat([good, Buffer.from([0])])),
          error: `ffmpegsetup: archive checksum mismatch: got ${good.length + 1} bytes, expected ${good.length}`,
        },
        {
          name: 'a redirect to another host',
          serve: () => {
            fs.rmSync(archive);
            fs.writeFileSync(`${archive}.redirect`, `https://localhost:${tlsPort()}/${archivePath}\n`);
          },
          error: `ffmpegsetup: download failed: ${url}: redirect to another host refused: https://localhost:${tlsPort()}/${archivePath}`,
        },
        {
          // The shared service would serve the right archive over plain HTTP.
          name: 'plain HTTP',
          serve: () => fs.writeFileSync(`${archive}.redirect`, `http://127.0.0.1:${servicePort()}/${archivePath}\n`),
          error: `ffmpegsetup: download failed: ${url}: plain HTTP is refused: http://127.0.0.1:${servicePort()}/${archivePath}`,
        },
      ];
      for (const c of cases) {
        await test.step(`${c.name} is refused and leaves nothing behind`, async () => {
          c.serve();
          await card.getByRole('button', { name: /^(Install FFmpeg|Retry)$/ }).click();
          await expect(card.getByRole('alert')).toHaveText(`Installation failed: ${c.error}`);
          expect(contents(managedDir(zelmar))).toEqual([]);
          expect(contents(zelmar.tmpDir)).toEqual([]);
        });
      }

      await test.step('the archive as built installs over TLS', async () => {
        fs.rmSync(`${archive}.redirect`);
        fs.writeFileSync(archive, good);
        await card.getByRole('button', { name: 'Retry' }).click();
        await expectManaged(page, facts.ffmpegVersion);
        expect(contents(managedDir(zelmar))).toEqual([
          managedFolder,
          `${managedFolder}/ffmpeg`,
          `${managedFolder}/ffprobe`,
        ]);
      });
    } finally {
      await host.stop();
    }
  });
});

test.describe('self-update of a release-like build over TLS', () => {
  test('refuses a foreign certificate, a changed artifact, plain HTTP and a redirect to another host, then replaces itself and restarts as the new version', async ({
    page,
    installation,
    facts,
  }) => {
    test.setTimeout(180_000);
    const zelmar = installation({ executable: releaseLikeExecutable(), ownCopy: true });
    const exeDir = path.dirname(zelmar.executable);
    const updates = path.join(zelmar.configDir, 'Zelmar', 'updates');
    const dir = path.join(zelmar.home, 'releases');
    fs.mkdirSync(path.join(dir, 'update'), { recursive: true });
    const artifact = path.join(dir, 'update', 'zelmar-1.4.0');
    fs.linkSync(nextVersionExecutable(), artifact);
    const size = fs.statSync(artifact).size;
    const digest = await sha256File(artifact);
    const publish = (url: string) =>
      fs.writeFileSync(
        path.join(dir, 'update', 'manifest.json'),
        JSON.stringify({
          stable: {
            version: '1.4.0',
            publishedAt: '2026-12-01T12:00:00Z',
            artifacts: [
              {
                platform: 'linux',
                arch: updateArch,
                url,
                filename: 'zelmar',
                filetype: 'executable',
                size,
                sha256: digest,
              },
            ],
          },
        }),
      );
    publish('zelmar-1.4.0');

    // Starts the installation, waits for its update check to fail with
    // `error`, and checks that nothing of the update stayed.
    const expectRefused = async (error: RegExp) => {
      await zelmar.start();
      await zelmar.logShows(new RegExp(`msg="update: operation failed" error="${error.source}`));
      expect(await zelmar.stop()).toBe(0);
      expect(contents(updates)).toEqual([]);
      expect(fs.readdirSync(exeDir)).toEqual([path.basename(zelmar.executable)]);
      expect((await run(zelmar.executable, ['--version'])).stdout).toBe('1.3.0\n');
    };

    let host = await ReleaseHost.start(dir, { cert: facts.tls.foreignCert, key: facts.tls.foreignKey });
    try {
      await test.step('a certificate from another CA is refused', async () => {
        await expectRefused(/updates: GET https:\/\/127\.0\.0\.1:\d+\/update\/manifest\.json: SSL certificate problem/);
      });
      await host.stop();
      host = await ReleaseHost.start(dir, { cert: facts.tls.trustedCert, key: facts.tls.trustedKey });

      const changed = fs.readFileSync(artifact);
      changed[Math.floor(changed.length / 2)] ^= 0xff;
      const cases = [
        {
          name: 'an artifact with one byte changed',
          serve: () => {
            fs.rmSync(artifact);
            fs.writeFileSync(artifact, changed);
          },
          error: /updates: artifact does not match its SHA-256 digest/,
        },
        {
          name: 'an artifact over plain HTTP',
          serve: () => publish(`http://127.0.0.1:${tlsPort()}/update/zelmar-1.4.0`),
          error: /update artifact must use HTTPS on the configured \/update\/ origin/,
        },
        {
          name: 'a redirect to another host',
          serve: () => {
            publish('zelmar-moved');
            fs.writeFileSync(
              path.join(dir, 'update', 'zelmar-moved.redirect'),
              `https://localhost:${tlsPort()}/update/zelmar-1.4.0\n`,
            );
          },
          error: new RegExp(
            `update redirect outside trusted origin: https://localhost:${tlsPort()}/update/zelmar-1\\.4\\.0`,
          ),
        },
      ];
      for (const c of cases) {
        await test.step(`${c.name} is refused and leaves nothing behind`, async () => {
          c.serve();
          await expectRefused(c.error);
        });
      }

      await test.step('the published version is offered, installed, and the application restarts as it', async () => {
        fs.rmSync(artifact);
        fs.linkSync(nextVersionExecutable(), artifact);
        publish('zelmar-1.4.0');
        // A last-project pointer that cannot be read: the start says so in a
        // notice, which must stay above the update prompt's veil.
        const pointer = path.join(zelmar.configDir, 'zelmar', 'last_project');
        fs.rmSync(pointer, { recursive: true, force: true });
        fs.mkdirSync(pointer);
        await zelmar.open(page);
        await expect(page.getByRole('heading', { name: 'Welcome to Zelmar v1.3.0' })).toBeVisible();
        const prompt = page.getByRole('dialog', { name: 'Update is ready for installation' });
        await expect(prompt).toContainText('Zelmar 1.4.0 is ready.', { timeout: 60_000 });
        const notice = page
          .getByRole('region', { name: 'Notifications' })
          .getByRole('listitem')
          .filter({ hasText: 'Could not restore the last project; starting fresh.' });
        await expect(notice).toBeVisible();
        // What is painted on top at the notice's centre; the modal prompt makes
        // the rest inert, which hit testing skips, so that is lifted for the look.
        const onTop = await notice.evaluate((el) => {
          const inert = [...document.querySelectorAll('[inert]')];
          for (const e of inert) e.removeAttribute('inert');
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          for (const e of inert) e.setAttribute('inert', '');
          return hit !== null && el.contains(hit);
        });
        expect(onTop, 'the notice lies under the update prompt’s veil').toBe(true);
        fs.rmdirSync(pointer);
        zelmar.expectRelaunch();
        await prompt.getByRole('button', { name: 'OK' }).click();
        await page.goto(await zelmar.relaunched());
        await expect(page.getByRole('heading', { name: 'Welcome to Zelmar v1.4.0' })).toBeVisible();
        expect((await run(zelmar.executable, ['--version'])).stdout).toBe('1.4.0\n');
        // The build's own file is untouched; the installation has no staged leftovers.
        expect((await run(releaseLikeExecutable(), ['--version'])).stdout).toBe('1.3.0\n');
        expect(fs.readdirSync(exeDir)).toEqual([path.basename(zelmar.executable)]);
        // The new version finds the cached release no newer than itself and drops it.
        await expect.poll(() => contents(updates)).toEqual([]);
      });
    } finally {
      await host.stop();
    }
  });
});
