import { expect, test } from './support/fixtures';
import { accountCard, expectToolchainReady, signIn } from './support/setup-screen';

// Texts of the status lines the page has shown so far, also ones that were
// on screen too briefly to be caught by polling.
declare global {
  interface Window {
    zelmarStatusesSeen?: string[];
  }
}

function recordStatuses() {
  const seen: string[] = [];
  window.zelmarStatusesSeen = seen;
  const look = () => {
    for (const el of document.querySelectorAll('[role="status"]')) {
      const text = el.textContent?.trim() ?? '';
      if (text !== '' && !seen.includes(text)) seen.push(text);
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
}

test.describe('start-up', () => {
  test('the launch URL lets this browser in once, then the loading view gives way', async ({
    page,
    browser,
    zelmar,
  }) => {
    await page.addInitScript(recordStatuses);
    const launch = await zelmar.start();
    await page.goto(launch);
    // The token is exchanged for the session cookie and leaves the address.
    // Without a project, home is the setup screen.
    await expect(page.getByRole('heading', { name: /^Welcome to Zelmar/ })).toBeVisible();
    await expect(page).toHaveURL(/\/start$/);
    expect(await page.evaluate(() => window.zelmarStatusesSeen)).toContain('Starting Zelmar…');
    await expect(page.getByText('Starting Zelmar…')).toHaveCount(0);

    // A reload keeps the session; another browser gets nothing, not even
    // with the launch URL, whose token is spent.
    await page.reload();
    await expect(page.getByRole('heading', { name: /^Welcome to Zelmar/ })).toBeVisible();
    const stranger = await browser.newContext();
    try {
      const other = await stranger.newPage();
      expect((await other.goto(launch))?.status()).toBe(403);
      expect((await other.goto(new URL('/', launch).href))?.status()).toBe(403);
    } finally {
      await stranger.close();
    }
  });

  test('signing in, FFmpeg from the system and the projects folder on the setup screen', async ({
    page,
    zelmar,
    facts,
  }) => {
    await zelmar.open(page);
    await expect(page).toHaveURL(/\/start$/);
    await expect(page.getByRole('heading', { name: /^Welcome to Zelmar/ })).toBeVisible();
    await expectToolchainReady(page, facts.ffmpegVersion);
    await expect(page.getByText(zelmar.projectsDir, { exact: true })).toBeVisible();

    // New project needs a session first.
    const actions = page.getByRole('group', { name: 'Project actions' });
    await expect(actions.getByRole('button', { name: 'New project' })).toBeDisabled();

    const form = page.getByRole('form', { name: 'Sign in' });
    await form.getByLabel('Username').fill(facts.user);
    await form.getByLabel('Password').fill(`${facts.password}-wrong`);
    await form.getByRole('button', { name: 'Sign in' }).click();
    await expect(form.getByRole('alert')).toHaveText('Invalid username or password');
    // The notice tells it too.
    await expect(page.getByRole('region', { name: 'Notifications' })).toContainText('Invalid username or password');
    await expect(form.getByLabel('Password')).toHaveValue('');
    await expect(form.getByLabel('Username')).toHaveValue(facts.user);

    await signIn(page, facts.user, facts.password);
    await expect(accountCard(page).getByRole('button', { name: 'Sign out' })).toBeEnabled();
    await expect(actions.getByRole('button', { name: 'New project' })).toBeEnabled();
    await expect(actions.getByRole('button', { name: 'Open project' })).toBeEnabled();
  });
});
