import { useId, useState } from 'react';

// A number input bound to a stored value. While the user types, the field
// keeps the typed text, so a half-typed number ("1.") is not replaced by
// the value the store derived from it. Values are passed on unclamped: the
// range is only offered. An integer field passes on the nearest whole number,
// since the project keeps whole numbers there, and shows it once the user
// leaves the field.
export function NumberField({
  label,
  value,
  onValue,
  min,
  max,
  step,
  integer = false,
  display = (v) => v,
}: {
  label: string;
  value: number;
  onValue: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  integer?: boolean;
  display?: (value: number) => number;
}) {
  const id = useId();
  const [typed, setTyped] = useState<string | null>(null);
  const shown = typed ?? String(Number.isFinite(value) ? display(value) : 0);
  return (
    <div className="select-field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="number"
        inputMode={integer ? 'numeric' : 'decimal'}
        min={min}
        max={max}
        step={step}
        value={shown}
        onChange={(e) => {
          const input = e.currentTarget;
          setTyped(input.value);
          if (input.validity.badInput) return;
          const next = input.value === '' ? 0 : Number(input.value);
          if (Number.isFinite(next)) onValue(integer ? Math.round(next) : next);
        }}
        onBlur={() => setTyped(null)}
      />
    </div>
  );
}
