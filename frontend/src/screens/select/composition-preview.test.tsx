import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { ProjectData } from '@/bridge/records';
import { patchProject } from '@/state/save-queue';
import { useAppStore } from '@/state/store';
import { project } from '@/test/fixtures';
import { frameURL, lastSaved, renderSelect, selectBackEnd } from './test-support';

let fake: FakeBridge;

beforeEach(() => {
  fake = selectBackEnd();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const frames = () => fake.callsTo('PreviewService', 'Frame');
const canvas = () => screen.getByRole('region', { name: 'Video frame preview' });
const frameImage = () => screen.queryByRole('img', { name: 'Video frame preview' });
const position = () => screen.getByRole('group', { name: 'Frame controls' }).querySelector('[aria-live="polite"]');
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

function canvasSize(width: number, height: number) {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const w = this.classList.contains('composition-canvas') ? width : 0;
    const h = this.classList.contains('composition-canvas') ? height : 0;
    return { x: 0, y: 0, left: 0, top: 0, right: w, bottom: h, width: w, height: h, toJSON: () => ({}) };
  });
}

function withSubtitle(overrides: Partial<ProjectData['subtitle']>, rest: Partial<ProjectData> = {}): ProjectData {
  const base = project(rest);
  return { ...base, subtitle: { ...base.subtitle, ...overrides } };
}

