// The text of anything a promise may reject with: an Error's message, the
// message member of an error-like record, or the value itself as text.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'object' && err !== null && 'message' in err) {
    const message = err.message;
    if (typeof message === 'string') return message;
  }
  return String(err);
}
