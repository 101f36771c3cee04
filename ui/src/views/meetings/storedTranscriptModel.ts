// What a stored transcript's avatars say. A label the core gave a voice it could not name ("You",
// "Speaker 2", "Others") is that voice's final label, not a name still pending: its badge reads
// the label short, and a person's name reads as initials.
import { initials, UNKNOWN_SPEAKER } from '../floating/floatingModel';
import { isNamedSpeaker } from '../floating/transcriptRules';

export function speakerBadge(name: string): string {
  const label = name.trim();
  if (label === UNKNOWN_SPEAKER || label === '') return '?';
  if (isNamedSpeaker(label) && !/^\(.*\)$/.test(label)) return initials(label);
  const numbered = /^speaker (\d+)$/i.exec(label);
  if (numbered) return `S${numbered[1]}`;
  return [...label.replace(/[()]/g, '')][0]?.toUpperCase() ?? '?';
}
