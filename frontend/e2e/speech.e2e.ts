import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect, test } from './support/fixtures';
import { makeSpokenVideo, russianWords } from './support/media';
import { clipCards, fillSelect, startButton } from './support/project-screens';
import { newProject, signIn } from './support/setup-screen';

// The words a cue document burns in: the text of its Dialogue lines, with
// the override blocks and line breaks taken out.
function burnedInText(assFile: string): string {
  return fs
    .readFileSync(assFile, 'utf8')
    .split('\n')
    .filter((line) => line.startsWith('Dialogue:'))
    .map((line) =>
      line
        .split(',')
        .slice(9)
        .join(',')
        .replace(/\{[^}]*\}/g, '')
        .replace(/\\N/g, ' '),
    )
    .join(' ');
}

const languages = [
  { code: 'en', words: ['hello', 'world', 'quick', 'brown', 'fox'] },
  { code: 'ru', words: russianWords },
] as const;

test.describe('speech is heard in its own language', () => {
  for (const language of languages) {
    test(`${language.code}: the spoken words reach the script and the burned-in subtitles`, async ({
      page,
      zelmar,
      facts,
    }) => {
      test.setTimeout(180_000);
      const mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelmar-e2e-speech-'));
      try {
        const video = language.code === 'en' ? facts.video : await makeSpokenVideo(mediaDir, 'ru');
        await zelmar.open(page);
        await signIn(page, facts.user, facts.password);
        await newProject(page);
        const settings = { video, name: `Speech ${language.code}`, targetSec: 3, outputDir: zelmar.outputDir };
        await fillSelect(page, zelmar, settings);
        await startButton(page).click();
        await expect(page).toHaveURL(/\/render$/, { timeout: 90_000 });
        await expect(page.getByText(/^(\d+) of \1 clips ready$/)).toBeVisible({ timeout: 90_000 });
        expect(await clipCards(page).count()).toBeGreaterThan(0);

        await test.step('the script is in the spoken language and holds its words, with their times', () => {
          const script = JSON.parse(fs.readFileSync(path.join(settings.outputDir, 'script.json'), 'utf8')) as {
            language: string;
            segments: { text: string; startMs: number; endMs: number; words?: { text: string; startMs: number }[] }[];
          };
          expect(script.language).toBe(language.code);
          const text = script.segments.map((s) => s.text).join(' ');
          for (const word of language.words) expect(text).toMatch(new RegExp(word, 'i'));
          const timed = script.segments.filter((s) => s.words && s.words.length > 0);
          expect(timed.length).toBe(script.segments.length);
          for (const s of timed) {
            for (const w of s.words ?? []) {
              expect(w.startMs).toBeGreaterThanOrEqual(s.startMs);
              expect(w.startMs).toBeLessThan(s.endMs);
            }
          }
        });

        await test.step('each clip burns in its part of the words', async () => {
          const rendered = path.join(settings.outputDir, 'rendered');
          const documents = fs
            .readdirSync(rendered)
            .filter((n) => /^clip_\d{3,}\.ass$/.test(n))
            .map((n) => path.join(rendered, n));
          expect(documents.length).toBe(await clipCards(page).count());
          const burned = documents.map(burnedInText).join(' ');
          for (const word of language.words) expect(burned).toMatch(new RegExp(word, 'i'));
        });
      } finally {
        fs.rmSync(mediaDir, { recursive: true, force: true });
      }
    });
  }
});
