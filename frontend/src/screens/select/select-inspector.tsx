import { useId } from 'react';
import { useTranslation } from 'react-i18next';
import type { Aspect, ExtraCanvas, MediaInfo, ProjectData, TranslateTarget } from '@/bridge/records';
import {
  aspectLabel,
  canvasChoices,
  placementsOn,
  withBannerPlacement,
  withCanvas,
  withSubtitlePlacement,
} from '@/lib/canvases';
import { formatShortDuration } from '@/lib/duration';
import { defaultOutputDir } from '@/lib/paths';
import { patchProject } from '@/state/save-queue';
import { FileChoiceButton } from './file-choice-button';
import { NumberField } from './number-field';
import { fileName, isPortraitNineSixteen, oneDecimal } from './select-model';

// Half-typed text in a placement field belongs to the canvas it was typed on.
function canvasKey(canvas: ExtraCanvas | null): string {
  return canvas === null ? 'main' : aspectLabel(canvas);
}

export const fontFamilies = ['Inter', 'Helvetica', 'Arial', 'Georgia', 'Menlo'] as const;

// The settings beside the preview, one fieldset per section, so that a busy
// project disables all of them at once.
export function SelectInspector({
  project,
  locked,
  mediaInfo,
  probing,
  translateTargets,
  onSource,
  guidesShown = false,
  onGuides = () => {},
  shownAspect = project.aspect,
  shownCanvas = null,
}: {
  project: ProjectData;
  locked: boolean;
  mediaInfo: MediaInfo | null;
  probing: boolean;
  translateTargets: TranslateTarget[];
  onSource: (path: string) => void;
  guidesShown?: boolean;
  onGuides?: (shown: boolean) => void;
  // The canvas the preview shows, whose safe zones the guides draw.
  shownAspect?: Aspect;
  // The extra canvas the preview shows, whose placements X and Y set; none
  // for the main canvas.
  shownCanvas?: ExtraCanvas | null;
}) {
  return (
    <>
      <SourceSection project={project} locked={locked} mediaInfo={mediaInfo} probing={probing} onSource={onSource} />
      <ProjectSection project={project} locked={locked} />
      <CanvasSection project={project} locked={locked} />
      <TranslationSection project={project} locked={locked} targets={translateTargets} />
      <BannerSection project={project} locked={locked} shownCanvas={shownCanvas} />
      <SubtitleSection
        project={project}
        locked={locked}
        guidesShown={guidesShown}
        onGuides={onGuides}
        shownAspect={shownAspect}
        shownCanvas={shownCanvas}
      />
      <OutputSection project={project} locked={locked} />
    </>
  );
}

function SourceSection({
  project,
  locked,
  mediaInfo,
  probing,
  onSource,
}: {
  project: ProjectData;
  locked: boolean;
  mediaInfo: MediaInfo | null;
  probing: boolean;
  onSource: (path: string) => void;
}) {
  const { t } = useTranslation();
  const { videoPath } = project;
  const hasVideo = videoPath !== '';
  let details: string;
  if (probing) details = t('select.source.probing');
  else if (mediaInfo) {
    details = `${formatShortDuration(mediaInfo.durationMs)} · ${mediaInfo.width}×${mediaInfo.height}`;
    if (!mediaInfo.hasAudio) details += ` · ${t('select.source.noAudio')}`;
  } else details = t('select.source.unreadable');

  return (
    <fieldset className="select-section" disabled={locked}>
      <legend>{t('select.source.legend')}</legend>
      <div className="select-actions">
        {hasVideo && (
          <button type="button" className="button button-quiet" onClick={() => onSource('')}>
            {t('select.source.clear')}
          </button>
        )}
        <FileChoiceButton
          mode="video"
          label={hasVideo ? t('select.source.change') : t('select.source.choose')}
          disabled={locked}
          onChosen={onSource}
        />
      </div>
      {hasVideo ? (
        <>
          <p className="select-file" title={videoPath}>
            {fileName(videoPath)}
          </p>
          <p className={mediaInfo || probing ? 'select-detail' : 'select-detail select-detail-error'}>{details}</p>
        </>
      ) : (
        <p className="select-detail">{t('select.source.empty')}</p>
      )}
    </fieldset>
  );
}

function ProjectSection({ project, locked }: { project: ProjectData; locked: boolean }) {
  const { t } = useTranslation();
  const nameId = useId();
  const reviewId = useId();
  return (
    <fieldset className="select-section" disabled={locked}>
      <legend>{t('select.params.legend')}</legend>
      <div className="select-field">
        <label htmlFor={nameId}>{t('select.params.name')}</label>
        <input
          id={nameId}
          type="text"
          value={project.name}
          placeholder={t('select.params.namePlaceholder')}
          onChange={(e) => patchProject({ name: e.currentTarget.value })}
        />
      </div>
      <NumberField
        label={t('select.params.targetTime')}
        value={project.targetTimeSec}
        min={1}
        step={1}
        onValue={(targetTimeSec) => patchProject({ targetTimeSec })}
      />
      <div className="select-check">
        <input
          id={reviewId}
          type="checkbox"
          checked={project.reviewBeforeBurnIn}
          aria-describedby={`${reviewId}-hint`}
          onChange={(e) => patchProject({ reviewBeforeBurnIn: e.currentTarget.checked }, true)}
        />
        <label htmlFor={reviewId}>{t('select.review.label')}</label>
        <p id={`${reviewId}-hint`} className="select-hint">
          {t('select.review.hint')}
        </p>
      </div>
    </fieldset>
  );
}

