import { useEffect, useState, type SyntheticEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { isCancellation } from '@/bridge/bridge';
import { FFMPEGService, SystemService } from '@/bridge/services';
import { log } from '@/lib/log';
import './clip-player.css';

// The served URL with the render count as its query parameter v, so that the
// web view fetches a re-rendered file instead of its cached copy.
export function playableURL(url: string, version: number): string {
  if (version === 0) return url;
  return `${url}${url.includes('?') ? '&' : '?'}v=${version}`;
}

interface PlayerState {
  url: string | null;
  unavailable: boolean;
}

const waiting: PlayerState = { url: null, unavailable: false };

// The answer together with the clip it was asked for: a new path or version
// shows the waiting state from its first render on, never the old clip.
interface Answer extends PlayerState {
  path: string;
  version: number;
}

// A still for a clip that opens dark (a film fading in): its frame a little
// in, as a data URL; undefined while the clip's own first frame will do.
// Without one the player simply shows that first frame, so a failure is
// only logged.
function usePoster(path: string, version: number): string | undefined {
  const [poster, setPoster] = useState<{ key: string; url: string } | null>(null);
  const key = `${path}\n${version}`;
  useEffect(() => {
    if (path === '') return;
    const controller = new AbortController();
    const signal = controller.signal;
    void (async () => {
      try {
        const at = await FFMPEGService.PosterPosition(path, { signal });
        if (at === 0 || signal.aborted) return;
        const jpeg = await FFMPEGService.GrabFrame(path, at, { signal });
        if (jpeg !== '' && !signal.aborted) setPoster({ key, url: `data:image/jpeg;base64,${jpeg}` });
      } catch (err) {
        if (!signal.aborted && !isCancellation(err)) log.warn('ui: no poster frame', { src: path, error: err });
      }
    })();
    return () => controller.abort();
  }, [path, version, key]);
  return poster?.key === key ? poster.url : undefined;
}

// Plays one rendered clip. Every new path or version asks the back end for a
// fresh URL; the question before it is cancelled and its late answer dropped.
export function ClipPlayer({ path, version }: { path: string; version: number }) {
  const { t } = useTranslation();
  const [answer, setAnswer] = useState<Answer | null>(null);
  const state: PlayerState = answer?.path === path && answer.version === version ? answer : waiting;

  useEffect(() => {
    if (path === '') return;
    const setState = (next: PlayerState) => setAnswer({ ...next, path, version });
    const controller = new AbortController();
    const current = () => !controller.signal.aborted;
    SystemService.MediaURL(path, { signal: controller.signal }).then(
      (url) => {
        if (!current()) return;
        if (url === '') setState({ url: null, unavailable: true });
        else setState({ url: playableURL(url, version), unavailable: false });
      },
      (err: unknown) => {
        if (!current() || isCancellation(err)) return;
        log.error('ui: MediaURL failed', { src: path, error: err });
        setState({ url: null, unavailable: true });
      },
    );
    return () => controller.abort();
  }, [path, version]);

  const poster = usePoster(path, version);

  const onPlaybackError = (event: SyntheticEvent<HTMLVideoElement>) => {
    const url = state.url;
    log.error('ui: clip playback failed', { src: path, url, code: event.currentTarget.error?.code ?? 0 });
    // Only the URL that failed is marked; a newer one may already be loading.
    setAnswer((a) => (a?.url === url ? { ...a, url: null, unavailable: true } : a));
  };

  if (path === '') {
    return <p className="clip-player-message">{t('components.noOutputFile')}</p>;
  }
  if (state.unavailable) {
    return (
      <p className="clip-player-message clip-player-unavailable" role="alert">
        {t('components.clipUnavailable')}
      </p>
    );
  }
  if (state.url === null) {
    return (
      <p className="clip-player-message" role="status">
        {t('components.loadingClip')}
      </p>
    );
  }
  return (
    // With a poster nothing is loaded ahead: the window's web view would
    // otherwise paint the clip's own (dark) first frame over the poster.
    // A new key starts a fresh element when the poster arrives.
    <video
      key={poster === undefined ? 'first-frame' : 'poster'}
      className="clip-player-video"
      src={state.url}
      controls
      preload={poster === undefined ? 'metadata' : 'none'}
      poster={poster}
      playsInline
      aria-label={t('components.clipPlayer')}
      onError={onPlaybackError}
    />
  );
}
