// What the integrations panel shows and calls, decided from the core's home record: the seven
// known sources, the counters, each row's status word and primary action, and the run history.
import type { IntegrationRun, IntegrationSource, IntegrationsHome } from '../../ipc-types';
import { clockText, sameLocalDay, shortMonthDay, timeOf } from '../meetings/timeText';

export type SourceGroup = 'direct' | 'local' | 'manual';

export interface KnownSource {
  id: string;
  title: string;
  text: string;
  primaryLabel: string;
  command: string;
  group: SourceGroup;
  // Fallback sources are manual utilities: never connected, never turned off.
  fallback: boolean;
}

export const KNOWN_SOURCES: readonly KnownSource[] = [
  { id: 'macos_calendar', title: 'Calendar Accounts', text: 'Google, Exchange, Outlook, Nextcloud, and CalDAV calendars already added to accounts on this computer.', primaryLabel: 'Connect calendar', command: 'set_integration_enabled', group: 'local', fallback: false },
  { id: 'macos_contacts', title: 'Contacts', text: 'Names, companies, and emails from the address books of accounts on this computer.', primaryLabel: 'Connect contacts', command: 'set_integration_enabled', group: 'local', fallback: false },
  { id: 'google_calendar_direct', title: 'Google Calendar (Direct)', text: 'Connect directly and securely to your Google Calendar locally.', primaryLabel: 'Connect Google', command: 'start_oauth_flow', group: 'direct', fallback: false },
  { id: 'outlook_calendar_direct', title: 'Outlook Calendar (Direct)', text: 'Connect directly and securely to your Outlook Calendar locally.', primaryLabel: 'Connect Outlook', command: 'start_oauth_flow', group: 'direct', fallback: false },
  { id: 'local_notes', title: 'Notes & Files', text: 'A folder Qel can rescan for note exports, documents, and local knowledge.', primaryLabel: 'Choose folder', command: 'connect_notes_folder', group: 'local', fallback: false },
  { id: 'ics_files', title: 'ICS File', text: 'Fallback for a calendar export that is not available through accounts on this computer.', primaryLabel: 'Import .ics', command: 'pick_and_import_ics', group: 'manual', fallback: true },
  { id: 'local_backup', title: 'Local Backup', text: 'Export profile, people, prep, Notes, proposals, and integration history.', primaryLabel: 'Export backup', command: 'export_local_backup', group: 'manual', fallback: true },
];

export function sourcesOf(group: SourceGroup): KnownSource[] {
  return KNOWN_SOURCES.filter((s) => s.group === group);
}

export function sourceTitle(id: string): string {
  return KNOWN_SOURCES.find((s) => s.id === id)?.title ?? id;
}

export function findSource(home: IntegrationsHome | null, id: string): IntegrationSource | undefined {
  return home?.sources?.find((s) => s.id === id);
}

export interface Counters {
  connected: number;
  attention: number;
  updating: number;
  meetings: number;
  people: number;
}

export function counters(home: IntegrationsHome | null): Counters {
  const sources = home?.sources ?? [];
  const count = (health: string) => sources.filter((s) => s.health === health).length;
  return {
    connected: count('connected'),
    attention: count('needs_attention'),
    updating: count('syncing'),
    meetings: home?.prep_candidates ?? 0,
    people: home?.people_count ?? 0,
  };
}

export type StatusWord = 'fallback' | 'connected' | 'updating' | 'needs attention' | 'not connected';

export function statusWord(known: KnownSource, health: string | null | undefined): StatusWord {
  if (known.fallback || health === 'manual_fallback') return 'fallback';
  if (health === 'connected') return 'connected';
  if (health === 'syncing') return 'updating';
  if (health === 'needs_attention') return 'needs attention';
  return 'not connected';
}

// Whether the row offers "Turn off" and "Update now".
export function isLive(known: KnownSource, health: string | null | undefined): boolean {
  return !known.fallback && (health === 'connected' || health === 'syncing');
}

export function primaryLabel(known: KnownSource, source: IntegrationSource | undefined, busy: boolean): string {
  if (busy) return 'Working...';
  if (source?.action_label) return source.action_label;
  if (!known.fallback && source?.health === 'connected') return 'Sync';
  return known.primaryLabel;
}

