import fs from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { intersects, reachable } from './support/geometry';
import { busyVeil, clipCards, fillSelect, renderedFiles, startButton } from './support/project-screens';
import { newProject, signIn } from './support/setup-screen';

function reviewBar(page: Page) {
  return page.getByRole('region', { name: 'Review before rendering' });
}

// What the busy veil's and the cards' progress bars said, every 100 ms.
interface Sample {
  t: number; // ms since the page loaded
  veil: number | null; // percent, null without a veil
  veilText: string;
  cards: { pct: number; text: string }[];
}

async function startSampling(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { progressSamples: unknown[] };
    w.progressSamples = [];
    const bars = (root: ParentNode) => [...root.querySelectorAll('[role="progressbar"]')];
    window.setInterval(() => {
      const veil = document.querySelector('[role="dialog"][aria-busy="true"]');
      const bar = veil ? bars(veil)[0] : undefined;
      w.progressSamples.push({
        t: performance.now(),
        veil: bar ? Number(bar.getAttribute('aria-valuenow')) : null,
        veilText: bar?.getAttribute('aria-valuetext') ?? '',
        cards: bars(document.querySelector('main') ?? document).map((b) => ({
          pct: Number(b.getAttribute('aria-valuenow')),
          text: b.getAttribute('aria-valuetext') ?? '',
        })),
      });
    }, 100);
  });
}

function secondsLeft(text: string): number | null {
  const match = /About (\d+):(\d\d) left/.exec(text);
  return match ? Number(match[1]) * 60 + Number(match[2]) : null;
}

