import fs from 'node:fs';
import path from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { boxesOf, reachable, screenshot, type Box } from './support/geometry';
import { probeVideo } from './support/media';
import { clipCards, fillSelect, playFirstClip, renderedFiles, startButton } from './support/project-screens';
import { newProject, signIn } from './support/setup-screen';

// A project rendered on a second canvas: chosen on Select, previewed and
// placed there, rendered with every clip and played from the Render screen.

interface StoredProject {
  subtitle: { xPct: number; yPct: number };
  extraAspects?: { width: number; height: number; subtitle?: { xPct: number; yPct: number } }[];
}

function storedProject(outputDir: string): StoredProject | null {
  const file = path.join(outputDir, 'project.json');
  return fs.existsSync(file) ? (JSON.parse(fs.readFileSync(file, 'utf8')) as StoredProject) : null;
}

async function naturalSize(image: Locator): Promise<number[]> {
  return image.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]);
}

// The player of a card once its metadata is in: where it plays from and the
// size of the picture.
async function loadedPlayer(card: Locator) {
  const player = card.getByLabel('Clip player');
  await expect(player).toBeVisible();
  await expect.poll(() => player.evaluate((v: HTMLVideoElement) => v.readyState >= 1 && v.error === null)).toBe(true);
  return player.evaluate((v: HTMLVideoElement) => ({
    path: new URL(v.currentSrc || v.src).pathname,
    width: v.videoWidth,
    height: v.videoHeight,
    duration: v.duration,
  }));
}

function inside(a: Box, b: Box): boolean {
  return (
    a.x >= b.x - 0.5 &&
    a.y >= b.y - 0.5 &&
    a.x + a.width <= b.x + b.width + 0.5 &&
    a.y + a.height <= b.y + b.height + 0.5
  );
}

