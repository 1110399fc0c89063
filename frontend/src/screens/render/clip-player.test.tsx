import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { installFakeBridge } from '@/test/reset';
import { ClipPlayer, playableURL } from './clip-player';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
});

const player = () => screen.findByLabelText('Clip player');

describe('playable URL', () => {
  it.each([
    ['/media/export/ab.mp4', 3, '/media/export/ab.mp4?v=3'],
    ['/media/rendered/clip_000.mp4?t=1', 2, '/media/rendered/clip_000.mp4?t=1&v=2'],
    ['/media/export/ab.mp4', 0, '/media/export/ab.mp4'],
  ])('%s at version %d plays %s', async (answer, version, src) => {
    expect(playableURL(answer, version)).toBe(src);
    fake.answer('SystemService', 'MediaURL', answer);
    render(<ClipPlayer path="/out/rendered/clip_000.mp4" version={version} />);
    expect(await player()).toHaveAttribute('src', src);
    expect(fake.callsTo('SystemService', 'MediaURL')[0].args).toEqual(['/out/rendered/clip_000.mp4']);
  });
});

describe('clip player', () => {
  it('waits for the URL, then plays with controls and only the metadata loaded ahead', async () => {
    fake.hold('SystemService', 'MediaURL');
    render(<ClipPlayer path="/out/a.mp4" version={0} />);
    expect(screen.getByRole('status')).toHaveTextContent('Loading clip…');
    fake.heldCalls('SystemService', 'MediaURL')[0].resolve('/media/export/a.mp4');
    const video = await player();
    expect(video.tagName).toBe('VIDEO');
    expect(video).toHaveAttribute('controls');
    expect(video).toHaveAttribute('preload', 'metadata');
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('shows a frame a little in as the poster of a clip that opens dark, and its own first frame otherwise', async () => {
    fake.answer('SystemService', 'MediaURL', '/media/export/dark.mp4');
    fake.answer('FFMPEGService', 'PosterPosition', 1500);
    fake.answer('FFMPEGService', 'GrabFrame', 'AAAA');
    const { unmount } = render(<ClipPlayer path="/out/dark.mp4" version={0} />);
    await waitFor(async () => expect(await player()).toHaveAttribute('poster', 'data:image/jpeg;base64,AAAA'));
    expect(await player()).toHaveAttribute('preload', 'none');
    expect(fake.callsTo('FFMPEGService', 'GrabFrame')[0].args).toEqual(['/out/dark.mp4', 1500]);
    unmount();

    fake.answer('FFMPEGService', 'PosterPosition', 0);
    render(<ClipPlayer path="/out/lit.mp4" version={0} />);
    await waitFor(() => expect(fake.callsTo('FFMPEGService', 'PosterPosition')).toHaveLength(2));
    expect(await player()).not.toHaveAttribute('poster');
    expect(fake.callsTo('FFMPEGService', 'GrabFrame')).toHaveLength(1);
  });

  it('says so without a path and asks nothing', () => {
    render(<ClipPlayer path="" version={1} />);
    expect(screen.getByText('No output file')).toBeInTheDocument();
    expect(fake.calls).toHaveLength(0);
  });

  it('takes an empty answer as unavailable, without a log line', async () => {
    fake.answer('SystemService', 'MediaURL', '');
    render(<ClipPlayer path="/elsewhere/a.mp4" version={1} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Clip is not available for playback.');
    expect(console.error).not.toHaveBeenCalled();
  });

  it('logs a failed URL request and shows the clip as unavailable', async () => {
    fake.fail('SystemService', 'MediaURL', 'system: gone');
    render(<ClipPlayer path="/out/a.mp4" version={1} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Clip is not available for playback.');
    expect(console.error).toHaveBeenCalledWith('[zelmar] ui: MediaURL failed', {
      src: '/out/a.mp4',
      error: 'system: gone',
    });
  });

  it('asks again for a new version, cancelling the earlier request and dropping its answer', async () => {
    fake.hold('SystemService', 'MediaURL');
    const view = render(<ClipPlayer path="/out/a.mp4" version={1} />);
    view.rerender(<ClipPlayer path="/out/a.mp4" version={2} />);
    const [first, second] = fake.heldCalls('SystemService', 'MediaURL');
    expect(first.cancelled).toBe(true);
    expect(second.cancelled).toBe(false);

    second.resolve('/media/export/a.mp4');
    first.resolve('/media/export/stale.mp4');
    expect(await player()).toHaveAttribute('src', '/media/export/a.mp4?v=2');
    // A cancelled request is no failure.
    expect(console.error).not.toHaveBeenCalled();
  });

  it('clears an unavailable clip when a new render arrives', async () => {
    fake.answer('SystemService', 'MediaURL', '');
    const view = render(<ClipPlayer path="/out/a.mp4" version={1} />);
    await screen.findByRole('alert');
    fake.answer('SystemService', 'MediaURL', '/media/export/a.mp4');
    view.rerender(<ClipPlayer path="/out/a.mp4" version={2} />);
    expect(await player()).toHaveAttribute('src', '/media/export/a.mp4?v=2');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('cancels the request in flight when it goes away', () => {
    fake.hold('SystemService', 'MediaURL');
    const view = render(<ClipPlayer path="/out/a.mp4" version={1} />);
    view.unmount();
    expect(fake.heldCalls('SystemService', 'MediaURL')[0].cancelled).toBe(true);
  });

  it('logs a playback error with the media error code and shows the clip as unavailable', async () => {
    fake.answer('SystemService', 'MediaURL', '/media/export/a.mp4');
    render(<ClipPlayer path="/out/a.mp4" version={4} />);
    const video = (await player()) as HTMLVideoElement;
    // jsdom plays nothing, so the element's error is set the way a decoder would.
    Object.defineProperty(video, 'error', { configurable: true, value: { code: 4 } });
    fireEvent.error(video);
    expect(await screen.findByRole('alert')).toHaveTextContent('Clip is not available for playback.');
    expect(screen.queryByLabelText('Clip player')).not.toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('[zelmar] ui: clip playback failed', {
      src: '/out/a.mp4',
      url: '/media/export/a.mp4?v=4',
      code: 4,
    });
  });
});