test.describe('review before rendering', () => {
  test('the run waits at Extract and Split, a cue edited there is burned in, and the render reports its share and time left', async ({
    page,
    zelmar,
    facts,
  }, testInfo) => {
    test.setTimeout(240_000);
    // One clip at a time, so that each clip's own progress runs long enough
    // to be estimated.
    zelmar.extraEnv.ZELMAR_RENDER_JOBS = '1';
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await newProject(page);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    // Clips of about half a minute: long enough to render that a card's own
    // estimate, offered after three seconds of work, shows on a fast machine.
    const settings = { video: facts.longVideo, name: 'Reviewed story', targetSec: 30, outputDir: zelmar.outputDir };
    await fillSelect(page, zelmar, settings);
    await page.getByRole('checkbox', { name: 'Review before rendering' }).check();
    await expect
      .poll(() => {
        const file = path.join(zelmar.outputDir, 'project.json');
        return fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes('"reviewBeforeBurnIn":true');
      })
      .toBe(true);
    await startButton(page).click();

    const correctedLine = 'Corrected opening words';
    await test.step('the run stops at Extract until Continue, with the script open to corrections', async () => {
      await expect(page).toHaveURL(/\/extract$/);
      await expect(reviewBar(page)).toBeVisible({ timeout: 90_000 });
      await expect(reviewBar(page).getByRole('status')).toHaveText(/^The script is ready for review\./);
      // Well past the pause after which a run without review goes on.
      await page.waitForTimeout(1500);
      await expect(page).toHaveURL(/\/extract$/);
      await expect(reviewBar(page)).toBeVisible();
      // The transcript is in the screen's own flow: no box of its own cuts
      // a row, and its last row can be scrolled fully into the window.
      for (const size of [
        { width: 1280, height: 800 },
        { width: 900, height: 600 },
      ]) {
        await page.setViewportSize(size);
        const transcript = page.locator('.extract-transcript');
        const rows = transcript.locator('.extract-segment');
        expect(await rows.count()).toBeGreaterThan(8);
        expect(await transcript.evaluate((el) => el.scrollHeight - el.clientHeight)).toBeLessThanOrEqual(1);
        await page.getByRole('main').evaluate((el) => el.scrollTo(0, el.scrollHeight));
        const last = await rows.last().boundingBox();
        expect(last !== null && last.y + last.height <= size.height).toBe(true);
        expect(await reachable(rows.last())).toBe(true);
      }
      // The script's wording is the user's to correct while the run waits.
      const line = page.getByRole('textbox', { name: /^Line 1, / });
      await line.fill(correctedLine);
      await expect
        .poll(() => fs.readFileSync(path.join(zelmar.outputDir, 'script.json'), 'utf8').includes(correctedLine))
        .toBe(true);
      await reviewBar(page)
        .getByRole('button', { name: /^Continue/ })
        .click();
    });

    const edited = 'Reviewed fox words';
    await test.step('at Split, a cue is edited while the run waits', async () => {
      await expect(page).toHaveURL(/\/split$/, { timeout: 30_000 });
      await expect(reviewBar(page).getByRole('status')).toHaveText(/^The clips are ready for review\./);
      // The clips were split from the corrected script.
      expect(fs.readFileSync(path.join(zelmar.outputDir, 'clips.json'), 'utf8')).toContain(correctedLine);
      const text = page.getByLabel('Clip 1 subtitle 1 text');
      await expect(text).toBeEnabled();
      await text.fill(edited);
      await text.press('Tab');
      await expect
        .poll(() => fs.readFileSync(path.join(zelmar.outputDir, 'clips.json'), 'utf8').includes(edited))
        .toBe(true);
    });

    let samples: Sample[] = [];
    let clipCount = 0;
    await test.step('Continue renders every clip with the edit burned in', async () => {
      await startSampling(page);
      await reviewBar(page)
        .getByRole('button', { name: /^Continue/ })
        .click();
      await expect(page).toHaveURL(/\/render$/);
      await expect(page.getByText(/^(\d+) of \1 clips ready$/)).toBeVisible({ timeout: 120_000 });
      await expect(busyVeil(page)).toHaveCount(0);
      samples = await page.evaluate(() => (window as unknown as { progressSamples: Sample[] }).progressSamples);
      clipCount = await clipCards(page).count();
      const { videos } = renderedFiles(settings.outputDir);
      expect(videos).toHaveLength(clipCount);
      const subtitles = fs.readFileSync(videos[0].replace(/\.mp4$/, '.ass'), 'utf8');
      expect(subtitles).toContain(edited);
      // Each card's Re-render lies below its clip, clear of the banner at the clip's top.
      for (const card of await clipCards(page).all()) {
        const media = await card.locator('video').boundingBox();
        const action = await card.getByRole('button', { name: /^Re-render/ }).boundingBox();
        expect(media !== null && action !== null && !intersects(media, action)).toBe(true);
      }
    });

    await test.step('the veil and the cards showed a rising share and a time left', () => {
      const veil = samples.filter((s) => s.veil !== null);
      const shares = veil.map((s) => s.veil ?? 0);
      fs.writeFileSync(testInfo.outputPath('progress-samples.json'), JSON.stringify(samples));
      const drops = shares.filter((pct, i) => i > 0 && pct < (shares[i - 1] ?? 0));
      expect(drops, `shares seen: ${[...new Set(shares)].join(' ')}`).toEqual([]);
      expect(new Set(shares).size).toBeGreaterThan(3);
      expect(Math.max(...shares)).toBeGreaterThanOrEqual(60);
      expect(veil.some((s) => secondsLeft(s.veilText) !== null)).toBe(true);
      const cardShares = samples.flatMap((s) => s.cards.map((c) => c.pct));
      expect(cardShares.some((pct) => pct > 0 && pct < 100)).toBe(true);
      expect(samples.some((s) => s.cards.some((c) => secondsLeft(c.text) !== null))).toBe(true);

      // Measured, not asserted: the estimate at the half-way point against the
      // time the render really took from there.
      const half = veil.find((s) => (s.veil ?? 0) >= 50 && secondsLeft(s.veilText) !== null);
      const end = veil[veil.length - 1];
      if (half && end) {
        const estimated = secondsLeft(half.veilText) ?? 0;
        const actual = (end.t - half.t) / 1000;
        const report = `clips ${clipCount}; at ${half.veil}% the veil said ${estimated} s left; it took ${actual.toFixed(1)} s (${((estimated / actual - 1) * 100).toFixed(0)} %)`;
        testInfo.annotations.push({ type: 'time left at half-way', description: report });
        console.log(`time left at half-way: ${report}`);
      }
    });
  });

  test('Cancel at a review stop ends the run, as cancelling a stage does', async ({ page, zelmar, facts }) => {
    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    await newProject(page);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await fillSelect(page, zelmar, {
      video: facts.video,
      name: 'Stopped at review',
      targetSec: 3,
      outputDir: zelmar.outputDir,
    });
    await page.getByRole('checkbox', { name: 'Review before rendering' }).check();
    await startButton(page).click();
    await expect(reviewBar(page)).toBeVisible({ timeout: 60_000 });
    await reviewBar(page).getByRole('button', { name: 'Cancel' }).click();

    await expect(reviewBar(page)).toHaveCount(0);
    await expect(page).toHaveURL(/\/extract$/);
    await expect(
      page.getByRole('status').filter({ hasText: 'Operation cancelled. Your saved results are here.' }),
    ).toBeVisible();
    // The run ended: nothing was split, and the header offers no Cancel.
    await expect(page.getByRole('banner').getByRole('button', { name: 'Cancel' })).toHaveCount(0);
    const clipsFile = path.join(zelmar.outputDir, 'clips.json');
    expect(fs.existsSync(clipsFile) ? fs.readFileSync(clipsFile, 'utf8') : '').not.toContain('"startMs"');
    await expect(page.getByRole('main').getByRole('button', { name: 'Retry' })).toBeEnabled();
  });
});
