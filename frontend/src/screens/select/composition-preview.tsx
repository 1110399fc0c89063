import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
  type RefObject,
} from 'react';
import { useTranslation } from 'react-i18next';
import { isCancellation } from '@/bridge/bridge';
import type { Aspect, ProjectData } from '@/bridge/records';
import { FFMPEGService, PreviewService, SystemService } from '@/bridge/services';
import { FilmIcon, JumpBackIcon, JumpForwardIcon } from '@/chrome/icons';
import { t as translate } from '@/i18n/i18n';
import { formatShortDuration } from '@/lib/duration';
import {
  aspectLabel,
  extraCanvas,
  placementsOn,
  withBannerPlacement,
  withMainPlacements,
  withSubtitlePlacement,
} from '@/lib/canvases';
import { errorText } from '@/lib/error-text';
import { log } from '@/lib/log';
import { flushEdits, patchProject } from '@/state/save-queue';
import { describeFailure } from '@/state/failure-text';
import { useAppStore } from '@/state/store';
import { usePlacementDrag } from './placement-drag';
import {
  aspectRatio,
  bannerBox,
  boxInSafeZone,
  clampPosition,
  isPortraitNineSixteen,
  placementPoint,
  previewFontSize,
  safeZones,
  subtitleBox,
  type Placement,
} from './select-model';
import './composition-preview.css';

// A burst of edits or jumps asks for one frame, this long after the last.
export const frameRequestDelayMs = 180;
const initialPreviewWidth = 360;

const jumps = [
  { key: 'components.jumpBackLong', deltaMs: -5000, Icon: JumpBackIcon },
  { key: 'components.jumpBackShort', deltaMs: -1000, Icon: JumpBackIcon },
  { key: 'components.jumpForwardShort', deltaMs: 1000, Icon: JumpForwardIcon },
  { key: 'components.jumpForwardLong', deltaMs: 5000, Icon: JumpForwardIcon },
] as const;

