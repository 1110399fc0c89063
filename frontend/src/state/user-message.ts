import { t } from '@/i18n/i18n';
import { errorText } from '@/lib/error-text';
import { describeFailure, type FailureText } from './failure-text';
import { useAppStore, type NoticeScope } from './store';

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

// The user's words for a failure, with the technical text as its details.
export function describeError(err: unknown): FailureText {
  const text = errorText(err);
  const key = serviceTexts.get(text.trim());
  if (key) return { message: t(key), details: '' };
  return describeFailure(text);
}

export function userMessage(err: unknown): string {
  return describeError(err).message;
}

// An error notice for a failure, its technical text behind the details.
export function pushFailureNotice(err: unknown, scope?: NoticeScope): void {
  const { message, details } = describeError(err);
  useAppStore.getState().pushNotice(message, 'error', { details, ...(scope ? { scope } : {}) });
}
