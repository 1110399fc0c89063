import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { GatedButton } from '@/chrome/gated-button';
import { ScreenHeading } from '@/chrome/screen-heading';
import { TitleBar } from '@/chrome/title-bar';
import { NoticesRegion } from '@/overlays/notices-region';
import { gatingReason, landingPath } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { AccountCard } from './account-card';
import { HomeToolbar } from './home-toolbar';
import { ToolchainCard } from './toolchain-card';
import './setup-screen.css';

function ResumeButton() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const held = useAppStore((s) => s.project !== null);
  const reason = useAppStore((s) => gatingReason(s, 'resume'));
  if (!held) return null;
  const resume = () => {
    const s = useAppStore.getState();
    if (!s.project || gatingReason(s, 'resume') !== null) return;
    void navigate(landingPath(s), { replace: true });
  };
  return (
    <GatedButton
      label={t('home.resume')}
      reason={reason === null ? null : t(reason)}
      className="button button-primary"
      onPress={resume}
    >
      {t('home.resume')}
    </GatedButton>
  );
}

// The interface's home: sign in, get FFmpeg ready, then start or open a project.
export function SetupScreen() {
  const { t } = useTranslation();
  const version = useAppStore((s) => s.update.currentVersion);
  return (
    <div className="setup-screen">
      <TitleBar />
      <NoticesRegion />
      <main className="setup-main">
        <div className="setup-content">
          <ScreenHeading
            eyebrow={t('setup.eyebrow')}
            title={version !== '' ? t('setup.titleWithVersion', { version }) : t('setup.title')}
            description={t('setup.description')}
            actions={<ResumeButton />}
          />
          <div className="setup-cards">
            <AccountCard />
            <ToolchainCard />
          </div>
          <HomeToolbar />
        </div>
      </main>
    </div>
  );
}
