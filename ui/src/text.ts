// Small wording helpers the views share.

// The text with its first character in upper case ("dana lee" → "Dana lee").
export function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A count and its noun, singular for exactly one: "1 fact", "2 facts", "0 facts".
export function counted(n: number, singular: string, plural = `${singular}s`): string {
  return `${n} ${n === 1 ? singular : plural}`;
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

// With no local language model file the assistant cannot answer anywhere: every view says so in
// these words, with the folder the core reads model files from.
export const NO_MODEL_TITLE = 'No language model is installed';

export function noModelText(folder: string | null, inSettings = false): string {
  const where = folder ? `Place a .gguf model file in ${folder}` : 'Place a .gguf model file in the language-model folder';
  return `${NO_MODEL_TITLE}. ${where}, then press Wake up${inSettings ? '' : ' in Settings → AI'}.`;
}

// The folder in the core's no-model error ("No AI model found. Place a .gguf file in <folder>/"),
// or null when the text is another error.
export function noModelFolder(error: string): string | null {
  const match = /^No AI model found(?:\. Place a \.gguf file in (.+))?$/.exec(error.trim());
  if (!match) return null;
  return match[1] ?? '';
}

// The core's refusal to start a meeting without a speech model, as it says it.
export const NO_SPEECH_MODEL_ERROR = 'No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.';

// What the user does about it: nothing downloads a speech model, the file is placed by hand in the
// core's models folder, and the next start finds it.
export function speechModelHelp(folder: string | null): string {
  const where = folder ? `in ${folder}` : 'in the models folder of the data folder';
  return `Place ggml-large-v3-turbo.bin (preferred) or ggml-distil-large-v3.5.bin ${where}. The next start uses it; no restart is needed.`;
}
