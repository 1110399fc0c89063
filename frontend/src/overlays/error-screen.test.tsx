import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { I18nextProvider } from 'react-i18next';
import { i18n } from '@/i18n/i18n';
import { ErrorScreenGuard } from './error-screen';

let failing = true;

function Fragile() {
  if (failing) throw new Error('clip list is not iterable');
  return <p>Clips</p>;
}

describe('error screen', () => {
  it('replaces a view that fails to draw and draws it again on request', async () => {
    const user = userEvent.setup();
    failing = true;
    render(
      <I18nextProvider i18n={i18n}>
        <ErrorScreenGuard>
          <Fragile />
        </ErrorScreenGuard>
      </I18nextProvider>,
    );
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('Something went wrong');
    expect(alert).toHaveTextContent('clip list is not iterable');
    expect(console.error).toHaveBeenCalledWith(
      '[zelmar] ui: uncaught render error',
      expect.objectContaining({ error: 'clip list is not iterable' }),
    );

    failing = false;
    await user.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.getByText('Clips')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});
