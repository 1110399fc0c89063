import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { FFmpegSetupService } from '@/bridge/services';
import { CheckIcon } from '@/chrome/icons';
import { ProgressBar } from '@/chrome/progress-bar';
import { log } from '@/lib/log';
import { useAppStore } from '@/state/store';
import { pushFailureNotice } from '@/state/user-message';

const installingPhases = new Set(['downloading', 'verifying', 'extracting']);

function cancelInstall(): void {
  FFmpegSetupService.Cancel()
    .then(() => log.info('toolchain: cancel requested'))
    .catch((err: unknown) => {
      log.warn('toolchain: cancel request failed', { error: err });
      pushFailureNotice(err, 'app');
    });
}

function checkAgain(): void {
  FFmpegSetupService.GetSnapshot()
    .then((snapshot) => {
      useAppStore.getState().applyToolchain(snapshot);
      log.info('toolchain: snapshot', {
        revision: snapshot.revision,
        phase: snapshot.phase,
        ready: snapshot.status.ready,
      });
    })
    .catch(() => {});
}

export function ToolchainCard() {
  const { t } = useTranslation();
  const snapshot = useAppStore((s) => s.toolchain);
  const [requested, setRequested] = useState(false);
  const inFlight = useRef(false);

  const install = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRequested(true);
    try {
      useAppStore.getState().applyToolchain(await FFmpegSetupService.Install());
      log.info('toolchain: install requested');
    } catch (err) {
      log.warn('toolchain: install request failed', { error: err });
      pushFailureNotice(err, 'app');
    } finally {
      inFlight.current = false;
      setRequested(false);
    }
  };

  let body;
  if (!snapshot || snapshot.phase === 'checking') {
    body = (
      <p className="setup-status" role="status">
        {t('setup.toolchain.checking')}
      </p>
    );
  } else {
    const { phase, status } = snapshot;
    const installing = installingPhases.has(phase);
    body = (
      <div className="setup-stack">
        {status.ready ? (
          <p className="setup-status setup-status-ok">
            <CheckIcon />
            <span>
              {t('setup.toolchain.ready', {
                version: status.version,
                source: t(`setup.toolchain.source.${status.source}`, { defaultValue: status.source }),
              })}
            </span>
          </p>
        ) : (
          <p className="setup-status">
            {phase === 'idle' ? t('setup.toolchain.reason', { reason: status.reason }) : t('setup.toolchain.intro')}
          </p>
        )}
        {installing && (
          <div className="setup-stack">
            <p className="setup-status" role="status">
              {t(`setup.toolchain.phase.${phase}`)}
            </p>
            {snapshot.indeterminate ? (
              <p className="setup-status">{t('setup.toolchain.downloadingUnknown')}</p>
            ) : (
              <ProgressBar value={snapshot.pct} label={t('setup.toolchain.download')} />
            )}
            <div className="setup-row">
              <button type="button" className="button" onClick={cancelInstall}>
                {t('app.cancel')}
              </button>
            </div>
          </div>
        )}
        {phase === 'error' && (
          <p className="inline-alert" role="alert">
            {t('setup.toolchain.failed', { error: snapshot.error })}
          </p>
        )}
        {phase === 'cancelled' && (
          <p className="setup-status" role="status">
            {t('setup.toolchain.cancelled')}
          </p>
        )}
        {!status.ready && !installing && (
          <div className="setup-row">
            <button type="button" className="button button-primary" disabled={requested} onClick={() => void install()}>
              {phase === 'error' || phase === 'cancelled' ? t('app.retry') : t('setup.toolchain.install')}
            </button>
            <button type="button" className="button button-quiet" disabled={requested} onClick={checkAgain}>
              {t('setup.recheck')}
            </button>
          </div>
        )}
      </div>
    );
  }

  return (
    <section className="setup-card card" aria-labelledby="setup-toolchain-title">
      <h2 id="setup-toolchain-title" className="setup-card-title">
        {t('setup.toolchain.title')}
      </h2>
      {body}
    </section>
  );
}