describe('composition preview frames', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('invites a video while there is none', async () => {
    renderSelect();
    await advance(500);
    expect(screen.getByText('Your next story starts here.')).toBeInTheDocument();
    expect(screen.getByText('Choose a video to see it come to life.')).toBeInTheDocument();
    for (const name of ['Jump back long', 'Jump back short', 'Jump forward short', 'Jump forward long']) {
      expect(screen.getByRole('button', { name })).toBeDisabled();
    }
    expect(screen.queryByRole('img', { name: 'Drag subtitle position' })).not.toBeInTheDocument();
    expect(frames()).toHaveLength(0);
  });

  it('asks for one frame per pause, after writing the edits, and shows it', async () => {
    renderSelect({ project: project() });
    expect(screen.getByText('Preparing your preview')).toBeInTheDocument();
    for (const name of ['Interview a', 'Interview ab', 'Interview abc']) {
      await advance(100);
      act(() => patchProject({ name }));
    }
    await advance(179);
    expect(frames()).toHaveLength(0);
    await advance(1);
    expect(frames()).toHaveLength(1);
    expect(frames()[0].args).toEqual([0, 'Subtitle preview']);
    expect(lastSaved(fake)?.name).toBe('Interview abc');
    const log = fake.callLog();
    expect(log.indexOf('StoreService.SetProject')).toBeLessThan(log.indexOf('PreviewService.Frame'));
    expect(frameImage()).toHaveAttribute('src', frameURL);
    expect(screen.queryByText('Preparing your preview')).not.toBeInTheDocument();

    // The back end echoing the saved settings is no change.
    act(() => useAppStore.getState().setProject(JSON.parse(JSON.stringify(lastSaved(fake))) as ProjectData));
    await advance(500);
    expect(frames()).toHaveLength(1);
  });

  it('keeps the position within the video', async () => {
    fake.answer('FFMPEGService', 'Probe', { durationMs: 4500, width: 720, height: 1280, hasAudio: true });
    renderSelect({ project: project() });
    await advance(0);
    for (let i = 0; i < 3; i++) press('Jump forward short');
    expect(position()).toHaveTextContent('0:03');
    press('Jump back long');
    expect(position()).toHaveTextContent('0:00');
    press('Jump forward long');
    press('Jump forward long');
    expect(position()).toHaveTextContent('0:04');
    await advance(180);
    expect(frames().map((c) => c.args[0])).toEqual([4499]);
  });

  it('starts a video that opens dark where the back end finds light, unless the user moved first', async () => {
    fake.answer('FFMPEGService', 'PosterPosition', 1500);
    renderSelect({ project: project() });
    await advance(180);
    expect(fake.callsTo('FFMPEGService', 'PosterPosition')[0].args).toEqual(['/videos/interview.mp4']);
    expect(position()).toHaveTextContent('0:01');
    expect(frames().map((c) => c.args[0])).toEqual([1500]);

    cleanup();
    fake.hold('FFMPEGService', 'PosterPosition');
    renderSelect({ project: project() });
    press('Jump forward long');
    await act(async () => fake.heldCalls('FFMPEGService', 'PosterPosition')[0].resolve(1500));
    await advance(180);
    expect(position()).toHaveTextContent('0:05');
    expect(
      frames()
        .map((c) => c.args[0])
        .at(-1),
    ).toBe(5000);
  });

  it('lets only the newest request change the frame, cancelling the older', async () => {
    fake.hold('PreviewService', 'Frame');
    renderSelect({ project: project() });
    await advance(180);
    const [first] = fake.heldCalls('PreviewService', 'Frame');
    press('Jump forward short');
    expect(first.cancelled).toBe(true);
    await advance(180);
    const second = fake.heldCalls('PreviewService', 'Frame')[1];
    expect(second.args[0]).toBe(1000);
    await act(async () => first.resolve({ dataURL: 'data:image/jpeg;base64,b2xk' }));
    expect(frameImage()).not.toBeInTheDocument();
    await act(async () =>
      second.resolve({ dataURL: frameURL, geometry: { subtitle: { fontFamily: 'DejaVu Sans' }, fontFallback: true } }),
    );
    expect(frameImage()).toHaveAttribute('src', frameURL);
    expect(screen.getByText('Using DejaVu Sans for preview and export.')).toBeInTheDocument();

    // A pending request over a shown frame is announced; a failed one keeps the frame.
    press('Jump forward short');
    await advance(0);
    expect(screen.getByText('Updating…')).toBeInTheDocument();
    await advance(180);
    await act(async () => fake.heldCalls('PreviewService', 'Frame')[2].reject('preview: ffmpeg exited 1'));
    expect(screen.queryByText('Updating…')).not.toBeInTheDocument();
    expect(frameImage()).toHaveAttribute('src', frameURL);
    expect(useAppStore.getState().notices.map((n) => n.message)).toEqual([
      'Could not load the composition preview: preview: ffmpeg exited 1',
    ]);

    press('Jump forward short');
    await advance(180);
    await act(async () => fake.heldCalls('PreviewService', 'Frame')[3].resolve({ dataURL: frameURL }));
    expect(screen.queryByText(/for preview and export/)).not.toBeInTheDocument();
  });

  it('asks only for the newest frame once the edits are written', async () => {
    fake.hold('StoreService', 'SetProject');
    renderSelect({ project: project() });
    act(() => patchProject({ name: 'Slow disk' }));
    await advance(180);
    expect(fake.heldCalls('StoreService', 'SetProject')).toHaveLength(1);
    press('Jump forward short');
    await advance(180);
    expect(frames()).toHaveLength(0);
    await act(async () => fake.heldCalls('StoreService', 'SetProject')[0].resolve());
    await advance(0);
    expect(frames().map((c) => [c.args[0], c.cancelled])).toEqual([[1000, false]]);
    expect(frameImage()).toHaveAttribute('src', frameURL);
  });

  it('starts a new video at its beginning without the old frame', async () => {
    renderSelect({ project: project() });
    press('Jump forward long');
    await advance(180);
    expect(frameImage()).toBeInTheDocument();
    act(() => useAppStore.getState().setProject(project({ videoPath: '/videos/other.mp4' })));
    expect(position()).toHaveTextContent('0:00');
    expect(frameImage()).not.toBeInTheDocument();
    expect(screen.getByText('Preparing your preview')).toBeInTheDocument();
    await advance(180);
    expect(frames().map((c) => c.args[0])).toEqual([5000, 0]);
  });

  it('drops the wait and the call when the screen is left', async () => {
    fake.hold('PreviewService', 'Frame');
    const first = renderSelect({ project: project() });
    await advance(180);
    first.unmount();
    expect(fake.heldCalls('PreviewService', 'Frame')[0].cancelled).toBe(true);

    const second = renderSelect({ project: project() });
    await advance(100);
    second.unmount();
    await advance(500);
    expect(frames()).toHaveLength(1);
    expect(useAppStore.getState().notices).toEqual([]);
  });

  it('reports a failed flush as a failed preview', async () => {
    fake.fail('StoreService', 'SetProject', 'store: disk full');
    renderSelect({ project: project() });
    act(() => patchProject({ name: 'Renamed' }));
    await advance(180);
    expect(frames()).toHaveLength(0);
    // The edit's own timer tried first; the preview's flush tried again.
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(2);
    expect(useAppStore.getState().notices.map((n) => n.message)).toEqual([
      'Could not save the project.',
      'Could not save the project.',
      'Could not load the composition preview: store: disk full',
    ]);
  });
});

