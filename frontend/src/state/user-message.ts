import { t } from '@/i18n/i18n';
import { errorText } from '@/lib/error-text';

// Texts the remote service answers with, mapped to catalogue keys so that
// they show in the user's language. Anything else is shown as it arrives.
const serviceTexts: ReadonlyMap<string, string> = new Map([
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
]);

export function userMessage(err: unknown): string {
  const text = errorText(err);
  const key = serviceTexts.get(text.trim());
  return key ? t(key) : text;
}
