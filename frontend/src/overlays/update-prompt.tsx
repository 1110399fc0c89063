import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { updatePromptVisible } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { runUpdateAction } from '@/state/update-actions';
import './update-prompt.css';

export function UpdatePrompt() {
  const visible = useAppStore(updatePromptVisible);
  return visible ? <UpdatePanel /> : null;
}

function UpdatePanel() {
  const { t } = useTranslation();
  const version = useAppStore((s) => s.update.version);
  const updateError = useAppStore((s) => s.update.error);
  const action = useAppStore((s) => s.updateAction);
  const actionError = useAppStore((s) => s.updateActionError);
  const busy = action !== null;
  const alert = actionError || updateError;

  const titleID = useId();
  const bodyID = useId();
  const panelRef = useRef<HTMLDivElement>(null);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  // Read while rendering, before the interface beneath turns inert and the
  // browser moves the focus away from it.
  const [returnFocus] = useState(() => document.activeElement);

  useLayoutEffect(() => {
    cancelRef.current?.focus();
  }, []);

  // Given back after the commit that hides the prompt, when the interface
  // beneath is no longer inert.
  useEffect(
    () => () => {
      if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus();
    },
    [returnFocus],
  );

  useEffect(() => {
    if (busy) panelRef.current?.focus();
  }, [busy]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    // The prompt is modal: no key reaches the interface beneath.
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      if (!busy) void runUpdateAction('defer');
      return;
    }
    if (e.key !== 'Tab') return;
    const buttons = [okRef.current, cancelRef.current].filter((b): b is HTMLButtonElement => b !== null && !b.disabled);
    if (buttons.length === 0) {
      e.preventDefault();
      panelRef.current?.focus();
      return;
    }
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const first = buttons[0];
    const last = buttons[buttons.length - 1];
    if (e.shiftKey && (at === -1 || at === 0)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === -1 || at === buttons.length - 1)) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="update-veil">
      <div
        ref={panelRef}
        className="update-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleID}
        aria-describedby={bodyID}
        aria-busy={busy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleID} className="update-title">
          {t('components.updateTitle')}
        </h2>
        <p id={bodyID} className="update-body">
          {t('components.updateBody', { version })}
        </p>
        {alert && (
          <p className="update-error" role="alert">
            {alert}
          </p>
        )}
        <div className="update-actions">
          <button
            ref={okRef}
            type="button"
            className="button button-primary"
            disabled={busy}
            onClick={() => void runUpdateAction('install')}
          >
            {t('components.ok')}
          </button>
          <button
            ref={cancelRef}
            type="button"
            className="button"
            disabled={busy}
            onClick={() => void runUpdateAction('defer')}
          >
            {t('app.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
