// The two button looks of the full-window screens (guide and sign-in).
export const PRIMARY_BUTTON =
  'rounded-lg bg-[var(--accent)] px-4 py-2 text-sm font-medium text-[var(--text-inverse)] hover:bg-[var(--accent-hover)] ' +
  'disabled:cursor-not-allowed disabled:opacity-50';
export const QUIET_BUTTON =
  'rounded-lg px-3 py-2 text-sm text-[var(--text-secondary)] hover:bg-[var(--bg-raised)] disabled:cursor-not-allowed disabled:opacity-50';
