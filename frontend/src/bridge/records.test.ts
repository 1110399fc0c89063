import { describe, expect, it } from 'vitest';
import { toSegment } from './records';

describe('a cue as the interface reads it', () => {
  const cue = { id: 'c1', startMs: 0, endMs: 900, text: 'hi you' };

  it.each([
    ['absent', undefined],
    ['null', null],
    ['empty', []],
    ['not a list', 'hi'],
  ])('has no words member when its words are %s', (_, words) => {
    const decoded = toSegment({ ...cue, words });
    expect(decoded).toStrictEqual(cue);
  });

  it('reads its words in order, with zero values for mistyped members', () => {
    const decoded = toSegment({
      ...cue,
      words: [
        { text: 'hi', startMs: 0, endMs: 400, confidence: 0.9 },
        { text: 7, startMs: '450' },
      ],
    });
    expect(decoded.words).toStrictEqual([
      { text: 'hi', startMs: 0, endMs: 400 },
      { text: '', startMs: 0, endMs: 0 },
    ]);
  });
});
