import { useLayoutEffect, useRef, type RefObject } from 'react';
import { useAppStore } from '@/state/store';

// From this width screens scroll inside their own area, not the whole viewport.
export const wideWindowPx = 720;

function scrollContainer(viewport: HTMLElement): HTMLElement {
  if (window.innerWidth >= wideWindowPx) {
    const own = viewport.querySelector<HTMLElement>('[data-scroll-area]');
    if (own) return own;
  }
  return viewport;
}

// On arrival at a path: restore its scroll offset and move the focus to the
// screen's heading. The offset is tracked while scrolling, because by the
// time the path changes the old screen has already left the document.
export function useArrival(viewportRef: RefObject<HTMLElement | null>, pathname: string) {
  const offset = useRef(0);
  const container = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport) return;
    const store = useAppStore.getState();
    const epoch = store.projectUIEpoch;
    const target = scrollContainer(viewport);
    container.current = target;
    if (target !== viewport) viewport.scrollTop = 0;
    target.scrollTop = store.scrollPositions[pathname] ?? 0;
    offset.current = target.scrollTop;

    const heading = viewport.querySelector<HTMLElement>('[data-screen-heading]');
    if (heading) {
      heading.tabIndex = -1;
      heading.focus({ preventScroll: true });
    }

    return () => {
      // A project switch in between means the offset belongs to another project.
      const now = useAppStore.getState();
      if (now.projectUIEpoch === epoch) now.setScrollPosition(pathname, offset.current);
      container.current = null;
    };
  }, [viewportRef, pathname]);

  return (event: { target: EventTarget }) => {
    if (container.current && event.target === container.current) offset.current = container.current.scrollTop;
  };
}
