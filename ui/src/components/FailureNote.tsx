// The failure of an action, drawn where the user acted: the core's reason in the danger colours.
export function FailureNote({ text, className = '' }: { text: string | null | undefined; className?: string }) {
  if (!text) return null;
  return (
    <p role="alert" className={`rounded-md border border-[var(--danger)] bg-[var(--danger-muted)] px-2 py-1 text-xs text-[var(--danger-text)] ${className}`}>
      {text}
    </p>
  );
}
