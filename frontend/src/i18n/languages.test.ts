import { describe, expect, it, vi } from 'vitest';
import { useAppStore } from '@/state/store';
import { i18n } from './i18n';
import { initialLocale, localeStorageKey, normaliseLanguage } from './languages';

describe('normaliseLanguage', () => {
  it.each([
    ['nn-NO', 'nb'],
    ['no', 'nb'],
    ['NB', 'nb'],
    ['ru-RU', 'ru'],
    ['en-GB', 'en'],
    ['de', null],
    ['', null],
    [null, null],
  ])('maps %j to %j', (tag, code) => {
    expect(normaliseLanguage(tag)).toBe(code);
  });
});

describe('initialLocale', () => {
  function prefer(...tags: string[]) {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(tags);
  }

  it('takes the stored choice first', () => {
    window.localStorage.setItem(localeStorageKey, 'nn-NO');
    prefer('ru-RU');
    expect(initialLocale()).toBe('nb');
  });

  it('falls through an unknown stored code to the first preferred language with a catalogue', () => {
    window.localStorage.setItem(localeStorageKey, 'de');
    prefer('de-DE', 'ru-RU', 'en-US');
    expect(initialLocale()).toBe('ru');
  });

  it('ends in English when nothing matches', () => {
    window.localStorage.setItem(localeStorageKey, 'de');
    prefer('de-DE', 'fr');
    expect(initialLocale()).toBe('en');
  });

  it('ignores a storage that fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    prefer('nb-NO');
    expect(initialLocale()).toBe('nb');
  });
});

describe('setLocale', () => {
  it('switches the texts, stores the choice and marks the document', () => {
    useAppStore.getState().setLocale('ru-RU');
    expect(useAppStore.getState().locale).toBe('ru');
    expect(i18n.t('app.cancel')).toBe('Отмена');
    expect(window.localStorage.getItem(localeStorageKey)).toBe('ru');
    expect(document.documentElement.lang).toBe('ru');
  });

  it('chooses English for a code without a catalogue', () => {
    useAppStore.getState().setLocale('nb');
    useAppStore.getState().setLocale('de');
    expect(useAppStore.getState().locale).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });
});
