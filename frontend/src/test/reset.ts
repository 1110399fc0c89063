import { FakeBridge } from '@/bridge/fake-bridge';
import { setBridge } from '@/bridge/current';
import { i18n } from '@/i18n/i18n';
import { resetAnnouncedWarnings } from '@/screens/extract/warnings';
import { resetBootstrap } from '@/state/bootstrap';
import { stopEventBridge } from '@/state/events';
import { resetSaveQueue } from '@/state/save-queue';
import { resetNoticeCounter, resetStore } from '@/state/store';

// Puts every module-level part of the interface back as a fresh document
// has it, with a fake back end that knows no operations yet.
export function resetForTest(): void {
  stopEventBridge();
  resetBootstrap();
  resetSaveQueue();
  resetNoticeCounter();
  resetAnnouncedWarnings();
  void i18n.changeLanguage('en');
  document.documentElement.lang = 'en';
  window.localStorage.clear();
  window.sessionStorage.clear();
  resetStore();
  installFakeBridge();
}

// A fresh fake back end, made the bridge that every operation goes through.
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setBridge(fake);
  return fake;
}
