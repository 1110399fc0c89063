import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import type { Page } from '@playwright/test';
import { locales, text, type Locale } from './support/catalogue';
import { expect, test } from './support/fixtures';
import { boxesOf, colours, contrast, intersects, reachable, screenshot } from './support/geometry';
import { makeSilentVideo } from './support/media';
import { signIn } from './support/setup-screen';

// The screens as they are drawn at a laptop's size and at a small window's,
// in each language and theme, measured rather than looked at. Screenshots go
// to the test's output folder as artefacts. One application serves the
// whole walk, which only switches language, size and theme between looks.

const execFileAsync = promisify(execFile);

const sizes = [
  { width: 1280, height: 800 },
  { width: 900, height: 600 },
];
const schemes = ['light', 'dark'] as const;

function notices(page: Page, locale: Locale) {
  return page.getByRole('region', { name: text(locale, 'app.notifications') });
}

async function chooseSource(page: Page, locale: Locale, answer: (file: string) => void, file: string): Promise<void> {
  const button = page.getByRole('button', {
    name: new RegExp(`^(${text(locale, 'select.source.choose')}|${text(locale, 'select.source.change')})$`),
  });
  answer(file);
  await button.click();
  await expect(page.getByText(path.basename(file), { exact: true })).toBeVisible();
}

// No notice lies over the screen's heading or over any button outside the
// notices themselves.
async function expectNoticesClear(page: Page, locale: Locale, what: string): Promise<void> {
  const region = notices(page, locale);
  const noticeBoxes = await boxesOf(region.getByRole('listitem'));
  expect(noticeBoxes.length, `${what}: notices shown`).toBeGreaterThan(0);
  const heading = await boxesOf(page.locator('[data-screen-heading]'));
  const buttons = await boxesOf(page.getByRole('button').filter({ visible: true }));
  const inRegion = await boxesOf(region.getByRole('button'));
  const others = buttons.filter((b) => !inRegion.some((r) => r.x === b.x && r.y === b.y));
  for (const n of noticeBoxes) {
    for (const h of heading) expect(intersects(n, h), `${what}: a notice covers the heading`).toBe(false);
    for (const b of others)
      expect(intersects(n, b), `${what}: a notice covers a button at ${JSON.stringify(b)}`).toBe(false);
  }
}

// A colour swatch shows an edge of its own, so that white (the default text
// colour) does not vanish into the light field around it: read from the
// pixels of the drawn input, along its middle row, just inside its own border.
async function expectSwatchEdge(page: Page, locale: Locale, what: string): Promise<void> {
  const swatch = page.getByLabel(text(locale, 'components.textColor'));
  await swatch.scrollIntoViewIfNeeded();
  await expect(swatch).toHaveValue('#ffffff');
  const png = await swatch.screenshot({ animations: 'disabled' });
  const darkest = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('no 2d context');
    ctx.drawImage(img, 0, 0);
    const y = Math.floor(img.height / 2);
    const scale = window.devicePixelRatio || 1;
    let least = 255;
    // Past the input's own border (1 px), through its padding to the swatch.
    for (let x = Math.ceil(2 * scale); x < Math.ceil(8 * scale); x++) {
      const [r = 255, g = 255, b = 255] = ctx.getImageData(x, y, 1, 1).data;
      least = Math.min(least, 0.2126 * r + 0.7152 * g + 0.0722 * b);
    }
    return least;
  }, png.toString('base64'));
  expect(darkest, `${what}: the white swatch has no edge`).toBeLessThan(215);
}

// Side by side fields have their inputs at one height whatever their labels'
// length, and no label is cut off.
async function expectFieldsAligned(page: Page, what: string): Promise<void> {
  const faults = await page.locator('[data-scroll-area]').evaluate((area) => {
    const found: string[] = [];
    for (const grid of area.querySelectorAll('.select-grid')) {
      const rows = new Map<number, number[]>();
      for (const field of grid.children) {
        const input = field.querySelector('input, select');
        if (!input) continue;
        const top = Math.round(field.getBoundingClientRect().top);
        rows.set(top, [...(rows.get(top) ?? []), input.getBoundingClientRect().top]);
      }
      for (const tops of rows.values()) {
        if (Math.max(...tops) - Math.min(...tops) > 1) found.push(`inputs at ${tops.map(Math.round).join(', ')}`);
      }
    }
    for (const label of area.querySelectorAll<HTMLElement>('label')) {
      if (label.offsetParent === null) continue;
      if (label.scrollWidth > label.clientWidth + 1 || label.scrollHeight > label.clientHeight + 1) {
        found.push(`cut off: “${label.innerText.trim()}”`);
      }
    }
    return found;
  });
  expect(faults, what).toEqual([]);
}

