// What Qel is doing, drawn as the brand mark: shown or hidden by the presence mode, pulsing only
// while on screen and allowed to move.
import { useRef } from 'react';
import { useOnScreen } from '../hooks/useOnScreen';
import { usePresenceMode } from '../hooks/usePresenceMode';
import { useReducedMotion } from '../hooks/useReducedMotion';
import { PRESENCE_SIZES, presenceAnimated, presenceLabel, presenceVisible, type PresenceSize } from '../theme/presence';
import { BrandMark } from './BrandMark';

export interface PresenceFigureProps {
  state: string;
  size?: PresenceSize;
  decorative?: boolean;
  label?: string;
  forceVisible?: boolean;
  forceAnimate?: boolean;
}

export function PresenceFigure(props: PresenceFigureProps) {
  const mode = usePresenceMode();
  if (!presenceVisible(mode, props.state, props.forceVisible)) return null;
  return <VisibleFigure {...props} mode={mode} />;
}

function VisibleFigure({
  state, size = 'medium', decorative = true, label, forceAnimate = false, mode,
}: PresenceFigureProps & { mode: ReturnType<typeof usePresenceMode> }) {
  const ref = useRef<HTMLDivElement>(null);
  const onScreen = useOnScreen(ref);
  const reducedMotion = useReducedMotion();
  const animated = presenceAnimated({ mode, state, onScreen, reducedMotion, forceAnimate });
  const px = PRESENCE_SIZES[size] ?? PRESENCE_SIZES.medium;
  return (
    <div
      ref={ref}
      className={animated ? 'qel-presence animate-pulse' : 'qel-presence'}
      style={{ width: px, height: px, minWidth: px, minHeight: px }}
      data-qel-presence-state={state}
      data-qel-presence-mode={mode}
      data-qel-presence-animated={animated ? 'true' : 'false'}
      aria-hidden={decorative ? true : undefined}
      aria-label={decorative ? undefined : (label ?? presenceLabel(state))}
      role={decorative ? undefined : 'img'}
    >
      <BrandMark size={px} ariaLabel={decorative ? '' : (label ?? presenceLabel(state))} className="pointer-events-none select-none" />
    </div>
  );
}
