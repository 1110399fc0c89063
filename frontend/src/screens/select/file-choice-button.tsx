import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SystemService } from '@/bridge/services';
import { log } from '@/lib/log';
import { useAppStore } from '@/state/store';

export type PickerMode = 'video' | 'image' | 'folder';

const pickers: Record<PickerMode, () => Promise<string>> = {
  video: () => SystemService.OpenVideoFile(),
  image: () => SystemService.OpenImageFile(),
  folder: () => SystemService.SelectFolder(),
};

// Opens the system dialog for one kind of path. The dialog is modal to the
// user but not to the page, so presses while it is open are ignored.
export function FileChoiceButton({
  mode,
  label,
  disabled = false,
  onChosen,
}: {
  mode: PickerMode;
  label: string;
  disabled?: boolean;
  onChosen: (path: string) => void;
}) {
  const { t } = useTranslation();
  const [opening, setOpening] = useState(false);
  const openingRef = useRef(false);

  const open = async () => {
    if (openingRef.current) return;
    openingRef.current = true;
    setOpening(true);
    try {
      const path = await pickers[mode]();
      if (path !== '') {
        log.info('ui: file picker selected', { mode, path });
        onChosen(path);
      } else {
        log.info('ui: file picker cancelled', { mode });
      }
    } catch (err) {
      log.error('ui: file picker failed', { mode, error: err });
      useAppStore.getState().pushNotice(t(`errors.picker.${mode}`));
    } finally {
      openingRef.current = false;
      setOpening(false);
    }
  };

  return (
    <button
      type="button"
      className="button file-choice-button"
      disabled={disabled || opening}
      aria-busy={opening}
      onClick={() => void open()}
    >
      {opening ? t('components.opening') : label}
    </button>
  );
}
