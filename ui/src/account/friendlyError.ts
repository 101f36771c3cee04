// Which failure texts a person may see as they stand. The account service writes whole
// sentences for people; anything that looks like a status line, a stack or a code fragment
// gives way to the caller's own sentence.

const kMinChars = 6;
const kMaxChars = 240;
const kTechnicalWords = /\b(?:HTTP|status|undefined|null|Cannot read|TypeError|ReferenceError|stack)\b/i;
const kCodeMarks = /[(){}<>[\]\\]/;

function readsAsSentence(message: string): boolean {
  const length = [...message].length;
  if (length < kMinChars || length > kMaxChars) return false;
  if (/^\s*[a-z]/.test(message)) return false;
  if (kTechnicalWords.test(message) || kCodeMarks.test(message)) return false;
  return /[.!?] *$/.test(message);
}

export function friendlyErrorMessage(error: unknown, fallback: string): string {
  if (!(error instanceof Error)) return fallback;
  return readsAsSentence(error.message) ? error.message : fallback;
}
