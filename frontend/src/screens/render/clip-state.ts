import type { Clip } from '@/bridge/records';

// A render that was stopped (cancelled, or the application closed while it
// ran) is stored as failed with the cancellation's text; it is no fault of
// the clip, and rendering it again is all it takes.
export function wasStopped(clip: Pick<Clip, 'status' | 'error'>): boolean {
  return clip.status === 'failed' && /\bcontext canceled$/.test(clip.error.trim());
}

// Ready as its card says: rendered, current, and neither rendering again
// nor left failed or stopped by its last render.
export function isReady(clip: Pick<Clip, 'outputPath' | 'needsRender' | 'status'>): boolean {
  return clip.outputPath !== '' && !clip.needsRender && clip.status !== 'rendering' && clip.status !== 'failed';
}
