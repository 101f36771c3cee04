// The page's shared springs: every animated control takes one of these or gives its own inline.
export const SPRINGS = {
  snappy: { type: 'spring', stiffness: 400, damping: 25, mass: 0.8 },
  smooth: { type: 'spring', stiffness: 200, damping: 24, mass: 1 },
  bouncy: { type: 'spring', stiffness: 300, damping: 18, mass: 1 },
  gentle: { type: 'spring', stiffness: 120, damping: 20, mass: 1 },
} as const;