// The main canvas, and the extra canvases every clip is also rendered on,
// each chosen or not with a box of its own.
function CanvasSection({ project, locked }: { project: ProjectData; locked: boolean }) {
  const { t } = useTranslation();
  const id = useId();
  return (
    <fieldset className="select-section" disabled={locked}>
      <legend>{t('select.canvas.legend')}</legend>
      <p className="select-detail">{t('select.canvas.main', { aspect: aspectLabel(project.aspect) })}</p>
      <div className="select-canvas-choices">
        {canvasChoices(project).map(({ aspect, useKey, chosen }) => {
          const label = aspectLabel(aspect);
          const boxId = `${id}-${aspect.width}x${aspect.height}`;
          return (
            <div key={label} className="select-check select-canvas-choice">
              <input
                id={boxId}
                type="checkbox"
                checked={chosen}
                onChange={(e) =>
                  patchProject({ extraAspects: withCanvas(project, aspect, e.currentTarget.checked) }, true)
                }
              />
              <label htmlFor={boxId}>
                {useKey === null ? label : t('select.canvas.option', { aspect: label, use: t(useKey) })}
              </label>
            </div>
          );
        })}
      </div>
      <p className="select-hint">{t('select.canvas.hint')}</p>
    </fieldset>
  );
}

function TranslationSection({
  project,
  locked,
  targets,
}: {
  project: ProjectData;
  locked: boolean;
  targets: TranslateTarget[];
}) {
  const { t } = useTranslation();
  const id = useId();
  const hintId = useId();
  const code = project.translateTo;
  // A stored code the table does not (yet) list is still shown as chosen.
  const unlisted = code !== '' && !targets.some((target) => target.code === code);
  return (
    <fieldset className="select-section" disabled={locked}>
      <div className="select-field">
        <label htmlFor={id}>{t('select.params.translateTo')}</label>
        <select
          id={id}
          value={code}
          aria-describedby={hintId}
          onChange={(e) => patchProject({ translateTo: e.currentTarget.value })}
        >
          <option value="">{t('select.params.noTranslation')}</option>
          {targets.map((target) => (
            <option key={target.code} value={target.code}>
              {target.label}
            </option>
          ))}
          {unlisted && <option value={code}>{code}</option>}
        </select>
        <p id={hintId} className="select-hint">
          {t('select.params.translateToHint')}
        </p>
      </div>
    </fieldset>
  );
}

function BannerSection({
  project,
  locked,
  shownCanvas,
}: {
  project: ProjectData;
  locked: boolean;
  shownCanvas: ExtraCanvas | null;
}) {
  const { t } = useTranslation();
  const { banner } = project;
  const placed = placementsOn(project, shownCanvas).banner;
  const place = (change: { xPct?: number; yPct?: number }) => {
    if (shownCanvas === null) patchProject({ banner: change });
    else patchProject({ extraAspects: withBannerPlacement(project, shownCanvas, { ...placed, ...change }) });
  };
  const hasImage = banner.imagePath !== '';
  return (
    <fieldset className="select-section" disabled={locked}>
      <legend>{t('select.banner.legend')}</legend>
      <div className="select-actions">
        <FileChoiceButton
          mode="image"
          label={hasImage ? t('select.banner.change') : t('select.banner.choose')}
          disabled={locked}
          onChosen={(imagePath) => patchProject({ banner: { imagePath } })}
        />
        {hasImage && (
          <button
            type="button"
            className="button button-quiet"
            onClick={() => patchProject({ banner: { imagePath: '' } })}
          >
            {t('select.banner.clear')}
          </button>
        )}
      </div>
      {hasImage ? (
        <p className="select-file" title={banner.imagePath}>
          {fileName(banner.imagePath)}
        </p>
      ) : (
        <p className="select-detail">{t('select.banner.empty')}</p>
      )}
      {hasImage && (
        <div className="select-grid">
          <NumberField
            label={t('select.banner.width')}
            value={banner.widthPct}
            min={1}
            max={100}
            integer
            onValue={(widthPct) => patchProject({ banner: { widthPct } })}
          />
          <NumberField
            key={`x-${canvasKey(shownCanvas)}`}
            label={t('select.banner.x')}
            value={placed.xPct}
            min={0}
            max={100}
            step={0.1}
            display={oneDecimal}
            onValue={(xPct) => place({ xPct })}
          />
          <NumberField
            key={`y-${canvasKey(shownCanvas)}`}
            label={t('select.banner.y')}
            value={placed.yPct}
            min={0}
            max={100}
            step={0.1}
            display={oneDecimal}
            onValue={(yPct) => place({ yPct })}
          />
        </div>
      )}
    </fieldset>
  );
}

