// The status bar's texts, apart from its drawing.
import { readCoreTime } from '../coreTime';
import type { AccountIdentity } from '../ipc-types';

// Long ids (UUIDs) keep their head and tail, enough to tell two workspaces apart.
export function shortOrgId(id: string): string {
  const chars = [...id];
  return chars.length <= 12 ? id : `${chars.slice(0, 8).join('')}…${chars.slice(-4).join('')}`;
}

export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${s}s`;
}

export type ConnectionTone = 'online' | 'connecting' | 'offline';

// A workspace account counts as online unless the caller says it is still connecting.
export function connectionTone(connectionStatus: string, mode: AccountIdentity['mode'] | undefined): ConnectionTone {
  if (connectionStatus === 'connecting') return 'connecting';
  if (connectionStatus === 'connected' || mode === 'corporate') return 'online';
  return 'offline';
}

export const CONNECTION_WORD: Record<ConnectionTone, string> = {
  online: 'Online',
  connecting: 'Connecting...',
  offline: 'Offline',
};

export function workspaceLabel(identity: AccountIdentity | null): string {
  if (!identity) return 'Local workspace';
  if (identity.mode === 'personal') return 'Personal workspace';
  const name = identity.orgName || 'Quorvane';
  return identity.orgId ? `${name} · Org ${shortOrgId(identity.orgId)}` : name;
}

export function accountTooltip(identity: AccountIdentity | null): string {
  const email = identity?.email || 'Not signed in';
  return identity?.orgId ? `${email} · Org ID: ${identity.orgId}` : `${email} · ${workspaceLabel(identity)}`;
}

export type SyncState = { kind: 'syncing' } | { kind: 'done'; lastSyncedAt: Date } | { kind: 'failed' };

// One "meeting-sync://state" payload applied to the last state; states the bar does not show
// keep what it had.
export function nextSyncState(previous: SyncState | null, payload: unknown, now: () => Date = () => new Date()): SyncState | null {
  const p = (payload ?? {}) as { state?: unknown; lastSyncedAt?: unknown };
  if (p.state === 'syncing') return { kind: 'syncing' };
  if (p.state === 'failed') return { kind: 'failed' };
  if (p.state === 'synced') {
    const at = typeof p.lastSyncedAt === 'string' ? readCoreTime(p.lastSyncedAt, () => now().getTime()) : null;
    return { kind: 'done', lastSyncedAt: at && !Number.isNaN(at.getTime()) ? at : now() };
  }
  return previous;
}

export const SYNC_WORD: Record<SyncState['kind'], string> = {
  syncing: 'Meeting syncing',
  done: 'Meeting synced',
  failed: 'Meeting sync failed',
};
