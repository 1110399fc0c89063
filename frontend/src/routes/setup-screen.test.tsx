import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { useAppStore } from '@/state/store';
import { healthyBackEnd, snapshot } from '@/test/fixtures';
import { renderApp } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';

let fake: FakeBridge;

beforeEach(() => {
  fake = healthyBackEnd(installFakeBridge());
});

function notices(): string[] {
  return useAppStore.getState().notices.map((n) => n.message);
}

function card(name: string): HTMLElement {
  return screen.getByRole('region', { name });
}

const toolchain = (over: Record<string, unknown>) => ({
  revision: 3,
  phase: 'idle',
  status: { ready: false, version: '', source: '', reason: '' },
  ...over,
});

describe('account card', () => {
  beforeEach(() => {
    fake.fail('AuthService', 'RestoreSession', 'Login required');
  });

  it('signs in and shows who is signed in', async () => {
    const user = userEvent.setup();
    fake.answer('AuthService', 'Login', { username: 'ada', revision: 2 });
    await renderApp('/start');
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'secret');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await within(card('Your account')).findByText('Signed in as ada')).toBeInTheDocument();
    expect(fake.callsTo('AuthService', 'Login')[0].args).toEqual(['ada', 'secret']);
  });

  it('says the keyring is being asked while the saved sign-in is read, with the form usable', async () => {
    await renderApp('/start');
    act(() => useAppStore.getState().setKeyringAsked(true));
    const account = card('Your account');
    expect(within(account).getByRole('status')).toHaveTextContent(
      'Asking the system keyring for your saved sign-in… You can sign in here meanwhile.',
    );
    expect(screen.getByLabelText('Username')).toBeEnabled();
    act(() => useAppStore.getState().setKeyringAsked(false));
    expect(within(account).queryByRole('status')).not.toBeInTheDocument();
  });

  it('shows a rejected sign-in twice, clears the password and keeps the username', async () => {
    const user = userEvent.setup();
    fake.fail('AuthService', 'Login', 'Invalid username or password');
    await renderApp('/start');
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'wrong');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    const form = screen.getByRole('form', { name: 'Sign in' });
    expect(await within(form).findByRole('alert')).toHaveTextContent('Invalid username or password');
    expect(notices()).toEqual(['Invalid username or password']);
    expect(screen.getByLabelText('Password')).toHaveValue('');
    expect(screen.getByLabelText('Username')).toHaveValue('ada');
  });

  it('takes the notice of a failed sign-in away once a sign-in succeeds, and no other', async () => {
    const user = userEvent.setup();
    fake.fail('AuthService', 'Login', 'Invalid username or password');
    await renderApp('/start');
    act(() => useAppStore.getState().pushNotice('Something else', 'info', { scope: 'app' }));
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.type(screen.getByLabelText('Password'), 'wrong');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(notices()).toEqual(['Something else', 'Invalid username or password']));
    fake.answer('AuthService', 'Login', { username: 'ada', revision: 2 });
    await user.type(screen.getByLabelText('Password'), 'secret');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await within(card('Your account')).findByText('Signed in as ada')).toBeInTheDocument();
    expect(notices()).toEqual(['Something else']);
  });

  it('locks the form while signing in and offers to cancel', async () => {
    const user = userEvent.setup();
    fake.hold('AuthService', 'Login').answer('AuthService', 'CancelLogin');
    await renderApp('/start');
    await user.type(screen.getByLabelText('Username'), 'ada');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(screen.getByRole('button', { name: 'Signing in…' })).toBeDisabled();
    expect(screen.getByLabelText('Username')).toBeDisabled();
    expect(screen.getByLabelText('Password')).toBeDisabled();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(fake.callsTo('AuthService', 'CancelLogin')).toHaveLength(1);
    act(() => fake.heldCalls('AuthService', 'Login')[0].reject('sign-in cancelled'));
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeEnabled();
    expect(screen.queryByRole('button', { name: 'Cancel' })).not.toBeInTheDocument();
    expect(fake.callsTo('AuthService', 'Login')).toHaveLength(1);
  });

  it('still shows the back end view when signing out fails', async () => {
    const user = userEvent.setup();
    fake
      .answer('AuthService', 'RestoreSession', { username: 'ada', revision: 1 })
      .fail('AuthService', 'Logout', 'keychain locked')
      .answer('AuthService', 'GetSession', { username: '', revision: 2 });
    await renderApp('/start');
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('form', { name: 'Sign in' })).toBeInTheDocument();
    expect(notices()).toEqual(['keychain locked']);
    expect(fake.callLog().slice(-2)).toEqual(['AuthService.Logout', 'AuthService.GetSession']);
  });

  it('tells the user when the session cannot be read after signing out', async () => {
    const user = userEvent.setup();
    fake
      .answer('AuthService', 'RestoreSession', { username: 'ada', revision: 1 })
      .answer('AuthService', 'Logout')
      .fail('AuthService', 'GetSession', 'back end gone');
    await renderApp('/start');
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    await vi.waitFor(() => expect(notices()).toEqual(['back end gone']));
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeEnabled();
  });
});

