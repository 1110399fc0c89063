import { useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import './gated-button.css';

// A button that may be unavailable for a reason. While disabled, its wrapper
// stays in the tab order and carries the label as name and the reason as
// description, so keyboard users still learn why.
export function GatedButton({
  label,
  reason,
  tooltip,
  onPress,
  className,
  children,
}: {
  label: string;
  reason: string | null;
  tooltip?: string;
  onPress: () => void;
  className?: string;
  children: ReactNode;
}) {
  const describedBy = useId();
  const disabled = reason !== null;
  const title = disabled ? reason : (tooltip ?? label);
  // The button and the wrapper that stands for it while disabled are two
  // elements: when one replaces the other under the keyboard focus (a
  // dialog opened and cancelled from it), the focus follows instead of
  // falling to the page.
  const buttonRef = useRef<HTMLButtonElement>(null);
  const wrapperRef = useRef<HTMLSpanElement>(null);
  const focused = useRef(false);
  useLayoutEffect(() => {
    if (!focused.current) return;
    const active = document.activeElement;
    if (active !== null && active !== document.body) return;
    (disabled ? wrapperRef.current : buttonRef.current)?.focus();
  }, [disabled]);
  const onFocus = () => {
    focused.current = true;
  };
  const onBlur = () => {
    focused.current = false;
  };
  // The tooltip is drawn by the page (data-tooltip, see theme.css).
  if (!disabled) {
    const described = title !== label;
    return (
      <>
        <button
          ref={buttonRef}
          type="button"
          className={className}
          data-tooltip={title}
          aria-label={label}
          aria-describedby={described ? describedBy : undefined}
          onClick={onPress}
          onFocus={onFocus}
          onBlur={onBlur}
        >
          {children}
        </button>
        {described && (
          <span id={describedBy} className="visually-hidden">
            {title}
          </span>
        )}
      </>
    );
  }
  return (
    <span
      ref={wrapperRef}
      className="gated-wrapper"
      tabIndex={0}
      onFocus={onFocus}
      onBlur={onBlur}
      role="group"
      aria-label={label}
      aria-describedby={describedBy}
      data-tooltip={title}
    >
      <button type="button" className={className} disabled aria-label={label} tabIndex={-1}>
        {children}
      </button>
      <span id={describedBy} className="visually-hidden">
        {reason}
      </span>
    </span>
  );
}
