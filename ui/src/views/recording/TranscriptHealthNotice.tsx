// One line under the meeting's header on how its transcript is being made: live captions behind
// or skipped while it records, the after-meeting decode's progress once it has ended. Nothing
// when all is well.
export function TranscriptHealthNotice({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <p role="status" className="border-b border-[var(--border-default)] px-6 py-1.5 text-xs text-[var(--text-secondary)]">
      {text}
    </p>
  );
}
