// Small wording helpers the views share.

// The text with its first character in upper case ("dana lee" → "Dana lee").
export function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// What every view calls a meeting (recorded or planned) that has no title.
export const UNTITLED_MEETING = 'Untitled meeting';

export function meetingTitle(title: string | null | undefined): string {
  return title && title.trim() !== '' ? title : UNTITLED_MEETING;
}

// How long a meeting lasted, in the same words on every view: seconds under a minute (so a short
// meeting never reads as 0), then whole minutes, then hours and minutes.
export function meetingLength(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  return m < 60 ? `${m}m` : `${Math.floor(m / 60)}h ${m % 60}m`;
}
