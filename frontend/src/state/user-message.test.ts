import { describe, expect, it } from 'vitest';
import { i18n } from '@/i18n/i18n';
import { userMessage } from './user-message';

describe('userMessage', () => {
  it.each([
    ['Login required', 'Login required'],
    ['  Login required \n', 'Login required'],
    ['Invalid username or password', 'Invalid username or password'],
    ['AI provider unavailable', 'AI provider unavailable'],
  ])('maps the service text %j to its catalogue text', (text, english) => {
    expect(userMessage(new Error(text))).toBe(english);
  });

  it('gives the service texts in the chosen language', async () => {
    await i18n.changeLanguage('nb');
    expect(userMessage(new Error(' Login required '))).toBe('Du må logge inn');
    expect(userMessage(new Error('Processing timed out'))).toBe('Behandlingen tok for lang tid');
    await i18n.changeLanguage('ru');
    expect(userMessage(new Error('Server unavailable'))).toBe('Сервер недоступен');
  });

  it.each([
    ['a service text with a retry hint', new Error('Too much traffic (retry after 30s)'), 'Too much traffic (retry after 30s)'],
    ['another back end text', new Error('store: no project loaded'), 'store: no project loaded'],
    ['an error-like record', { message: 'Invalid request' }, 'Ugyldig forespørsel'],
    ['a plain text', 'disk full', 'disk full'],
  ])('reads %s', async (_, err, text) => {
    await i18n.changeLanguage('nb');
    expect(userMessage(err)).toBe(text);
  });
});