describe('composition preview handles', () => {
  it.each([
    { name: 'portrait at 360 px', aspect: { width: 9, height: 16 }, size: 48, width: 360, px: 24 },
    { name: 'landscape 16:9 at 640 px', aspect: { width: 16, height: 9 }, size: 48, width: 640, px: 24 },
    { name: 'square, size unset', aspect: { width: 1, height: 1 }, size: 0, width: 360, px: 24 },
    { name: 'no aspect', aspect: { width: 0, height: 0 }, size: 72, width: 360, px: 36 },
  ])('draws the sample subtitle to scale ($name)', async ({ aspect, size, width, px }) => {
    canvasSize(width, 1);
    renderSelect({ project: withSubtitle({ fontSizePx: size, fontFamily: '' }, { aspect }) });
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    expect(handle).toHaveStyle({ fontSize: `${px}px`, fontFamily: 'Inter' });
    expect(handle).toHaveAttribute('title', 'Drag subtitle position');
    expect(handle).toHaveTextContent('Subtitle preview');
  });

  it('judges the safe zones by the boxes burned in, not the centres of the handles', async () => {
    // A cue of three lines reaches down into the caption area from 74 %,
    // where a one-line cue stays clear of it.
    const cue = (text: string) => ({
      segments: [{ id: 's', startMs: 0, endMs: 900, text }],
      language: 'en',
      cleaned: true,
      warnings: [],
    });
    renderSelect({
      project: withSubtitle(
        { xPct: 50, yPct: 74 },
        { banner: { imagePath: '/img/wide.png', widthPct: 100, xPct: 50, yPct: 12 } },
      ),
      script: cue('one line'),
    });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Show safe zones' }));
    const subtitle = () => screen.getByRole('img', { name: 'Drag subtitle position' });
    expect(subtitle()).not.toHaveClass('is-covered');
    act(() => useAppStore.getState().setScript(cue('first line\nsecond line\nthird line')));
    expect(subtitle()).toHaveClass('is-covered');

    // A full-width banner centred at 12 % reaches up under the top bar.
    const banner = await screen.findByRole('img', { name: 'Banner preview' });
    expect(banner).not.toHaveClass('is-covered');
    Object.defineProperty(banner, 'naturalWidth', { value: 1000 });
    Object.defineProperty(banner, 'naturalHeight', { value: 300 });
    fireEvent.load(banner);
    expect(banner).toHaveClass('is-covered');
  });

  it('draws the safe zones on request for 9:16 only, tinting a handle inside one', () => {
    renderSelect({ project: withSubtitle({ xPct: 50, yPct: 90 }) });
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    const toggle = screen.getByRole('checkbox', { name: 'Show safe zones' });
    expect(document.querySelectorAll('.composition-guide')).toHaveLength(0);
    expect(handle).not.toHaveClass('is-covered');
    fireEvent.click(toggle);
    expect(document.querySelectorAll('.composition-guide')).toHaveLength(3);
    expect(handle).toHaveClass('is-covered');
    expect(handle).toHaveAttribute('title', 'Drag subtitle position · Inside an area the apps cover');
    // Out of the caption area: no tint.
    act(() => useAppStore.getState().setProject(withSubtitle({ xPct: 50, yPct: 50 })));
    expect(screen.getByRole('img', { name: 'Drag subtitle position' })).not.toHaveClass('is-covered');
    // Another shape of canvas has no guides to offer.
    act(() => useAppStore.getState().setProject(withSubtitle({}, { aspect: { width: 16, height: 9 } })));
    expect(screen.queryByRole('checkbox', { name: 'Show safe zones' })).not.toBeInTheDocument();
    expect(document.querySelectorAll('.composition-guide')).toHaveLength(0);
  });

  it('measures the preview again when it is resized', () => {
    const observers: ResizeObserverCallback[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(cb: ResizeObserverCallback) {
          observers.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    renderSelect({ project: withSubtitle({ fontSizePx: 36 }) });
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    expect(handle).toHaveStyle({ fontSize: '18px' });
    act(() => {
      for (const cb of observers) cb([{ contentRect: { width: 540 } } as ResizeObserverEntry], {} as ResizeObserver);
    });
    expect(handle).toHaveStyle({ fontSize: '27px' });
  });

  it('places the banner where it is dropped', async () => {
    canvasSize(360, 640);
    renderSelect({ project: project({ banner: { imagePath: '/img/logo.png', widthPct: 40, xPct: 50, yPct: 50 } }) });
    const banner = await screen.findByRole('img', { name: 'Banner preview' });
    expect(banner).toHaveAttribute('title', 'Drag banner position');
    expect(banner).toHaveStyle({ width: '40%', left: '50%', top: '50%' });
    expect(fake.callsTo('SystemService', 'ReadImageFile')[0].args).toEqual(['/img/logo.png']);

    fireEvent.pointerDown(banner, { pointerId: 1, button: 0, clientX: 100, clientY: 100 });
    fireEvent.pointerMove(banner, { pointerId: 1, clientX: 136, clientY: 100 });
    expect(banner).toHaveClass('is-dragging');
    expect(banner.style.transform).toContain('translate(36px, 0px)');
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(0);
    fireEvent.pointerUp(banner, { pointerId: 1, clientX: 136, clientY: 100 });
    expect(banner).not.toHaveClass('is-dragging');
    await waitFor(() => expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1));
    expect(lastSaved(fake)?.banner).toEqual({ imagePath: '/img/logo.png', widthPct: 40, xPct: 60, yPct: 50 });
    expect(banner).toHaveStyle({ left: '60%', top: '50%' });
  });

  it.each([
    {
      name: 'an unset placement from the centre',
      from: { xPct: 0, yPct: 0 },
      by: [-90, 64],
      to: { xPct: 25, yPct: 60 },
    },
    { name: 'past the edge, clamped', from: { xPct: 90, yPct: 5 }, by: [100, -100], to: { xPct: 100, yPct: 0 } },
    { name: 'a stored value out of range', from: { xPct: 140, yPct: -3 }, by: [0, 0], to: { xPct: 100, yPct: 0 } },
  ])('places the subtitle: $name', async ({ from, by, to }) => {
    canvasSize(360, 640);
    renderSelect({ project: withSubtitle(from) });
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    fireEvent.pointerDown(handle, { pointerId: 2, button: 0, clientX: 200, clientY: 300 });
    fireEvent.pointerUp(handle, { pointerId: 2, clientX: 200 + by[0], clientY: 300 + by[1] });
    await waitFor(() => expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1));
    expect(lastSaved(fake)?.subtitle).toMatchObject(to);
  });

  it.each([
    { name: 'a set placement', from: { xPct: 30, yPct: 70 } },
    // Drawn at the centre, but still stored as unset.
    { name: 'an unset placement', from: { xPct: 0, yPct: 0 } },
    { name: 'a stored value out of range', from: { xPct: 140, yPct: -3 } },
  ])('reports $name unchanged when the canvas has no size', async ({ from }) => {
    canvasSize(0, 0);
    renderSelect({ project: withSubtitle(from) });
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    fireEvent.pointerDown(handle, { pointerId: 1, button: 0, clientX: 0, clientY: 0 });
    fireEvent.pointerUp(handle, { pointerId: 1, clientX: 50, clientY: 50 });
    await waitFor(() => expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1));
    expect(lastSaved(fake)?.subtitle).toMatchObject(from);
  });

  it('does not move handles while the project is busy', async () => {
    canvasSize(360, 640);
    renderSelect({ project: project(), workflow: { phase: 'presenting' } });
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    fireEvent.pointerDown(handle, { pointerId: 1, button: 0, clientX: 0, clientY: 0 });
    fireEvent.pointerUp(handle, { pointerId: 1, clientX: 50, clientY: 50 });
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(0);
  });

  it.each([
    { name: 'an empty answer', setUp: (f: FakeBridge) => f.answer('SystemService', 'ReadImageFile', ''), warns: false },
    {
      name: 'a failed read',
      setUp: (f: FakeBridge) => f.fail('SystemService', 'ReadImageFile', 'system: not an image'),
      warns: true,
    },
  ])('shows no banner handle after $name', async ({ setUp, warns }) => {
    setUp(fake);
    renderSelect({ project: project({ banner: { imagePath: '/img/x.gif', widthPct: 100, xPct: 50, yPct: 50 } }) });
    await waitFor(() => expect(fake.callsTo('SystemService', 'ReadImageFile')).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole('img', { name: 'Banner preview' })).not.toBeInTheDocument();
    if (warns) {
      expect(console.warn).toHaveBeenCalledWith('[zelmar] ui: banner preview load failed', {
        path: '/img/x.gif',
        error: 'system: not an image',
      });
    }
    expect(canvas()).toBeInTheDocument();
  });
});
