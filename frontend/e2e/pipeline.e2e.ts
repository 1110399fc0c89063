import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from './support/fixtures';
import { probeVideo } from './support/media';
import {
  busyVeil,
  clipCards,
  clipPlayback,
  fillSelect,
  playFirstClip,
  renderedFiles,
  startButton,
  stepButton,
} from './support/project-screens';
import { expectToolchainReady, newProject, signIn } from './support/setup-screen';

test.describe('a project from source video to rendered clips', () => {
  test('the automatic run extracts, splits and renders; a restarted application resumes the project', async ({
    page,
    zelmar,
    facts,
  }) => {
    test.setTimeout(180_000);
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await expectToolchainReady(page, facts.ffmpegVersion);
    await newProject(page);

    const settings = { video: facts.video, name: 'Fox story', targetSec: 3, outputDir: zelmar.outputDir };
    await fillSelect(page, zelmar, settings);
    await test.step('the composition preview shows a frame rendered on the 9:16 canvas', async () => {
      const frame = page.getByRole('img', { name: 'Video frame preview', exact: true });
      await expect(frame).toHaveAttribute('src', /^data:image\/jpeg;base64,/);
      await expect
        .poll(() => frame.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]))
        .toEqual([720, 1280]);
    });
    // The automatic run moves from screen to screen by itself, staying on each
    // only briefly; record every path the page shows.
    const paths: string[] = [];
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) paths.push(new URL(frame.url()).pathname);
    });
    await expect(startButton(page)).toBeEnabled();
    await startButton(page).click();

    await test.step('extraction runs under the busy veil', async () => {
      await expect(page).toHaveURL(/\/extract$/);
      await expect(busyVeil(page)).toBeVisible();
      await expect(busyVeil(page).getByRole('button', { name: 'Cancel' })).toBeFocused();
    });

    let clipCount = 0;
    await test.step('rendering: every clip is rendered and plays from its media URL', async () => {
      await expect(page).toHaveURL(/\/render$/, { timeout: 60_000 });
      await expect(page.getByText(/^(\d+) of \1 clips ready$/)).toBeVisible({ timeout: 90_000 });
      const visited = paths.filter((p, i) => p !== paths[i - 1]);
      expect(visited.slice(visited.indexOf('/extract'))).toEqual(['/extract', '/split', '/render']);
      await expect(busyVeil(page)).toHaveCount(0);
      const cards = clipCards(page);
      clipCount = await cards.count();
      expect(clipCount).toBeGreaterThan(1);
      await expect(cards.getByText('Ready', { exact: true })).toHaveCount(clipCount);

      const playback = await clipPlayback(page);
      expect(playback).toHaveLength(clipCount);
      for (const p of playback) {
        expect(new URL(p.src).pathname).toMatch(/^\/media\//);
        expect(p.duration).toBeGreaterThan(0.5);
      }
      expect(await playFirstClip(page, 0.5)).toBeGreaterThan(0.5);
    });

    await test.step('the rendered files are on disk in the output folder at 720×1280', async () => {
      const { videos, leftovers } = renderedFiles(settings.outputDir);
      expect(videos).toHaveLength(clipCount);
      expect(leftovers).toEqual([]);
      let total = 0;
      for (const file of videos) {
        const stream = await probeVideo(file);
        expect({ file: path.basename(file), width: stream.width, height: stream.height }).toEqual({
          file: path.basename(file),
          width: 720,
          height: 1280,
        });
        total += stream.durationSec;
      }
      // The clips cover the spoken part of the source, which is about seven seconds.
      const source = await probeVideo(settings.video);
      expect(total).toBeGreaterThan(source.durationSec * 0.5);
      expect(total).toBeLessThan(source.durationSec + 1);
      expect(fs.existsSync(path.join(settings.outputDir, 'project.json'))).toBe(true);
    });

    await test.step('the steps lead back to the clips and to the recognised script', async () => {
      await stepButton(page, 'Split').click();
      await expect(page.getByRole('heading', { name: 'Find the perfect cut.' })).toBeVisible();
      await expect(page.getByText(`${clipCount} clips`, { exact: true })).toBeVisible();
      await expect(page.getByRole('heading', { name: /^Clip \d+$/ })).toHaveCount(clipCount);
      await stepButton(page, 'Extract').click();
      await expect(page.getByRole('heading', { name: 'Every word, in place.' })).toBeVisible();
      await expect(page.getByText('Cleaned script')).toBeVisible();
      const transcript = page.getByRole('main');
      for (const word of facts.spoken) await expect(transcript).toContainText(new RegExp(word, 'i'));
    });

    await test.step('a restarted application resumes the project where it ended', async () => {
      expect(await zelmar.stop()).toBe(0);
      await zelmar.open(page);
      await signIn(page, facts.user, facts.password);
      await page.getByRole('button', { name: 'Resume project' }).click();
      await expect(page).toHaveURL(/\/render$/);
      await expect(page.getByText(`${clipCount} of ${clipCount} clips ready`)).toBeVisible();
      expect(await clipPlayback(page)).toHaveLength(clipCount);
    });
  });

  test('settings typed on Select survive a restart and come back with Resume project', async ({
    page,
    zelmar,
    facts,
  }) => {
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await newProject(page);
    const settings = { video: facts.video, name: 'Kept settings', targetSec: 7, outputDir: zelmar.outputDir };
    await fillSelect(page, zelmar, settings);
    // The settings reach the project folder (after the typing pause) before the restart.
    await expect
      .poll(() => {
        const file = path.join(zelmar.outputDir, 'project.json');
        if (!fs.existsSync(file)) return null;
        return JSON.parse(fs.readFileSync(file, 'utf8')) as { name: string; targetTimeSec: number };
      })
      .toMatchObject({ name: 'Kept settings', targetTimeSec: 7 });

    expect(await zelmar.stop()).toBe(0);
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await page.getByRole('button', { name: 'Resume project' }).click();
    await expect(page).toHaveURL(/\/select$/);
    await expect(page.getByLabel('Project name')).toHaveValue('Kept settings');
    await expect(page.getByLabel('Target clip length (seconds)')).toHaveValue('7');
    await expect(page.getByText(path.basename(facts.video), { exact: true })).toBeVisible();
    await expect(startButton(page)).toBeEnabled();
  });

  test('cancelling from the busy veil stops the stage and keeps the project', async ({ page, zelmar, facts }) => {
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await newProject(page);
    const settings = { video: facts.longVideo, name: 'Stopped early', targetSec: 3, outputDir: zelmar.outputDir };
    await fillSelect(page, zelmar, settings);
    await startButton(page).click();

    const veil = busyVeil(page);
    await expect(veil).toBeVisible();
    await expect(veil.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await veil.getByRole('button', { name: 'Cancel' }).click();

    await expect(veil).toHaveCount(0);
    await expect(page).toHaveURL(/\/extract$/);
    const notice = page.getByRole('status').filter({ hasText: 'Operation cancelled. Your saved results are here.' });
    await expect(notice).toBeVisible();
    await expect(page.getByRole('main').getByRole('button', { name: 'Retry' })).toBeEnabled();
    // The cancelled stage committed no script.
    await expect(page.getByRole('heading', { name: 'Your words, ready for their close-up.' })).toBeVisible();

    // The project is intact: its settings are still there and nothing half-made is left.
    await stepButton(page, 'Select').click();
    await expect(page.getByLabel('Project name')).toHaveValue('Stopped early');
    await expect(startButton(page)).toBeEnabled();
    const stored = JSON.parse(fs.readFileSync(path.join(zelmar.outputDir, 'project.json'), 'utf8')) as { name: string };
    expect(stored.name).toBe('Stopped early');
    expect(fs.existsSync(path.join(zelmar.outputDir, '.commit.json'))).toBe(false);
    expect(fs.readdirSync(zelmar.outputDir).filter((n) => n.startsWith('.tmp-'))).toEqual([]);
  });
});
