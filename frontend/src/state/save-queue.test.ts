import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { ProjectData } from '@/bridge/records';
import { clip, project, snapshot } from '@/test/fixtures';
import { refuseLikeTheBackEnd } from '@/test/real-refusals';
import { installFakeBridge } from '@/test/reset';
import {
  clipDraftFromClip,
  discardClipDraft,
  editClipDraft,
  enqueue,
  flushEdits,
  patchProject,
  saveClipDraft,
  saveProjectDraft,
} from './save-queue';
import { useAppStore, type ClipDraft } from './store';

const store = () => useAppStore.getState();
let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  fake
    .answer('StoreService', 'SetProject')
    .answer('StoreService', 'UpdateClipContent')
    .handle('StoreService', 'GetSnapshot', () => snapshot(2, { clips: store().clips }));
  store().setProject(project({ name: '' }));
  store().setClips([clip(0), clip(1), clip(2)]);
});

const written = () => fake.callsTo('StoreService', 'SetProject').map((c) => (c.args[0] as ProjectData).name);

describe('project edits', () => {
  it('write five keystrokes within 100 ms once, 140 ms after the last', async () => {
    vi.useFakeTimers();
    for (const name of ['I', 'In', 'Int', 'Inte', 'Inter']) {
      patchProject({ name });
      await vi.advanceTimersByTimeAsync(25);
    }
    await vi.advanceTimersByTimeAsync(110); // 135 ms after the last keystroke
    expect(written()).toEqual([]);
    await vi.advanceTimersByTimeAsync(5);
    expect(written()).toEqual(['Inter']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(written()).toEqual(['Inter']);
    expect(store().project?.name).toBe('Inter');
    expect(store().projectDraft).toBeNull();
  });

  it('write an immediate edit at once, taking the typing before it along', async () => {
    vi.useFakeTimers();
    patchProject({ name: 'Talk' });
    patchProject({ banner: { xPct: 60 } }, true);
    await vi.advanceTimersByTimeAsync(0);
    const sent = fake.callsTo('StoreService', 'SetProject').map((c) => c.args[0] as ProjectData);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ name: 'Talk', banner: { xPct: 60, yPct: 50, widthPct: 100 } });
    await vi.advanceTimersByTimeAsync(500);
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1);
  });

  it('start from the default settings when no project is held', async () => {
    store().setProject(null);
    patchProject({ name: 'Fresh' }, true);
    await flushEdits();
    expect(fake.callsTo('StoreService', 'SetProject')[0].args[0]).toMatchObject({
      name: 'Fresh',
      targetTimeSec: 60,
      outputDir: '',
      subtitle: { fontFamily: 'Inter', fontSizePx: 48 },
      aspect: { width: 9, height: 16 },
    });
  });

  it('keep an edit made while the previous one was written', async () => {
    fake.hold('StoreService', 'SetProject');
    patchProject({ name: 'A' }, true);
    await vi.waitFor(() => expect(fake.heldCalls('StoreService', 'SetProject')).toHaveLength(1));
    patchProject({ name: 'AB' });
    fake.heldCalls('StoreService', 'SetProject')[0].resolve();
    await vi.waitFor(() => expect(store().project?.name).toBe('A'));
    expect(store().projectDraft?.name).toBe('AB');
  });

  it('keep the draft and tell the user when a write fails', async () => {
    fake.fail('StoreService', 'SetProject', 'store: no project loaded');
    store().setProjectDraft(project({ name: 'Unsaved' }));
    await expect(saveProjectDraft()).rejects.toThrow('store: no project loaded');
    expect(store().projectDraft?.name).toBe('Unsaved');
    expect(store().notices.map((n) => [n.message, n.details])).toEqual([
      ['Could not save the project.', 'store: no project loaded'],
    ]);
  });

  it('say why a write failed when the cause is known, with the text behind it', async () => {
    const full = 'store: writing project.json: write /out/.project.json.tmp: No space left on device';
    fake.fail('StoreService', 'SetProject', full);
    store().setProjectDraft(project({ name: 'Unsaved' }));
    await expect(saveProjectDraft()).rejects.toThrow(full);
    expect(store().notices.map((n) => [n.message, n.details])).toEqual([
      ['Could not save the project. The disk is full. Free some space and try again.', full],
    ]);
  });
});

