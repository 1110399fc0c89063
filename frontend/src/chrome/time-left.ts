import { useEffect, useState } from 'react';

// Time-left estimates for work that reports the share it has done. The rate
// is measured from when the work was first seen, over the share done since
// (work seen first half done, after a reload, did that half before); an
// estimate is offered only once it means something: after a few seconds of
// work and a little progress.

export const estimateAfterMs = 3000;
const estimateAfterFraction = 0.02;

// The time the rest of the work needs at the rate since `fromFraction`, or
// null when there is too little to go on (or nothing left).
export function remainingMs(elapsedMs: number, fraction: number, fromFraction = 0): number | null {
  const done = fraction - fromFraction;
  if (!(elapsedMs >= estimateAfterMs) || !(done >= estimateAfterFraction) || !(fraction < 1)) return null;
  return (elapsedMs * (1 - fraction)) / done;
}

interface Reading {
  startedAt: number; // when this work was first seen
  startFraction: number; // the share done when it was first seen
  fraction: number; // the latest share reported
  at: number; // when that share was reported
}

// Kept outside the components, so that a card or veil drawn again (another
// screen, a re-render) does not start the clock over. Few entries are alive
// at a time; the oldest go first.
const readings = new Map<string, Reading>();
const keptReadings = 64;

export function observe(key: string, fraction: number, now: number): Reading {
  let reading = readings.get(key);
  if (!reading) {
    reading = { startedAt: now, startFraction: fraction, fraction, at: now };
    readings.set(key, reading);
    if (readings.size > keptReadings) readings.delete(readings.keys().next().value as string);
  } else if (fraction !== reading.fraction) {
    reading.fraction = fraction;
    reading.at = now;
  }
  return reading;
}

// The estimate at `now`: the one made at the latest report, counted down
// since then (the work goes on between reports). Work that has stalled past
// its estimate gets none: "0:00 left" would be wrong for as long as it lasts.
export function estimateAt(reading: Reading, now: number): number | null {
  const estimate = remainingMs(reading.at - reading.startedAt, reading.fraction, reading.startFraction);
  if (estimate === null) return null;
  const left = estimate - (now - reading.at);
  return left > 0 ? left : null;
}

export function forgetReadings(): void {
  readings.clear();
}

// The time left for the work named by `key` (none while there is no work),
// brought up to date every second.
export function useTimeLeft(key: string | null, fraction: number): number | null {
  const [left, setLeft] = useState<{ key: string; ms: number | null } | null>(null);
  useEffect(() => {
    if (key === null) return;
    const reading = observe(key, fraction, Date.now());
    const update = () => setLeft({ key, ms: estimateAt(reading, Date.now()) });
    const first = window.setTimeout(update, 0);
    const timer = window.setInterval(update, 1000);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(timer);
    };
  }, [key, fraction]);
  return key !== null && left?.key === key ? left.ms : null;
}

// How fast the speech service got through audio the last time it was seen
// to: audio ms per ms of wall time, from the start of the transcription
// step (the upload and the recognition) to the step after it. Nothing
// reports while it runs, so the next extraction on this machine can tell
// its time left only from this. Kept in the web view's storage.
const transcriptionRateKey = 'zelmar.transcriptionRate';

export function rememberTranscriptionRate(audioMs: number, tookMs: number): void {
  if (!(audioMs > 0) || !(tookMs > 0)) return;
  try {
    window.localStorage.setItem(transcriptionRateKey, String(audioMs / tookMs));
  } catch {
    // Without storage the next transcription just tells no time left.
  }
}

export function transcriptionRate(): number | null {
  try {
    const rate = Number(window.localStorage.getItem(transcriptionRateKey) ?? '');
    return Number.isFinite(rate) && rate > 0 ? rate : null;
  } catch {
    return null;
  }
}

// The time left of work expected to take `expectedMs` from when `key` was
// first seen, brought up to date every second; none once it has run past
// what was expected (the guess was wrong), or without an expectation.
export function useForetoldTimeLeft(key: string | null, expectedMs: number | null): number | null {
  const [left, setLeft] = useState<{ key: string; ms: number | null } | null>(null);
  useEffect(() => {
    if (key === null || expectedMs === null) return;
    const reading = observe(key, 0, Date.now());
    const update = () => {
      const ms = expectedMs - (Date.now() - reading.startedAt);
      setLeft({ key, ms: ms >= 0 ? ms : null });
    };
    const first = window.setTimeout(update, 0);
    const timer = window.setInterval(update, 1000);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(timer);
    };
  }, [key, expectedMs]);
  return key !== null && expectedMs !== null && left?.key === key ? left.ms : null;
}
