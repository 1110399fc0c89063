import fs from 'node:fs';
import path from 'node:path';
import { expect, type Page } from '@playwright/test';
import type { Zelmar } from './zelmar';

// Steps on the project screens as a user takes them.

export interface ProjectSettings {
  video: string;
  name: string;
  targetSec: number;
  outputDir: string;
}

// Fills in the Select screen; the open and folder dialogs answer the paths.
export async function fillSelect(page: Page, zelmar: Zelmar, settings: ProjectSettings): Promise<void> {
  await expect(page.getByRole('heading', { name: 'Create a story worth sharing.' })).toBeVisible();

  zelmar.answerNextDialog(settings.video);
  await page.getByRole('button', { name: 'Choose video…' }).click();
  await expect(page.getByText(path.basename(settings.video), { exact: true })).toBeVisible();
  // A project without a name takes the video's file name.
  await expect(page.getByLabel('Project name')).toHaveValue(path.parse(settings.video).name);
  // The probe line: duration · width×height.
  await expect(page.getByText(/^\d+:\d\d · 180×320$/)).toBeVisible();

  await page.getByLabel('Project name').fill(settings.name);
  await page.getByLabel('Target clip length (seconds)').fill(String(settings.targetSec));

  zelmar.answerNextDialog(settings.outputDir);
  await page.getByRole('button', { name: 'Choose folder…' }).click();
  await expect(page.getByText(settings.outputDir, { exact: true })).toBeVisible();
}

export function startButton(page: Page) {
  return page.getByRole('button', { name: /^(Start|Continue)\b/ });
}

export function stepButton(page: Page, step: 'Select' | 'Extract' | 'Split' | 'Render') {
  return page.getByRole('navigation', { name: 'Project steps' }).getByRole('button', { name: step, exact: true });
}

// The busy veil, a modal dialog named by its message.
export function busyVeil(page: Page) {
  return page.getByRole('dialog').filter({ hasText: 'Your results appear as they’re ready.' });
}

export function clipCards(page: Page) {
  return page.getByRole('article').filter({ has: page.getByRole('heading', { name: /^Clip \d+$/ }) });
}

export interface Playback {
  src: string;
  readyState: number;
  duration: number;
  error: number | null;
}

// Waits until every clip player on the page has loaded its metadata.
export async function clipPlayback(page: Page): Promise<Playback[]> {
  const players = page.getByLabel('Clip player');
  await expect(players.first()).toBeVisible();
  const read = () =>
    players.evaluateAll((videos) =>
      (videos as HTMLVideoElement[]).map((v) => ({
        src: v.currentSrc || v.src,
        readyState: v.readyState,
        duration: v.duration,
        error: v.error?.code ?? null,
      })),
    );
  const loaded = (p: Playback) => p.readyState >= HTMLMediaElementMetadata && p.error === null;
  await expect.poll(async () => (await read()).every(loaded)).toBe(true);
  return read();
}

// Plays the first clip player muted and answers how far it got.
export async function playFirstClip(page: Page, seconds: number): Promise<number> {
  const player = page.getByLabel('Clip player').first();
  await player.evaluate(async (v: HTMLVideoElement) => {
    v.muted = true;
    await v.play();
  });
  await expect.poll(() => player.evaluate((v: HTMLVideoElement) => v.currentTime)).toBeGreaterThan(seconds);
  return player.evaluate((v: HTMLVideoElement) => {
    v.pause();
    return v.currentTime;
  });
}

// HTMLMediaElement.HAVE_METADATA, which this module cannot read from the page.
const HTMLMediaElementMetadata = 1;

// The files a render left in the project's output folder.
export function renderedFiles(outputDir: string): { videos: string[]; leftovers: string[] } {
  const dir = path.join(outputDir, 'rendered');
  const names = fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
  return {
    videos: names.filter((n) => /^clip_\d{3,}\.mp4$/.test(n)).map((n) => path.join(dir, n)),
    leftovers: names.filter((n) => n.startsWith('.')),
  };
}
