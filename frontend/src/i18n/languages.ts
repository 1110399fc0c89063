export type Locale = 'en' | 'nb' | 'ru';

// Menu order; each name is written in its own language.
export const languages: ReadonlyArray<{ code: Locale; name: string }> = [
  { code: 'en', name: 'English' },
  { code: 'ru', name: 'Русский' },
  { code: 'nb', name: 'Norsk' },
];

export const localeStorageKey = 'zelmar.locale';

// Maps a language tag (nn-NO, ru, EN-gb) to one of the catalogues, or null.
// Every Norwegian tag reads the Bokmål catalogue.
export function normaliseLanguage(tag: string | null | undefined): Locale | null {
  if (typeof tag !== 'string') return null;
  const code = tag.toLowerCase().split('-')[0];
  if (code === 'no' || code === 'nn' || code === 'nb') return 'nb';
  if (code === 'en' || code === 'ru') return code;
  return null;
}

// The language at load: the stored choice, else the first preferred
// language of the web view that has a catalogue, else English.
export function initialLocale(): Locale {
  try {
    const stored = normaliseLanguage(window.localStorage.getItem(localeStorageKey));
    if (stored) return stored;
  } catch {
    // Storage may be unavailable; the preferences still apply.
  }
  const preferred = navigator.languages?.length ? navigator.languages : [navigator.language];
  for (const tag of preferred) {
    const code = normaliseLanguage(tag);
    if (code) return code;
  }
  return 'en';
}

export function storeLocale(code: Locale): void {
  try {
    window.localStorage.setItem(localeStorageKey, code);
  } catch {
    // A choice that cannot be stored still applies to this document.
  }
}
