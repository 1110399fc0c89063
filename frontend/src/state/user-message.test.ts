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

  // Written out here rather than read from the map, so that a text that
  // drifts by one character fails.
  it.each([
    ['Too much traffic', 'errors.server.tooMuchTraffic'],
    ['Request exceeds service limits', 'errors.server.payloadTooLarge'],
    ['Invalid request', 'errors.server.invalidRequest'],
    ['Login required', 'errors.server.unauthorized'],
    ['Unknown API route', 'errors.server.notFound'],
    ['Invalid username or password', 'errors.server.invalidCredentials'],
    ['Could not create session', 'errors.server.createSession'],
    ['Usage recording unavailable', 'errors.server.usageUnavailable'],
    ['Temporary storage unavailable', 'errors.server.storageUnavailable'],
    ['Processing timed out', 'errors.server.timeout'],
    [
      'AI provider rejected the server configuration. Contact the server administrator.',
      'errors.server.providerRejected',
    ],
    ['AI provider quota or balance exhausted. Contact the server administrator.', 'errors.server.quotaExceeded'],
    ['The AI provider did not translate every subtitle segment. Try again.', 'errors.server.translationIncomplete'],
    ['AI provider unavailable', 'errors.server.providerUnavailable'],
    ['Invalid provider result', 'errors.server.invalidProviderResult'],
    ['Server unavailable', 'errors.server.serverUnavailable'],
  ])('maps the service text %j to %s', async (text, key) => {
    await i18n.changeLanguage('nb');
    expect(userMessage(new Error(text))).toBe(i18n.t(key));
    expect(i18n.t(key)).not.toBe(text);
  });

  it.each([
    [
      'a service text with a retry hint',
      new Error('Too much traffic (retry after 30s)'),
      'Too much traffic (retry after 30s)',
    ],
    ['another back end text', new Error('store: no project loaded'), 'store: no project loaded'],
    ['an error-like record', { message: 'Invalid request' }, 'Ugyldig forespørsel'],
    ['a plain text', 'disk full', 'disk full'],
  ])('reads %s', async (_, err, text) => {
    await i18n.changeLanguage('nb');
    expect(userMessage(err)).toBe(text);
  });
});
