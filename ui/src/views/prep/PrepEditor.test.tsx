import { act, createEvent, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeetingPrepFields } from '../../ipc-types';
import { fakeCore } from '../../testing/fakeCore';
import { at } from '../../testing/meetings';
import { PrepEditor } from './PrepEditor';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);
process.env.TZ = 'Europe/Berlin';

const iso = (hour: number, minute = 0) => new Date(at(hour, minute)).toISOString();
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const writes = () => fakeCore.calls('update_meeting_prep').map((c) => [c.field, c.value]);

function core(prep: MeetingPrepFields | null, over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fakeCore.install({
    get_meeting_prep: () => prep,
    update_meeting_prep: () => null,
    get_people: () => [{ id: 'p1', name: 'Dana Lee', role: 'CFO' }, { id: 'p2', name: 'Adam Smith' }],
    get_integrations_home: () => ({ sources: [] }),
    delete_meeting_prep: () => null,
    get_generated_notes: () => ({ notes: '' }),
    get_prep_knowledge: () => ({ has_content: false, total_items: 0 }),
    ...over,
  });
}

async function open(prep: MeetingPrepFields | null, over = {}) {
  core(prep, over);
  const props = { prepId: 'prep-1', onStartRecording: vi.fn(), onBack: vi.fn() };
  const view = render(<PrepEditor {...props} />);
  await flush();
  return { props, view };
}

async function scheduleTab() {
  fireEvent.click(screen.getByRole('tab', { name: 'Schedule Details' }));
  await flush();
}

const field = (label: string) => screen.getByLabelText(label, { selector: 'input, select, textarea' }) as HTMLInputElement;