describe('video-processing card', () => {
  it.each([
    [
      'ready from this computer',
      toolchain({ phase: 'ready', status: { ready: true, version: '7.1', source: 'path' } }),
      'FFmpeg 7.1 — found on this computer',
      null,
    ],
    [
      'ready as downloaded',
      toolchain({ phase: 'ready', status: { ready: true, version: '7.0', source: 'managed' } }),
      'FFmpeg 7.0 — downloaded in Zelmar',
      null,
    ],
    [
      'missing',
      toolchain({ status: { ready: false, reason: 'ffmpeg not found' } }),
      'Not ready: ffmpeg not found',
      'Install FFmpeg',
    ],
    [
      'failed',
      toolchain({ phase: 'error', error: 'checksum mismatch' }),
      'Installation failed: checksum mismatch',
      'Retry',
    ],
    ['cancelled', toolchain({ phase: 'cancelled' }), 'Installation cancelled. Nothing was changed.', 'Retry'],
  ])('shows FFmpeg %s', async (_, snap, text, primary) => {
    fake.answer('FFmpegSetupService', 'GetSnapshot', snap);
    await renderApp('/start');
    const body = card('Video processing');
    expect(within(body).getByText(text)).toBeInTheDocument();
    if (primary) {
      expect(within(body).getByRole('button', { name: primary })).toBeEnabled();
      expect(within(body).getByRole('button', { name: 'Check again' })).toBeEnabled();
    } else {
      expect(within(body).queryByRole('button')).not.toBeInTheDocument();
    }
  });

  it('installs, follows the download and cancels it', async () => {
    const user = userEvent.setup();
    fake
      .answer('FFmpegSetupService', 'GetSnapshot', toolchain({ status: { ready: false, reason: 'ffmpeg not found' } }))
      .answer('FFmpegSetupService', 'Install', toolchain({ revision: 4, phase: 'downloading', indeterminate: true }))
      .answer('FFmpegSetupService', 'Cancel');
    await renderApp('/start');
    const body = card('Video processing');
    await user.click(within(body).getByRole('button', { name: 'Install FFmpeg' }));
    expect(await within(body).findByText('Downloading…')).toBeInTheDocument();
    expect(within(body).queryByRole('progressbar')).not.toBeInTheDocument();
    expect(
      within(body).getByText('Zelmar needs FFmpeg with subtitle support. It downloads once from GitHub.'),
    ).toBeInTheDocument();

    act(() => fake.emit('tool:ffmpeg', toolchain({ revision: 5, phase: 'downloading', pct: 0.374 })));
    expect(within(body).getByRole('progressbar', { name: 'Downloading FFmpeg' })).toHaveAttribute(
      'aria-valuenow',
      '37',
    );
    act(() => fake.emit('tool:ffmpeg', toolchain({ revision: 6, phase: 'verifying', pct: 1 })));
    expect(within(body).getByText('Verifying the download')).toBeInTheDocument();
    expect(within(body).queryByRole('button', { name: 'Install FFmpeg' })).not.toBeInTheDocument();

    await user.click(within(body).getByRole('button', { name: 'Cancel' }));
    expect(fake.callsTo('FFmpegSetupService', 'Cancel')).toHaveLength(1);
  });

  it('tells the user when the download cannot be cancelled', async () => {
    const user = userEvent.setup();
    fake
      .answer('FFmpegSetupService', 'GetSnapshot', toolchain({ phase: 'extracting', pct: 1 }))
      .fail('FFmpegSetupService', 'Cancel', 'Server unavailable');
    await renderApp('/start');
    const body = card('Video processing');
    expect(within(body).getByText('Installing')).toBeInTheDocument();
    await user.click(within(body).getByRole('button', { name: 'Cancel' }));
    await vi.waitFor(() => expect(notices()).toEqual(['Server unavailable']));
    expect(within(body).getByText('Installing')).toBeInTheDocument();
  });

  it('keeps the card as it was when the install request fails', async () => {
    const user = userEvent.setup();
    fake
      .answer('FFmpegSetupService', 'GetSnapshot', toolchain({ status: { ready: false, reason: 'ffmpeg not found' } }))
      .hold('FFmpegSetupService', 'Install');
    await renderApp('/start');
    const body = card('Video processing');
    await user.click(within(body).getByRole('button', { name: 'Install FFmpeg' }));
    expect(within(body).getByRole('button', { name: 'Install FFmpeg' })).toBeDisabled();
    expect(within(body).getByRole('button', { name: 'Check again' })).toBeDisabled();
    act(() => fake.heldCalls('FFmpegSetupService', 'Install')[0].reject('offline'));
    await vi.waitFor(() => expect(notices()).toEqual(['offline']));
    expect(within(body).getByText('Not ready: ffmpeg not found')).toBeInTheDocument();
    expect(within(body).getByRole('button', { name: 'Install FFmpeg' })).toBeEnabled();
  });

  it('checks again on request, silently when that fails', async () => {
    const user = userEvent.setup();
    fake.answer(
      'FFmpegSetupService',
      'GetSnapshot',
      toolchain({ status: { ready: false, reason: 'ffmpeg not found' } }),
    );
    await renderApp('/start');
    const body = card('Video processing');
    fake.answer(
      'FFmpegSetupService',
      'GetSnapshot',
      toolchain({ revision: 7, phase: 'ready', status: { ready: true, version: '7.1', source: 'bundled' } }),
    );
    await user.click(within(body).getByRole('button', { name: 'Check again' }));
    expect(await within(body).findByText('FFmpeg 7.1 — bundled with this build')).toBeInTheDocument();

    act(() => fake.emit('tool:ffmpeg', toolchain({ revision: 8, status: { ready: false, reason: 'gone' } })));
    fake.fail('FFmpegSetupService', 'GetSnapshot', 'no answer');
    await user.click(within(body).getByRole('button', { name: 'Check again' }));
    await vi.waitFor(() => expect(fake.callsTo('FFmpegSetupService', 'GetSnapshot')).toHaveLength(3));
    expect(notices()).toEqual([]);
  });
});