describe('a setting the back end refuses', () => {
  it('names the refused field, puts it back and still writes the other edits', async () => {
    refuseLikeTheBackEnd(fake);
    store().setProject(project({ name: 'Talk' }));
    store().setProjectDraft({
      ...project({ name: 'Talk, cut' }),
      subtitle: { ...project().subtitle, fontSizePx: 48.5 },
    });
    await expect(saveProjectDraft()).rejects.toThrow('subtitle.fontSizePx');
    expect(store().notices.map((n) => [n.message, n.details])).toEqual([
      [
        'Could not save “Size (output px)”: the value was refused, so the field is back to its saved value.',
        'shell: argument 0: json: cannot read number into subtitle.fontSizePx of type integer',
      ],
    ]);
    // The rest of the draft follows at once, with the field as last saved.
    await vi.waitFor(() => expect(store().projectDraft).toBeNull());
    expect(store().project).toMatchObject({ name: 'Talk, cut', subtitle: { fontSizePx: 48 } });

    // A later edit of another field is written as usual.
    patchProject({ name: 'Talk, final' }, true);
    await vi.waitFor(() => expect(store().project?.name).toBe('Talk, final'));
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(3);
  });

  it('puts back a banner that is not an image, says so by its name and writes the rest', async () => {
    const refusal =
      'store: the banner is not an image FFmpeg can read: /home/u/notes.txt: ffmpeg probe failed: ' +
      'Invalid data found when processing input';
    fake.handle('StoreService', 'SetProject', (args) => {
      if ((args[0] as ProjectData).banner.imagePath === '/home/u/notes.txt') throw new Error(refusal);
      return null;
    });
    store().setProject(project({ name: 'Talk' }));
    patchProject({ name: 'Talk, cut', banner: { imagePath: '/home/u/notes.txt' } }, true);
    await vi.waitFor(() => expect(store().project?.name).toBe('Talk, cut'));
    expect(store().project?.banner.imagePath).toBe('');
    expect(store().projectDraft).toBeNull();
    expect(store().notices.map((n) => [n.message, n.details])).toEqual([
      [
        '“notes.txt” is not an image that can be laid over the clips, so the banner stays as it was. ' +
          'Choose a PNG, JPEG or WebP image.',
        refusal,
      ],
    ]);
  });

  it('keeps the general message for a refusal that names no setting', async () => {
    refuseLikeTheBackEnd(fake);
    store().setProjectDraft({ ...project(), aspect: { width: 9.5, height: 16 } });
    await expect(saveProjectDraft()).rejects.toThrow('aspect.width');
    expect(store().notices.map((n) => n.message)).toEqual(['Could not save the project.']);
    expect(store().projectDraft?.aspect.width).toBe(9.5);
  });
});