async function dragBy(page: Page, handle: Locator, dx: number, dy: number): Promise<void> {
  const box = await handle.boundingBox();
  if (!box) throw new Error('e2e: the handle is not drawn');
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

test.describe('extra canvases', () => {
  test('a square canvas added on Select is rendered for every clip and plays on Render', async ({
    page,
    zelmar,
    facts,
  }, testInfo) => {
    test.setTimeout(150_000);
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await newProject(page);
    const settings = { video: facts.video, name: 'Square too', targetSec: 3, outputDir: zelmar.outputDir };
    await fillSelect(page, zelmar, settings);

    const frame = page.getByRole('img', { name: 'Video frame preview', exact: true });
    const switcher = page.getByRole('group', { name: 'Preview canvas' });
    await test.step('ticking 1:1 adds the canvas; the preview shows its own frame', async () => {
      await expect(switcher).toHaveCount(0);
      await page.getByRole('checkbox', { name: '1:1 · Square feed' }).check();
      await expect.poll(() => storedProject(settings.outputDir)?.extraAspects).toEqual([{ width: 1, height: 1 }]);
      await expect(switcher.getByRole('button')).toHaveText(['9:16 · main', '1:1']);
      await expect.poll(() => naturalSize(frame)).toEqual([720, 1280]);
      await switcher.getByRole('button', { name: '1:1' }).click();
      await expect(switcher.getByRole('button', { name: '1:1' })).toHaveAttribute('aria-pressed', 'true');
      await expect.poll(() => naturalSize(frame)).toEqual([720, 720]);
      const canvas = await page.getByRole('region', { name: 'Video frame preview' }).boundingBox();
      expect(canvas && Math.abs(canvas.width - canvas.height)).toBeLessThan(2);
    });

    await test.step('a drag on the square canvas places the subtitle there only', async () => {
      const before = storedProject(settings.outputDir)?.subtitle;
      const handle = page.getByRole('img', { name: 'Drag subtitle position' });
      const canvas = await page.getByRole('region', { name: 'Video frame preview' }).boundingBox();
      if (!canvas) throw new Error('e2e: no preview canvas');
      await dragBy(page, handle, 0, -canvas.height * 0.2);
      await expect.poll(() => storedProject(settings.outputDir)?.extraAspects?.[0]?.subtitle).toBeDefined();
      const stored = storedProject(settings.outputDir);
      expect(stored?.subtitle).toEqual(before);
      expect(stored?.extraAspects?.[0]?.subtitle?.yPct).toBeLessThan((before?.yPct ?? 0) - 10);
      await expect(page.getByRole('button', { name: 'Use main placement' })).toBeVisible();
    });

    await test.step('the X and Y fields show and set the square canvas placement, for keyboard users', async () => {
      const before = storedProject(settings.outputDir)?.subtitle;
      const fields = page.getByRole('group', { name: 'Subtitle style' });
      const y = fields.getByLabel('Y (% of height)');
      const placed = storedProject(settings.outputDir)?.extraAspects?.[0]?.subtitle?.yPct ?? 0;
      await expect(y).toHaveValue(String(Math.round(placed * 10) / 10));
      await y.fill('30');
      await expect.poll(() => storedProject(settings.outputDir)?.extraAspects?.[0]?.subtitle?.yPct).toBeCloseTo(30, 3);
      expect(storedProject(settings.outputDir)?.subtitle).toEqual(before);
      // The handle is drawn where the field put it.
      const canvas = await page.getByRole('region', { name: 'Video frame preview' }).boundingBox();
      const handle = await page.getByRole('img', { name: 'Drag subtitle position' }).boundingBox();
      if (!canvas || !handle) throw new Error('e2e: no preview canvas or handle');
      expect(Math.abs(handle.y + handle.height / 2 - (canvas.y + canvas.height * 0.3))).toBeLessThan(3);
      await page.getByRole('group', { name: 'Preview canvas' }).getByRole('button', { name: '9:16 · main' }).click();
      await expect(y).toHaveValue(String(before?.yPct ?? 0));
      await page.getByRole('group', { name: 'Preview canvas' }).getByRole('button', { name: '1:1' }).click();
    });

    let clipCount = 0;
    await test.step('the run renders every clip on both canvases', async () => {
      await startButton(page).click();
      await expect(page).toHaveURL(/\/render$/, { timeout: 60_000 });
      await expect(page.getByText(/^(\d+) of \1 clips ready$/)).toBeVisible({ timeout: 90_000 });
      clipCount = await clipCards(page).count();
      expect(clipCount).toBeGreaterThan(1);
    });

    await test.step('each card offers both canvases and plays the square file', async () => {
      for (let i = 0; i < clipCount; i++) {
        const card = clipCards(page).nth(i);
        const canvases = card.getByRole('group', { name: `Canvases of clip ${i + 1}` });
        await expect(canvases.getByRole('button')).toHaveText(['9:16', '1:1']);
        const main = await loadedPlayer(card);
        expect(main).toMatchObject({ width: 720, height: 1280 });
        expect(main.path).toMatch(/^\/media\//);
        await canvases.getByRole('button', { name: '1:1' }).click();
        await expect.poll(async () => (await loadedPlayer(card)).path).not.toBe(main.path);
        const square = await loadedPlayer(card);
        expect(square.path).toMatch(/^\/media\//);
        expect(square).toMatchObject({ width: 720, height: 720 });
        expect(Math.abs(square.duration - main.duration)).toBeLessThan(0.25);
      }
      expect(await playFirstClip(page, 0.5)).toBeGreaterThan(0.5);
    });

    await test.step('the square file of a clip is revealed in the file manager', async () => {
      const card = clipCards(page).first();
      const notices = page.getByRole('region', { name: 'Notifications' }).getByRole('listitem');
      const before = await notices.allTextContents();
      await card.getByRole('button', { name: 'Show the 1:1 file of clip 1' }).click();
      // Without a session bus the folder goes to xdg-open, a stand-in here.
      await expect.poll(() => zelmar.opened()).toContain(path.join(settings.outputDir, 'rendered', '1x1'));
      expect(zelmar.log()).toMatch(/msg="system: reveal" path="?\S*\/rendered\/1x1\/clip_000\.mp4/);
      expect(await notices.allTextContents()).toEqual(before);
    });

    await test.step('the square files lie in rendered/1x1 at 720×720, nothing half-made left', async () => {
      const { videos } = renderedFiles(settings.outputDir);
      const squareDir = path.join(settings.outputDir, 'rendered', '1x1');
      const names = fs.readdirSync(squareDir).sort();
      expect(names.filter((n) => n.startsWith('.'))).toEqual([]);
      const squares = names.filter((n) => /^clip_\d{3,}\.mp4$/.test(n));
      expect(squares).toEqual(videos.map((v) => path.basename(v)));
      for (const [i, name] of squares.entries()) {
        const square = await probeVideo(path.join(squareDir, name));
        const main = await probeVideo(videos[i] ?? '');
        expect({ name, width: square.width, height: square.height }).toEqual({ name, width: 720, height: 720 });
        expect(Math.abs(square.durationSec - main.durationSec)).toBeLessThan(0.25);
      }
    });

    await test.step('the cards at both sizes, light and dark', async () => {
      for (const size of [
        { width: 1280, height: 800 },
        { width: 900, height: 600 },
      ]) {
        for (const colorScheme of ['light', 'dark'] as const) {
          const what = `${size.width}×${size.height} ${colorScheme}`;
          await page.setViewportSize(size);
          await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
          const card = clipCards(page).first();
          await card.scrollIntoViewIfNeeded();
          await screenshot(
            page,
            testInfo.outputPath(`render-canvases-${size.width}x${size.height}-${colorScheme}.png`),
          );
          const cardBox = await card.boundingBox();
          const parts = [
            ...(await card.getByRole('group', { name: 'Canvases of clip 1' }).getByRole('button').all()),
            card.getByRole('button', { name: 'Show the 1:1 file of clip 1' }),
            card.getByRole('button', { name: 'Re-render clip 1' }),
          ];
          for (const part of parts) {
            await part.scrollIntoViewIfNeeded();
            expect(await reachable(part), `${what}: ${await part.textContent()}`).toBe(true);
          }
          const player = await boxesOf(card.getByLabel('Clip player'));
          expect(player).toHaveLength(1);
          for (const p of player)
            expect(cardBox !== null && inside(p, cardBox), `${what}: the player in its card`).toBe(true);
        }
      }
    });
  });
});