describe('intro and toolbar', () => {
  it('names the version, or none when it is unknown', async () => {
    fake.answer('UpdaterService', 'GetSnapshot', { revision: 1, currentVersion: '', status: 'idle' });
    await renderApp('/start');
    expect(screen.getByRole('heading', { level: 1, name: 'Welcome to Zelmar.' })).toBeInTheDocument();
  });

  it('switches the language', async () => {
    const user = userEvent.setup();
    await renderApp('/start');
    const select = screen.getByRole('combobox', { name: 'Language' });
    expect(
      within(select)
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['English', 'Русский', 'Norsk']);
    await user.selectOptions(select, 'Norsk');
    expect(useAppStore.getState().locale).toBe('nb');
    expect(screen.getByRole('combobox', { name: 'Språk' })).toHaveValue('nb');
  });

  it('lets the user choose the projects folder and shows what went wrong', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'SelectProjectFolder', {
      path: '/mnt/ro',
      source: 'chosen',
      usable: false,
      error: 'not writable',
    });
    await renderApp('/start');
    const toolbar = screen.getByRole('toolbar', { name: 'Home toolbar' });
    expect(within(toolbar).getByText('/home/me/Documents')).toHaveAttribute('title', '/home/me/Documents');
    await user.click(within(toolbar).getByRole('button', { name: 'Select Project Folder' }));
    expect(await within(toolbar).findByRole('alert')).toHaveTextContent('Project folder: not writable');
    expect(within(toolbar).getByText('/mnt/ro')).toBeInTheDocument();
    const newProject = within(toolbar).getByRole('button', { name: 'New project' });
    expect(newProject).toBeDisabled();
    const gated = within(toolbar).getByRole('group', { name: 'New project' });
    expect(gated).toHaveAccessibleDescription('Select a usable project folder to create a project.');
    expect(gated).toHaveAttribute('data-tooltip', 'Select a usable project folder to create a project.');
    expect(within(toolbar).getByRole('button', { name: 'Open project' })).toBeEnabled();
  });

  it('closes the folder button while the folder is read', async () => {
    fake.hold('SystemService', 'GetProjectFolder');
    await renderApp('/start');
    const toolbar = screen.getByRole('toolbar', { name: 'Home toolbar' });
    expect(within(toolbar).getByText('Finding your project folder…')).toBeInTheDocument();
    expect(within(toolbar).getByRole('button', { name: 'Select Project Folder' })).toBeDisabled();
    expect(within(toolbar).getByRole('group', { name: 'New project' })).toHaveAttribute(
      'data-tooltip',
      'Please wait for the project folder to be ready.',
    );
    const folder = { path: '/p', source: 'documents', usable: true };
    act(() => fake.heldCalls('SystemService', 'GetProjectFolder')[0].resolve(folder));
    expect(await within(toolbar).findByText('/p')).toBeInTheDocument();
    expect(within(toolbar).getByRole('button', { name: 'Select Project Folder' })).toBeEnabled();
  });

  it('asks for a folder when none is known', async () => {
    fake.answer('SystemService', 'GetProjectFolder', { path: '', source: '', usable: false });
    await renderApp('/start');
    expect(screen.getByText('Choose a folder for new projects.')).toBeInTheDocument();
  });
});

