import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Spoken phrases with a second of silence after each, so that the speech
// service's cue grouping (a pause of 800 ms starts a new cue) gives one cue
// per phrase and splitting has more than one cue to work with.
export const phrases = ['Hello world.', 'The quick brown fox jumps over the lazy dog.', 'Thank you very much.'];

// Words the offline recogniser reliably finds in flite's voice.
export const spokenWords = ['hello', 'world', 'quick', 'brown', 'fox'];

// A small portrait test pattern with the phrases spoken over it, about seven
// seconds long; returns its path.
export async function makeSpokenVideo(dir: string): Promise<string> {
  const parts: string[] = [];
  for (const [i, text] of phrases.entries()) {
    const wav = path.join(dir, `phrase-${i}.wav`);
    await run('flite', ['-voice', 'slt', '-t', text, '-o', wav]);
    parts.push(wav);
  }
  const chain =
    parts.map((_, i) => `[${i}:a]apad=pad_dur=1[p${i}]`).join(';') +
    ';' +
    parts.map((_, i) => `[p${i}]`).join('') +
    `concat=n=${parts.length}:v=0:a=1[a]`;
  const video = path.join(dir, 'spoken sample.mp4');
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-y',
    ...parts.flatMap((p) => ['-i', p]),
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=180x320:rate=15',
    '-filter_complex',
    chain,
    '-map',
    `${parts.length}:v`,
    '-map',
    '[a]',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-b:a',
    '64k',
    '-shortest',
    video,
  ]);
  return video;
}

// The spoken video repeated `times` times, so that its extraction runs long
// enough to be cancelled by hand.
export async function makeLongVideo(dir: string, spoken: string, times: number): Promise<string> {
  const video = path.join(dir, 'long sample.mp4');
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-y',
    '-stream_loop',
    String(times - 1),
    '-i',
    spoken,
    '-c',
    'copy',
    video,
  ]);
  return video;
}

export interface VideoStream {
  width: number;
  height: number;
  durationSec: number;
}

// The first video stream of a file, as ffprobe reads it.
export async function probeVideo(file: string): Promise<VideoStream> {
  const { stdout } = await run('ffprobe', [
    '-v',
    'error',
    '-select_streams',
    'v:0',
    '-show_entries',
    'stream=width,height:format=duration',
    '-of',
    'json',
    file,
  ]);
  const doc = JSON.parse(stdout) as {
    streams: { width: number; height: number }[];
    format: { duration: string };
  };
  const stream = doc.streams[0];
  if (!stream) throw new Error(`e2e: ${file} has no video stream`);
  return { width: stream.width, height: stream.height, durationSec: Number(doc.format.duration) };
}

// "5.1.9" from "ffmpeg version 5.1.9-0+deb12u1 Copyright ...".
export async function ffmpegVersion(): Promise<string> {
  const { stdout } = await run('ffmpeg', ['-version']);
  const match = /ffmpeg version n?(\d+(?:\.\d+)*)/.exec(stdout);
  if (!match?.[1]) throw new Error(`e2e: cannot read the FFmpeg version from ${stdout.split('\n')[0]}`);
  return match[1];
}

// A few seconds of test pattern without any sound, as camera footage with its
// audio stripped would be; returns its path.
export async function makeSilentVideo(dir: string): Promise<string> {
  const video = path.join(dir, 'silent sample.mp4');
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=180x320:rate=15:duration=3',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    video,
  ]);
  return video;
}
