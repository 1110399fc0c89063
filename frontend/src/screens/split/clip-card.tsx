import { useId, useMemo, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { Clip } from '@/bridge/records';
import { formatShortDuration } from '@/lib/duration';
import { clipContent, clipDraftFromClip, discardClipDraft, editClipDraft, saveClipDraft } from '@/state/save-queue';
import { useAppStore, type ClipDraft, type CueDraft } from '@/state/store';
import './clip-card.css';

export type ClipRelation = 'gap' | 'overlap' | null;

// The draft the card edits: the pending one, or a clean copy of the clip.
function currentDraft(clip: Clip): ClipDraft {
  return useAppStore.getState().clipDrafts[clip.index] ?? clipDraftFromClip(clip);
}

function save(index: number): void {
  // A failed save shows as the card's error and the draft stays; nothing
  // else is told.
  saveClipDraft(index).catch(() => {});
}

// Enter in a one-line time field commits it the way leaving it does.
function blurOnEnter(event: KeyboardEvent<HTMLInputElement>): void {
  if (event.key === 'Enter' && !event.nativeEvent.isComposing) event.currentTarget.blur();
}

// One clip: its range and its cues, written back as the user leaves a field.
export function ClipCard({ clip, relation, busy }: { clip: Clip; relation: ClipRelation; busy: boolean }) {
  const { t } = useTranslation();
  const headingId = useId();
  const pending = useAppStore((s) => s.clipDrafts[clip.index]);
  const clean = useMemo(() => clipDraftFromClip(clip), [clip]);
  const draft = pending ?? clean;
  const index = clip.index;
  const name = t('split.clip', { number: index + 1 });

  const edit = (patch: Partial<ClipDraft>) => editClipDraft(index, { ...currentDraft(clip), ...patch });
  const editCue = (position: number, patch: Partial<CueDraft>) => {
    const base = currentDraft(clip);
    editClipDraft(index, {
      ...base,
      cues: base.cues.map((cue, i) => (i === position ? { ...cue, ...patch } : cue)),
    });
  };

  // Another window saved this clip while this one's edit was pending: the
  // edit is kept, and the user is told that saving it replaces that change.
  const changedElsewhere =
    pending !== undefined && pending.dirty && pending.base !== undefined && pending.base !== clipContent(clip);

  // Leaving a field writes the edit, unless that would silently replace the
  // other window's change: then the user chooses.
  const leave = () => {
    if (!changedElsewhere) save(index);
  };

  let meta = t('split.duration', { duration: formatShortDuration(clip.endMs - clip.startMs) });
  if (relation === 'gap') meta += ` · ${t('split.gapBefore')}`;
  if (relation === 'overlap') meta += ` · ${t('split.overlapsPrevious')}`;

  return (
    <article className="clip-card card" aria-labelledby={headingId}>
      <header className="clip-card-header">
        <h2 id={headingId} className="clip-card-title">
          {name}
        </h2>
        <p className="clip-card-meta">{meta}</p>
      </header>

      <div className="clip-card-range">
        <label className="clip-card-field">
          <span className="clip-card-label">{t('split.start')}</span>
          <input
            type="text"
            className="clip-time"
            aria-label={t('split.rangeField', { clip: name, field: t('split.fieldStart') })}
            spellCheck={false}
            autoComplete="off"
            disabled={busy}
            value={draft.start}
            onChange={(e) => edit({ start: e.target.value })}
            onBlur={leave}
            onKeyDown={blurOnEnter}
          />
        </label>
        <label className="clip-card-field">
          <span className="clip-card-label">{t('split.end')}</span>
          <input
            type="text"
            className="clip-time"
            aria-label={t('split.rangeField', { clip: name, field: t('split.fieldEnd') })}
            spellCheck={false}
            autoComplete="off"
            disabled={busy}
            value={draft.end}
            onChange={(e) => edit({ end: e.target.value })}
            onBlur={leave}
            onKeyDown={blurOnEnter}
          />
        </label>
      </div>

      {changedElsewhere && (
        <div className="clip-card-elsewhere">
          <p role="status">{t('split.changedElsewhere')}</p>
          <button type="button" className="button button-quiet" onClick={() => discardClipDraft(index)}>
            {t('split.useOther')}
          </button>
          <button type="button" className="button button-quiet" onClick={() => save(index)}>
            {t('split.keepMine')}
          </button>
        </div>
      )}

      {draft.error !== null && (
        <div className="clip-card-error">
          <p className="inline-alert" role="alert">
            {draft.error}
          </p>
          <button type="button" className="button button-quiet" onClick={() => discardClipDraft(index)}>
            {t('split.discardEdit')}
          </button>
        </div>
      )}

      {draft.cues.length > 0 && (
        <ol className="clip-cues">
          {draft.cues.map((cue, i) => (
            <li key={i}>
              <CueEditor
                cue={cue}
                name={t('split.cue', { clip: name, number: i + 1 })}
                disabled={busy}
                onEdit={(patch) => editCue(i, patch)}
                onLeave={leave}
              />
            </li>
          ))}
        </ol>
      )}
    </article>
  );
}

function CueEditor({
  cue,
  name,
  disabled,
  onEdit,
  onLeave,
}: {
  cue: CueDraft;
  name: string;
  disabled: boolean;
  onEdit: (patch: Partial<CueDraft>) => void;
  onLeave: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="cue-editor" role="group" aria-label={name}>
      <div className="cue-editor-times">
        <input
          type="text"
          className="clip-time"
          aria-label={t('split.cueStart', { cue: name })}
          spellCheck={false}
          autoComplete="off"
          disabled={disabled}
          value={cue.start}
          onChange={(e) => onEdit({ start: e.target.value })}
          onBlur={onLeave}
          onKeyDown={blurOnEnter}
        />
        <span className="cue-editor-arrow" aria-hidden="true">
          →
        </span>
        <input
          type="text"
          className="clip-time"
          aria-label={t('split.cueEnd', { cue: name })}
          spellCheck={false}
          autoComplete="off"
          disabled={disabled}
          value={cue.end}
          onChange={(e) => onEdit({ end: e.target.value })}
          onBlur={onLeave}
          onKeyDown={blurOnEnter}
        />
      </div>
      <textarea
        className="cue-editor-text"
        aria-label={t('split.cueText', { cue: name })}
        rows={2}
        disabled={disabled}
        value={cue.text}
        onChange={(e) => onEdit({ text: e.target.value })}
        onBlur={onLeave}
      />
    </div>
  );
}