// One core call: what a button sends, and the busy key it holds while it runs.
export interface SourceCall {
  command: string;
  args?: Record<string, unknown>;
  busyKey: string;
}

const kDirect = new Set(['google_calendar_direct', 'outlook_calendar_direct']);

function connectCall(id: string): SourceCall {
  return kDirect.has(id)
    ? { command: 'start_oauth_flow', args: { provider: id }, busyKey: id }
    : { command: 'set_integration_enabled', args: { sourceId: id, enabled: true }, busyKey: id };
}

export function primaryCall(known: KnownSource, source: IntegrationSource | undefined): SourceCall {
  const id = known.id;
  switch (source?.action_kind ?? null) {
    case 'sync':
      return { command: 'sync_integration_now', args: { sourceId: id }, busyKey: id };
    case 'choose_folder':
      return { command: 'connect_notes_folder', busyKey: id };
    case 'import_ics':
      return { command: 'pick_and_import_ics', busyKey: id };
    case 'export_backup':
      return { command: 'export_local_backup', busyKey: id };
    case 'fix_permission':
      return {
        command: 'open_macos_privacy_settings',
        args: { pane: id === 'macos_contacts' ? 'contacts' : 'calendars' },
        busyKey: 'privacy-settings',
      };
    case 'connect':
      return connectCall(id);
    default:
      if (known.command === 'start_oauth_flow' || known.command === 'set_integration_enabled') return connectCall(id);
      return { command: known.command, busyKey: id };
  }
}

// What a browser does for a chooser command when the desktop's chooser cannot open: read the
// file itself, download the backup, or take a typed folder path. Null for every other command.
export type ChooserFallback = 'browser-file' | 'download' | 'typed-folder';

export function chooserFallback(command: string): ChooserFallback | null {
  if (command === 'pick_and_import_ics') return 'browser-file';
  if (command === 'export_local_backup') return 'download';
  if (command === 'connect_notes_folder') return 'typed-folder';
  return null;
}

// The bridge takes 16 MB a call; a calendar's text goes as one string.
export const BROWSER_CALENDAR_MAX_BYTES = 15_000_000;

// What a finished action says: an import or sync result's message, else a plain confirmation.
export function actionMessage(result: unknown): string {
  if (result !== null && typeof result === 'object' && typeof (result as { message?: unknown }).message === 'string') {
    return (result as { message: string }).message;
  }
  return 'Account updated.';
}

const kRunParts: [keyof IntegrationRun, string][] = [
  ['source_item_count', 'checked'],
  ['imported_count', 'added'],
  ['prep_count', 'meetings'],
  ['proposal_count', 'suggestions'],
  ['failure_count', "couldn't be added"],
];

export function runSummary(run: IntegrationRun): string {
  const parts = kRunParts.filter(([key]) => Number(run[key]) > 0).map(([key, word]) => `${run[key]} ${word}`);
  if (parts.length > 0) return parts.join(', ');
  return run.status === 'completed' ? 'No new changes' : run.status;
}

// Today's times as the clock, others as month and day; unreadable text as it stands.
export function panelTime(text: string, now: number = Date.now()): string {
  const ms = timeOf(text);
  if (ms === null) return text;
  return sameLocalDay(ms, now) ? clockText(ms) : shortMonthDay(ms);
}

export const kRecentRunsShown = 5;

// The core's sentence when the desktop's calendar and address-book service is not on the bus.
export const EDS_NOT_RUNNING = 'Evolution Data Server is not running on this desktop';

// A failure as the panel says it: the core's text, and for one the user can mend, what to do.
export function withNextStep(text: string): string {
  if (!text.startsWith(EDS_NOT_RUNNING)) return text;
  const sentence = /[.!?]$/.test(text) ? text : `${text}.`;
  return `${sentence} Qel reads the desktop's calendars and contacts through it: install the evolution-data-server package (GNOME and most desktops carry it), start Qel from the desktop session, then try again. Import .ics below works without it.`;
}
