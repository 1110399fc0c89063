import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { useAppStore } from '@/state/store';
import { healthyBackEnd } from '@/test/fixtures';
import { renderApp } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';

beforeEach(() => {
  healthyBackEnd(installFakeBridge());
});

const shown = () =>
  within(screen.getByRole('region', { name: 'Notifications' }))
    .getAllByRole('alert')
    .map((a) => a.textContent);

describe('notices region', () => {
  it('is absent without notices', async () => {
    await renderApp();
    expect(screen.queryByRole('region', { name: 'Notifications' })).not.toBeInTheDocument();
  });

  it('keeps ten notices until each is dismissed, the rest in order', async () => {
    const user = userEvent.setup();
    await renderApp();
    const texts = Array.from({ length: 10 }, (_, i) => `Notice ${i + 1}`);
    act(() => texts.forEach((text, i) => useAppStore.getState().pushNotice(text, i % 2 ? 'info' : 'error')));
    expect(shown()).toEqual(texts);

    const remaining = [...texts];
    for (const drop of [4, 0, 7, 2, 5, 1, 3, 2, 1, 0]) {
      const dismiss = screen.getAllByRole('button', { name: 'Dismiss notification' });
      await user.click(dismiss[drop]);
      remaining.splice(drop, 1);
      if (remaining.length > 0) expect(shown()).toEqual(remaining);
    }
    expect(screen.queryByRole('region', { name: 'Notifications' })).not.toBeInTheDocument();
  });

  it('draws errors and infos apart', async () => {
    await renderApp();
    act(() => {
      useAppStore.getState().pushNotice('Could not save the project.');
      useAppStore.getState().pushNotice('Signed in again', 'info');
    });
    const [error, info] = screen.getAllByRole('listitem');
    expect(error).toHaveClass('notice-error');
    expect(info).toHaveClass('notice-info');
  });
});

describe('notice details', () => {
  it('folds the technical text of a failure behind Details', async () => {
    const user = userEvent.setup();
    await renderApp();
    const technical =
      'store: extracting audio: ffmpeg extract-audio failed (exit 1): Output file #0 does not contain any stream';
    act(() => useAppStore.getState().jobError('extraction', technical));
    expect(shown()).toEqual([
      'This video has no audio track, so there is nothing to transcribe. Choose a video with sound.',
    ]);
    const region = screen.getByRole('region', { name: 'Notifications' });
    const details = within(region).getByText('Details');
    expect(within(region).getByText(technical)).not.toBeVisible();
    await user.click(details);
    expect(within(region).getByText(technical)).toBeVisible();
  });
});
