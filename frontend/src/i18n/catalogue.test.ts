import { afterEach, describe, expect, it } from 'vitest';
import { catalogues, i18n } from './i18n';

type Tree = { [key: string]: string | Tree };

// Dotted keys with their texts, in catalogue order.
function leaves(tree: Tree, prefix = ''): Array<[string, string]> {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [[prefix + name, value] as [string, string]] : leaves(value, `${prefix}${name}.`),
  );
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
}

const en = leaves(catalogues.en);
const englishText = new Map(en);
const russianOnly = /_(few|many)$/;

describe('catalogues', () => {
  it('English has every key once, in the eleven groups', () => {
    expect(en).toHaveLength(332);
    expect(Object.keys(catalogues.en)).toEqual([
      'app',
      'nav',
      'login',
      'setup',
      'select',
      'extract',
      'split',
      'render',
      'components',
      'errors',
      'home',
    ]);
  });

  it('Norwegian has exactly the English keys in the same tree and order', () => {
    expect(leaves(catalogues.nb).map(([k]) => k)).toEqual(en.map(([k]) => k));
  });

  it('Russian adds only the few and many forms, right after the one form', () => {
    const ru = leaves(catalogues.ru).map(([k]) => k);
    expect(ru).toHaveLength(342);
    expect(ru.filter((k) => !russianOnly.test(k))).toEqual(en.map(([k]) => k));
    for (const base of ['extract.segments', 'split.clips', 'errors.serviceBusy']) {
      const at = ru.indexOf(`${base}_one`);
      expect(ru.slice(at, at + 4)).toEqual([`${base}_one`, `${base}_few`, `${base}_many`, `${base}_other`]);
    }
  });

  describe.each(['nb', 'ru'] as const)('%s', (code) => {
    const texts = leaves(catalogues[code]);
    // The few and many forms answer to the English other form.
    const english = (key: string) => englishText.get(key.replace(russianOnly, '_other')) ?? '';

    it('has a text for every key', () => {
      expect(texts.filter(([, text]) => text.trim() === '').map(([k]) => k)).toEqual([]);
    });

    it('keeps the English placeholders', () => {
      const mismatched = texts.filter(([key, text]) => placeholders(text).join() !== placeholders(english(key)).join());
      expect(mismatched.map(([k]) => k)).toEqual([]);
    });

    it('keeps product names and the time pattern as written in English', () => {
      const kept = ['Zelmar', 'FFmpeg', 'GitHub', 'HH:MM:SS.mmm'];
      const lost = texts.filter(([key, text]) =>
        kept.some((word) => english(key).includes(word) && !text.includes(word)),
      );
      expect(lost.map(([k]) => k)).toEqual([]);
    });
  });
});

describe('lookups', () => {
  afterEach(async () => {
    await i18n.changeLanguage('en');
  });

  it.each([
    ['en', 1, '1 clip'],
    ['en', 2, '2 clips'],
    ['nb', 1, '1 klipp'],
    ['ru', 1, '1 клип'],
    ['ru', 3, '3 клипа'],
    ['ru', 5, '5 клипов'],
    ['ru', 11, '11 клипов'],
    ['ru', 21, '21 клип'],
    ['ru', 22, '22 клипа'],
  ])('split.clips in %s with %d reads %j', async (code, count, text) => {
    await i18n.changeLanguage(code);
    expect(i18n.t('split.clips', { count })).toBe(text);
  });

  it('inserts placeholder values without escaping them', () => {
    expect(i18n.t('setup.toolchain.ready', { version: '7.1', source: i18n.t('setup.toolchain.source.path') })).toBe(
      'FFmpeg 7.1 — found on this computer',
    );
    expect(i18n.t('home.folderError', { error: '<b>&"' })).toBe('Project folder: <b>&"');
  });

  it('falls back to English for a missing or empty text', async () => {
    await i18n.changeLanguage('nb');
    const bundle = i18n.getResourceBundle('nb', 'translation') as Tree;
    const app = bundle.app as Tree;
    const saved = { ...app };
    try {
      app.cancel = '';
      delete app.retry;
      expect(i18n.t('app.cancel')).toBe('Cancel');
      expect(i18n.t('app.retry')).toBe('Retry');
      expect(i18n.t('app.signOut')).toBe('Logg ut');
    } finally {
      Object.assign(app, saved);
    }
  });
});
