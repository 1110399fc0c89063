import { Fragment } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { useShallow } from 'zustand/react/shallow';
import { t as translate } from '@/i18n/i18n';
import { flushEdits } from '@/state/save-queue';
import { canReach, isBusy } from '@/state/selectors';
import { useAppStore } from '@/state/store';
import { projectScreens, type ScreenInfo } from './screens';
import './step-nav.css';

function blocked(): boolean {
  const s = useAppStore.getState();
  return isBusy(s) || s.projectSwitching;
}

export function StepNav() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const busy = useAppStore((s) => isBusy(s) || s.projectSwitching);
  const reach = useAppStore(useShallow((s) => projectScreens.map((info) => canReach(s, info.screen))));

  const go = async (info: ScreenInfo) => {
    if (blocked()) return;
    try {
      await flushEdits();
    } catch {
      useAppStore.getState().pushNotice(translate('nav.unsavedEdits'));
      return;
    }
    if (blocked() || !useAppStore.getState().project) return;
    void navigate(info.path);
  };

  return (
    <nav className="step-nav glass" aria-label={t('nav.label')}>
      {projectScreens.map((info, i) => {
        const enabled = reach[i];
        const current = pathname === info.path;
        let tooltip: string | undefined;
        if (!enabled) tooltip = info.reasonKey ? t(info.reasonKey) : undefined;
        else if (busy) tooltip = t('nav.busyReason');
        return (
          // The reason is drawn by the page, not as the web view's own
          // tooltip: that one keeps its old text while the pointer rests,
          // even after the run has moved on and the reason is gone.
          <Fragment key={info.path}>
            <button
              type="button"
              className={current ? 'step-nav-button step-nav-current' : 'step-nav-button'}
              disabled={!enabled || busy}
              data-tooltip={tooltip}
              aria-describedby={tooltip ? `step-nav-reason-${i}` : undefined}
              aria-current={current ? 'page' : undefined}
              onClick={() => void go(info)}
            >
              {t(info.labelKey)}
            </button>
            {tooltip && (
              <span id={`step-nav-reason-${i}`} className="visually-hidden">
                {tooltip}
              </span>
            )}
          </Fragment>
        );
      })}
    </nav>
  );
}