// A frame of the source rendered by the back end with the current banner and
// subtitle style, with handles to drag both into place: on the main canvas,
// or on one of the extra canvases with the placements of that canvas.
export function CompositionPreview({
  project,
  durationMs,
  locked,
  unreadable = false,
  guidesShown = false,
  canvas = null,
  onCanvas = () => {},
}: {
  project: ProjectData;
  durationMs: number;
  locked: boolean;
  // The source could not be read: no frame will come.
  unreadable?: boolean;
  // Safe-zone guides, drawn on the preview only, never sent to the back end.
  guidesShown?: boolean;
  // The extra canvas shown, by its sides; none for the main canvas.
  canvas?: Aspect | null;
  onCanvas?: (canvas: Aspect | null) => void;
}) {
  const { t } = useTranslation();
  const videoPath = project.videoPath;
  // A canvas the project no longer has falls back to the main one.
  const extra = extraCanvas(project, canvas);
  const shownAspect = extra ?? project.aspect;
  const canvasKey = extra === null ? '' : aspectLabel(extra);
  const extraWidth = extra?.width ?? 0;
  const extraHeight = extra?.height ?? 0;
  const [positionMs, setPositionMs] = useState(0);
  const [frame, setFrame] = useState<string | null>(null);
  // The last request that ended, by its key; a frame is updating while the
  // current key has not ended yet.
  const [endedRequest, setEndedRequest] = useState('');
  const [fallbackFont, setFallbackFont] = useState('');
  const [previewWidth, setPreviewWidth] = useState(initialPreviewWidth);
  const [shownVideoPath, setShownVideoPath] = useState(videoPath);
  const [shownCanvasKey, setShownCanvasKey] = useState(canvasKey);
  const requestNumber = useRef(0);
  const canvasRef = useRef<HTMLElement>(null);

  // The settings are compared as a whole, by value: a project event that
  // repeats what was saved asks for no new frame.
  const settingsKey = JSON.stringify(project);

  // Another video starts at its beginning, without the old video's frame;
  // the request below then asks for that position only.
  if (videoPath !== shownVideoPath) {
    setShownVideoPath(videoPath);
    setFrame(null);
    setPositionMs(0);
  }
  // Another canvas keeps the position, not the other canvas's frame.
  if (canvasKey !== shownCanvasKey) {
    setShownCanvasKey(canvasKey);
    setFrame(null);
  }

  // A video that opens dark (a film fading in) is shown a little in, unless
  // the user has moved the preview already.
  const moved = useRef(false);
  useEffect(() => {
    moved.current = false;
    if (videoPath === '') return;
    const controller = new AbortController();
    FFMPEGService.PosterPosition(videoPath, { signal: controller.signal }).then(
      (at) => {
        if (at > 0 && !moved.current && !controller.signal.aborted) setPositionMs(at);
      },
      (err: unknown) => {
        if (!controller.signal.aborted && !isCancellation(err)) log.warn('ui: no preview start', { error: err });
      },
    );
    return () => controller.abort();
  }, [videoPath]);

  const requestKey = JSON.stringify([videoPath, positionMs, settingsKey, canvasKey]);
  const updating = videoPath !== '' && endedRequest !== requestKey;

  useEffect(() => {
    const number = ++requestNumber.current;
    if (videoPath === '') return;

    const current = () => number === requestNumber.current;
    const calls = new AbortController();
    const sides = extraWidth > 0 ? { width: extraWidth, height: extraHeight } : null;
    const timer = setTimeout(() => {
      void (async () => {
        try {
          await flushEdits();
          if (!current()) return;
          const at = Math.round(positionMs);
          const sample = translate('components.previewSample');
          const options = { signal: calls.signal };
          // The main canvas asks as it always has, so that a back end
          // without extra canvases is asked nothing new.
          const answer =
            sides === null
              ? await PreviewService.Frame(at, sample, options)
              : await PreviewService.CanvasFrame(at, sample, sides, options);
          if (!current()) return;
          if (answer.dataURL !== '') setFrame(answer.dataURL);
          setFallbackFont(answer.geometry.fontFallback ? answer.geometry.subtitle.fontFamily : '');
        } catch (err) {
          if (current() && !isCancellation(err)) {
            const failure = describeFailure(errorText(err));
            useAppStore.getState().pushNotice(translate('errors.preview', { error: failure.message }), 'error', {
              details: failure.details,
            });
          }
        } finally {
          if (current()) setEndedRequest(requestKey);
        }
      })();
    }, frameRequestDelayMs);

    return () => {
      // A newer change, or leaving the screen, supersedes this request.
      requestNumber.current += 1;
      clearTimeout(timer);
      calls.abort();
    };
    // settingsKey stands for the whole of the settings.
  }, [videoPath, positionMs, settingsKey, extraWidth, extraHeight, requestKey]);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const measure = (width: number) => {
      if (width > 0) setPreviewWidth(width);
    };
    measure(canvas.getBoundingClientRect().width);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver((entries) => {
      for (const entry of entries) measure(entry.contentRect.width);
    });
    observer.observe(canvas);
    return () => observer.disconnect();
  }, []);

  const jump = (deltaMs: number) => {
    moved.current = true;
    setPositionMs((p) => clampPosition(p + deltaMs, durationMs));
  };
  const hasVideo = videoPath !== '';
  let placeholder = { title: 'components.previewEmpty', body: 'components.previewEmptyBody' };
  if (hasVideo && unreadable) {
    placeholder = { title: 'components.previewUnreadable', body: 'components.previewUnreadableBody' };
  } else if (hasVideo) placeholder = { title: 'components.previewPreparing', body: 'components.previewPreparingBody' };
  const ratio = aspectRatio(shownAspect);
  const guidesOffered = isPortraitNineSixteen(shownAspect);
  const guides = guidesOffered && guidesShown;
  const placements = placementsOn(project, extra);
  const placeSubtitle = (p: Placement) => {
    if (extra === null) patchProject({ subtitle: p }, true);
    else patchProject({ extraAspects: withSubtitlePlacement(project, extra, p) }, true);
  };
  const placeBanner = (p: Placement) => {
    if (extra === null) patchProject({ banner: p }, true);
    else patchProject({ extraAspects: withBannerPlacement(project, extra, p) }, true);
  };

  return (
    <div className="composition-preview">
      {project.extraAspects.length > 0 && (
        <CanvasSwitcher project={project} shown={extra} locked={locked} onCanvas={onCanvas} />
      )}
      <section
        ref={canvasRef}
        className="composition-canvas"
        aria-label={t('components.preview')}
        style={{ aspectRatio: String(ratio) }}
      >
        {frame !== null ? (
          <img className="composition-frame" src={frame} alt={t('components.preview')} draggable={false} />
        ) : (
          <div className="composition-placeholder">
            <FilmIcon className="composition-placeholder-icon" />
            <p className="composition-placeholder-title">{t(placeholder.title)}</p>
            <p className="composition-placeholder-body">{t(placeholder.body)}</p>
          </div>
        )}
        {guides && (
          <div className="composition-guides" aria-hidden="true">
            {safeZones.map((z) => (
              <div
                key={`${z.left}-${z.top}`}
                className="composition-guide"
                style={{ left: `${z.left}%`, top: `${z.top}%`, width: `${z.width}%`, height: `${z.height}%` }}
              />
            ))}
          </div>
        )}
        {hasVideo && (
          <>
            <BannerHandle
              project={project}
              placement={placements.banner}
              onPlaced={placeBanner}
              aspect={shownAspect}
              canvasRef={canvasRef}
              locked={locked}
              guides={guides}
            />
            <SubtitleHandle
              project={project}
              placement={placements.subtitle}
              onPlaced={placeSubtitle}
              aspect={shownAspect}
              canvasRef={canvasRef}
              locked={locked}
              guides={guides}
              previewWidth={previewWidth}
            />
          </>
        )}
        {updating && frame !== null && <span className="composition-badge">{t('components.previewUpdating')}</span>}
      </section>

      <div className="composition-transport" role="group" aria-label={t('components.frameControls')}>
        {jumps.slice(0, 2).map(({ key, deltaMs, Icon }) => (
          <JumpButton key={key} label={t(key)} disabled={!hasVideo} onPress={() => jump(deltaMs)}>
            <Icon className={Math.abs(deltaMs) > 1000 ? 'jump-long' : 'jump-short'} />
          </JumpButton>
        ))}
        <span className="composition-position" aria-live="polite">
          {formatShortDuration(positionMs)}
        </span>
        {jumps.slice(2).map(({ key, deltaMs, Icon }) => (
          <JumpButton key={key} label={t(key)} disabled={!hasVideo} onPress={() => jump(deltaMs)}>
            <Icon className={Math.abs(deltaMs) > 1000 ? 'jump-long' : 'jump-short'} />
          </JumpButton>
        ))}
      </div>

      {fallbackFont !== '' && (
        <p className="composition-fallback">{t('components.fontFallback', { font: fallbackFont })}</p>
      )}
    </div>
  );
}