// Start and every setting can be reached: each field scrolled into view is
// what a click there meets, and Start is still in the window beside it.
async function expectSettingsReachable(page: Page, locale: Locale, what: string): Promise<void> {
  const start = page.getByRole('button', { name: new RegExp(`^${text(locale, 'select.start')}`) });
  expect(await reachable(start), `${what}: Start in view before any scrolling`).toBe(true);
  const fields = page.locator('[data-scroll-area]').locator('input, select');
  const count = await fields.count();
  expect(count).toBeGreaterThan(6);
  for (let i = 0; i < count; i++) {
    const field = fields.nth(i);
    await field.scrollIntoViewIfNeeded();
    const name = await field.evaluate((el) => (el as HTMLInputElement).labels?.[0]?.textContent ?? el.outerHTML);
    expect(await reachable(field), `${what}: field ${name}`).toBe(true);
    expect(await reachable(start), `${what}: Start beside field ${name}`).toBe(true);
  }
}

test.describe('layouts at both sizes, in every language and theme', () => {
  test('Select with notices, the busy veil, and notices of a closed project', async ({
    page,
    zelmar,
    facts,
  }, testInfo) => {
    test.setTimeout(180_000);
    const shots = (name: string) => testInfo.outputPath(`${name}.png`);
    const broken = path.join(zelmar.home, 'broken video.mp4');
    fs.writeFileSync(broken, 'not a video at all');
    const silent = await makeSilentVideo(zelmar.home);
    const answer = (file: string) => zelmar.answerNextDialog(file);

    await zelmar.open(page);
    await signIn(page, facts.user, facts.password);
    const actions = page.getByRole('group', { name: 'Project actions' });
    await actions.getByRole('button', { name: 'New project' }).click();
    await expect(page).toHaveURL(/\/select$/);
    // Nothing done yet: the first thing to do is told in the quiet tone, not as an error.
    {
      const first = await colours(page.getByText(text('en', 'select.problems.name'), { exact: true }));
      const quiet = await colours(page.locator('.select-caption'));
      expect(first.color, 'a fresh Select scolds').toEqual(quiet.color);
    }

    // The picker's boxes are settings like any other, reached in the walk
    // below; here the row of canvases over the preview and a landscape canvas.
    await test.step('extra canvases: the row of canvases over the preview, a landscape canvas', async () => {
      await chooseSource(page, 'en', answer, facts.video);
      // English, and Russian with the longest names.
      for (const locale of ['en', 'ru'] as const) {
        const frame = page.getByRole('img', { name: text(locale, 'components.preview'), exact: true });
        await page.evaluate((code) => window.localStorage.setItem('zelmar.locale', code), locale);
        await page.reload();
        await expect(page.getByRole('heading', { level: 1, name: text(locale, 'select.title') })).toBeVisible();
        const option = (aspect: string, use: string) =>
          page.getByRole('checkbox', {
            name: text(locale, 'select.canvas.option', { aspect, use: text(locale, `select.canvas.use.${use}`) }),
          });
        // Ticked once; the project keeps them through the other languages.
        for (const box of [option('16:9', 'landscape'), option('1:1', 'square')]) {
          if (!(await box.isChecked())) await box.check();
        }
        const row = page.getByRole('group', { name: text(locale, 'components.canvases') });
        const main = row.getByRole('button', { name: text(locale, 'components.canvasMain', { aspect: '9:16' }) });
        const wide = row.getByRole('button', { name: '16:9', exact: true });
        await expect(row.getByRole('button')).toHaveCount(3);

        for (const size of sizes) {
          for (const colorScheme of schemes) {
            await page.setViewportSize(size);
            await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
            for (const [shown, button, natural] of [
              ['16x9', wide, [1280, 720]],
              ['main', main, [720, 1280]],
            ] as const) {
              const what = `${locale} ${size.width}×${size.height} ${colorScheme} ${shown}`;
              await button.click();
              await expect(button).toHaveAttribute('aria-pressed', 'true');
              // The frame each canvas gets, once; it changes nothing of the layout.
              if (locale === 'en' && colorScheme === 'light') {
                await expect
                  .poll(() => frame.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]))
                  .toEqual(natural);
              }
              await page.locator('[data-scroll-area]').evaluate((el) => el.scrollTo(0, 0));
              await page.getByRole('main').evaluate((el) => el.scrollTo(0, 0));
              await screenshot(page, shots(`canvases-${locale}-${size.width}x${size.height}-${colorScheme}-${shown}`));
              const heading = await boxesOf(page.locator('[data-screen-heading]'));
              const inspector = await boxesOf(page.locator('[data-scroll-area]'));
              const canvas = await boxesOf(page.getByRole('region', { name: text(locale, 'components.preview') }));
              const rowBox = await boxesOf(row);
              for (const b of await row.getByRole('button').all()) {
                expect(await reachable(b), `${what}: canvas button ${await b.textContent()}`).toBe(true);
              }
              for (const r of rowBox) {
                for (const h of heading) expect(intersects(r, h), `${what}: the row over the heading`).toBe(false);
                for (const c of canvas) expect(intersects(r, c), `${what}: the row over the preview`).toBe(false);
              }
              for (const c of canvas) {
                for (const i of inspector)
                  expect(intersects(c, i), `${what}: the preview under the inspector`).toBe(false);
                // A tall canvas uses the window's height, even a short one's.
                if (shown === 'main') {
                  expect(c.height, `${what}: the preview's height`).toBeGreaterThanOrEqual(0.4 * size.height);
                }
              }
              // The row of canvases is one line, and the caption is whole in the window.
              const rowButtons = await boxesOf(row.getByRole('button'));
              expect(new Set(rowButtons.map((b) => Math.round(b.y))).size, `${what}: the row of canvases wraps`).toBe(
                1,
              );
              for (const caption of await boxesOf(page.locator('.select-caption'))) {
                expect(caption.y + caption.height, `${what}: the caption runs out of the window`).toBeLessThanOrEqual(
                  size.height,
                );
              }
              const pressed = await colours(button);
              expect(
                contrast(pressed.color, pressed.background),
                `${what}: pressed canvas contrast`,
              ).toBeGreaterThanOrEqual(4.5);
            }
          }
        }
      }
      // As the later steps expect it: the main canvas alone.
      const locale: Locale = 'ru';
      for (const [aspect, use] of [
        ['16:9', 'landscape'],
        ['1:1', 'square'],
      ]) {
        await page
          .getByRole('checkbox', {
            name: text(locale, 'select.canvas.option', { aspect, use: text(locale, `select.canvas.use.${use}`) }),
          })
          .uncheck();
      }
      await expect(page.getByRole('group', { name: text(locale, 'components.canvases') })).toHaveCount(0);
      await page.setViewportSize(sizes[0] ?? { width: 1280, height: 800 });
    });

    for (const locale of locales) {
      await test.step(`Select in ${locale}`, async () => {
        await page.evaluate((code) => window.localStorage.setItem('zelmar.locale', code), locale);
        await page.reload();
        await expect(page.getByRole('heading', { level: 1, name: text(locale, 'select.title') })).toBeVisible();

        // An unreadable source: the user's words, with the tool's text behind Details.
        await chooseSource(page, locale, answer, broken);
        // Exact: the preview's failure quotes the same words after its own.
        await expect(
          notices(page, locale).getByText(text(locale, 'errors.unreadableVideo'), { exact: true }),
        ).toBeVisible();
        await expect(notices(page, locale).getByText(text(locale, 'errors.details')).first()).toBeVisible();
        // Nothing could run on it: Start waits for a readable video, and says why.
        await expect(page.getByText(text(locale, 'select.problems.unreadable'))).toBeVisible();
        await expect(page.getByRole('button', { name: new RegExp(`^${text(locale, 'select.start')}`) })).toBeDisabled();

        // A source without sound cannot start, and the screen says why.
        await chooseSource(page, locale, answer, silent);
        await expect(page.getByText(text(locale, 'select.problems.noAudio'))).toBeVisible();
        await expect(page.getByRole('button', { name: new RegExp(`^${text(locale, 'select.start')}`) })).toBeDisabled();

        await chooseSource(page, locale, answer, facts.video);
        await expect(page.getByText(/^\d+:\d\d · 180×320$/)).toBeVisible();
        await page.getByLabel(text(locale, 'select.params.name')).fill(`Layout ${locale}`);
        await expect(page.getByRole('button', { name: new RegExp(`^${text(locale, 'select.start')}`) })).toBeEnabled();

        for (const size of sizes) {
          for (const colorScheme of schemes) {
            const what = `${locale} ${size.width}×${size.height} ${colorScheme}`;
            await page.setViewportSize(size);
            await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
            await page.locator('[data-scroll-area]').evaluate((el) => el.scrollTo(0, 0));
            await page.getByRole('main').evaluate((el) => el.scrollTo(0, 0));
            await screenshot(page, shots(`select-${locale}-${size.width}x${size.height}-${colorScheme}`));
            await expectNoticesClear(page, locale, what);
            // The 9:16 preview keeps its share of the window under the notices too.
            for (const c of await boxesOf(page.getByRole('region', { name: text(locale, 'components.preview') }))) {
              expect(c.height, `${what}: the preview's height`).toBeGreaterThanOrEqual(0.4 * size.height);
            }
            await expectFieldsAligned(page, what);
            if (colorScheme === 'light') await expectSwatchEdge(page, locale, what);
            await expectSettingsReachable(page, locale, what);
          }
        }
      });
    }

    await test.step('safe-zone guides on the preview, the handle inside one tinted', async () => {
      const locale: Locale = 'ru';
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.getByRole('checkbox', { name: text(locale, 'select.safeZones.toggle') }).check();
      const canvas = await page.getByRole('region', { name: text(locale, 'components.preview') }).boundingBox();
      const guides = await boxesOf(page.locator('.composition-guide'));
      expect(guides).toHaveLength(3);
      for (const g of guides) expect(canvas !== null && intersects(g, canvas)).toBe(true);
      await screenshot(page, shots(`safe-zones-${locale}`));
      // A full-width banner centred at 12 % reaches up under the apps' top
      // bar: judged by its box, it is tinted though its centre is clear.
      const banner = path.join(zelmar.home, 'wide banner.png');
      await execFileAsync('ffmpeg', [
        '-v',
        'error',
        '-y',
        '-f',
        'lavfi',
        '-i',
        'color=c=red:s=600x180',
        '-frames:v',
        '1',
        banner,
      ]);
      const section = page.getByRole('group', { name: text(locale, 'select.banner.legend') });
      zelmar.answerNextDialog(banner);
      await section.getByRole('button', { name: text(locale, 'select.banner.choose') }).click();
      await section.getByLabel(text(locale, 'select.banner.width')).fill('100');
      await section.getByLabel(text(locale, 'select.banner.y')).fill('12');
      const handle = page.getByRole('img', { name: text(locale, 'select.banner.alt') });
      await expect(handle).toHaveClass(/is-covered/);
      await section.getByLabel(text(locale, 'select.banner.y')).fill('25');
      await expect(handle).not.toHaveClass(/is-covered/);
      await section.getByRole('button', { name: text(locale, 'select.banner.clear') }).click();
      await expect(handle).toHaveCount(0);
      await page.getByRole('checkbox', { name: text(locale, 'select.safeZones.toggle') }).uncheck();
      await expect(page.locator('.composition-guide')).toHaveCount(0);
    });

    await test.step('the busy veil is opaque and readable over the screen, notices clear of it', async () => {
      const locale: Locale = 'ru';
      await chooseSource(page, locale, answer, facts.longVideo);
      await expect(page.getByText(/^\d+:\d\d · 180×320$/)).toBeVisible();
      await page.getByRole('button', { name: new RegExp(`^${text(locale, 'select.start')}`) }).click();
      const veil = page.getByRole('dialog').filter({ hasText: text(locale, 'components.busyHint') });
      await expect(veil).toBeVisible();
      for (const size of sizes) {
        for (const colorScheme of schemes) {
          const what = `veil ${size.width}×${size.height} ${colorScheme}`;
          await page.setViewportSize(size);
          await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
          await screenshot(page, shots(`veil-${locale}-${size.width}x${size.height}-${colorScheme}`));
          const panel = await colours(veil);
          expect(panel.background.a, `${what}: the card lets the screen through`).toBe(1);
          for (const part of [veil.locator('p').first(), veil.locator('p').nth(1)]) {
            const { color } = await colours(part);
            expect(contrast(color, panel.background), `${what}: text contrast`).toBeGreaterThanOrEqual(4.5);
          }
          const card = await veil.boundingBox();
          expect(card).not.toBeNull();
          for (const n of await boxesOf(notices(page, locale).getByRole('listitem'))) {
            expect(card !== null && intersects(n, card), `${what}: a notice under the veil's card`).toBe(false);
          }
        }
      }
      await veil.getByRole('button', { name: text(locale, 'app.cancel') }).click();
      await expect(veil).toHaveCount(0);
    });

    await test.step('notices of a project go when another project opens', async () => {
      const locale: Locale = 'ru';
      await expect(notices(page, locale).getByRole('listitem').first()).toBeVisible();
      await page.getByRole('button', { name: text(locale, 'home.label'), exact: true }).click();
      await expect(page).toHaveURL(/\/start$/);
      await page.getByRole('button', { name: text(locale, 'app.newProject') }).click();
      await expect(page).toHaveURL(/\/select$/);
      await expect(page.getByRole('heading', { level: 1, name: text(locale, 'select.title') })).toBeVisible();
      await expect(notices(page, locale)).toHaveCount(0);
    });
  });
});
