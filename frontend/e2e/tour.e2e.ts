import path from 'node:path';
import type { Page } from '@playwright/test';
import { locales, text, type Locale } from './support/catalogue';
import { expect, test } from './support/fixtures';
import { boxesOf, reachable, screenshot } from './support/geometry';
import { fillSelect, startButton } from './support/project-screens';
import { expectToolchainReady, newProject, signIn } from './support/setup-screen';

// Every screen a user meets, signed out and with a rendered project, in each
// language, at a laptop's size and a small window's, light and dark. Each look
// is a screenshot artefact and is measured for what a translation or a small
// window breaks: a page wider than the window, a button or heading whose
// words are cut off, a catalogue key shown instead of its text.

const sizes = [
  { width: 1280, height: 800 },
  { width: 900, height: 600 },
];
const schemes = ['light', 'dark'] as const;

// What i18next shows for a key it cannot find: the key itself.
const rawKey =
  /\b(app|nav|login|setup|select|extract|split|render|components|errors|home)\.[a-z][A-Za-z]*(\.[A-Za-z]+)*\b/;

async function setLocale(page: Page, locale: Locale): Promise<void> {
  await page.evaluate((code) => window.localStorage.setItem('zelmar.locale', code), locale);
  await page.reload();
}

// The faults of one look, as sentences; empty when there are none.
async function faultsOf(page: Page): Promise<string[]> {
  const faults = await page.evaluate(() => {
    const found: string[] = [];
    const root = document.documentElement;
    if (root.scrollWidth > window.innerWidth + 1) found.push(`the page is ${root.scrollWidth} px wide`);
    for (const el of document.querySelectorAll<HTMLElement>('[data-scroll-area], main')) {
      if (el.scrollWidth > el.clientWidth + 1) found.push(`a scrolling area is ${el.scrollWidth} px wide`);
    }
    for (const el of document.querySelectorAll<HTMLElement>('button, h1, h2, h3, label, [role="tab"]')) {
      const style = getComputedStyle(el);
      if (el.offsetParent === null || style.visibility === 'hidden') continue;
      // A shortened text that says so and shows the whole on hover is meant.
      if (el.title !== '' || el.closest('[title]') !== null) continue;
      const cut =
        (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible') ||
        (el.scrollHeight > el.clientHeight + 1 && style.overflowY !== 'visible');
      if (cut) found.push(`cut off: “${el.innerText.trim()}”`);
    }
    return found;
  });
  const body = await page.locator('body').innerText();
  const key = rawKey.exec(body);
  if (key) faults.push(`a catalogue key is shown: ${key[0]}`);
  return faults;
}

async function look(page: Page, name: string, shot: (name: string) => string): Promise<void> {
  for (const size of sizes) {
    for (const colorScheme of schemes) {
      const what = `${name} ${size.width}×${size.height} ${colorScheme}`;
      await page.setViewportSize(size);
      await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
      await page.locator('[data-scroll-area]').evaluateAll((els) => els.forEach((el) => el.scrollTo(0, 0)));
      await page.getByRole('main').evaluateAll((els) => els.forEach((el) => el.scrollTo(0, 0)));
      await screenshot(page, shot(`${name}-${size.width}x${size.height}-${colorScheme}`));
      expect(await faultsOf(page), what).toEqual([]);
      const heading = page.locator('[data-screen-heading]');
      if ((await heading.count()) > 0) expect(await reachable(heading), `${what}: the heading is covered`).toBe(true);
    }
  }
}

// Home's actions (language, open, new) are in the window without scrolling,
// at both sizes; signed out they wait for the sign-in, but are there.
async function expectHomeActionsInView(page: Page, locale: Locale, what: string): Promise<void> {
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.getByRole('main').evaluate((el) => el.scrollTo(0, 0));
    const actions = page.getByRole('group', { name: text(locale, 'home.projectActions') });
    for (const [name, control] of [
      ['language', page.getByLabel(text(locale, 'app.language'))],
      ['open', actions.getByLabel(text(locale, 'app.openProject'), { exact: true }).first()],
      ['new', actions.getByLabel(text(locale, 'app.newProject'), { exact: true }).first()],
    ] as const) {
      expect(await reachable(control), `${what} ${locale} ${size.width}×${size.height}: ${name}`).toBe(true);
    }
  }
}

test('every screen in every language, at both sizes and in both themes', async ({ page, zelmar, facts }, testInfo) => {
  test.setTimeout(300_000);
  const shot = (name: string) => testInfo.outputPath(`${name}.png`);
  await zelmar.open(page);

  for (const locale of locales) {
    await test.step(`signed out in ${locale}`, async () => {
      await setLocale(page, locale);
      await expect(page.getByRole('button', { name: text(locale, 'login.submit'), exact: true })).toBeVisible();
      await look(page, `login-${locale}`, shot);
      await expectHomeActionsInView(page, locale, 'Home signed out');
    });
  }

  await test.step('a project rendered by the automatic run', async () => {
    await setLocale(page, 'en');
    await signIn(page, facts.user, facts.password);
    await expectToolchainReady(page, facts.ffmpegVersion);
    await newProject(page);
    await fillSelect(page, zelmar, { video: facts.video, name: 'Tour', targetSec: 3, outputDir: zelmar.outputDir });
    await startButton(page).click();
    await expect(page).toHaveURL(/\/render$/, { timeout: 60_000 });
    await expect(page.getByText(/^(\d+) of \1 clips ready$/)).toBeVisible({ timeout: 90_000 });
  });

  for (const locale of locales) {
    await test.step(`the project's screens and Home in ${locale}`, async () => {
      await setLocale(page, locale);
      const steps = page.getByRole('navigation', { name: text(locale, 'nav.label') });
      for (const screen of ['render', 'split', 'extract'] as const) {
        await steps.getByRole('button', { name: text(locale, `nav.${screen}`), exact: true }).click();
        await expect(page).toHaveURL(new RegExp(`/${screen}$`));
        await expect(page.locator('[data-screen-heading]')).toBeVisible();
        await look(page, `${screen}-${locale}`, shot);
        if (screen === 'render') {
          // A 9:16 clip's player has the clip's shape, however wide its card
          // (a card wider than 9:16 at the player's height drew bars).
          for (const width of [1280, 1100, 900]) {
            await page.setViewportSize({ width, height: 800 });
            const players = await boxesOf(page.locator('video'));
            expect(players.length).toBeGreaterThan(0);
            for (const p of players) {
              expect(p.width / p.height, `render ${locale} at ${width} px: the player's shape`).toBeCloseTo(9 / 16, 2);
            }
          }
        }
      }
      await page.getByRole('button', { name: text(locale, 'home.label'), exact: true }).click();
      await expect(page).toHaveURL(/\/start$/);
      const open = page.getByRole('button', { name: text(locale, 'app.openProject'), exact: true });
      await expect(open).toBeEnabled();
      await look(page, `home-${locale}`, shot);
      await expectHomeActionsInView(page, locale, 'Home');
      // Home closed the project; it opens again from its file.
      zelmar.answerNextDialog(path.join(zelmar.outputDir, 'project.json'));
      await open.click();
      await expect(page).toHaveURL(/\/(select|extract|split|render)$/);
    });
  }
});
