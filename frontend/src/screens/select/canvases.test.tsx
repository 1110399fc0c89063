import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { ProjectData } from '@/bridge/records';
import { useAppStore } from '@/state/store';
import { project } from '@/test/fixtures';
import { frameURL, lastSaved, renderSelect, selectBackEnd } from './test-support';

// The extra canvases on Select: the picker in the inspector, and the
// preview that shows any canvas and places the subtitle and banner on it.

let fake: FakeBridge;
const squareFrame = 'data:image/jpeg;base64,c3F1YXJl';

beforeEach(() => {
  fake = selectBackEnd().answer('PreviewService', 'CanvasFrame', {
    dataURL: squareFrame,
    geometry: { width: 720, height: 720, subtitle: { fontFamily: 'Inter' }, fontFallback: false },
  });
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const canvas = () => screen.getByRole('region', { name: 'Video frame preview' });
const canvasChoices = () => screen.queryByRole('group', { name: 'Preview canvas' });
const choice = (name: string) => within(canvasChoices() as HTMLElement).getByRole('button', { name });
const box = (name: RegExp) => screen.getByRole('checkbox', { name });
const saves = () => fake.callsTo('StoreService', 'SetProject').length;

function canvasSize(width: number, height: number) {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const on = this.classList.contains('composition-canvas');
    const w = on ? width : 0;
    const h = on ? height : 0;
    return { x: 0, y: 0, left: 0, top: 0, right: w, bottom: h, width: w, height: h, toJSON: () => ({}) };
  });
}

function drag(handle: HTMLElement, dx: number, dy: number) {
  fireEvent.pointerDown(handle, { pointerId: 1, button: 0, clientX: 100, clientY: 100 });
  fireEvent.pointerUp(handle, { pointerId: 1, clientX: 100 + dx, clientY: 100 + dy });
}

// The back end echoes what was written, as it does with project:updated.
function echoSaved() {
  const saved = lastSaved(fake);
  if (saved) act(() => useAppStore.getState().setProject(JSON.parse(JSON.stringify(saved)) as ProjectData));
}

describe('the canvas picker', () => {
  it('offers every canvas but the main one, written at once as it is ticked', async () => {
    renderSelect({ project: project() });
    const picker = screen.getByRole('group', { name: 'Canvases' });
    expect(within(picker).getByText('Main canvas: 9:16')).toBeInTheDocument();
    expect(
      within(picker)
        .getAllByRole('checkbox')
        .map((b) => b.parentElement?.textContent),
    ).toEqual(['1:1 · Square feed', '4:5 · Portrait feed', '16:9 · Landscape video']);
    // Without extra canvases the preview is what it always was.
    expect(canvasChoices()).not.toBeInTheDocument();

    fireEvent.click(box(/^16:9/));
    await waitFor(() => expect(saves()).toBe(1));
    expect(lastSaved(fake)?.extraAspects).toEqual([{ width: 16, height: 9 }]);
    fireEvent.click(box(/^1:1/));
    await waitFor(() => expect(saves()).toBe(2));
    expect(lastSaved(fake)?.extraAspects).toEqual([
      { width: 16, height: 9 },
      { width: 1, height: 1 },
    ]);
    expect(box(/^16:9/)).toBeChecked();
    expect(
      within(canvasChoices() as HTMLElement)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['9:16 · main', '16:9', '1:1']);

    fireEvent.click(box(/^16:9/));
    await waitFor(() => expect(saves()).toBe(3));
    expect(lastSaved(fake)?.extraAspects).toEqual([{ width: 1, height: 1 }]);
  });

  it('keeps a canvas set elsewhere listed so that it can be taken out', async () => {
    renderSelect({ project: project({ aspect: { width: 16, height: 9 }, extraAspects: [{ width: 2, height: 3 }] }) });
    expect(screen.getByText('Main canvas: 16:9')).toBeInTheDocument();
    expect(box(/^9:16/)).not.toBeChecked();
    expect(box(/^2:3$/)).toBeChecked();
    fireEvent.click(box(/^2:3$/));
    await waitFor(() => expect(saves()).toBe(1));
    expect(lastSaved(fake)?.extraAspects).toEqual([]);
  });

  it('is locked while the project is busy', () => {
    renderSelect({ project: project(), workflow: { phase: 'presenting' } });
    expect(box(/^1:1/)).toBeDisabled();
  });
});

