import { useTranslation } from 'react-i18next';
import './progress-bar.css';

// Share of work done as a fraction in 0..1; anything else is pulled into range.
export function clampFraction(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

// `note` is a second line of the caption (a time left) that is no part of
// the bar's name.
export function ProgressBar({ value, label, note }: { value: number; label?: string; note?: string }) {
  const { t } = useTranslation();
  const fraction = clampFraction(value);
  const percent = Math.round(fraction * 100);
  const name = label && label !== '' ? label : t('components.progress');
  return (
    <div className="progress">
      <div className="progress-caption" aria-hidden="true">
        {label ? <span className="progress-label">{label}</span> : <span />}
        <span className="progress-percent">{percent}%</span>
        {note !== undefined && <span className="progress-note">{note}</span>}
      </div>
      <div
        className="progress-track"
        role="progressbar"
        aria-label={name}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={note !== undefined ? `${percent}% · ${note}` : undefined}
      >
        <div className="progress-fill" style={{ transform: `scaleX(${fraction})` }} />
      </div>
    </div>
  );
}