describe('project actions', () => {
  const opened = snapshot(5, { workflow: { ...snapshot(5).workflow } });

  it('creates a blank project and goes to Select', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'NewProject');
    await renderApp('/start');
    fake.answer('StoreService', 'GetSnapshot', opened);
    await user.click(screen.getByRole('button', { name: 'New project' }));
    const nav = await screen.findByRole('navigation', { name: 'Project steps' });
    expect(within(nav).getByRole('button', { name: 'Select' })).toHaveAttribute('aria-current', 'page');
    expect(useAppStore.getState().projectUIEpoch).toBe(1);
  });

  it('opens the chosen project file, and nothing when the dialog is cancelled', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'OpenProjectFile', '');
    await renderApp('/start');
    await user.click(screen.getByRole('button', { name: 'Open project' }));
    await vi.waitFor(() => expect(useAppStore.getState().projectSwitching).toBe(false));
    expect(fake.callsTo('StoreService', 'OpenProject')).toHaveLength(0);
    expect(screen.getByRole('toolbar', { name: 'Home toolbar' })).toBeInTheDocument();

    fake
      .answer('SystemService', 'OpenProjectFile', '/p/talk/project.json')
      .answer('StoreService', 'OpenProject')
      .answer('StoreService', 'GetSnapshot', opened);
    await user.click(screen.getByRole('button', { name: 'Open project' }));
    expect(await screen.findByRole('navigation', { name: 'Project steps' })).toBeInTheDocument();
    expect(fake.callsTo('StoreService', 'OpenProject')[0].args).toEqual(['/p/talk/project.json']);
  });

  it('holds every home action and the folder button while a switch runs', async () => {
    const user = userEvent.setup();
    fake
      .answer('AppService', 'LoadLastProject', true)
      .answer('StoreService', 'GetSnapshot', snapshot(4))
      .hold('SystemService', 'OpenProjectFile');
    await renderApp('/start');
    await user.click(screen.getByRole('button', { name: 'Open project' }));
    for (const name of ['New project', 'Open project', 'Resume project']) {
      expect(screen.getByRole('group', { name })).toHaveAttribute(
        'data-tooltip',
        'Please wait for the project switch to finish.',
      );
    }
    expect(screen.getByRole('button', { name: 'Select Project Folder' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeDisabled();
    act(() => fake.heldCalls('SystemService', 'OpenProjectFile')[0].resolve(''));
    await vi.waitFor(() => expect(screen.getByRole('button', { name: 'Open project' })).toBeEnabled());
    expect(screen.getByRole('button', { name: 'Select Project Folder' })).toBeEnabled();
  });

  it('keeps the user Home when opening fails', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'OpenProjectFile', '/p/x.json').fail('StoreService', 'OpenProject', 'not a project');
    await renderApp('/start');
    await user.click(screen.getByRole('button', { name: 'Open project' }));
    await vi.waitFor(() => expect(notices()).toEqual(['not a project']));
    expect(screen.getByRole('button', { name: 'Open project' })).toBeEnabled();
  });

  it('closes New, Open and sign-out while a job runs, but not Resume', async () => {
    fake.answer('AppService', 'LoadLastProject', true).answer(
      'StoreService',
      'GetSnapshot',
      snapshot(4, {
        workflow: { ...snapshot(4).workflow, mode: 'manual', phase: 'working', stage: 'rendering', clipIndex: 0 },
      }),
    );
    await renderApp('/start');
    for (const name of ['New project', 'Open project']) {
      expect(screen.getByRole('button', { name })).toBeDisabled();
      expect(screen.getByRole('group', { name })).toHaveAttribute(
        'data-tooltip',
        'Finish or cancel the current operation first.',
      );
    }
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Resume project' })).toBeEnabled();
  });

  it('resumes the held project at its deepest screen', async () => {
    const user = userEvent.setup();
    fake.answer('AppService', 'LoadLastProject', true).answer('StoreService', 'GetSnapshot', snapshot(4));
    await renderApp('/start');
    await user.click(screen.getByRole('button', { name: 'Resume project' }));
    const nav = await screen.findByRole('navigation', { name: 'Project steps' });
    expect(within(nav).getByRole('button', { name: 'Select' })).toHaveAttribute('aria-current', 'page');
  });

  it('offers no Resume without a project', async () => {
    await renderApp('/start');
    expect(screen.queryByRole('button', { name: 'Resume project' })).not.toBeInTheDocument();
  });
});