describe('the preview on each canvas', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('asks the back end for the canvas shown, the main one as before', async () => {
    renderSelect({ project: project({ extraAspects: [{ width: 1, height: 1 }] }) });
    await advance(180);
    expect(fake.callsTo('PreviewService', 'Frame').map((c) => c.args)).toEqual([[0, 'Subtitle preview']]);
    expect(choice('9:16 · main')).toHaveAttribute('aria-pressed', 'true');
    expect(canvas()).toHaveStyle({ aspectRatio: String(9 / 16) });

    fireEvent.click(screen.getByRole('button', { name: 'Jump forward short' }));
    fireEvent.click(choice('1:1'));
    expect(choice('1:1')).toHaveAttribute('aria-pressed', 'true');
    expect(canvas()).toHaveStyle({ aspectRatio: '1' });
    // The other canvas's frame is not shown over this one.
    expect(screen.queryByRole('img', { name: 'Video frame preview' })).not.toBeInTheDocument();
    expect(screen.getByText(/^1:1 canvas · dragging here places/)).toBeInTheDocument();
    await advance(180);
    expect(fake.callsTo('PreviewService', 'CanvasFrame').map((c) => c.args)).toEqual([
      [1000, 'Subtitle preview', { width: 1, height: 1 }],
    ]);
    expect(screen.getByRole('img', { name: 'Video frame preview' })).toHaveAttribute('src', squareFrame);

    fireEvent.click(choice('9:16 · main'));
    await advance(180);
    expect(fake.callsTo('PreviewService', 'Frame').map((c) => c.args[0])).toEqual([0, 1000]);
    expect(screen.getByRole('img', { name: 'Video frame preview' })).toHaveAttribute('src', frameURL);
    expect(screen.getByText('Composition preview · check that everything looks right')).toBeInTheDocument();
  });

  it('goes back to the main canvas when the canvas shown is taken out', async () => {
    renderSelect({ project: project({ extraAspects: [{ width: 4, height: 5 }] }) });
    fireEvent.click(choice('4:5'));
    fireEvent.click(box(/^4:5/));
    await advance(0);
    expect(lastSaved(fake)?.extraAspects).toEqual([]);
    expect(canvasChoices()).not.toBeInTheDocument();
    expect(canvas()).toHaveStyle({ aspectRatio: String(9 / 16) });
    await advance(180);
    expect(fake.callsTo('PreviewService', 'CanvasFrame')).toHaveLength(0);
  });
});

