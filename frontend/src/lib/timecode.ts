// Timecodes as the editors show them: HH:MM:SS.mmm.

export const timecodeFormatError = 'Use HH:MM:SS.mmm or seconds.';
export const timecodeRangeError = 'Minutes and seconds must be below 60.';

export type TimecodeResult = { ok: true; ms: number } | { ok: false; error: string };

export function formatTimecode(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.round(ms)) : 0;
  const hours = Math.floor(total / 3_600_000);
  const minutes = Math.floor(total / 60_000) % 60;
  const seconds = Math.floor(total / 1000) % 60;
  const millis = total % 1000;
  return `${pad(hours, 2)}:${pad(minutes, 2)}:${pad(seconds, 2)}.${pad(millis, 3)}`;
}

const wholePart = /^\d+$/;
const lastPart = /^(\d+)(?:\.(\d{1,3}))?$/;

// Accepts HH:MM:SS(.mmm), MM:SS(.mmm) with unbounded minutes, or a bare
// number of seconds. The value is computed in whole milliseconds so that
// no floating-point rounding can creep in.
export function parseTimecode(text: string): TimecodeResult {
  const parts = text.trim().split(':');
  if (parts.length > 3) return { ok: false, error: timecodeFormatError };
  const last = parts[parts.length - 1].match(lastPart);
  const leading = parts.slice(0, -1);
  if (!last || !leading.every((p) => wholePart.test(p))) {
    return { ok: false, error: timecodeFormatError };
  }
  const seconds = Number(last[1]);
  const millis = last[2] ? Number(last[2].padEnd(3, '0')) : 0;
  if (parts.length >= 2 && seconds >= 60) return { ok: false, error: timecodeRangeError };
  if (parts.length === 3 && Number(parts[1]) >= 60) return { ok: false, error: timecodeRangeError };
  const minutes = leading.reduce((acc, p) => acc * 60 + Number(p), 0);
  return { ok: true, ms: (minutes * 60 + seconds) * 1000 + millis };
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0');
}
