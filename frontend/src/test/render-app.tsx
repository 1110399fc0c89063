import { act, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { App } from '@/app';
import { startBootstrap } from '@/state/bootstrap';

// The whole interface as the shell shows it, against the current bridge (a
// fake set up by the test), right after it was first drawn.
export function renderAppStarting(path = '/') {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <App />
    </MemoryRouter>,
  );
}

// The same, once its start-up sequence has ended.
export async function renderApp(path = '/') {
  const view = renderAppStarting(path);
  await act(() => startBootstrap());
  return view;
}

// The part of the page beneath the overlays.
export function interfaceProper(): HTMLElement {
  const main = screen.getByRole('main', { hidden: true });
  return main.closest('.interface') as HTMLElement;
}