function JumpButton({
  label,
  disabled,
  onPress,
  children,
}: {
  label: string;
  disabled: boolean;
  onPress: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className="icon-button composition-jump"
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={onPress}
    >
      {children}
    </button>
  );
}

function handleStyle(point: Placement, offset: { dx: number; dy: number }): CSSProperties {
  return {
    left: `${point.xPct}%`,
    top: `${point.yPct}%`,
    transform: `translate(-50%, -50%) translate(${offset.dx}px, ${offset.dy}px)`,
  };
}

// The main canvas first, then the extra canvases in their order; the one
// shown is pressed. An extra canvas with a placement of its own can follow
// the main one's again.
function CanvasSwitcher({
  project,
  shown,
  locked,
  onCanvas,
}: {
  project: ProjectData;
  shown: Aspect | null;
  locked: boolean;
  onCanvas: (canvas: Aspect | null) => void;
}) {
  const { t } = useTranslation();
  const own = shown !== null && placementsOn(project, extraCanvas(project, shown)).own;
  return (
    <div className="composition-canvases">
      <div className="pill-row" role="group" aria-label={t('components.canvases')}>
        <button
          type="button"
          className="pill composition-canvas-choice"
          aria-pressed={shown === null}
          title={t('components.canvasMain', { aspect: aspectLabel(project.aspect) })}
          onClick={() => onCanvas(null)}
        >
          {t('components.canvasMain', { aspect: aspectLabel(project.aspect) })}
        </button>
        {project.extraAspects.map((c) => {
          const label = aspectLabel(c);
          return (
            <button
              key={label}
              type="button"
              className="pill composition-canvas-choice"
              aria-pressed={shown !== null && aspectLabel(shown) === label}
              onClick={() => onCanvas({ width: c.width, height: c.height })}
            >
              {label}
            </button>
          );
        })}
      </div>
      {own && shown !== null && (
        <button
          type="button"
          className="button button-quiet composition-follow-main"
          disabled={locked}
          onClick={() => patchProject({ extraAspects: withMainPlacements(project, shown) }, true)}
        >
          {t('components.canvasFollowMain')}
        </button>
      )}
    </div>
  );
}

