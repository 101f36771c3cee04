import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountIdentity } from '../ipc-types';
import { fakeCore } from '../testing/fakeCore';
import { StatusBar } from './StatusBar';
import { accountTooltip, connectionTone, formatElapsed, nextSyncState, shortOrgId, workspaceLabel } from './statusText';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

const uuid = '0f8fad5b-d9cb-469f-a165-70867728950e';
const corporate: AccountIdentity = { mode: 'corporate', email: 'ana@acme.test', orgId: uuid, orgName: 'Acme' };
const personal: AccountIdentity = { mode: 'personal', email: 'ana@mail.test', orgId: null, orgName: null };

describe('status texts', () => {
  it.each([
    [3725, '1h 2m'],
    [3600, '1h 0m'],
    [65, '1m 5s'],
    [60, '1m 0s'],
    [9, '9s'],
    [0, '0s'],
  ])('%i s reads %s', (s, want) => expect(formatElapsed(s)).toBe(want));

  it.each([
    [uuid, '0f8fad5b…950e'],
    ['abcdefghijkl', 'abcdefghijkl'],
    ['abcdefghijklm', 'abcdefgh…jklm'],
  ])('org id %s shows as %s', (id, want) => expect(shortOrgId(id)).toBe(want));

  it.each([
    { status: 'connected', mode: undefined, want: 'online' },
    { status: 'disconnected', mode: 'corporate', want: 'online' },
    { status: 'connecting', mode: 'corporate', want: 'connecting' },
    { status: 'disconnected', mode: 'personal', want: 'offline' },
    { status: 'disconnected', mode: undefined, want: 'offline' },
  ] as const)('$status with $mode account is $want', ({ status, mode, want }) => {
    expect(connectionTone(status, mode)).toBe(want);
  });

  it.each([
    { who: corporate, label: 'Acme · Org 0f8fad5b…950e', tip: `ana@acme.test · Org ID: ${uuid}` },
    { who: { ...corporate, orgId: null, orgName: '' }, label: 'Quorvane', tip: 'ana@acme.test · Quorvane' },
    { who: personal, label: 'Personal workspace', tip: 'ana@mail.test · Personal workspace' },
    { who: null, label: 'Local workspace', tip: 'Not signed in · Local workspace' },
  ])('workspace $label', ({ who, label, tip }) => {
    expect(workspaceLabel(who)).toBe(label);
    expect(accountTooltip(who)).toBe(tip);
  });

  it('keeps the last sync state for states it does not show, and reads the synced time', () => {
    const now = new Date('2026-01-01T00:00:00Z');
    expect(nextSyncState(null, { state: 'idle' })).toBeNull();
    expect(nextSyncState({ kind: 'failed' }, { state: 'whatever' })).toEqual({ kind: 'failed' });
    expect(nextSyncState(null, { state: 'synced', lastSyncedAt: '2026-02-03 04:05:06' }, () => now)).toEqual({
      kind: 'done', lastSyncedAt: new Date('2026-02-03T04:05:06Z'),
    });
    expect(nextSyncState(null, { state: 'synced', lastSyncedAt: 'garbage' }, () => now)).toEqual({ kind: 'done', lastSyncedAt: now });
    expect(nextSyncState(null, { state: 'synced' }, () => now)).toEqual({ kind: 'done', lastSyncedAt: now });
  });
});

describe('StatusBar', () => {
  beforeEach(() => fakeCore.reset());

  const bar = (props: Partial<Parameters<typeof StatusBar>[0]> = {}) =>
    render(
      <StatusBar connectionStatus="disconnected" elapsedSeconds={65} recordingState="recording" sidePanelOpen={false}
        onToggleSidePanel={() => {}} {...props} />,
    );

  it('shows the sync word only for a workspace account', async () => {
    let who: AccountIdentity = personal;
    fakeCore.install({ get_account_identity: () => who });
    bar();
    await screen.findByText('Personal workspace');
    act(() => fakeCore.push('meeting-sync://state', { state: 'syncing' }));
    expect(screen.queryByText('Meeting syncing')).toBeNull();

    who = corporate;
    await act(async () => fireEvent.focus(window));
    await screen.findByText('Acme · Org 0f8fad5b…950e');
    expect(screen.getByText('Meeting syncing')).toBeTruthy();
    act(() => fakeCore.push('meeting-sync://state', { state: 'failed' }));
    expect(screen.getByText('Meeting sync failed')).toBeTruthy();
    expect(screen.getByText('Online')).toBeTruthy();
  });

  it('falls back to the local form when the identity read fails or is incomplete', async () => {
    fakeCore.install({ get_account_identity: () => ({ mode: 'team', email: 'x@y.test' }) });
    bar({ recordingState: 'idle' });
    await waitFor(() => expect(fakeCore.calls('get_account_identity')).toHaveLength(1));
    expect(screen.getByText('Local workspace')).toBeTruthy();
    expect(screen.getByText('Not signed in')).toBeTruthy();
    expect(screen.getByText('Offline')).toBeTruthy();
    expect(screen.queryByText('1m 5s')).toBeNull();
  });

  it('toggles the panel and names what a press does', async () => {
    fakeCore.install({ get_account_identity: () => null });
    const toggle = vi.fn();
    const { rerender } = bar({ onToggleSidePanel: toggle });
    expect(screen.getByText('1m 5s')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Panel' }));
    expect(toggle).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Panel' }).title).toBe('Show notes panel');
    rerender(<StatusBar connectionStatus="connecting" elapsedSeconds={9} recordingState="paused" sidePanelOpen onToggleSidePanel={toggle} />);
    expect(screen.getByRole('button', { name: 'Panel' }).title).toBe('Hide notes panel');
    expect(screen.getByText('Connecting...')).toBeTruthy();
    expect(screen.getByText('9s')).toBeTruthy();
    await waitFor(() => expect(fakeCore.calls('get_account_identity').length).toBeGreaterThan(0));
  });
});
