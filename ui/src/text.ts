// Small wording helpers the views share.

// The text with its first character in upper case ("dana lee" → "Dana lee").
export function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
