import { createInstance, type TOptions } from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './en.json';
import nb from './nb.json';
import ru from './ru.json';
import { initialLocale, type Locale } from './languages';

export const catalogues = { en, nb, ru } as const;

export const i18n = createInstance();

void i18n.use(initReactI18next).init({
  resources: {
    en: { translation: en },
    nb: { translation: nb },
    ru: { translation: ru },
  },
  lng: initialLocale(),
  fallbackLng: 'en',
  supportedLngs: ['en', 'nb', 'ru'],
  // Placeholder values are inserted as they are; React escapes on output.
  interpolation: { escapeValue: false },
  // An empty text counts as missing, so English shows instead.
  returnEmptyString: false,
  returnNull: false,
  initAsync: false,
});

setDocumentLanguage(currentLocale());

export function currentLocale(): Locale {
  return (i18n.resolvedLanguage ?? i18n.language) as Locale;
}

export function switchLanguage(code: Locale): void {
  void i18n.changeLanguage(code);
  setDocumentLanguage(code);
}

function setDocumentLanguage(code: Locale): void {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

// Lookup for code outside React (notices, messages built in the store).
export function t(key: string, options?: TOptions): string {
  return String(i18n.t(key, options));
}
