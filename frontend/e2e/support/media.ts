import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Spoken phrases with a second of silence after each, so that the speech
// service's cue grouping (a pause of 800 ms starts a new cue) gives one cue
// per phrase and splitting has more than one cue to work with.
export const phrases = ['Hello world.', 'The quick brown fox jumps over the lazy dog.', 'Thank you very much.'];

// Words the offline recogniser reliably finds in flite's voice.
export const spokenWords = ['hello', 'world', 'quick', 'brown', 'fox'];

// One input of a generated file: a file of its own, played `loops` more times
// after the first, or one of FFmpeg's own sources (lavfi), such as a test
// pattern.
type MediaInput = { file: string; loops?: number } | { lavfi: string };

interface MediaRecipe {
  inputs: MediaInput[];
  filter?: string; // a filter graph over the inputs (-filter_complex)
  map?: string[]; // the streams to write, by input or by the graph's labels
  // Small and quick to make: H.264 at x264's fastest preset in 4:2:0, with
  // 64 kb/s AAC when there is sound; or the inputs' streams kept as they are.
  streams: 'h264' | 'h264+aac' | 'copy';
  shortest?: boolean; // end with the shortest stream
}

// Writes one test file with the system's FFmpeg; returns its path.
async function writeMedia(output: string, recipe: MediaRecipe): Promise<string> {
  const args = ['-hide_banner', '-loglevel', 'error', '-y'];
  for (const input of recipe.inputs) {
    if ('lavfi' in input) args.push('-f', 'lavfi', '-i', input.lavfi);
    else if (input.loops) args.push('-stream_loop', String(input.loops), '-i', input.file);
    else args.push('-i', input.file);
  }
  if (recipe.filter) args.push('-filter_complex', recipe.filter);
  for (const stream of recipe.map ?? []) args.push('-map', stream);
  if (recipe.streams === 'copy') args.push('-c', 'copy');
  else args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p');
  if (recipe.streams === 'h264+aac') args.push('-c:a', 'aac', '-b:a', '64k');
  if (recipe.shortest) args.push('-shortest');
  args.push(output);
  await run('ffmpeg', args);
  return output;
}

// Russian phrases, read by Festival's Russian voice, and words of them the
// recogniser must find.
export const russianPhrases = ['завтра утром мы поедем в горы.', 'погода будет хорошая.', 'все дети ждут эту поездку.'];
export const russianWords = ['утром', 'горы', 'погода', 'дети', 'поездку'];

// A small portrait test pattern with the phrases spoken over it, about seven
// seconds long (English by flite, Russian by Festival); returns its path.
export async function makeSpokenVideo(dir: string, language: 'en' | 'ru' = 'en'): Promise<string> {
  const parts: string[] = [];
  for (const [i, text] of (language === 'ru' ? russianPhrases : phrases).entries()) {
    const wav = path.join(dir, `phrase-${language}-${i}.wav`);
    if (language === 'ru') {
      const textFile = path.join(dir, `phrase-${language}-${i}.txt`);
      fs.writeFileSync(textFile, text);
      await run('text2wave', ['-eval', '(voice_msu_ru_nsh_clunits)', textFile, '-o', wav]);
    } else {
      await run('flite', ['-voice', 'slt', '-t', text, '-o', wav]);
    }
    parts.push(wav);
  }
  const chain =
    parts.map((_, i) => `[${i}:a]apad=pad_dur=1[p${i}]`).join(';') +
    ';' +
    parts.map((_, i) => `[p${i}]`).join('') +
    `concat=n=${parts.length}:v=0:a=1[a]`;
  return writeMedia(path.join(dir, language === 'ru' ? 'русская речь.mp4' : 'spoken sample.mp4'), {
    inputs: [...parts.map((file) => ({ file })), { lavfi: 'testsrc2=size=180x320:rate=15' }],
    filter: chain,
    map: [`${parts.length}:v`, '[a]'],
    streams: 'h264+aac',
    shortest: true,
  });
}

// The spoken video repeated `times` times, so that its extraction runs long
// enough to be cancelled by hand.
export async function makeLongVideo(dir: string, spoken: string, times: number): Promise<string> {
  return writeMedia(path.join(dir, 'long sample.mp4'), {
    inputs: [{ file: spoken, loops: times - 1 }],
    streams: 'copy',
  });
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
  return writeMedia(path.join(dir, 'silent sample.mp4'), {
    inputs: [{ lavfi: 'testsrc2=size=180x320:rate=15:duration=3' }],
    streams: 'h264',
  });
}
