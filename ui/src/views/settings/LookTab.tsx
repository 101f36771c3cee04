// The Look tab: Qel's presence mode, the atmosphere, the theme mode and the text size. Every
// choice is stored and applied at once; the page holds none of them beyond what it draws.
import { Minus, Plus, RotateCcw } from 'lucide-react';
import { useState } from 'react';
import { AtmosphereScene } from '../../components/AtmosphereScene';
import { PresenceFigure } from '../../components/PresenceFigure';
import { useTheme } from '../../components/ThemeProvider';
import { usePresenceMode } from '../../hooks/usePresenceMode';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { ATMOSPHERE_IDS, ATMOSPHERES, paletteFor, type AtmosphereId } from '../../theme/atmospheres';
import { PRESENCE_MODES, storePresenceMode, type PresenceMode } from '../../theme/presence';
import { applyAtmosphere, readAtmosphere, readReducedMotion, storeAtmosphere, storeReducedMotion, type ThemeMode } from '../../theme/theme';
import { readZoom, resetZoom, setZoom, stepZoom, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP } from '../../theme/zoom';
import { Section } from './Section';

// The figure each presence card shows; companion and playful always move, minimal follows the
// ordinary rule.
const kCardFigure: Record<PresenceMode, { state: string; forceAnimate: boolean }> = {
  companion: { state: 'thinking', forceAnimate: true },
  minimal: { state: 'newInfo', forceAnimate: false },
  playful: { state: 'easterSleepy', forceAnimate: true },
};

const kThemeModes: [ThemeMode, string][] = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

export function LookTab() {
  const mode = usePresenceMode();
  const { theme, resolvedTheme, setTheme } = useTheme();
  // Without a stored choice Aurora is marked, but the style sheet's colours stay until a press.
  const [atmosphere, setAtmosphere] = useState<AtmosphereId>(() => readAtmosphere() ?? 'aurora');
  const [reduced, setReduced] = useState(readReducedMotion);
  const [zoom, setZoomShown] = useState(readZoom);
  useWindowEvent('app-zoom:change', (e) => {
    const next = (e as CustomEvent<{ zoom?: number }>).detail?.zoom;
    setZoomShown(typeof next === 'number' ? next : readZoom());
  });

  const chooseAtmosphere = (id: AtmosphereId) => {
    setAtmosphere(id);
    storeAtmosphere(id);
    applyAtmosphere(id, resolvedTheme);
  };
  const toggleReduced = (flag: boolean) => {
    setReduced(flag);
    storeReducedMotion(flag);
  };
  const selected = ATMOSPHERES[atmosphere];

  return (
    <div className="flex flex-col gap-6">
      <Section title="Qel presence">
        <div className="grid grid-cols-3 gap-2">
          {PRESENCE_MODES.map((m) => {
            const active = m.id === mode;
            return (
              <button
                key={m.id}
                type="button"
                aria-pressed={active}
                onClick={() => storePresenceMode(m.id)}
                className={
                  'flex flex-col items-start gap-1 rounded-lg border p-3 text-left ' +
                  (active ? 'border-[var(--accent)] bg-[var(--accent-muted)]' : 'border-[var(--border-default)]')
                }
              >
                <PresenceFigure state={kCardFigure[m.id].state} size="small" forceVisible forceAnimate={kCardFigure[m.id].forceAnimate} />
                <span className="text-sm font-medium">{m.label}</span>
                {active && <span className="text-xs text-[var(--accent-text)]">Active</span>}
                <span className="text-xs text-[var(--text-tertiary)]">{m.description}</span>
              </button>
            );
          })}
        </div>
        <p className="text-xs text-[var(--text-tertiary)]">
          Reduce Motion in Atmosphere freezes Qel to still frames. Playful surprises only happen while idle, never during recording.
        </p>
      </Section>

      <Section title="Look and feel">
        <div className="grid grid-cols-5 gap-2">
          {ATMOSPHERE_IDS.map((id) => {
            const a = ATMOSPHERES[id];
            const palette = paletteFor(id, resolvedTheme);
            const chosen = id === atmosphere;
            return (
              <button
                key={id}
                type="button"
                aria-pressed={chosen}
                aria-label={a.name}
                title={`${a.name} - ${palette.label}`}
                onClick={() => chooseAtmosphere(id)}
                className={'relative aspect-[8/5] overflow-hidden rounded-md border ' + (chosen ? 'border-[var(--accent)]' : 'border-[var(--border-default)]')}
              >
                <AtmosphereScene id={id} paused={reduced} />
                <span className="absolute inset-x-0 bottom-0 bg-gradient-to-t from-black/70 to-transparent px-1.5 pb-1 pt-4 text-left text-[10px] uppercase tracking-wider" style={{ color: palette.ink1, fontVariant: 'small-caps' }}>
                  {a.name}
                </span>
                {chosen && (
                  <span
                    aria-hidden
                    className="absolute right-1 top-1 flex h-5 w-5 items-center justify-center rounded-full text-xs"
                    style={{ background: 'var(--accent)', color: palette.paper1 }}
                  >
                    ✓
                  </span>
                )}
              </button>
            );
          })}
        </div>
        <div className="flex items-center justify-between text-sm">
          <span>{`${selected.name} · ${paletteFor(atmosphere, resolvedTheme).label}`}</span>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={reduced} onChange={(e) => toggleReduced(e.target.checked)} />
            Reduce motion
          </label>
        </div>
      </Section>

      <Section title="Theme">
        <div className="flex gap-2">
          {kThemeModes.map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
              className={
                'rounded-md px-3 py-1.5 text-sm ' +
                (theme === value ? 'bg-[var(--accent)] text-[var(--text-inverse)]' : 'glass-button')
              }
            >
              {label}
            </button>
          ))}
        </div>
      </Section>

      <Section title="Zoom">
        <div className="flex items-center gap-2 text-sm">
          <span className="flex-1">
            Text size <span className="t-num">{`${Math.round(zoom * 100)}%`}</span>
          </span>
          <button type="button" title="Zoom out" aria-label="Zoom out" onClick={() => stepZoom(-1)} className="glass-button rounded-md p-1">
            <Minus size={14} aria-hidden />
          </button>
          <button type="button" title="Reset zoom" aria-label="Reset zoom" onClick={() => resetZoom()} className="glass-button rounded-md p-1">
            <RotateCcw size={14} aria-hidden />
          </button>
          <button type="button" title="Zoom in" aria-label="Zoom in" onClick={() => stepZoom(1)} className="glass-button rounded-md p-1">
            <Plus size={14} aria-hidden />
          </button>
        </div>
        <input
          type="range"
          aria-label="Text size"
          min={ZOOM_MIN}
          max={ZOOM_MAX}
          step={ZOOM_STEP}
          value={zoom}
          onChange={(e) => setZoom(Number(e.target.value))}
        />
        <div className="flex justify-between text-xs text-[var(--text-tertiary)]">
          <span>Smaller</span>
          <span>Ctrl - / Ctrl + / Ctrl 0</span>
          <span>Larger</span>
        </div>
      </Section>
    </div>
  );
}
