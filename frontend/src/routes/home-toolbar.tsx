import { useId } from 'react';
import { useTranslation } from 'react-i18next';
import { GatedButton } from '@/chrome/gated-button';
import { NewProjectIcon, OpenProjectIcon } from '@/chrome/icons';
import { languages } from '@/i18n/languages';
import { refreshProjectFolder } from '@/state/commands';
import { gatingReason } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { useProjectSwitch } from '@/state/switch-project';

function LanguageSelector() {
  const { t } = useTranslation();
  const id = useId();
  const locale = useAppStore((s) => s.locale);
  const setLocale = useAppStore((s) => s.setLocale);
  return (
    <div className="setup-language">
      <label htmlFor={id}>{t('app.language')}</label>
      <select id={id} value={locale} onChange={(e) => setLocale(e.target.value)}>
        {languages.map((l) => (
          <option key={l.code} value={l.code} lang={l.code}>
            {l.name}
          </option>
        ))}
      </select>
    </div>
  );
}

function ProjectFolder() {
  const { t } = useTranslation();
  const { snapshot, busy } = useAppStore((s) => s.projectPreferences);
  const switching = useAppStore((s) => s.projectSwitching);
  const path = snapshot?.path ?? '';
  return (
    <div className="setup-folder">
      <button
        type="button"
        className="button"
        disabled={busy || switching}
        onClick={() => void refreshProjectFolder(true)}
      >
        {t('home.selectFolder')}
      </button>
      {path !== '' ? (
        <span className="setup-folder-path" title={path}>
          {path}
        </span>
      ) : (
        <span className="setup-folder-path">{busy ? t('home.folderLoading') : t('home.folderMissing')}</span>
      )}
      {snapshot && snapshot.error !== '' && (
        <p className="inline-alert" role="alert">
          {t('home.folderError', { error: snapshot.error })}
        </p>
      )}
    </div>
  );
}

function ProjectActions() {
  const { t } = useTranslation();
  const openReason = useAppStore((s) => gatingReason(s, 'open'));
  const newReason = useAppStore((s) => gatingReason(s, 'new'));
  const switchTo = useProjectSwitch();
  return (
    <div className="setup-actions" role="group" aria-label={t('home.projectActions')}>
      <GatedButton
        label={t('app.openProject')}
        reason={openReason === null ? null : t(openReason)}
        className="button"
        onPress={() => void switchTo('open')}
      >
        <OpenProjectIcon />
        <span>{t('app.openProject')}</span>
      </GatedButton>
      <GatedButton
        label={t('app.newProject')}
        reason={newReason === null ? null : t(newReason)}
        className="button button-primary"
        onPress={() => void switchTo('new')}
      >
        <NewProjectIcon />
        <span>{t('app.newProject')}</span>
      </GatedButton>
    </div>
  );
}

export function HomeToolbar() {
  const { t } = useTranslation();
  return (
    <footer className="setup-toolbar card" role="toolbar" aria-label={t('home.toolbar')}>
      <LanguageSelector />
      <ProjectFolder />
      <ProjectActions />
    </footer>
  );
}