function SubtitleSection({
  project,
  locked,
  guidesShown,
  onGuides,
  shownAspect,
  shownCanvas,
}: {
  project: ProjectData;
  locked: boolean;
  guidesShown: boolean;
  onGuides: (shown: boolean) => void;
  shownAspect: Aspect;
  shownCanvas: ExtraCanvas | null;
}) {
  const { t } = useTranslation();
  const { subtitle } = project;
  const placed = placementsOn(project, shownCanvas).subtitle;
  const place = (change: { xPct?: number; yPct?: number }) => {
    if (shownCanvas === null) patchProject({ subtitle: change });
    else patchProject({ extraAspects: withSubtitlePlacement(project, shownCanvas, { ...placed, ...change }) });
  };
  const fontId = useId();
  const guidesId = useId();
  const textColorId = useId();
  const outlineColorId = useId();
  const family = subtitle.fontFamily === '' ? 'Inter' : subtitle.fontFamily;
  const families: string[] = fontFamilies.includes(family as (typeof fontFamilies)[number])
    ? [...fontFamilies]
    : [...fontFamilies, family];
  return (
    <fieldset className="select-section" disabled={locked} aria-label={t('components.subtitleStyle')}>
      <legend>{t('components.subtitles')}</legend>
      <div className="select-field">
        <label htmlFor={fontId}>{t('components.fontFamily')}</label>
        <select
          id={fontId}
          value={family}
          onChange={(e) => patchProject({ subtitle: { fontFamily: e.currentTarget.value } })}
        >
          {families.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </div>
      <div className="select-grid">
        <NumberField
          label={t('components.fontSize')}
          value={subtitle.fontSizePx}
          min={8}
          max={200}
          integer
          onValue={(fontSizePx) => patchProject({ subtitle: { fontSizePx } })}
        />
        <NumberField
          key={`x-${canvasKey(shownCanvas)}`}
          label={t('components.xPct')}
          value={placed.xPct}
          min={0}
          max={100}
          step={0.1}
          display={oneDecimal}
          onValue={(xPct) => place({ xPct })}
        />
        <NumberField
          key={`y-${canvasKey(shownCanvas)}`}
          label={t('components.yPct')}
          value={placed.yPct}
          min={0}
          max={100}
          step={0.1}
          display={oneDecimal}
          onValue={(yPct) => place({ yPct })}
        />
      </div>
      <div className="select-grid">
        <div className="select-field select-color">
          <label htmlFor={textColorId}>{t('components.textColor')}</label>
          <input
            id={textColorId}
            type="color"
            value={subtitle.colorHex === '' ? '#ffffff' : subtitle.colorHex}
            onChange={(e) => patchProject({ subtitle: { colorHex: e.currentTarget.value } })}
          />
        </div>
        <div className="select-field select-color">
          <label htmlFor={outlineColorId}>{t('components.outlineColor')}</label>
          <input
            id={outlineColorId}
            type="color"
            value={subtitle.outlineHex === '' ? '#000000' : subtitle.outlineHex}
            onChange={(e) => patchProject({ subtitle: { outlineHex: e.currentTarget.value } })}
          />
        </div>
      </div>
      <p className="select-hint">{t('components.subtitleDragHint')}</p>
      {isPortraitNineSixteen(shownAspect) && (
        <div className="select-check">
          <input
            id={guidesId}
            type="checkbox"
            checked={guidesShown}
            aria-describedby={`${guidesId}-hint`}
            onChange={(e) => onGuides(e.currentTarget.checked)}
          />
          <label htmlFor={guidesId}>{t('select.safeZones.toggle')}</label>
          <p id={`${guidesId}-hint`} className="select-hint">
            {t('select.safeZones.hint')}
          </p>
        </div>
      )}
    </fieldset>
  );
}

function OutputSection({ project, locked }: { project: ProjectData; locked: boolean }) {
  const { t } = useTranslation();
  const derived = project.outputDir === '' ? defaultOutputDir(project.videoPath, project.name) : null;
  const shown = project.outputDir !== '' ? project.outputDir : derived;
  let line: string;
  if (project.outputDir !== '') line = project.outputDir;
  else if (derived !== null) line = t('select.output.default', { dir: derived });
  else line = t('select.output.empty');
  return (
    <fieldset className="select-section" disabled={locked}>
      <legend>{t('select.output.legend')}</legend>
      <div className="select-actions">
        <FileChoiceButton
          mode="folder"
          label={t('select.output.choose')}
          disabled={locked}
          onChosen={(outputDir) => patchProject({ outputDir })}
        />
      </div>
      <p className={shown !== null ? 'select-file' : 'select-detail'} title={shown ?? undefined}>
        {line}
      </p>
    </fieldset>
  );
}
