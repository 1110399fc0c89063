import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { clipDraftFromClip, editClipDraft } from '@/state/save-queue';
import { useAppStore } from '@/state/store';
import { clip, healthyBackEnd } from '@/test/fixtures';
import { interfaceProper, renderApp } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';

const ready = { revision: 2, currentVersion: '1.3.0', version: '1.4.0', status: 'ready', ready: true };
let fake: FakeBridge;

beforeEach(() => {
  fake = healthyBackEnd(installFakeBridge());
});

async function showPrompt() {
  act(() => fake.emit('update:changed', ready));
  return screen.findByRole('dialog', { name: 'Update is ready for installation' });
}

const okButton = () => screen.getByRole('button', { name: 'OK' });
const cancelButton = () => screen.getByRole('button', { name: 'Cancel' });

describe('update prompt', () => {
  it('asks with the new version over an inert interface, focusing Cancel', async () => {
    await renderApp();
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    const dialog = await showPrompt();
    expect(dialog).toHaveAccessibleDescription(
      'Zelmar 1.4.0 is ready. OK installs and restarts now. Cancel installs on the next startup.',
    );
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(cancelButton()).toHaveFocus();
    expect(interfaceProper()).toHaveAttribute('inert');
  });

  it('keeps the notices out of the inert interface, to be read and dismissed', async () => {
    const user = userEvent.setup();
    await renderApp();
    act(() => useAppStore.getState().pushNotice('Could not save the project.'));
    await showPrompt();
    const region = screen.getByRole('region', { name: 'Notifications' });
    expect(interfaceProper()).not.toContainElement(region);
    expect(region.closest('[inert]')).toBeNull();
    expect(within(region).getByRole('alert')).toHaveTextContent('Could not save the project.');
    await user.click(within(region).getByRole('button', { name: 'Dismiss notification' }));
    expect(useAppStore.getState().notices).toEqual([]);
    // Once the prompt goes, the notices are back in the page flow.
    act(() => useAppStore.getState().pushNotice('Signed in again', 'info'));
    act(() => fake.emit('update:changed', { ...ready, revision: 3, deferred: true }));
    expect(interfaceProper()).toContainElement(screen.getByRole('region', { name: 'Notifications' }));
  });

  it('cycles Tab and Shift+Tab over its two buttons', async () => {
    const user = userEvent.setup();
    await renderApp();
    await showPrompt();
    okButton().focus();
    await user.tab();
    expect(cancelButton()).toHaveFocus();
    await user.tab();
    expect(okButton()).toHaveFocus();
    await user.tab({ shift: true });
    expect(cancelButton()).toHaveFocus();
    await user.tab({ shift: true });
    expect(okButton()).toHaveFocus();
  });

  it('leads Tab from the panel to the first button and Shift+Tab to the last after a failed action', async () => {
    const user = userEvent.setup();
    fake.fail('UpdaterService', 'Defer', 'Server unavailable');
    await renderApp();
    const dialog = await showPrompt();
    await user.click(cancelButton());
    await waitFor(() => expect(within(dialog).getByRole('alert')).toHaveTextContent('Server unavailable'));
    expect(cancelButton()).toBeEnabled();
    expect(dialog).toHaveFocus(); // taken when the action started
    await user.tab();
    expect(okButton()).toHaveFocus();
    act(() => dialog.focus());
    await user.tab({ shift: true });
    expect(cancelButton()).toHaveFocus();
  });

  it('defers on Escape and gives the focus back when it goes away', async () => {
    const user = userEvent.setup();
    fake.answer('UpdaterService', 'Defer', { ...ready, revision: 3, deferred: true });
    await renderApp();
    // A control of the interface proper (notices move over the prompt).
    const dismiss = within(interfaceProper()).getAllByRole('button')[0];
    dismiss.focus();
    await showPrompt();
    let leaked = 0;
    document.addEventListener('keydown', () => leaked++);
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(fake.callsTo('UpdaterService', 'Defer')).toHaveLength(1);
    expect(leaked).toBe(0);
    expect(dismiss).toHaveFocus();
    expect(interfaceProper()).not.toHaveAttribute('inert');
  });

  it('holds the focus on the busy panel while installing, where Escape does nothing', async () => {
    const user = userEvent.setup();
    fake.hold('UpdaterService', 'Install').answer('UpdaterService', 'Defer', ready);
    await renderApp();
    const dialog = await showPrompt();
    await user.click(okButton());
    await waitFor(() => expect(fake.heldCalls('UpdaterService', 'Install')).toHaveLength(1));
    expect(dialog).toHaveAttribute('aria-busy', 'true');
    expect(okButton()).toBeDisabled();
    expect(cancelButton()).toBeDisabled();
    expect(dialog).toHaveFocus();
    await user.keyboard('{Escape}');
    await user.tab();
    expect(dialog).toHaveFocus();
    expect(fake.callsTo('UpdaterService', 'Defer')).toEqual([]);

    act(() => fake.heldCalls('UpdaterService', 'Install')[0].resolve({ ...ready, revision: 3, status: 'installing' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(interfaceProper()).toHaveAttribute('inert'); // until the restart
  });

  it('fails the install before any call while a clip edit is invalid', async () => {
    const user = userEvent.setup();
    fake.answer('UpdaterService', 'Install', { ...ready, status: 'installing' });
    await renderApp();
    act(() => {
      useAppStore.getState().setClips([clip(0)]);
      editClipDraft(0, { ...clipDraftFromClip(clip(0)), start: '1:75' });
    });
    const dialog = await showPrompt();
    await user.click(okButton());
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('Minutes and seconds must be below 60.');
    expect(fake.callsTo('UpdaterService', 'Install')).toEqual([]);
    expect(useAppStore.getState().notices.map((n) => n.message)).toEqual(['Minutes and seconds must be below 60.']);
    expect(fake.callsTo('UpdaterService', 'GetSnapshot')).toHaveLength(2); // start-up, then the re-read
    expect(okButton()).toBeEnabled();
  });

  it('shows a failed defer in the user language, and the update error otherwise', async () => {
    const user = userEvent.setup();
    fake.fail('UpdaterService', 'Defer', 'Server unavailable');
    await renderApp();
    act(() => useAppStore.getState().setLocale('nb'));
    act(() => fake.emit('update:changed', { ...ready, error: 'update: staging failed' }));
    const dialog = await screen.findByRole('dialog', { name: 'Oppdateringen er klar til å installeres' });
    expect(within(dialog).getByRole('alert')).toHaveTextContent('update: staging failed');
    await user.click(screen.getByRole('button', { name: 'Avbryt' }));
    await waitFor(() => expect(within(dialog).getByRole('alert')).toHaveTextContent('Serveren er utilgjengelig'));
  });
});
