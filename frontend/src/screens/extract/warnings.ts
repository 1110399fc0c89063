import type { ScriptWarning, SubtitleSegment, TranslateTarget } from '@/bridge/records';
import { formatShortDuration } from '@/lib/duration';

// How the Extract screen describes the lines that kept their original
// language, and which warning sets the document has already announced.

export const knownReasons = [
  'attempts_exhausted',
  'language_rejected',
  'malformed_candidate',
  'verifier_malformed',
  'provider_failure',
] as const;

export type WarningReason = (typeof knownReasons)[number];

// Reasons the back end may add later read as the generic failure.
export function reasonOf(reason: string): WarningReason {
  return (knownReasons as readonly string[]).includes(reason) ? (reason as WarningReason) : 'attempts_exhausted';
}

export interface WarningRange {
  start: number;
  end: number;
  from: string;
  to: string;
}

// The cues a warning covers, as the user counts them (from 1). The back end's
// indices are clamped to the script actually shown, so a stale or oversized
// range still names at least one cue that exists.
export function warningRange(warning: ScriptWarning, segments: readonly SubtitleSegment[]): WarningRange {
  const n = segments.length;
  const first = Math.min(Math.max(Math.trunc(warning.startIndex), 0), Math.max(0, n - 1));
  const end = Math.max(first + 1, Math.min(Math.trunc(warning.endIndex), n));
  return {
    start: first + 1,
    end,
    from: formatShortDuration(segments[first]?.startMs ?? 0),
    to: formatShortDuration(segments[end - 1]?.endMs ?? 0),
  };
}

export function targetLabel(code: string, targets: readonly TranslateTarget[]): string {
  return targets.find((t) => t.code === code)?.label ?? code;
}

export function warningSignature(warnings: readonly ScriptWarning[]): string {
  return warnings.map((w) => `${w.targetLanguage}:${w.startIndex}-${w.endIndex}:${w.attempts}`).join('|');
}

// Signatures announced while this document lives, oldest first. Bounded so a
// long session cannot grow it without limit.
const announcedLimit = 50;
let announced: string[] = [];

// Records the signature; true when it was not announced before.
export function markAnnounced(signature: string): boolean {
  if (announced.includes(signature)) return false;
  if (announced.length >= announcedLimit) announced = announced.slice(1);
  announced = [...announced, signature];
  return true;
}

export function resetAnnouncedWarnings(): void {
  announced = [];
}
