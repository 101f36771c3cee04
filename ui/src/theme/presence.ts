// The presence figure's modes, states and sizes, and the decisions of when a figure shows and
// when it moves.
import { readStored, writeStored } from './storage';

export type PresenceMode = 'companion' | 'minimal' | 'playful';
export const PRESENCE_MODE_KEY = 'quorvane.qelPresence.mode';
export const PRESENCE_EVENT = 'quorvane:qel-presence-changed';

export const PRESENCE_MODES: readonly { id: PresenceMode; label: string; description: string }[] = [
  { id: 'companion', label: 'Companion', description: 'Qel appears for work states and meaningful updates.' },
  { id: 'minimal', label: 'Minimal', description: 'Only important updates and steering moments.' },
  { id: 'playful', label: 'Playful', description: 'Companion mode plus rare idle surprises.' },
];

export const PRESENCE_STATES = {
  idle: { label: 'Qel is ready', animation: 'qel_intro_wave' },
  intro: { label: 'Qel says hello', animation: 'qel_intro_wave' },
  permissions: { label: 'Qel is checking permissions', animation: 'qel_permissions_checklist' },
  reading: { label: 'Qel is reading', animation: 'qel_reading_user_message' },
  writing: { label: 'Qel is writing', animation: 'qel_writing_reply' },
  thinking: { label: 'Qel is thinking', animation: 'qel_thinking' },
  newInfo: { label: 'Qel found something new', animation: 'qel_new_info_arrived' },
  listening: { label: 'Qel is listening', animation: 'qel_listening_live' },
  nudge: { label: 'Qel has a nudge', animation: 'qel_nudge_ready' },
  researching: { label: 'Qel is researching', animation: 'qel_researching' },
  filing: { label: 'Qel is filing notes', animation: 'qel_filing' },
  needsSteering: { label: 'Qel needs steering', animation: 'qel_needs_steering' },
  complete: { label: 'Qel finished', animation: 'qel_after_meeting_complete' },
  speakerNames: { label: 'Qel is matching speakers', animation: 'qel_speaker_identification_named_demo' },
  easterSleepy: { label: 'Qel is taking a quick rest', animation: 'qel_sleepy_idle_easter_egg' },
} as const;

export type PresenceState = keyof typeof PRESENCE_STATES;

export const PRESENCE_SIZES = { micro: 18, compact: 24, small: 34, medium: 58, large: 88, hero: 132 } as const;
export type PresenceSize = keyof typeof PRESENCE_SIZES;

export function presenceLabel(state: string): string {
  return (PRESENCE_STATES as Record<string, { label: string }>)[state]?.label ?? PRESENCE_STATES.idle.label;
}

export function parsePresenceMode(value: string | null): PresenceMode {
  return value === 'minimal' || value === 'playful' ? value : 'companion';
}

export function readPresenceMode(): PresenceMode {
  return parsePresenceMode(readStored(PRESENCE_MODE_KEY));
}

export function storePresenceMode(mode: PresenceMode): void {
  writeStored(PRESENCE_MODE_KEY, mode);
  window.dispatchEvent(new CustomEvent(PRESENCE_EVENT, { detail: mode }));
}

// States worth showing even to someone who asked for a quiet companion.
const kAlwaysShown = new Set<string>(['newInfo', 'needsSteering', 'permissions', 'complete']);

export function presenceVisible(mode: PresenceMode, state: string, forceVisible = false): boolean {
  return forceVisible || mode !== 'minimal' || kAlwaysShown.has(state);
}

export interface AnimateInputs {
  mode: PresenceMode;
  state: string;
  onScreen: boolean;
  reducedMotion: boolean;
  forceAnimate?: boolean;
}

export function presenceAnimated({ mode, state, onScreen, reducedMotion, forceAnimate }: AnimateInputs): boolean {
  if (forceAnimate) return true;
  if (!onScreen || reducedMotion || mode === 'minimal') return false;
  if (mode === 'playful') return true;
  return state !== 'idle' && state !== 'easterSleepy';
}