describe('PrepEditor', () => {
  beforeEach(() => {
    fakeCore.reset();
    vi.useFakeTimers();
    vi.setSystemTime(at(10, 7));
  });
  afterEach(() => vi.useRealTimers());

  it('gives a new prep the next quarter hour and half an hour, written before any action', async () => {
    await open({ title: 'New Meeting', scheduled_start_at: null });
    expect(writes()).toEqual([['scheduled_start_at', iso(10, 15)], ['scheduled_end_at', iso(10, 45)]]);
    expect(fakeCore.calls('update_meeting_prep').every((c) => c.id === 'prep-1')).toBe(true);
    await scheduleTab();
    expect(field('Date').value).toBe('2026-06-17');
    expect(field('Starts At').value).toBe('10:15');
    expect(field('Ends At').value).toBe('10:45');
  });

  it('keeps the end of a prep that has a start, even an empty one', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(13), scheduled_end_at: '' });
    expect(writes()).toEqual([]);
    await scheduleTab();
    expect(field('Starts At').value).toBe('13:00');
    expect(field('Ends At').value).toBe('09:00');
  });

  it('leaves the defaults when the prep cannot be read', async () => {
    await open(null, { get_meeting_prep: () => { throw new Error('Meeting prep not found'); } });
    expect(writes()).toEqual([]);
    expect((screen.getByRole('textbox', { name: 'Meeting title' }) as HTMLInputElement).value).toBe('New Meeting');
  });

  it('writes schedule choices in the order made', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10, 15), scheduled_end_at: iso(11, 45) });
    await scheduleTab();
    fireEvent.change(field('Starts At'), { target: { value: '14:00' } });
    await flush();
    expect(writes()).toEqual([['scheduled_start_at', iso(14)], ['scheduled_end_at', iso(15, 30)]]);

    fakeCore.invoke.mockClear();
    fireEvent.change(field('Ends At'), { target: { value: '09:00' } });
    await flush();
    expect(writes()).toEqual([['scheduled_start_at', iso(8, 30)], ['scheduled_end_at', iso(9)]]);
    expect(field('Starts At').value).toBe('08:30');

    fakeCore.invoke.mockClear();
    fireEvent.change(field('Date'), { target: { value: '2026-06-20' } });
    await flush();
    expect(writes()).toEqual([
      ['scheduled_start_at', new Date(2026, 5, 20, 8, 30).toISOString()],
      ['scheduled_end_at', new Date(2026, 5, 20, 9, 0).toISOString()],
    ]);
  });

  it('offers the connected calendars and writes the choice', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) }, {
      get_integrations_home: () => ({ sources: [{ source_type: 'calendar', display_name: 'Work', enabled: true }] }),
    });
    await scheduleTab();
    const options = () => within(field('Calendar Source')).getAllByRole('option').map((o) => o.textContent);
    expect(options()).toEqual(['Select calendar...', 'Work']);
    fireEvent.change(field('Calendar Source'), { target: { value: 'Work' } });
    await flush();
    expect(writes()).toEqual([['calendar_name', 'Work']]);
  });

  it('offers only Google Calendar without a connected calendar or one set', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) }, { get_integrations_home: () => { throw new Error('offline'); } });
    await scheduleTab();
    expect(within(field('Calendar Source')).getAllByRole('option').map((o) => o.textContent)).toEqual(['Select calendar...', 'Google Calendar']);
  });

  it('adds attendees once, suggests known people and removes a chip', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10), people: 'Bo' });
    await scheduleTab();
    const search = field('Attendees / Contacts');
    fireEvent.change(search, { target: { value: 'da' } });
    const list = screen.getByRole('listbox', { name: 'Known people' });
    expect(within(list).getAllByRole('option').map((o) => o.textContent)).toEqual(['Dana LeeCFO', 'Adam Smith']);

    fireEvent.click(within(list).getByText('Dana Lee'));
    await flush();
    expect(writes()).toEqual([['people', 'Bo, Dana Lee'], ['attendee_count', '2']]);
    expect(search.value).toBe('');
    expect(screen.queryByRole('listbox')).toBeNull();

    fakeCore.invoke.mockClear();
    fireEvent.change(search, { target: { value: ' Dana Lee ' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    await flush();
    expect(writes()).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove Bo' }));
    await flush();
    expect(writes()).toEqual([['people', 'Dana Lee'], ['attendee_count', '1']]);
    expect(within(screen.getByRole('list', { name: 'Attendees' })).getAllByRole('listitem').map((c) => c.firstChild?.textContent)).toEqual(['Dana Lee']);
  });

  it('keeps one chip for a name added twice', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) });
    await scheduleTab();
    const search = field('Attendees / Contacts');
    for (const name of ['Robin', 'Robin']) {
      fireEvent.change(search, { target: { value: name } });
      fireEvent.click(screen.getByRole('button', { name: 'Add' }));
      await flush();
    }
    expect(writes()).toEqual([['people', 'Robin'], ['attendee_count', '1']]);
    expect(within(screen.getByRole('list', { name: 'Attendees' })).getAllByRole('listitem')).toHaveLength(1);
  });

  it('closes the suggestions on a press outside', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) });
    await scheduleTab();
    fireEvent.focus(field('Attendees / Contacts'));
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('heading', { name: 'Schedule Details' }));
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  describe('the title', () => {
    const titleBox = () => screen.getByRole('textbox', { name: 'Meeting title' }) as HTMLInputElement;

    it('opens "New Meeting" in edit mode; Escape leaves without committing', async () => {
      await open({ title: 'New Meeting', scheduled_start_at: iso(10) });
      expect(document.activeElement).toBe(titleBox());
      fireEvent.change(titleBox(), { target: { value: 'Board prep' } });
      fireEvent.keyDown(titleBox(), { key: 'Escape' });
      await flush();
      expect(screen.queryByRole('textbox', { name: 'Meeting title' })).toBeNull();
      expect(screen.getByText('New Meeting')).toBeTruthy();
      expect(writes()).toEqual([]);
    });

    it('a blank commit changes nothing; a title commits trimmed, once', async () => {
      await open({ title: 'New Meeting', scheduled_start_at: iso(10) });
      fireEvent.change(titleBox(), { target: { value: '   ' } });
      fireEvent.blur(titleBox());
      await flush();
      expect(writes()).toEqual([]);
      fireEvent.click(screen.getByText('New Meeting'));
      fireEvent.change(titleBox(), { target: { value: '  Board prep ' } });
      fireEvent.keyDown(titleBox(), { key: 'Enter' });
      await flush();
      expect(writes()).toEqual([['title', 'Board prep']]);
      expect(screen.getByText('Board prep')).toBeTruthy();
      expect(screen.getByText('Meeting Briefing')).toBeTruthy();
    });

    it('shows a set title; the schedule field writes it on every keystroke', async () => {
      await open({ title: 'Budget sync', scheduled_start_at: iso(10) });
      expect(screen.queryByRole('textbox', { name: 'Meeting title' })).toBeNull();
      await scheduleTab();
      fireEvent.change(field('Meeting Title'), { target: { value: 'Budget sync 2' } });
      await flush();
      expect(writes()).toEqual([['title', 'Budget sync 2']]);
      expect(screen.getByText('Budget sync 2')).toBeTruthy();
    });
  });

  it('stores the last text typed even when the core answers out of order', async () => {
    // The core stores each call's value when the call finishes; earlier calls take longer.
    let stored = '';
    let inFlight = 0;
    let most = 0;
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) }, {
      update_meeting_prep: async ({ value }: Record<string, unknown>) => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        const n = fakeCore.calls('update_meeting_prep').length;
        await new Promise((resolve) => setTimeout(resolve, Math.max(10, 500 - n * 50)));
        stored = String(value);
        inFlight -= 1;
        return null;
      },
    });
    await scheduleTab();
    const text = 'Meeting title';
    for (let n = 1; n <= text.length; n += 1) fireEvent.change(field('Meeting Title'), { target: { value: text.slice(0, n) } });
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(stored).toBe('Meeting title');
    expect(most).toBe(1);
    expect(writes().at(-1)).toEqual(['title', 'Meeting title']);
    // The first keystroke went out at once; of those typed while it ran only the newest followed.
    expect(writes().map(([, v]) => v)).toEqual(['M', 'Meeting title']);
  });

  it('logs a failed write per field and keeps the new value', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) }, {
      update_meeting_prep: () => { throw new Error('disk full'); },
    });
    await scheduleTab();
    fireEvent.change(field('Location'), { target: { value: 'Room 4' } });
    await flush();
    expect(log).toHaveBeenCalledWith('Failed to update meeting_location:', expect.objectContaining({ message: 'disk full' }));
    expect(field('Location').value).toBe('Room 4');
  });

  it('goes back only after the deletion succeeds', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let fail = true;
    const { props } = await open({ title: 'Budget sync', scheduled_start_at: iso(10) }, {
      delete_meeting_prep: () => {
        if (fail) throw new Error('locked');
        return null;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Delete this meeting' }));
    await flush();
    expect(props.onBack).not.toHaveBeenCalled();
    expect(screen.getByRole('region', { name: 'Meeting prep' })).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Delete this meeting' }));
    await flush();
    expect(fakeCore.calls('delete_meeting_prep')).toEqual([{ id: 'prep-1' }, { id: 'prep-1' }]);
    expect(props.onBack).toHaveBeenCalledTimes(1);
  });

  it('starts listening with its prep and goes back on request', async () => {
    const { props } = await open({ title: 'Budget sync', scheduled_start_at: iso(10) });
    fireEvent.click(screen.getByRole('button', { name: 'Start Listening' }));
    fireEvent.click(screen.getByRole('button', { name: 'Back to meetings' }));
    expect(props.onStartRecording).toHaveBeenCalledWith('prep-1');
    expect(props.onBack).toHaveBeenCalledTimes(1);
  });

  it('swallows dropped files', async () => {
    await open({ title: 'Budget sync', scheduled_start_at: iso(10) });
    const view = screen.getByRole('region', { name: 'Meeting prep' });
    const before = fakeCore.invoke.mock.calls.length;
    const file = new File(['x'], 'agenda.pdf', { type: 'application/pdf' });
    const drop = createEvent.drop(view, { dataTransfer: { files: [file], types: ['Files'] } });
    fireEvent(view, drop);
    await flush();
    expect(drop.defaultPrevented).toBe(true);
    expect(fakeCore.invoke.mock.calls.length).toBe(before);
  });

  it('reloads for a new prep id', async () => {
    const { view } = await open({ title: 'Budget sync', scheduled_start_at: iso(10) });
    core({ title: 'Hiring loop', scheduled_start_at: iso(11) });
    view.rerender(<PrepEditor prepId="prep-2" onStartRecording={vi.fn()} onBack={vi.fn()} />);
    await flush();
    expect(screen.getByText('Hiring loop')).toBeTruthy();
    expect(fakeCore.calls('get_meeting_prep')).toEqual([{ id: 'prep-1' }, { id: 'prep-2' }]);
  });
});
