import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { useAppStore } from '@/state/store';
import { installFakeBridge } from '@/test/reset';
import { FileChoiceButton, type PickerMode } from './file-choice-button';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
});

const modes: { mode: PickerMode; method: string; failure: string }[] = [
  { mode: 'video', method: 'OpenVideoFile', failure: 'Could not open the video picker.' },
  { mode: 'image', method: 'OpenImageFile', failure: 'Could not open the image picker.' },
  { mode: 'folder', method: 'SelectFolder', failure: 'Could not open the folder picker.' },
];

describe('file choice button', () => {
  it.each(modes)('passes on the $mode chosen and ignores presses while open', async ({ mode, method }) => {
    const user = userEvent.setup();
    const chosen = vi.fn();
    fake.hold('SystemService', method);
    render(<FileChoiceButton mode={mode} label="Choose…" onChosen={chosen} />);
    await user.click(screen.getByRole('button', { name: 'Choose…' }));
    const button = screen.getByRole('button', { name: 'Opening…' });
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute('aria-busy', 'true');
    await user.click(button);
    expect(fake.heldCalls('SystemService', method)).toHaveLength(1);

    await act(async () => fake.heldCalls('SystemService', method)[0].resolve('/picked/thing'));
    expect(chosen).toHaveBeenCalledExactlyOnceWith('/picked/thing');
    expect(screen.getByRole('button', { name: 'Choose…' })).toBeEnabled();
    expect(console.info).toHaveBeenCalledWith('[zelmar] ui: file picker selected', { mode, path: '/picked/thing' });
  });

  it.each([
    { mode: 'video' as const, method: 'OpenVideoFile', en: 'Select video', ru: 'Выберите видео' },
    {
      mode: 'image' as const,
      method: 'OpenImageFile',
      en: 'Select banner image',
      ru: 'Выберите изображение для баннера',
    },
    {
      mode: 'folder' as const,
      method: 'SelectFolder',
      en: 'Select output folder',
      ru: 'Выберите папку для результатов',
    },
  ])('titles the $mode dialog in the user’s language', async ({ mode, method, en, ru }) => {
    const user = userEvent.setup();
    fake.answer('SystemService', method, '');
    render(<FileChoiceButton mode={mode} label="Choose…" onChosen={() => {}} />);
    await user.click(screen.getByRole('button', { name: 'Choose…' }));
    await act(async () => {
      useAppStore.getState().setLocale('ru');
    });
    await user.click(await screen.findByRole('button', { name: 'Choose…' }));
    await screen.findByRole('button', { name: 'Choose…' });
    expect(fake.callsTo('SystemService', method).map((c) => c.args)).toEqual([[en], [ru]]);
    await act(async () => {
      useAppStore.getState().setLocale('en');
    });
  });

  it('passes nothing on when the dialog is cancelled', async () => {
    const user = userEvent.setup();
    const chosen = vi.fn();
    fake.answer('SystemService', 'OpenImageFile', '');
    render(<FileChoiceButton mode="image" label="Choose banner…" onChosen={chosen} />);
    await user.click(screen.getByRole('button', { name: 'Choose banner…' }));
    await screen.findByRole('button', { name: 'Choose banner…' });
    expect(chosen).not.toHaveBeenCalled();
    expect(console.info).toHaveBeenCalledWith('[zelmar] ui: file picker cancelled', { mode: 'image' });
    expect(useAppStore.getState().notices).toEqual([]);
  });

  it.each(modes)('shows why the $mode picker failed', async ({ mode, method, failure }) => {
    const user = userEvent.setup();
    const chosen = vi.fn();
    fake.fail('SystemService', method, 'system: no dialog available');
    render(<FileChoiceButton mode={mode} label="Choose…" onChosen={chosen} />);
    await user.click(screen.getByRole('button', { name: 'Choose…' }));
    await screen.findByRole('button', { name: 'Choose…' });
    expect(chosen).not.toHaveBeenCalled();
    expect(useAppStore.getState().notices.map((n) => [n.message, n.severity])).toEqual([[failure, 'error']]);
    expect(console.error).toHaveBeenCalledWith('[zelmar] ui: file picker failed', {
      mode,
      error: 'system: no dialog available',
    });
  });
});
