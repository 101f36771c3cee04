// Qel's glyph: one closed curve, symmetric about the vertical axis, in a 100 x 100 box.
export const BRAND_MARK_PATH =
  'M50 6 C60 6 71 18 76 32 C82 48 86 66 80 80 C74 92 62 95 50 95 C38 95 26 92 20 80 C14 66 18 48 24 32 C29 18 40 6 50 6 Z';

export interface BrandMarkProps {
  size?: number;
  color?: string;
  eyeColor?: string;
  className?: string;
  ariaLabel?: string;
}

export function BrandMark({ size = 24, color = 'currentColor', eyeColor, className, ariaLabel = 'Qel' }: BrandMarkProps) {
  return (
    <svg role="img" aria-label={ariaLabel} width={size} height={size} viewBox="0 0 100 100" className={className}>
      <path d={BRAND_MARK_PATH} fill={color} />
      {eyeColor && (
        <>
          <circle cx={42} cy={56} r={1.6} fill={eyeColor} />
          <circle cx={58} cy={56} r={1.6} fill={eyeColor} />
        </>
      )}
    </svg>
  );
}