interface HandleProps {
  project: ProjectData;
  placement: Placement;
  onPlaced: (placement: Placement) => void;
  canvasRef: RefObject<HTMLElement | null>;
  locked: boolean;
  guides: boolean; // the safe-zone guides are shown
}

// The banner itself, invisible over the rendered frame that already shows
// it, so that the user grabs what they see.
function BannerHandle({
  project,
  placement,
  onPlaced,
  aspect,
  canvasRef,
  locked,
  guides,
}: HandleProps & { placement: Placement & { widthPct: number }; aspect: Aspect }) {
  const { t } = useTranslation();
  const imagePath = project.banner.imagePath;
  const [image, setImage] = useState<{ path: string; url: string } | null>(null);
  // Height over width of the image, once it has loaded.
  const [imageShape, setImageShape] = useState(0);
  const drag = usePlacementDrag(canvasRef, placement, onPlaced, locked);

  useEffect(() => {
    if (imagePath === '') return;
    let stale = false;
    SystemService.ReadImageFile(imagePath).then(
      (url) => {
        if (!stale) setImage(url === '' ? null : { path: imagePath, url });
      },
      (err: unknown) => {
        log.warn('ui: banner preview load failed', { path: imagePath, error: err });
        if (!stale) setImage(null);
      },
    );
    return () => {
      stale = true;
    };
  }, [imagePath]);

  if (imagePath === '' || image === null || image.path !== imagePath) return null;
  // Judged by the banner's box as burned in, not its centre.
  const covered = guides && boxInSafeZone(bannerBox(placementPoint(placement), placement.widthPct, imageShape, aspect));
  return (
    <img
      className={`composition-handle composition-banner${drag.dragging ? ' is-dragging' : ''}${covered ? ' is-covered' : ''}`}
      src={image.url}
      alt={t('select.banner.alt')}
      title={covered ? `${t('select.banner.drag')} · ${t('select.safeZones.warning')}` : t('select.banner.drag')}
      draggable={false}
      onLoad={(e) => {
        const { naturalWidth, naturalHeight } = e.currentTarget;
        if (naturalWidth > 0 && naturalHeight > 0) setImageShape(naturalHeight / naturalWidth);
      }}
      style={{ ...handleStyle(placementPoint(placement), drag.offset), width: `${placement.widthPct}%` }}
      {...drag.handlers}
    />
  );
}

function SubtitleHandle({
  project,
  placement,
  onPlaced,
  aspect,
  canvasRef,
  locked,
  guides,
  previewWidth,
}: HandleProps & { aspect: Aspect; previewWidth: number }) {
  const { t } = useTranslation();
  const { subtitle } = project;
  const drag = usePlacementDrag(canvasRef, placement, onPlaced, locked);
  const label = t('select.subtitleOverlay.drag');
  // Judged by the box of the largest cue as burned in (its lines at its
  // size), not by the centre of the handle.
  const segments = useAppStore((s) => s.script?.segments);
  const sample = t('components.previewSample');
  const centred = useMemo(() => {
    const texts = segments !== undefined && segments.length > 0 ? segments.map((s) => s.text) : [sample];
    return subtitleBox({ xPct: 0, yPct: 0 }, subtitle.fontSizePx, texts, aspect);
  }, [segments, sample, subtitle.fontSizePx, aspect]);
  const point = placementPoint(placement);
  const covered =
    guides && boxInSafeZone({ ...centred, left: centred.left + point.xPct, top: centred.top + point.yPct });
  return (
    <div
      className={`composition-handle composition-subtitle${drag.dragging ? ' is-dragging' : ''}${covered ? ' is-covered' : ''}`}
      role="img"
      aria-label={label}
      title={covered ? `${label} · ${t('select.safeZones.warning')}` : label}
      style={{
        ...handleStyle(placementPoint(placement), drag.offset),
        fontFamily: subtitle.fontFamily === '' ? 'Inter' : subtitle.fontFamily,
        fontSize: `${previewFontSize(subtitle.fontSizePx, previewWidth, aspect)}px`,
      }}
      {...drag.handlers}
    >
      {t('components.previewSample')}
    </div>
  );
}
