import type { ReactNode } from 'react';
import './screen-heading.css';

// The top of every project screen; its h1 is what the shell focuses on arrival.
export function ScreenHeading({
  eyebrow,
  title,
  description,
  actions,
}: {
  eyebrow: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <header className="screen-heading">
      <div className="screen-heading-text">
        <p className="screen-heading-eyebrow">{eyebrow}</p>
        <h1 className="screen-heading-title" data-screen-heading="">
          {title}
        </h1>
        {description !== undefined && description !== null && (
          <p className="screen-heading-description">{description}</p>
        )}
      </div>
      {actions !== undefined && actions !== null && <div className="screen-heading-actions">{actions}</div>}
    </header>
  );
}
