import { expect, type Page } from '@playwright/test';

// Steps on the setup screen as a user takes them.

export function accountCard(page: Page) {
  return page.getByRole('region', { name: 'Your account' });
}

export function toolchainCard(page: Page) {
  return page.getByRole('region', { name: 'Video processing' });
}

export async function signIn(page: Page, user: string, password: string): Promise<void> {
  const form = page.getByRole('form', { name: 'Sign in' });
  await form.getByLabel('Username').fill(user);
  await form.getByLabel('Password').fill(password);
  await form.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByText(`Signed in as ${user}`)).toBeVisible();
}

// Waits until FFmpeg is found on the machine and reported ready.
export async function expectToolchainReady(page: Page, version: string): Promise<void> {
  await expect(toolchainCard(page).getByText(/^FFmpeg .* — found on this computer$/)).toContainText(version);
}

export async function newProject(page: Page): Promise<void> {
  const actions = page.getByRole('group', { name: 'Project actions' });
  await expect(actions.getByRole('button', { name: 'New project' })).toBeEnabled();
  await actions.getByRole('button', { name: 'New project' }).click();
  await expect(page).toHaveURL(/\/select$/);
}
