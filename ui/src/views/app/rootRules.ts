// The root app's decisions, apart from its drawing: which speech model is shown as chosen,
// whether a navigation goes ahead, and what the chat panel talks about afterwards.
import type { ModelInfo, RecordingState } from '../../ipc-types';

export type ViewName =
  | 'setup'
  | 'login'
  | 'meetings'
  | 'archive'
  | 'recording'
  | 'activity'
  | 'notes'
  | 'meeting-prep'
  | 'settings';

export interface NavParams {
  prepId?: string;
  sessionId?: string;
}

export interface ChatContext {
  type: 'general' | 'meeting' | 'prep' | 'notes';
  id?: string;
  label: string;
}

export const GENERAL_CHAT: ChatContext = { type: 'general', label: 'General' };

// What the core answers when it cannot say which model is chosen.
export const DEFAULT_SPEECH_MODEL = 'large-v3-turbo';
// Shown as chosen while nothing is downloaded: the smaller model is the one to fetch first.
export const FIRST_DOWNLOAD_MODEL = 'distil-large-v3.5';

// The chosen model among the downloaded ones; `answer` is what the core named (only asked for
// when something is downloaded). With nothing downloaded, the model to fetch first.
export function chooseActiveModel(models: readonly ModelInfo[], answer: string | null): string | null {
  const downloaded = models.filter((m) => m.is_downloaded);
  if (downloaded.length > 0) {
    return downloaded.some((m) => m.name === answer) ? answer : downloaded[0].name;
  }
  if (models.some((m) => m.name === FIRST_DOWNLOAD_MODEL)) return FIRST_DOWNLOAD_MODEL;
  return models[0]?.name ?? null;
}

export type Navigation = 'login' | 'refused' | 'go';

// Signed out, everything leads to sign-in; a running meeting keeps the user on its view.
export function navigationOutcome(p: {
  signedIn: boolean;
  current: ViewName;
  recordingState: RecordingState;
  target: ViewName;
}): Navigation {
  if (!p.signedIn && p.target !== 'login') return 'login';
  if (p.current === 'recording' && p.recordingState !== 'idle' && p.target !== 'recording') return 'refused';
  return 'go';
}

// The chat context after navigating to `target`; undefined keeps the current one. A prep's
// context is settled once its title is known (see the root).
export function chatContextAfter(target: ViewName): ChatContext | undefined {
  if (target === 'notes') return { type: 'notes', label: 'Notes' };
  if (target === 'meetings' || target === 'activity' || target === 'settings') return GENERAL_CHAT;
  return undefined;
}

// Background research pauses while a meeting is in front of the user.
export function meetingInFocus(view: ViewName, chat: ChatContext['type']): boolean {
  return view === 'recording' || chat === 'meeting';
}

// Below this width the chat panel folds away and opens over the view: beside a view it left the
// view under 440 px at 700 px wide.
export const NARROW_WINDOW_QUERY = '(max-width: 819px)';