describe('placing on an extra canvas', () => {
  const banner = { imagePath: '/img/logo.png', widthPct: 40, xPct: 50, yPct: 20 };
  const subtitle = { ...project().subtitle, xPct: 50, yPct: 80 };

  it('gives that canvas placements of its own and leaves the main ones as they are', async () => {
    canvasSize(400, 400);
    renderSelect({ project: project({ banner, subtitle, extraAspects: [{ width: 1, height: 1 }] }) });
    fireEvent.click(choice('1:1'));
    const handle = screen.getByRole('img', { name: 'Drag subtitle position' });
    // Drawn where the main placement puts it until the canvas has its own.
    expect(handle).toHaveStyle({ left: '50%', top: '80%' });
    // The size of a square canvas is given in 720 output pixels, as a portrait one's.
    expect(handle).toHaveStyle({ fontSize: `${(48 * 400) / 720}px` });

    drag(handle, -40, -120);
    await waitFor(() => expect(saves()).toBe(1));
    let saved = lastSaved(fake);
    expect(saved?.subtitle).toEqual(subtitle);
    expect(saved?.extraAspects).toEqual([{ width: 1, height: 1, subtitle: { xPct: 40, yPct: 50 } }]);
    echoSaved();
    expect(screen.getByRole('img', { name: 'Drag subtitle position' })).toHaveStyle({ left: '40%', top: '50%' });

    const bannerHandle = await screen.findByRole('img', { name: 'Banner preview' });
    expect(bannerHandle).toHaveStyle({ width: '40%', top: '20%' });
    drag(bannerHandle, 0, 40);
    await waitFor(() => expect(saves()).toBe(2));
    saved = lastSaved(fake);
    expect(saved?.banner).toEqual(banner);
    expect(saved?.extraAspects).toEqual([
      { width: 1, height: 1, subtitle: { xPct: 40, yPct: 50 }, banner: { xPct: 50, yPct: 30, widthPct: 40 } },
    ]);
    echoSaved();

    // The main canvas still shows, and places, its own.
    fireEvent.click(choice('9:16 · main'));
    expect(screen.getByRole('img', { name: 'Drag subtitle position' })).toHaveStyle({ left: '50%', top: '80%' });
    expect(screen.queryByRole('button', { name: 'Use main placement' })).not.toBeInTheDocument();
    drag(screen.getByRole('img', { name: 'Drag subtitle position' }), 0, -40);
    await waitFor(() => expect(saves()).toBe(3));
    saved = lastSaved(fake);
    expect(saved?.subtitle).toMatchObject({ xPct: 50, yPct: 70 });
    expect(saved?.extraAspects[0]?.subtitle).toEqual({ xPct: 40, yPct: 50 });
  });

  it('shows and sets the placement of the canvas shown in the X and Y fields', async () => {
    const own = { width: 1, height: 1, subtitle: { xPct: 30, yPct: 60 } };
    renderSelect({ project: project({ banner, subtitle, extraAspects: [own] }) });
    const subtitleFields = within(screen.getByRole('group', { name: 'Subtitle style' }));
    const bannerFields = within(screen.getByRole('group', { name: 'Banner (optional)' }));
    const number = (fields: typeof subtitleFields, label: string) => fields.getByLabelText(label);
    expect(number(subtitleFields, 'X (% of width)')).toHaveValue(50);
    fireEvent.click(choice('1:1'));
    expect(number(subtitleFields, 'X (% of width)')).toHaveValue(30);
    expect(number(subtitleFields, 'Y (% of height)')).toHaveValue(60);
    // A canvas without a banner placement of its own shows the main one's.
    expect(number(bannerFields, 'Y (% of height)')).toHaveValue(20);

    fireEvent.change(number(subtitleFields, 'Y (% of height)'), { target: { value: '45' } });
    await waitFor(() => expect(saves()).toBe(1));
    expect(lastSaved(fake)?.subtitle).toEqual(subtitle);
    expect(lastSaved(fake)?.extraAspects).toEqual([{ width: 1, height: 1, subtitle: { xPct: 30, yPct: 45 } }]);
    echoSaved();
    fireEvent.change(number(bannerFields, 'X (% of width)'), { target: { value: '25' } });
    await waitFor(() => expect(saves()).toBe(2));
    expect(lastSaved(fake)?.banner).toEqual(banner);
    expect(lastSaved(fake)?.extraAspects).toEqual([
      { width: 1, height: 1, subtitle: { xPct: 30, yPct: 45 }, banner: { xPct: 25, yPct: 20, widthPct: 40 } },
    ]);
    echoSaved();

    // Back on the main canvas the fields are the main placements again.
    fireEvent.click(choice('9:16 · main'));
    expect(number(subtitleFields, 'Y (% of height)')).toHaveValue(80);
    expect(number(bannerFields, 'X (% of width)')).toHaveValue(50);
  });

  it('lets a canvas follow the main placements again', async () => {
    const own = { width: 1, height: 1, subtitle: { xPct: 10, yPct: 10 } };
    renderSelect({ project: project({ subtitle, extraAspects: [own, { width: 16, height: 9 }] }) });
    fireEvent.click(choice('16:9'));
    expect(screen.queryByRole('button', { name: 'Use main placement' })).not.toBeInTheDocument();
    fireEvent.click(choice('1:1'));
    fireEvent.click(screen.getByRole('button', { name: 'Use main placement' }));
    await waitFor(() => expect(saves()).toBe(1));
    expect(lastSaved(fake)?.extraAspects).toEqual([
      { width: 1, height: 1 },
      { width: 16, height: 9 },
    ]);
    expect(screen.getByRole('img', { name: 'Drag subtitle position' })).toHaveStyle({ left: '50%', top: '80%' });
  });

  it('offers the safe-zone guides for the 9:16 canvas shown, main or not', () => {
    renderSelect({ project: project({ aspect: { width: 16, height: 9 }, extraAspects: [{ width: 9, height: 16 }] }) });
    expect(screen.queryByRole('checkbox', { name: 'Show safe zones' })).not.toBeInTheDocument();
    fireEvent.click(choice('9:16'));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Show safe zones' }));
    expect(document.querySelectorAll('.composition-guide')).toHaveLength(3);
    fireEvent.click(choice('16:9 · main'));
    expect(document.querySelectorAll('.composition-guide')).toHaveLength(0);
  });
});
