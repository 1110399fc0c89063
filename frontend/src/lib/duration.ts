// Short durations for summaries: M:SS, or H:MM:SS from one hour on.
export function formatShortDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return '0:00';
  const total = Math.floor(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor(total / 60) % 60;
  const seconds = String(total % 60).padStart(2, '0');
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, '0')}:${seconds}`;
  return `${minutes}:${seconds}`;
}

// A time left, in whole seconds rounded up: the last second of the work
// reads 0:01, not 0:00.
export function formatTimeLeft(ms: number): string {
  return formatShortDuration(Math.ceil(ms / 1000) * 1000);
}
