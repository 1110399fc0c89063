import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { isCancellation } from '@/bridge/bridge';
import type { SetAsideFile } from '@/bridge/records';
import { StoreService, SystemService } from '@/bridge/services';
import { t as translate } from '@/i18n/i18n';
import { errorText } from '@/lib/error-text';
import { log } from '@/lib/log';
import { flushEdits } from '@/state/save-queue';
import { refreshSnapshot } from '@/state/snapshot';
import { useAppStore } from '@/state/store';
import { pushFailureNotice } from '@/state/user-message';
import './source-missing-bar.css';

export type Relocation = 'moved' | 'another video' | 'failed';

// Points the project at its video at `path`, once pending edits are written
// (they may still name the old place). A file that is another video changes
// nothing and is told to the caller; other failures are told to the user.
export async function relocateSource(path: string): Promise<Relocation> {
  try {
    await flushEdits();
    log.info('source: relocate', { path });
    await StoreService.RelocateSource(path);
    await refreshSnapshot();
    return 'moved';
  } catch (err) {
    if (errorText(err).includes(notTheSource)) return 'another video';
    if (!isCancellation(err)) {
      log.warn('source: relocate failed', { error: err });
      pushFailureNotice(err);
    }
    return 'failed';
  }
}

const notTheSource = "store: the file is not the project's source video";

// Lets the user choose where the video now lies; the back end takes only
// the very video the script and clips were made from.
export async function locateSource(): Promise<void> {
  let path: string;
  try {
    path = await SystemService.OpenVideoFile();
  } catch (err) {
    if (!isCancellation(err)) pushFailureNotice(err);
    return;
  }
  if (path === '') return; // the dialog was closed
  if ((await relocateSource(path)) === 'another video') pushFailureNotice(new Error(notTheSource));
}

// Shown while the project's source video is not where the project says: its
// script and clips are kept until the video is found again.
export function SourceMissingBar() {
  const { t } = useTranslation();
  const missing = useAppStore((s) => s.workflow.sourceMissing);
  const path = useAppStore((s) => s.project?.videoPath ?? '');
  if (!missing) return null;
  return (
    <section className="source-missing-bar" aria-label={t('components.sourceMissing.label')}>
      <p className="source-missing-bar-message" role="alert">
        {t('components.sourceMissing.message', { path })}
      </p>
      <button type="button" className="button button-primary" onClick={() => void locateSource()}>
        {t('components.sourceMissing.locate')}
      </button>
    </section>
  );
}

// What the last load found, told once per project folder and finding.
const told = new Set<string>();

function tellOnce(key: string, tell: () => void): void {
  if (told.has(key)) return;
  told.add(key);
  tell();
}

export function tellLoadFindings(folder: string, movedFrom: string, setAside: readonly SetAsideFile[]): void {
  const store = useAppStore.getState();
  if (movedFrom !== '') {
    tellOnce(`moved:${folder}:${movedFrom}`, () =>
      store.pushNotice(translate('components.movedFolder', { from: movedFrom }), 'info'),
    );
  }
  for (const f of setAside) {
    tellOnce(`aside:${folder}:${f.keptAs}`, () =>
      store.pushNotice(translate('components.setAside', { file: f.file, keptAs: f.keptAs }), 'error', {
        details: f.error,
      }),
    );
  }
}

export function useLoadFindings(): void {
  const folder = useAppStore((s) => s.project?.outputDir ?? '');
  const movedFrom = useAppStore((s) => s.workflow.movedFrom);
  const setAside = useAppStore((s) => s.workflow.setAside);
  useEffect(() => tellLoadFindings(folder, movedFrom, setAside), [folder, movedFrom, setAside]);
}
