import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { t } from '@/i18n/i18n';
import { applySession } from '@/state/commands';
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

describe('the keyring notice', () => {
  const notKept = 'Could not save login securely; restart will require sign-in';
  // By class: the region's own name changes with the language.
  const told = () => [...document.querySelectorAll('.notices [role="alert"]')].map((a) => a.textContent);
  const session = (revision: number, warning: string) => ({ username: 'ada', expiresAt: '', revision, warning });

  afterEach(async () => {
    await act(async () => {
      useAppStore.getState().setLocale('en');
    });
  });

  it('follows the language, is told once, and stays away for good once dismissed', async () => {
    const user = userEvent.setup();
    await renderApp();
    act(() => applySession(session(3, notKept)));
    act(() => applySession(session(4, notKept)));
    expect(told()).toEqual([t('errors.loginNotKept')]);
    await act(async () => {
      useAppStore.getState().setLocale('nb');
    });
    expect(told()).toEqual([expect.stringContaining('Innloggingen kunne ikke lagres i systemets nøkkelring')]);
    await user.click(screen.getByRole('button', { name: t('app.dismiss') }));
    act(() => applySession(session(5, notKept)));
    expect(told()).toEqual([]);
    // Remembered across starts of the page.
    expect(Object.keys(window.localStorage)).toContain('zelmar.dismissed.keyring');
  });

  it('tells a keyring that has not answered yet in the user’s language', async () => {
    await renderApp();
    await act(async () => {
      useAppStore.getState().setLocale('ru');
    });
    act(() =>
      applySession(session(3, 'The keyring has not answered yet; if it does not, restart will require sign-in')),
    );
    expect(told()).toEqual([
      'Zelmar всё ещё ждёт, пока системная связка ключей сохранит ваш вход. Если она не ответит, после перезапуска Zelmar попросит войти снова.',
    ]);
  });
});