describe('the queue', () => {
  it('runs tasks one after another, each failure reaching only its caller', async () => {
    fake.hold('StoreService', 'SetProject');
    const order: string[] = [];
    const first = enqueue(async () => {
      order.push('first starts');
      await Promise.resolve();
      throw new Error('first failed');
    });
    store().setProjectDraft(project({ name: 'B' }));
    const second = saveProjectDraft();
    const third = enqueue(async () => {
      order.push('third');
      return 3;
    });
    await expect(first).rejects.toThrow('first failed');
    await vi.waitFor(() => expect(fake.heldCalls('StoreService', 'SetProject')).toHaveLength(1));
    expect(order).toEqual(['first starts']); // the third waits for the held write
    fake.heldCalls('StoreService', 'SetProject')[0].resolve();
    await expect(second).resolves.toBeUndefined();
    await expect(third).resolves.toBe(3);
    expect(order).toEqual(['first starts', 'third']);
  });

  it('writes edits in the order they were made', async () => {
    fake.hold('StoreService', 'SetProject');
    patchProject({ name: 'Talk' }, true);
    editClipDraft(1, { ...clipDraftFromClip(clip(1)), start: '00:00:31' });
    const clipSave = saveClipDraft(1);
    await vi.waitFor(() => expect(fake.heldCalls('StoreService', 'SetProject')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toEqual([]);
    fake.heldCalls('StoreService', 'SetProject')[0].resolve();
    await clipSave;
    expect(fake.callLog()).toEqual([
      'StoreService.SetProject',
      'StoreService.UpdateClipContent',
      'StoreService.GetSnapshot',
    ]);
  });
});

describe('clip drafts', () => {
  const draftOf = (overrides: Partial<ClipDraft> = {}) => ({ ...clipDraftFromClip(clip(1)), ...overrides });

  it('are made from the clip as timecodes', () => {
    expect(clipDraftFromClip(clip(1))).toEqual({
      start: '00:00:30.000',
      end: '00:01:00.000',
      cues: [{ id: 's1', start: '00:00:30.000', end: '00:00:32.000', text: 'cue 1' }],
      error: null,
      dirty: false,
    });
  });

  it.each([
    ['a start of 1:75', { start: '1:75' }, 'Minutes and seconds must be below 60.'],
    ['a start of 00:00:60', { start: '00:00:60' }, 'Minutes and seconds must be below 60.'],
    ['an end with four fraction digits', { end: '1:02:03.5000' }, 'Use HH:MM:SS.mmm or seconds.'],
    [
      'a cue end that is no time',
      { cues: [{ id: 's1', start: '30', end: 'soon', text: 'cue' }] },
      'Use HH:MM:SS.mmm or seconds.',
    ],
  ])('with %s keep the text, show the error and send nothing', async (_, overrides, error) => {
    editClipDraft(1, draftOf(overrides));
    await expect(saveClipDraft(1)).rejects.toThrow(error);
    expect(store().clipDrafts[1]).toMatchObject({ ...overrides, error, dirty: true });
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toEqual([]);
  });

  it('are written as a clip edit, then dropped once the state is read back', async () => {
    editClipDraft(
      1,
      draftOf({ start: '00:00:0', end: '01:02:03.5', cues: [{ id: 's1', start: '90.5', end: '1:31', text: 'hello' }] }),
    );
    await saveClipDraft(1);
    expect(fake.callsTo('StoreService', 'UpdateClipContent')[0].args).toEqual([
      1,
      { startMs: 0, endMs: 3_723_500, segments: [{ id: 's1', startMs: 90_500, endMs: 91_000, text: 'hello' }] },
    ]);
    expect(fake.callsTo('StoreService', 'GetSnapshot')).toHaveLength(1);
    expect(store().clipDrafts[1]).toBeUndefined();
  });

  it('keep a rejected edit with the back end text', async () => {
    fake.fail('StoreService', 'UpdateClipContent', 'store: clip 1 overlaps clip 2');
    editClipDraft(1, draftOf({ end: '00:01:10' }));
    await expect(saveClipDraft(1)).rejects.toThrow('store: clip 1 overlaps clip 2');
    expect(store().clipDrafts[1]).toMatchObject({
      end: '00:01:10',
      error: 'store: clip 1 overlaps clip 2',
      dirty: true,
    });
  });

  it('keep typing that happened during the write', async () => {
    fake.hold('StoreService', 'UpdateClipContent');
    editClipDraft(1, draftOf({ start: '00:00:31' }));
    const saving = saveClipDraft(1);
    await vi.waitFor(() => expect(fake.heldCalls('StoreService', 'UpdateClipContent')).toHaveLength(1));
    editClipDraft(1, draftOf({ start: '00:00:32' }));
    fake.heldCalls('StoreService', 'UpdateClipContent')[0].resolve();
    await saving;
    expect(store().clipDrafts[1]).toMatchObject({ start: '00:00:32', dirty: true });
  });

  it('do nothing when clean or discarded', async () => {
    store().setClipDraft(1, draftOf());
    await saveClipDraft(1);
    editClipDraft(2, draftOf());
    discardClipDraft(2);
    await saveClipDraft(2);
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toEqual([]);
  });
});

describe('flushEdits', () => {
  it('writes the project first, then the clips by ascending index', async () => {
    vi.useFakeTimers();
    editClipDraft(2, clipDraftFromClip(clip(2)));
    editClipDraft(0, clipDraftFromClip(clip(0)));
    patchProject({ name: 'Talk' });
    const flushing = flushEdits();
    await vi.runAllTimersAsync();
    await flushing;
    const writes = fake.calls
      .filter((c) => c.method !== 'GetSnapshot')
      .map((c) => (c.method === 'UpdateClipContent' ? `${c.method} ${String(c.args[0])}` : c.method));
    expect(writes).toEqual(['SetProject', 'UpdateClipContent 0', 'UpdateClipContent 2']);
    expect(store().clipDrafts).toEqual({});
  });

  it('stops at the first draft that cannot be written', async () => {
    editClipDraft(0, { ...clipDraftFromClip(clip(0)), start: '1:75' });
    editClipDraft(2, clipDraftFromClip(clip(2)));
    await expect(flushEdits()).rejects.toThrow('Minutes and seconds must be below 60.');
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toEqual([]);
    expect(Object.keys(store().clipDrafts)).toEqual(['0', '2']);
  });

  it('waits for writes already under way', async () => {
    fake.hold('StoreService', 'SetProject');
    patchProject({ name: 'Talk' }, true);
    let flushed = false;
    const flushing = flushEdits().then(() => {
      flushed = true;
    });
    await vi.waitFor(() => expect(fake.heldCalls('StoreService', 'SetProject')).toHaveLength(1));
    await Promise.resolve();
    expect(flushed).toBe(false);
    fake.heldCalls('StoreService', 'SetProject')[0].resolve();
    await flushing;
    expect(store().project?.name).toBe('Talk');
  });
});
