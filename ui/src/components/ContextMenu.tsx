// The page's one right-click menu: drawn at the pointer, moved back inside the window when it
// would overflow, closed by a press outside it or by Escape.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

export interface ContextMenuItem {
  label: string;
  onClick: () => void;
  danger?: boolean;
  divider?: boolean;
}

export interface ContextMenuProps {
  x: number;
  y: number;
  items: ContextMenuItem[];
  onClose: () => void;
}

// Where a menu of `width` x `height` opened at (x, y) is drawn: flipped to the pointer's other
// side on each axis where it would leave the window.
export function placeMenu(x: number, y: number, width: number, height: number, viewport: { width: number; height: number }) {
  return {
    left: x + width > viewport.width ? x - width : x,
    top: y + height > viewport.height ? y - height : y,
  };
}

export function ContextMenu({ x, y, items, onClose }: ContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    if (!box) return;
    setPosition(placeMenu(x, y, box.width, box.height, { width: window.innerWidth, height: window.innerHeight }));
  }, [x, y]);

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) closeRef.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeRef.current();
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, []);

  return (
    <div
      ref={ref}
      role="menu"
      className="glass-card fixed z-[1000] min-w-[160px] rounded-lg py-1"
      style={{ left: position.left, top: position.top }}
    >
      {items.map((item, i) => (
        <div key={`${i}-${item.label}`}>
          {item.divider && <div role="separator" className="my-1 h-px bg-[var(--border-default)]" />}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              item.onClick();
              onClose();
            }}
            className={
              'w-full px-3 py-1.5 text-left text-sm ' +
              (item.danger ? 'text-[var(--danger-text)] hover:bg-[var(--danger-muted)]' : 'hover:bg-[var(--bg-raised)]')
            }
          >
            {item.label}
          </button>
        </div>
      ))}
    </div>
  );
}
