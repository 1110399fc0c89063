import { useEffect, useState, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';
import type { Aspect } from '@/bridge/records';
import { FFMPEGService } from '@/bridge/services';
import { ScreenHeading } from '@/chrome/screen-heading';
import { relocateSource } from '@/chrome/source-missing-bar';
import { t as translate } from '@/i18n/i18n';
import { aspectLabel, extraCanvas } from '@/lib/canvases';
import { errorText } from '@/lib/error-text';
import { defaultOutputDir, fileStem } from '@/lib/paths';
import { startPipeline } from '@/state/commands';
import { describeFailure } from '@/state/failure-text';
import { flushEdits, patchProject } from '@/state/save-queue';
import { isBusy } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { CompositionPreview } from './composition-preview';
import { SelectInspector } from './select-inspector';
import { allCurrent, aspectRatio, effectiveOutputDir, hasResults, problems, shownProject } from './select-model';
import './select-screen.css';

// Only the newest probe may fill the media info; it outlives the screen, as
// the info it stores does.
let probeSequence = 0;

function useProbe(videoPath: string): void {
  useEffect(() => {
    const number = ++probeSequence;
    const store = useAppStore.getState();
    if (videoPath === '') {
      store.setSelection({ mediaInfo: null, probing: false, unreadable: false });
      return;
    }
    store.setSelection({ mediaInfo: null, probing: true, unreadable: false });
    const current = () => number === probeSequence && shownProject(useAppStore.getState()).videoPath === videoPath;
    FFMPEGService.Probe(videoPath).then(
      (mediaInfo) => {
        if (current()) useAppStore.getState().setSelection({ mediaInfo, probing: false });
      },
      (err: unknown) => {
        if (!current()) return;
        const now = useAppStore.getState();
        now.setSelection({ mediaInfo: null, probing: false, unreadable: true });
        const failure = describeFailure(errorText(err));
        const message =
          failure.details !== '' ? failure.message : translate('errors.probe', { error: failure.message });
        // The project's bar already says its source is missing.
        if (!now.workflow.sourceMissing) now.pushNotice(message, 'error', { details: failure.details });
      },
    );
  }, [videoPath]);
}

// A new source invalidates the script and clips, so the user confirms
// before results are thrown away. While the source is missing, the file
// chosen may be that very video somewhere else: then nothing is lost.
function changeSource(path: string): void {
  const store = useAppStore.getState();
  const project = shownProject(store);
  if (path === project.videoPath) return;
  if (store.workflow.sourceMissing) {
    void relocateSource(path).then((r) => {
      if (r === 'another video') replaceSource(path);
    });
    return;
  }
  replaceSource(path);
}

function replaceSource(path: string): void {
  const store = useAppStore.getState();
  const project = shownProject(store);
  if (hasResults(store.script, store.clips) && !window.confirm(translate('select.sourceChangeConfirm'))) return;
  const name = project.name.trim() !== '' ? project.name : fileStem(path);
  const outputDir = project.outputDir !== '' ? project.outputDir : (defaultOutputDir(path, name) ?? '');
  patchProject({ videoPath: path, name, outputDir }, true);
}

async function start(): Promise<void> {
  const store = useAppStore.getState();
  const project = shownProject(store);
  if (
    problems(project, store.selection.mediaInfo, store.selection.unreadable).length > 0 ||
    isBusy(store) ||
    store.selection.starting
  )
    return;
  if (allCurrent(store.clips, store.workflow.splitting.stale)) return;
  store.setSelection({ starting: true });
  try {
    // The derived default becomes the project's own folder.
    const outputDir = effectiveOutputDir(project) ?? '';
    if (outputDir !== project.outputDir) patchProject({ outputDir });
    await flushEdits();
    await startPipeline();
  } catch {
    // Shown by notice where it failed.
  } finally {
    useAppStore.getState().setSelection({ starting: false });
  }
}

export function SelectScreen() {
  const { t } = useTranslation();
  const project = useAppStore(shownProject);
  const busy = useAppStore(isBusy);
  const starting = useAppStore((s) => s.selection.starting);
  const probing = useAppStore((s) => s.selection.probing);
  const mediaInfo = useAppStore((s) => s.selection.mediaInfo);
  const unreadable = useAppStore((s) => s.selection.unreadable);
  const results = useAppStore((s) => hasResults(s.script, s.clips));
  const current = useAppStore((s) => allCurrent(s.clips, s.workflow.splitting.stale));
  const translateTargets = useAppStore((s) => s.translateTargets);
  useProbe(project.videoPath);
  const [guidesShown, setGuidesShown] = useState(false);
  // The extra canvas the preview shows; none for the main canvas.
  const [canvas, setCanvas] = useState<Aspect | null>(null);
  const shownExtra = extraCanvas(project, canvas);
  // A canvas taken out of the project leaves the preview on the main one.
  if (canvas !== null && shownExtra === null) setCanvas(null);
  const shownAspect = shownExtra ?? project.aspect;

  const locked = busy || starting;
  const found = problems(project, mediaInfo, unreadable);
  const firstProblem = found[0];
  let footer: string;
  if (firstProblem !== undefined) footer = t(firstProblem);
  else if (current) footer = t('select.resultsReady');
  else footer = t('select.tagline');
  // Nothing chosen or named yet: the first problem is where to begin.
  const fresh = project.name.trim() === '' && project.videoPath === '';
  let footerClass = 'select-footer-line';
  if (firstProblem !== undefined) footerClass += fresh ? ' select-problem select-problem-fresh' : ' select-problem';
  let startLabel: string;
  if (starting) startLabel = t('select.starting');
  else if (results) startLabel = t('select.continue');
  else startLabel = t('select.start');

  const aspect = { '--select-aspect': String(aspectRatio(shownAspect)) } as CSSProperties;

  return (
    <div className="select-screen">
      <ScreenHeading eyebrow={t('select.eyebrow')} title={t('select.title')} description={t('select.description')} />
      <div className="select-columns">
        <div className="select-preview-column">
          <div
            className={project.extraAspects.length > 0 ? 'select-preview-stage has-canvases' : 'select-preview-stage'}
            style={aspect}
          >
            <CompositionPreview
              project={project}
              durationMs={mediaInfo?.durationMs ?? 0}
              unreadable={unreadable}
              locked={locked}
              guidesShown={guidesShown}
              canvas={canvas}
              onCanvas={setCanvas}
            />
            <p className="select-caption">
              {shownExtra === null
                ? t('select.previewCaption')
                : t('select.canvas.ownCaption', { aspect: aspectLabel(shownAspect) })}
            </p>
          </div>
        </div>
        <div className="select-inspector" data-scroll-area="">
          <div className="select-inspector-body card">
            <SelectInspector
              project={project}
              locked={locked}
              mediaInfo={mediaInfo}
              probing={probing}
              translateTargets={translateTargets}
              onSource={changeSource}
              guidesShown={guidesShown}
              onGuides={setGuidesShown}
              shownAspect={shownAspect}
              shownCanvas={shownExtra}
            />
          </div>
          <div className="select-footer">
            <p className={footerClass} aria-live="polite">
              {footer}
            </p>
            <button
              type="button"
              className="button button-primary select-start"
              disabled={found.length > 0 || locked || current}
              onClick={() => void start()}
            >
              {startLabel}
              <span aria-hidden="true">→</span>
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
