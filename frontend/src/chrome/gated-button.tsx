import { useId, type ReactNode } from 'react';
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
  // The tooltip is drawn by the page (data-tooltip, see theme.css).
  if (!disabled) {
    const described = title !== label;
    return (
      <>
        <button
          type="button"
          className={className}
          data-tooltip={title}
          aria-label={label}
          aria-describedby={described ? describedBy : undefined}
          onClick={onPress}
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
      className="gated-wrapper"
      tabIndex={0}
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
