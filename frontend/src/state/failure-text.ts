import type { TOptions } from 'i18next';
import { t } from '@/i18n/i18n';

// Failures the user can cause or meet, recognised in the back end's
// technical text (which names the layer it came from and the tool's own
// output) and told in the user's language. The technical text stays
// available as the details.
const failures: readonly { pattern: RegExp; key: string; values?: (match: RegExpExecArray) => TOptions }[] = [
  // The sign-in file named for machines without a keyring, refused.
  {
    pattern:
      /credentials file (.+?): (can be read or written by others|belongs to another user|is a symbolic link|is not a regular file|is not a sign-in|could not be)/,
    key: 'errors.credentialsFileRefused',
    values: (match) => ({ file: match[1] }),
  },
  { pattern: /does not contain any stream|has no audio|no audio stream|matches no streams/i, key: 'errors.noAudio' },
  { pattern: /no space left on device|disk quota exceeded|ENOSPC/i, key: 'errors.diskFull' },
  // The probe only reads the source, so whatever it cannot open is the source.
  { pattern: /ffmpeg probe failed[^]*(permission denied|EACCES)/i, key: 'errors.sourceNotReadable' },
  { pattern: /ffmpeg probe failed[^]*(no such file or directory|ENOENT)/i, key: 'errors.sourceMissing' },
  { pattern: /permission denied|read-only file system|EACCES|EROFS/i, key: 'errors.outputNotWritable' },
  {
    pattern:
      /invalid data found when processing input|moov atom not found|could not find codec parameters|store: probing video/i,
    key: 'errors.unreadableVideo',
  },
  { pattern: /ffmpeg is not ready|install FFmpeg in setup/i, key: 'errors.ffmpegMissing' },
  { pattern: /\bLogin required\b|Invalid server session/, key: 'errors.signInExpired' },
  { pattern: /\bServer unavailable\b|Could not read server response/, key: 'errors.serviceUnreachable' },
  { pattern: /The speech service stopped making progress/, key: 'errors.transcriptionStalled' },
  { pattern: /Speech recognition failed|speech recogniser stopped/, key: 'errors.recognitionFailed' },
  // The service's refusal with a Retry-After, as the client words it.
  {
    pattern: /recogniser is busy.*\(retry in (\d+) seconds\)/,
    key: 'errors.serviceBusy',
    values: (match) => ({ count: Number(match[1]) }),
  },
  { pattern: /select project\.json to open a project/, key: 'errors.openProjectFile' },
  { pattern: /Could not save login securely; restart will require sign-in/, key: 'errors.loginNotKept' },
  {
    pattern: /The keyring has not answered yet; if it does not, restart will require sign-in/,
    key: 'errors.keyringPending',
  },
  { pattern: /Audio exceeds (60-minute )?service (size )?limit/, key: 'errors.audioTooLong' },
  {
    pattern: /store: (invalid project manifest|project manifest must be a JSON object|project manifest requires)/,
    key: 'errors.projectUnreadable',
  },
  { pattern: /source duration unavailable; reselect a readable video/, key: 'errors.unreadableVideo' },
  { pattern: /store: a job is already running/, key: 'errors.jobRunning' },
  { pattern: /store: the file is not the project's source video/, key: 'errors.notTheSource' },
  { pattern: /store: another process is rendering this project/, key: 'errors.renderingElsewhere' },
  { pattern: /store: recalculate clips before rendering/, key: 'errors.recalculateClips' },
  { pattern: /store: complete source, name, target length and output folder first/, key: 'errors.completeSettings' },
  { pattern: /no speech found in the selected video/, key: 'errors.noSpeech' },
  // The bridge's own failures, which the back end never words.
  { pattern: /^bridge: \S+ timed out after/, key: 'errors.callTimedOut' },
  { pattern: /^bridge: connection closed/, key: 'errors.connectionLost' },
];

// The source video of the open project, for telling a source that cannot be
// read from an output that cannot be written: FFmpeg words both alike, with
// the file's path. Set by the store, which holds the project.
let sourcePath: () => string = () => '';

export function readSourcePathWith(reader: () => string): void {
  sourcePath = reader;
}

function sourceFailure(text: string): string | null {
  const path = sourcePath();
  if (path === '') return null;
  if (text.includes(`${path}: Permission denied`)) return 'errors.sourceNotReadable';
  if (text.includes(`${path}: No such file or directory`)) return 'errors.sourceMissing';
  return null;
}

// The catalogue key of a failure text whose message takes no values, so
// that it can be shown in whatever language is chosen later.
export function failureKey(text: string): string | undefined {
  if (sourceFailure(text) !== null) return undefined;
  return failures.find((f) => f.values === undefined && f.pattern.test(text))?.key;
}

export interface FailureText {
  message: string; // what the user reads
  details: string; // the technical text; empty when the message is that text
}

// The user's words for a failure text the back end or a tool produced; an
// unknown text is shown as it arrives.
export function describeFailure(text: string): FailureText {
  const source = sourceFailure(text);
  if (source !== null) return { message: t(source), details: text };
  for (const { pattern, key, values } of failures) {
    const match = pattern.exec(text);
    if (match) return { message: t(key, values?.(match)), details: text };
  }
  return { message: text, details: '' };
}
