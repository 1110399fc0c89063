import { describe, expect, it } from 'vitest';
import { defaultOutputDir, fileStem } from './paths';

describe('defaultOutputDir', () => {
  it.each([
    ['/videos/talk.mp4', 'Talk', '/videos/Talk'],
    ['  /videos/talk.mp4 ', '  Talk  ', '/videos/Talk'],
    ['/videos/talk.mp4', '   ', '/videos/zelmar-project'],
    ['C:\\videos\\talk.mp4', 'Talk', 'C:\\videos/Talk'],
    ['/talk.mp4', 'Talk', '/Talk'],
  ])('for %j and name %j is %j', (path, name, dir) => {
    expect(defaultOutputDir(path, name)).toBe(dir);
  });

  it.each([[''], ['   '], ['talk.mp4']])('is none for %j', (path) => {
    expect(defaultOutputDir(path, 'Talk')).toBeNull();
  });
});

describe('fileStem', () => {
  it.each([
    ['/videos/talk.final.mp4', 'talk.final'],
    ['C:\\videos\\talk.mov', 'talk'],
    ['/videos/.hidden', '.hidden'],
    ['/videos/noext', 'noext'],
    ['talk.mp4', 'talk'],
  ])('of %j is %j', (path, stem) => {
    expect(fileStem(path)).toBe(stem);
  });
});
