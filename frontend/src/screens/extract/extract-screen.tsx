import { useEffect, useId, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { Script, ScriptWarning, SubtitleSegment, TranslateTarget } from '@/bridge/records';
import { ScreenHeading } from '@/chrome/screen-heading';
import { StageNotice } from '@/chrome/stage-notice';
import { formatTimecode } from '@/lib/timecode';
import { startStage } from '@/state/commands';
import { discardScriptDraft, editScriptDraft } from '@/state/save-queue';
import { awaitingReview, isBusy, reviewContinuing } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { markAnnounced, reasonOf, targetLabel, warningRange, warningSignature } from './warnings';
import './extract-screen.css';

const emptyScript: Script = { segments: [], language: '', cleaned: false, warnings: [] };

// The timed script of the project: the raw transcription while cleanup runs,
// the committed script otherwise, with the lines that kept their language.
export function ExtractScreen() {
  const { t } = useTranslation();
  const committed = useAppStore((s) => s.script) ?? emptyScript;
  const draft = useAppStore((s) => s.workflow.draftScript);
  const busy = useAppStore(isBusy);
  // While a run waits for review of the script, the user may correct its
  // wording; the run splits what the user leaves.
  // Once Continue is pressed the lines are the run's again.
  const reviewing = useAppStore((s) => awaitingReview(s) && s.workflow.stage === 'extraction' && !reviewContinuing(s));
  const pending = useAppStore((s) => s.scriptDraft);
  // At the stop after extraction the committed script is the new result.
  const presentingScript = useAppStore((s) => s.workflow.phase === 'presenting' && s.workflow.stage === 'extraction');
  const edited = pending?.script ?? null;
  const shown = (reviewing || pending?.error != null ? edited : null) ?? draft ?? committed;
  const warnings = draft ? [] : committed.warnings;

  const editLine = (index: number, text: string) => {
    const next = { ...shown, segments: shown.segments.map((s, i) => (i === index ? { ...s, text } : s)) };
    editScriptDraft(next);
  };

  useCompletionAnnouncement(draft === null ? committed : null);

  const recalculate = () => {
    // The command shows its own failure.
    startStage('extraction').catch(() => {});
  };

  let status = '';
  if (draft) status = t('extract.cleaning');
  else if (busy && !presentingScript && committed.segments.length > 0) status = t('extract.previousResult');
  else if (committed.cleaned) status = t('extract.cleaned');

  return (
    <div className="extract-screen">
      <ScreenHeading
        eyebrow={t('extract.eyebrow')}
        title={t('extract.title')}
        description={t('extract.description')}
        actions={
          <button type="button" className="button button-primary" disabled={busy} onClick={recalculate}>
            {t('extract.recalculate')}
          </button>
        }
      />
      <StageNotice stage="extraction" />
      <p className="extract-summary">
        <span className="extract-language">{shown.language !== '' ? shown.language : t('extract.transcript')}</span>
        <span>{t('extract.segments', { count: shown.segments.length })}</span>
        {status !== '' && <span className="extract-status">{status}</span>}
      </p>
      {warnings.length > 0 && <WarningsBlock warnings={warnings} segments={committed.segments} />}
      {reviewing && <p className="extract-review-hint">{t('extract.review.hint')}</p>}
      {pending !== null && pending.error !== null && (
        <div className="extract-review-error">
          <p className="inline-alert" role="alert">
            {pending.error}
          </p>
          <button type="button" className="button button-quiet" onClick={discardScriptDraft}>
            {t('split.discardEdit')}
          </button>
        </div>
      )}
      <Transcript segments={shown.segments} onEdit={reviewing ? editLine : null} />
      <p className="extract-footer-note">{t('extract.footerNote')}</p>
    </div>
  );
}

// Pushes one notice when an extraction finishes with warnings the user has
// not been told about in this document yet. `script` is the committed script
// while no draft is shown, else null.
function useCompletionAnnouncement(script: Script | null) {
  const { t } = useTranslation();
  const lastAnnounced = useRef<string | null>(null);
  const jobDone = useAppStore((s) => s.job.status === 'done' && s.job.finishedStage === 'extraction');
  const presenting = useAppStore((s) => s.workflow.phase === 'presenting' && s.workflow.stage === 'extraction');
  const pushNotice = useAppStore((s) => s.pushNotice);
  const signature = script && script.warnings.length > 0 ? warningSignature(script.warnings) : null;
  const noWarnings = script !== null && script.warnings.length === 0;

  useEffect(() => {
    if (noWarnings) {
      lastAnnounced.current = null;
      return;
    }
    if (signature === null || !(jobDone || presenting)) return;
    if (signature === lastAnnounced.current) return;
    lastAnnounced.current = signature;
    if (markAnnounced(signature)) pushNotice(t('extract.warnings.completionNotice'), 'info');
  }, [noWarnings, signature, jobDone, presenting, pushNotice, t]);
}

function WarningsBlock({ warnings, segments }: { warnings: ScriptWarning[]; segments: SubtitleSegment[] }) {
  const { t } = useTranslation();
  const headingId = useId();
  const targets = useAppStore((s) => s.translateTargets);
  return (
    <section className="extract-warnings" role="status" aria-live="polite" aria-labelledby={headingId}>
      <h2 id={headingId} className="extract-warnings-title">
        {t('extract.warnings.title')}
      </h2>
      <ul className="extract-warnings-list">
        {warnings.map((w, i) => (
          <WarningItem key={i} warning={w} segments={segments} targets={targets} />
        ))}
      </ul>
    </section>
  );
}

function WarningItem({
  warning,
  segments,
  targets,
}: {
  warning: ScriptWarning;
  segments: SubtitleSegment[];
  targets: TranslateTarget[];
}) {
  const { t } = useTranslation();
  const range = warningRange(warning, segments);
  const body = t('extract.warnings.body', {
    language: targetLabel(warning.targetLanguage, targets),
    count: warning.attempts,
  });
  const reason = t(`extract.warnings.reason_${reasonOf(warning.reason)}`, { count: warning.attempts });
  return (
    <li className="extract-warning">
      <p className="extract-warning-range">{t('extract.warnings.range', { ...range })}</p>
      <p className="extract-warning-body">{`${body} ${reason}`}</p>
    </li>
  );
}

function Transcript({
  segments,
  onEdit,
}: {
  segments: SubtitleSegment[];
  // Given while the lines are editable.
  onEdit: ((index: number, text: string) => void) | null;
}) {
  const { t } = useTranslation();
  if (segments.length === 0) {
    return (
      <div className="extract-empty card">
        <h2 className="extract-empty-title">{t('extract.emptyTitle')}</h2>
        <p className="extract-empty-body">{t('extract.emptyBody')}</p>
      </div>
    );
  }
  return (
    <ol className="extract-transcript card" data-scroll-area="">
      {segments.map((s, i) => (
        <li key={`${i}:${s.id}`} className="extract-segment">
          <div className="extract-segment-times">
            <span>{formatTimecode(s.startMs)}</span>
            <span>{formatTimecode(s.endMs)}</span>
          </div>
          {onEdit ? (
            <textarea
              className="extract-segment-text extract-segment-editor"
              aria-label={t('extract.review.line', {
                number: i + 1,
                start: formatTimecode(s.startMs),
                end: formatTimecode(s.endMs),
              })}
              value={s.text}
              rows={Math.max(1, Math.ceil(s.text.length / 70))}
              onChange={(e) => onEdit(i, e.target.value)}
            />
          ) : (
            <p className="extract-segment-text">{s.text}</p>
          )}
        </li>
      ))}
    </ol>
  );
}
