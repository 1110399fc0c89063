import { useTranslation } from 'react-i18next';
import { useProjectSwitch } from '@/state/switch-project';
import { gatingReason } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { HomeIcon } from './icons';
import { GatedButton } from './gated-button';

// Closes the project and returns to the setup screen.
export function HomeButton({ labelled = false }: { labelled?: boolean }) {
  const { t } = useTranslation();
  const reasonKey = useAppStore((s) => gatingReason(s, 'home'));
  const switchTo = useProjectSwitch();
  const label = labelled ? t('home.back') : t('home.label');
  return (
    <GatedButton
      label={label}
      reason={reasonKey === null ? null : t(reasonKey)}
      tooltip={t('home.close')}
      className={labelled ? 'button home-button home-button-labelled' : 'icon-button home-button'}
      onPress={() => void switchTo('home')}
    >
      <HomeIcon />
      {labelled && <span>{label}</span>}
    </GatedButton>
  );
}
