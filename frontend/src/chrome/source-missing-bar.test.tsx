import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { i18n } from '@/i18n/i18n';
import { useAppStore } from '@/state/store';
import { snapshot } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { holdProject, renderShell } from '@/test/shell-harness';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  fake.answer('StoreService', 'GetSnapshot', snapshot(2));
});

function notices() {
  return useAppStore.getState().notices.map((n) => ({ message: n.message, severity: n.severity, details: n.details }));
}

describe('a project whose source video is missing', () => {
  it('says so and keeps saying it until the video is found again', async () => {
    const user = userEvent.setup();
    holdProject({ sourceMissing: true });
    fake.answer('SystemService', 'OpenVideoFile', '/elsewhere/interview.mp4');
    fake.answer('StoreService', 'RelocateSource', null);
    renderShell('/render');
    expect(screen.getByRole('alert')).toHaveTextContent(
      'The source video is missing: /videos/interview.mp4. Your script and clips are kept; locate the video to go on.',
    );
    await user.click(screen.getByRole('button', { name: 'Locate video…' }));
    await vi.waitFor(() => expect(fake.callsTo('StoreService', 'RelocateSource')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'RelocateSource')[0].args).toEqual(['/elsewhere/interview.mp4']);
    // The state read back no longer says the source is missing.
    await vi.waitFor(() => expect(screen.queryByRole('button', { name: 'Locate video…' })).toBeNull());
  });

  it('tells the user when the file chosen is another video, and stays missing', async () => {
    const user = userEvent.setup();
    holdProject({ sourceMissing: true });
    fake.answer('SystemService', 'OpenVideoFile', '/videos/other.mp4');
    fake.fail('StoreService', 'RelocateSource', "store: the file is not the project's source video");
    renderShell('/select');
    await user.click(screen.getByRole('button', { name: 'Locate video…' }));
    await vi.waitFor(() =>
      expect(notices()).toEqual([
        {
          message:
            'That file is not this project’s source video. Choose the video the script and clips were made from.',
          severity: 'error',
          details: "store: the file is not the project's source video",
        },
      ]),
    );
    expect(screen.getByRole('button', { name: 'Locate video…' })).toBeInTheDocument();
  });

  it('asks nothing when the dialog is closed', async () => {
    const user = userEvent.setup();
    holdProject({ sourceMissing: true });
    fake.answer('SystemService', 'OpenVideoFile', '');
    renderShell('/select');
    await user.click(screen.getByRole('button', { name: 'Locate video…' }));
    await vi.waitFor(() => expect(fake.callsTo('SystemService', 'OpenVideoFile')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'RelocateSource')).toHaveLength(0);
    expect(notices()).toEqual([]);
  });

  it('is not shown while the source is where the project says', () => {
    holdProject();
    renderShell('/select');
    expect(screen.queryByRole('button', { name: 'Locate video…' })).toBeNull();
  });
});

describe('what a load found', () => {
  it("is told once, in the user's language, with the technical text as details", async () => {
    await i18n.changeLanguage('nb');
    try {
      holdProject({
        movedFrom: '/old/place',
        setAside: [
          {
            file: 'clips.json',
            keptAs: 'clips.json.unreadable-20270104T195034Z',
            error: 'store: decoding /out/clips.json: json: number beyond the range of a double in [0].startMs',
          },
        ],
      });
      const { unmount } = renderShell('/select');
      const told = [
        {
          message:
            'Dette prosjektet ble kopiert eller flyttet hit fra /old/place. Det hører nå til denne mappen, og ingenting skrives til den gamle.',
          severity: 'info',
          details: undefined,
        },
        {
          message:
            'clips.json kunne ikke leses og er tatt vare på som clips.json.unreadable-20270104T195034Z. Prosjektet fortsetter uten den.',
          severity: 'error',
          details: 'store: decoding /out/clips.json: json: number beyond the range of a double in [0].startMs',
        },
      ];
      expect(notices()).toEqual(told);
      // Later events carry the same findings; they are not told again.
      useAppStore.setState((s) => ({
        workflow: { ...s.workflow, revision: s.workflow.revision + 1, setAside: [...s.workflow.setAside] },
      }));
      unmount();
      renderShell('/render');
      expect(notices()).toEqual(told);
    } finally {
      await i18n.changeLanguage('en');
    }
  });
});
