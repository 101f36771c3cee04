// The microphone pill of the meeting header: mute on the left, the input-device list behind the
// chevron. The list is drawn at the top of the page, fixed under the pill, so no column or
// clipping ancestor cuts it off.
import { Check, ChevronDown, Mic, MicOff } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { AudioDevice } from '../../ipc-types';

export interface MicControlProps {
  muted: boolean;
  onToggleMute: () => void;
  devices: AudioDevice[];
  selectedDeviceId: string | undefined;
  onSelectDevice: (id: string) => void;
}

const kListGapPx = 4;

export function deviceName(devices: AudioDevice[], id: string | undefined): string {
  return (id ? devices.find((d) => d.id === id)?.name : undefined) ?? 'System default';
}

export function MicControl({ muted, onToggleMute, devices, selectedDeviceId, onSelectDevice }: MicControlProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState({ top: 0, right: 0 });
  const pillRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!open) return;
    const follow = () => {
      const box = pillRef.current?.getBoundingClientRect();
      if (box) setPlace({ top: box.bottom + kListGapPx, right: window.innerWidth - box.right });
    };
    follow();
    window.addEventListener('resize', follow);
    window.addEventListener('scroll', follow, true);
    return () => {
      window.removeEventListener('resize', follow);
      window.removeEventListener('scroll', follow, true);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!listRef.current?.contains(target) && !pillRef.current?.contains(target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  const choose = (id: string) => {
    onSelectDevice(id);
    setOpen(false);
  };
  const entry = (id: string, label: string) => (
    <button
      key={id || 'system-default'}
      type="button"
      role="menuitemradio"
      aria-checked={selectedDeviceId === id}
      onClick={() => choose(id)}
      className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-[var(--bg-raised)]"
    >
      <span className="w-3.5">{selectedDeviceId === id && <Check aria-hidden size={14} />}</span>
      {label}
    </button>
  );

  return (
    <div ref={pillRef} className="glass-button flex items-center rounded-full">
      <button
        type="button"
        onClick={onToggleMute}
        aria-pressed={muted}
        aria-label={muted ? 'Unmute microphone' : 'Mute microphone'}
        title={muted ? 'Mic OFF — only system audio captured. Click to unmute.' : 'Mic ON — your voice is being captured. Click to mute.'}
        className={
          'flex items-center gap-1 rounded-l-full px-3 py-1 text-sm' +
          (muted ? ' bg-[var(--danger-muted)] text-[var(--danger-text)]' : '')
        }
      >
        {muted ? <MicOff aria-hidden size={14} /> : <Mic aria-hidden size={14} />}
        {muted ? 'Muted' : 'Mic'}
      </button>
      <button
        type="button"
        aria-label="Choose microphone device"
        aria-expanded={open}
        title={`Choose mic — currently: ${deviceName(devices, selectedDeviceId)}`}
        onClick={() => setOpen((o) => !o)}
        className="rounded-r-full border-l border-[var(--border-default)] px-1.5 py-1"
      >
        <ChevronDown aria-hidden size={14} />
      </button>
      {open &&
        createPortal(
          <div
            ref={listRef}
            role="menu"
            aria-label="Audio input devices"
            className="glass-panel fixed z-50 max-h-[280px] min-w-[220px] overflow-y-auto rounded-lg border border-[var(--border-default)] py-1 shadow-lg"
            style={{ top: place.top, right: place.right }}
          >
            {entry('', 'System default')}
            {devices.length > 0 ? (
              <>
                <div role="separator" className="my-1 border-t border-[var(--border-default)]" />
                {devices.map((d) => entry(d.id, d.is_default ? `${d.name} (default)` : d.name))}
              </>
            ) : (
              <div className="px-3 py-1.5 text-xs text-[var(--text-tertiary)]">No additional input devices</div>
            )}
          </div>,
          document.body,
        )}
    </div>
  );
}
