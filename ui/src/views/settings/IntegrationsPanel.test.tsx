import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IntegrationsHome } from '../../ipc-types';
import { fakeCore, IpcError } from '../../testing/fakeCore';
import { home, run, source } from '../../testing/settings';
import { IntegrationsPanel } from './IntegrationsPanel';
import { panelTime, withNextStep } from './integrationsModel';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const kNow = new Date(2026, 5, 3, 15, 0).getTime();

async function mount(record: IntegrationsHome) {
  fakeCore.install({ get_integrations_home: () => record, run_due_integration_sync: () => null });
  render(<IntegrationsPanel appVersion="0.9.4" />);
  await flush();
}

const rowOf = (title: string) => within(screen.getByRole('article', { name: title }));
const counter = (label: string) => screen.getByLabelText(label).textContent;

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers({ now: kNow, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => vi.useRealTimers());

describe('the integrations panel', () => {
  it('reads 0 on every counter before the home record arrives, then counts it', async () => {
    let answer!: (h: IntegrationsHome) => void;
    fakeCore.install({ get_integrations_home: () => new Promise((resolve) => { answer = resolve; }) });
    render(<IntegrationsPanel appVersion="—" />);
    for (const label of ['Connected', 'Needs attention', 'Updating', 'Meetings found', 'People found']) expect(counter(label)).toBe('0');
    answer(home({
      sources: [source('macos_calendar', { health: 'connected' }), source('local_notes', { health: 'connected' }),
        source('google_calendar_direct', { health: 'needs_attention' }), source('macos_contacts', { health: 'syncing' })],
      prep_candidates: 4, people_count: 9,
    }));
    await flush();
    expect([counter('Connected'), counter('Needs attention'), counter('Updating'), counter('Meetings found'), counter('People found')])
      .toEqual(['2', '1', '1', '4', '9']);
  });

  it('shows the seven sources in their groups with their status words', async () => {
    await mount(home({
      sources: [
        source('macos_calendar', { health: 'connected', primary_count_label: '12 events', last_success_at: '2026-06-03 11:05:00' }),
        source('macos_contacts', { health: 'syncing' }),
        source('google_calendar_direct', { health: 'needs_attention', last_error: 'Token expired' }),
        source('ics_files', { health: 'connected' }),
      ],
    }));
    const group = (name: string) => within(screen.getByRole('region', { name })).getAllByRole('article').map((a) => a.getAttribute('aria-label'));
    expect(group('Direct Cloud Integrations')).toEqual(['Google Calendar (Direct)', 'Outlook Calendar (Direct)']);
    expect(group('Local System Bridges')).toEqual(['Calendar Accounts', 'Contacts', 'Notes & Files']);
    expect(group('Manual File Utilities')).toEqual(['ICS File', 'Local Backup']);
    const word = (title: string) => screen.getByRole('article', { name: title }).querySelector('[data-status]')?.textContent;
    expect(word('Calendar Accounts')).toBe('connected');
    expect(word('Contacts')).toBe('updating');
    expect(word('Google Calendar (Direct)')).toBe('needs attention');
    expect(word('Outlook Calendar (Direct)')).toBe('not connected');
    expect(word('ICS File')).toBe('fallback');
    expect(rowOf('Google Calendar (Direct)').getByText('Token expired')).toBeTruthy();
    expect(rowOf('Calendar Accounts').getByText('12 events')).toBeTruthy();
    expect(rowOf('Calendar Accounts').getByText(/^Last updated /)).toBeTruthy();
    expect(rowOf('Outlook Calendar (Direct)').getByText('No data yet')).toBeTruthy();
    expect(rowOf('Outlook Calendar (Direct)').getByText('Not updated yet')).toBeTruthy();
    // Live non-fallback rows can be turned off and updated; a fallback row never.
    expect(rowOf('Calendar Accounts').getByRole('button', { name: 'Turn off' })).toBeTruthy();
    expect(rowOf('ICS File').queryByRole('button', { name: 'Turn off' })).toBeNull();
    expect(rowOf('Calendar Accounts').getByRole('button', { name: 'Sync' })).toBeTruthy();
    expect(rowOf('Outlook Calendar (Direct)').getByRole('button', { name: 'Connect Outlook' })).toBeTruthy();
  });

  it.each([
    { kind: 'sync', id: 'local_notes', title: 'Notes & Files', command: 'sync_integration_now', args: { sourceId: 'local_notes' } },
    { kind: 'choose_folder', id: 'local_notes', title: 'Notes & Files', command: 'connect_notes_folder', args: {} },
    { kind: 'import_ics', id: 'ics_files', title: 'ICS File', command: 'pick_and_import_ics', args: {} },
    { kind: 'export_backup', id: 'local_backup', title: 'Local Backup', command: 'export_local_backup', args: {} },
    { kind: 'fix_permission', id: 'macos_calendar', title: 'Calendar Accounts', command: 'open_macos_privacy_settings', args: { pane: 'calendars' } },
    { kind: 'fix_permission', id: 'macos_contacts', title: 'Contacts', command: 'open_macos_privacy_settings', args: { pane: 'contacts' } },
    { kind: 'connect', id: 'google_calendar_direct', title: 'Google Calendar (Direct)', command: 'start_oauth_flow', args: { provider: 'google_calendar_direct' } },
    { kind: 'connect', id: 'outlook_calendar_direct', title: 'Outlook Calendar (Direct)', command: 'start_oauth_flow', args: { provider: 'outlook_calendar_direct' } },
    { kind: 'connect', id: 'macos_calendar', title: 'Calendar Accounts', command: 'set_integration_enabled', args: { sourceId: 'macos_calendar', enabled: true } },
    { kind: null, id: 'macos_contacts', title: 'Contacts', command: 'set_integration_enabled', args: { sourceId: 'macos_contacts', enabled: true } },
    { kind: null, id: 'google_calendar_direct', title: 'Google Calendar (Direct)', command: 'start_oauth_flow', args: { provider: 'google_calendar_direct' } },
  ])('action $kind on $id calls $command', async ({ kind, id, title, command, args }) => {
    fakeCore.install({ [command]: () => null });
    await mount(home({ sources: kind ? [source(id, { action_kind: kind, action_label: 'Go' })] : [] }));
    fireEvent.click(rowOf(title).getAllByRole('button').at(-1)!);
    await flush();
    expect(fakeCore.calls(command)).toEqual([args]);
    expect(fakeCore.calls('get_integrations_home')).toHaveLength(2);
  });

  it.each([
    { name: 'an import result', answer: () => ({ message: 'Imported 2 local calendar events.' }), banner: 'status', text: 'Imported 2 local calendar events.' },
    { name: 'a plain confirmation', answer: () => 'Google Calendar connected.', banner: 'status', text: 'Account updated.' },
    { name: 'an error', answer: () => { throw new Error('No calendar file was chosen'); }, banner: 'alert', text: 'No calendar file was chosen' },
  ])('shows $name in the banner', async ({ answer, banner, text }) => {
    fakeCore.install({ pick_and_import_ics: answer });
    await mount(home());
    fireEvent.click(rowOf('ICS File').getByRole('button', { name: 'Import .ics' }));
    expect(rowOf('ICS File').getByRole('button', { name: 'Working...' })).toBeTruthy();
    await flush();
    expect(screen.getByRole(banner as 'status' | 'alert').textContent).toBe(text);
    expect(rowOf('ICS File').getByRole('button', { name: 'Import .ics' })).toBeTruthy();
    // And in the row, which is in sight where the banner may not be.
    expect(rowOf('ICS File').getByText(text)).toBeTruthy();
  });

  describe('where the desktop chooser cannot open', () => {
    const noDisplay = () => {
      throw new IpcError('cannot open display', 503);
    };

    it('imports the calendar file the browser reads, and says why in the row', async () => {
      const picked = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => undefined);
      fakeCore.install({ pick_and_import_ics: noDisplay, import_ics_text: () => ({ message: 'Imported 3 local calendar events.' }) });
      await mount(home());
      fireEvent.click(rowOf('ICS File').getByRole('button', { name: 'Import .ics' }));
      await flush();
      expect(rowOf('ICS File').getByText(/could not open here: cannot open display/)).toBeTruthy();
      expect(picked).toHaveBeenCalledTimes(1);
      // Nothing is imported yet: nothing says the account was updated.
      expect(screen.queryByText('Account updated.')).toBeNull();
      const file = new File(['BEGIN:VCALENDAR\nEND:VCALENDAR\n'], 'week.ics', { type: 'text/calendar' });
      fireEvent.change(screen.getByTestId('calendar-file-input'), { target: { files: [file] } });
      await flush();
      await flush();
      expect(fakeCore.calls('import_ics_text')).toEqual([{ text: 'BEGIN:VCALENDAR\nEND:VCALENDAR\n' }]);
      expect(rowOf('ICS File').getByText('Imported 3 local calendar events.')).toBeTruthy();
      picked.mockRestore();
    });

    it('downloads the backup instead', async () => {
      const created = vi.fn(() => 'blob:backup');
      Object.assign(URL, { createObjectURL: created, revokeObjectURL: vi.fn() });
      const clicked = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => undefined);
      fakeCore.install({
        export_local_backup: noDisplay,
        download_local_backup: () => ({ message: 'Backup downloaded as b.json', file_name: 'b.json', content: '{}' }),
      });
      await mount(home());
      fireEvent.click(rowOf('Local Backup').getByRole('button', { name: 'Export backup' }));
      await flush();
      expect(created).toHaveBeenCalledTimes(1);
      expect(clicked).toHaveBeenCalledTimes(1);
      expect(rowOf('Local Backup').getByText('Backup downloaded as b.json')).toBeTruthy();
      clicked.mockRestore();
    });

    it('connects a typed folder path', async () => {
      fakeCore.install({ connect_notes_folder: (a) => (a.path ? { message: 'Imported 1 local note file and created 1 proposal.' } : noDisplay()) });
      await mount(home());
      fireEvent.click(rowOf('Notes & Files').getByRole('button', { name: 'Choose folder' }));
      await flush();
      expect(screen.queryByText('Account updated.')).toBeNull();
      fireEvent.change(rowOf('Notes & Files').getByRole('textbox', { name: 'Folder path' }), { target: { value: ' /home/pat/Notes ' } });
      fireEvent.click(rowOf('Notes & Files').getByRole('button', { name: 'Connect folder' }));
      await flush();
      expect(fakeCore.calls('connect_notes_folder')).toEqual([{}, { path: '/home/pat/Notes' }]);
      expect(rowOf('Notes & Files').getByText('Imported 1 local note file and created 1 proposal.')).toBeTruthy();
    });

    it('offers nothing else for a cancel or another failure', async () => {
      fakeCore.install({ pick_and_import_ics: () => { throw new IpcError('No path selected', 499); } });
      await mount(home());
      fireEvent.click(rowOf('ICS File').getByRole('button', { name: 'Import .ics' }));
      await flush();
      expect(screen.getByRole('alert').textContent).toBe('No path selected');
      expect(rowOf('ICS File').queryByText(/could not open here/)).toBeNull();
    });
  });

  it('turns start-at-sign-in on and off with their messages', async () => {
    let enabled = false;
    const status = () => ({ enabled, autostart_registered: enabled, launch_mode: 'visible' });
    await mount(home());
    fakeCore.install({
      get_integrations_home: () => home({ background_sync: status() }),
      set_background_sync_enabled: (a) => {
        enabled = Boolean(a.enabled);
        return status();
      },
    });
    const toggle = screen.getByRole('switch', { name: 'Start Qel at sign-in and keep accounts up to date' });
    expect(screen.getByText("Off — Qel updates accounts while it's open")).toBeTruthy();
    fireEvent.click(toggle);
    await flush();
    expect(fakeCore.calls('set_background_sync_enabled')).toEqual([{ enabled: true }]);
    expect(screen.getByText('Turned on · registered')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Qel will keep your accounts up to date after you sign in.');
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle);
    await flush();
    expect(fakeCore.calls('set_background_sync_enabled')[1]).toEqual({ enabled: false });
    expect(screen.getByRole('status').textContent).toBe("Qel will only update accounts while it's open.");
  });

  it('lists the five newest runs with their summaries', async () => {
    await mount(home({
      recent_runs: [
        run('r1', { source_id: 'macos_calendar', source_item_count: 3, imported_count: 2 }),
        run('r2', { source_id: 'ics_files', status: 'failed' }),
        run('r3', { source_id: 'local_notes' }),
        run('r4', { source_id: 'dropbox_folder', prep_count: 1, proposal_count: 2, failure_count: 1 }),
        run('r5', { source_id: 'local_backup', status: 'running' }),
        run('r6', { source_id: 'macos_contacts' }),
      ],
    }));
    const items = within(screen.getByRole('region', { name: 'Recent Activity' })).getAllByRole('listitem');
    expect(items).toHaveLength(5);
    const texts = items.map((li) => li.textContent);
    expect(texts[0]).toContain('Calendar Accounts');
    expect(texts[0]).toContain('3 checked, 2 added');
    expect(texts[1]).toMatch(/ICS File.*failed$/);
    expect(texts[2]).toContain('No new changes');
    expect(texts[3]).toContain('dropbox_folder');
    expect(texts[3]).toContain("1 meetings, 2 suggestions, 1 couldn't be added");
    expect(texts[4]).toMatch(/running$/);
  });

  it('opens the online accounts settings from the header, and shows why it could not', async () => {
    await mount(home());
    expect(screen.getByText('Qel reads accounts you already have on this computer and keeps them up to date locally.')).toBeTruthy();
    fakeCore.install({ open_macos_internet_accounts: () => null });
    fireEvent.click(screen.getByRole('button', { name: 'Online Accounts' }));
    await flush();
    expect(fakeCore.calls('open_macos_internet_accounts')).toEqual([{}]);
    expect(screen.queryByRole('alert')).toBeNull();
    const why = "Could not open the desktop's online accounts settings: this desktop has no Online Accounts settings";
    fakeCore.install({ open_macos_internet_accounts: () => { throw new Error(why); } });
    fireEvent.click(screen.getByRole('button', { name: 'Online Accounts' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(why);
  });

  it('says so when nothing has run', async () => {
    await mount(home());
    expect(screen.getByText('Activity will show here after Qel runs once.')).toBeTruthy();
  });

  it('runs the due syncs on window focus, then reloads', async () => {
    await mount(home());
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await flush();
    const order = fakeCore.invoke.mock.calls.map(([name]) => name);
    expect(order).toEqual(['get_integrations_home', 'run_due_integration_sync', 'get_integrations_home']);
  });

  it('shows a reload that fails on window focus, and logs the failed due sync', async () => {
    let loads = 0;
    fakeCore.install({
      get_integrations_home: () => {
        if (++loads > 1) throw new Error('database is locked');
        return home();
      },
      run_due_integration_sync: () => { throw new Error('sync busy'); },
    });
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<IntegrationsPanel appVersion="—" />);
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('database is locked');
    expect(warnings.mock.calls.map(([line]) => line)).toEqual(['[run_due_integration_sync] failed:']);
    warnings.mockRestore();
  });

  it('shows a failed first load as text', async () => {
    fakeCore.install({ get_integrations_home: () => { throw new Error('database disk image is malformed'); } });
    render(<IntegrationsPanel appVersion="—" />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('database disk image is malformed');
  });
});

describe('panel times', () => {
  it.each([
    { name: 'today', text: '2026-06-03 08:30:00', want: new Date(Date.UTC(2026, 5, 3, 8, 30)).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }) },
    { name: 'another day', text: '2026-05-28T09:00:00Z', want: new Date(Date.UTC(2026, 4, 28, 9)).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }) },
    { name: 'no date', text: 'soon', want: 'soon' },
  ])('$name', ({ text, want }) => {
    expect(panelTime(text, kNow)).toBe(want);
  });
});

describe('withNextStep', () => {
  it.each([
    ['Evolution Data Server is not running on this desktop: there is no session bus', true],
    ['Evolution Data Server is not running on this desktop', true],
    ['Token expired', false],
  ])('%s', (text, step) => {
    const shown = withNextStep(text);
    expect(shown.startsWith(text)).toBe(true);
    expect(shown.includes('install the evolution-data-server package')).toBe(step);
    if (!step) expect(shown).toBe(text);
  });
});
