import { useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { draggedPlacement, type Placement } from './select-model';

interface DragStart {
  pointerId: number;
  x: number;
  y: number;
}

// Moves a handle with the pointer and reports where it was let go. The
// handle is only drawn offset while dragging; the stored placement changes
// once, on release.
export function usePlacementDrag(
  canvasRef: RefObject<HTMLElement | null>,
  placement: Placement,
  onPlaced: (placement: Placement) => void,
  disabled: boolean,
) {
  const start = useRef<DragStart | null>(null);
  const [offset, setOffset] = useState<{ dx: number; dy: number } | null>(null);

  const end = () => {
    start.current = null;
    setOffset(null);
  };

  return {
    dragging: offset !== null,
    offset: offset ?? { dx: 0, dy: 0 },
    handlers: {
      onPointerDown(e: ReactPointerEvent<HTMLElement>) {
        if (disabled || e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        start.current = { pointerId: e.pointerId, x: e.clientX, y: e.clientY };
        setOffset({ dx: 0, dy: 0 });
      },
      onPointerMove(e: ReactPointerEvent<HTMLElement>) {
        const from = start.current;
        if (!from || from.pointerId !== e.pointerId) return;
        setOffset({ dx: e.clientX - from.x, dy: e.clientY - from.y });
      },
      onPointerUp(e: ReactPointerEvent<HTMLElement>) {
        const from = start.current;
        if (!from || from.pointerId !== e.pointerId) return;
        end();
        const rect = canvasRef.current?.getBoundingClientRect();
        const size = { width: rect?.width ?? 0, height: rect?.height ?? 0 };
        onPlaced(draggedPlacement(placement, e.clientX - from.x, e.clientY - from.y, size));
      },
      // A drag the system took away (a touch turned into a scroll, the
      // window lost the pointer) is abandoned, not placed.
      onPointerCancel(e: ReactPointerEvent<HTMLElement>) {
        if (start.current?.pointerId === e.pointerId) end();
      },
    },
  };
}
