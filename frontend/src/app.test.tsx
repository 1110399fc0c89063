import { act, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { useAppStore } from '@/state/store';
import { healthyBackEnd } from '@/test/fixtures';
import { interfaceProper, renderApp, renderAppStarting } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';

let fake: FakeBridge;

beforeEach(() => {
  fake = healthyBackEnd(installFakeBridge());
});

describe('root arrangement', () => {
  it('starts up once when first shown', async () => {
    fake.hold('AuthService', 'RestoreSession');
    renderAppStarting();
    expect(screen.getByRole('status')).toHaveTextContent('Starting Zelmar…');
    await vi.waitFor(() => expect(fake.heldCalls('AuthService', 'RestoreSession')).toHaveLength(1));
    act(() => fake.heldCalls('AuthService', 'RestoreSession')[0].resolve({ username: 'ada', revision: 1 }));
    await vi.waitFor(() => expect(useAppStore.getState().bootstrap).toBe('done'));
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
    expect(fake.callsTo('AppService', 'LoadLastProject')).toHaveLength(1);
  });

  it('shows the texts in the language stored for the document', async () => {
    await renderApp();
    act(() => useAppStore.getState().setLocale('ru'));
    act(() => useAppStore.getState().pushNotice('x'));
    expect(screen.getByRole('region', { name: 'Уведомления' })).toBeInTheDocument();
    expect(document.documentElement.lang).toBe('ru');
  });

  it('keeps the interface inert while an update installs', async () => {
    await renderApp();
    expect(interfaceProper()).not.toHaveAttribute('inert');
    act(() => fake.emit('update:changed', { revision: 5, status: 'installing', ready: true }));
    expect(interfaceProper()).toHaveAttribute('inert');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });
});

describe('host document', () => {
  it('stops loading without a root element', async () => {
    document.body.innerHTML = '';
    vi.resetModules();
    await expect(import('@/main')).rejects.toThrow('Zelmar: #root element not found in index.html');
  });
});
