// The "meeting-prep" view: one planned meeting with its briefing and knowledge, and its schedule
// details. Every change is written to the core as it is made (one field's writes in order, see
// fieldWriter.ts); deleting returns to the caller, "Start Listening" records the meeting.
import { ArrowLeft, Mic, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from 'react';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';
import { ignored } from '../../ignored';
import { invoke } from '../../ipc';
import type { IntegrationSource, MeetingPrepFields, Person } from '../../ipc-types';
import { PrepFieldWriter } from './fieldWriter';
import { PrepBriefing } from './PrepBriefing';
import { PREP_TEXT } from './prepText';
import {
  attendeesOf, attendeeWrites, calendarNames, dateChoice, defaultSlot, QUARTER_HOURS, suggestions, timeChoice, withAttendee,
  writesForDate, writesForEnd, writesForStart, type FieldWrite,
} from './scheduleModel';

export interface PrepEditorProps {
  prepId: string;
  onStartRecording: (prepId: string) => void;
  onBack: () => void;
}

type Form = Required<{ [K in keyof MeetingPrepFields]: NonNullable<MeetingPrepFields[K]> | null }>;
type Tab = 'knowledge' | 'schedule';

const kInitialForm: Form = {
  title: PREP_TEXT.newMeeting,
  scheduled_start_at: null,
  scheduled_end_at: null,
  calendar_name: null,
  meeting_location: null,
  video_url: null,
  attendee_count: 0,
  people: null,
  goal: null,
};

// A new prep id is a new form: the editor starts over.
export function PrepEditor(props: PrepEditorProps) {
  return <Editor key={props.prepId} {...props} />;
}

// Files dropped on the view are neither accepted nor opened.
function swallowDrop(e: DragEvent) {
  e.preventDefault();
  e.stopPropagation();
  if (e.type === 'dragover') e.dataTransfer.dropEffect = 'none';
}

function Editor({ prepId, onStartRecording, onBack }: PrepEditorProps) {
  // Why the user's last change to the prep (a field, the deletion) was refused.
  const failure = useActionFailure();
  const showFailure = failure.show;
  const writer = useMemo(() => new PrepFieldWriter(prepId, (_field, err) => showFailure(err)), [prepId, showFailure]);
  const [form, setForm] = useState<Form>(kInitialForm);
  const [shownTitle, setShownTitle] = useState<string>(PREP_TEXT.newMeeting);
  const [editingTitle, setEditingTitle] = useState(true);
  const [draft, setDraft] = useState<string>(PREP_TEXT.newMeeting);
  const [tab, setTab] = useState<Tab>('knowledge');
  const [sources, setSources] = useState<IntegrationSource[]>([]);
  const [people, setPeople] = useState<Person[]>([]);
  // Enter commits and the field then loses focus: the edit ends once.
  const titleEditEnded = useRef(false);

  const writeField = (field: keyof MeetingPrepFields, value: string, quiet = false) => {
    setForm((f) => ({ ...f, [field]: field === 'attendee_count' ? Number(value) : value }));
    if (field === 'title') {
      setShownTitle(value);
      setDraft(value);
    }
    writer.write(field, value, quiet);
  };
  const writeAll = (writes: FieldWrite[]) => {
    for (const [field, value] of writes) writeField(field, value);
  };

  useEffect(() => {
    let live = true;
    invoke('get_meeting_prep', { id: prepId })
      .then((prep) => {
        if (!live || !prep) return;
        const schedule = { start: prep.scheduled_start_at ?? null, end: prep.scheduled_end_at ?? null };
        if (!schedule.start) {
          const slot = defaultSlot(Date.now());
          for (const [field, value] of slot) writer.write(field, value, true);
          [schedule.start, schedule.end] = [slot[0][1], slot[1][1]];
        }
        const title = prep.title || PREP_TEXT.newMeeting;
        setForm({
          title,
          scheduled_start_at: schedule.start,
          scheduled_end_at: schedule.end,
          calendar_name: prep.calendar_name ?? null,
          meeting_location: prep.meeting_location ?? null,
          video_url: prep.video_url ?? null,
          attendee_count: prep.attendee_count ?? 0,
          people: prep.people ?? null,
          goal: prep.goal ?? null,
        });
        setDraft(title);
        if (title !== PREP_TEXT.newMeeting) {
          titleEditEnded.current = true;
          setShownTitle(title);
          setEditingTitle(false);
        }
      })
      .catch(ignored('get_meeting_prep'));
    invoke('get_integrations_home')
      .then((home) => {
        if (live && Array.isArray(home?.sources)) setSources(home.sources);
      })
      .catch(ignored('get_integrations_home'));
    invoke('get_people')
      .then((list) => {
        if (live && Array.isArray(list)) setPeople(list);
      })
      .catch(ignored('get_people'));
    return () => {
      live = false;
    };
  }, [prepId, writer]);

  const startTitleEdit = () => {
    setDraft(shownTitle);
    titleEditEnded.current = false;
    setEditingTitle(true);
  };
  const endTitleEdit = (commit: boolean) => {
    if (titleEditEnded.current) return;
    titleEditEnded.current = true;
    const title = draft.trim();
    if (commit && title !== '') writeField('title', title, true);
    setEditingTitle(false);
  };

  const remove = async () => {
    if (await failure.attempt('Failed to delete meeting prep:', () => invoke('delete_meeting_prep', { id: prepId }))) onBack();
  };

  return (
    <section aria-label="Meeting prep" className="flex h-full min-w-0 flex-1 flex-col" onDragOver={swallowDrop} onDrop={swallowDrop}>
      <header className="flex h-[44px] shrink-0 items-center gap-3 border-b border-[var(--border-subtle)] px-4">
        <button type="button" aria-label="Back to meetings" onClick={onBack}
          className="flex items-center gap-1 rounded-md px-2 py-1 text-sm text-[var(--text-secondary)] hover:bg-[var(--bg-raised)]">
          <ArrowLeft size={15} />Back
        </button>
        <div className="min-w-0 flex-1">
          {editingTitle ? (
            <input autoFocus aria-label="Meeting title" placeholder={PREP_TEXT.titlePlaceholder} value={draft}
              onChange={(e) => setDraft(e.target.value)}
              onBlur={() => endTitleEdit(true)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') endTitleEdit(true);
                else if (e.key === 'Escape') endTitleEdit(false);
              }}
              className="glass-input w-full rounded-md px-2 py-1 font-[family-name:var(--font-serif)] text-base" />
          ) : (
            <button type="button" onClick={startTitleEdit} className="block max-w-full text-left">
              <span className="block truncate font-[family-name:var(--font-serif)] text-base text-[var(--text-primary)]">{shownTitle}</span>
              <span className="block text-[11px] text-[var(--text-tertiary)]">{PREP_TEXT.briefingLine}</span>
            </button>
          )}
        </div>
        <button type="button" title="Delete this meeting" aria-label="Delete this meeting" onClick={() => void remove()}
          className="rounded-md p-1.5 text-[var(--text-tertiary)] hover:bg-[var(--danger-muted)] hover:text-[var(--danger-text)]">
          <Trash2 size={15} />
        </button>
        <button type="button" onClick={() => onStartRecording(prepId)}
          className="flex items-center gap-1.5 rounded-lg bg-[var(--accent)] px-3 py-1.5 text-sm text-white">
          <Mic size={14} />Start Listening
        </button>
      </header>
      <FailureNote text={failure.text} className="mx-4 mt-2" />
      <div role="tablist" aria-label="Prep tabs" className="flex shrink-0 gap-5 border-b border-[var(--border-subtle)] px-5">
        {([['knowledge', PREP_TEXT.tabKnowledge], ['schedule', PREP_TEXT.tabSchedule]] as const).map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}
            className={'-mb-px border-b-2 py-2 text-sm ' +
              (tab === id ? 'border-[var(--accent)] text-[var(--text-primary)]' : 'border-transparent text-[var(--text-tertiary)]')}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={tab === 'knowledge' ? PREP_TEXT.tabKnowledge : PREP_TEXT.tabSchedule}
        className="min-h-0 flex-1 overflow-y-auto">
        {tab === 'knowledge' ? (
          <PrepBriefing prepId={prepId} />
        ) : (
          <ScheduleTab form={form} sources={sources} people={people} onWrite={writeField} onWriteAll={writeAll} />
        )}
      </div>
    </section>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1.5">
      <span className="t-caption">{label}</span>
      {children}
    </label>
  );
}

const kInput = 'glass-input w-full rounded-lg px-3 py-2 text-sm';

interface ScheduleTabProps {
  form: Form;
  sources: IntegrationSource[];
  people: Person[];
  onWrite: (field: keyof MeetingPrepFields, value: string) => void;
  onWriteAll: (writes: FieldWrite[]) => void;
}

function ScheduleTab({ form, sources, people, onWrite, onWriteAll }: ScheduleTabProps) {
  const calendars = calendarNames(sources, form.calendar_name);
  const schedule = { scheduled_start_at: form.scheduled_start_at, scheduled_end_at: form.scheduled_end_at };
  return (
    <div className="mx-auto flex max-w-[672px] flex-col gap-5 px-6 py-6">
      <div>
        <h2 className="t-h2">{PREP_TEXT.tabSchedule}</h2>
        <p className="mt-1 text-sm text-[var(--text-secondary)]">{PREP_TEXT.scheduleLine}</p>
      </div>
      <Field label="Meeting Title">
        <input className={kInput} placeholder="Enter meeting title..." value={form.title ?? ''}
          onChange={(e) => onWrite('title', e.target.value)} />
      </Field>
      <Field label="Calendar Source">
        <select className={kInput} value={form.calendar_name ?? ''} onChange={(e) => onWrite('calendar_name', e.target.value)}>
          <option value="">{PREP_TEXT.selectCalendar}</option>
          {calendars.map((name) => <option key={name} value={name}>{name}</option>)}
        </select>
      </Field>
      <Field label="Date">
        <input type="date" className={kInput} value={dateChoice(form.scheduled_start_at)}
          onChange={(e) => onWriteAll(writesForDate(schedule, e.target.value))} />
      </Field>
      <div className="grid grid-cols-2 gap-4">
        <Field label="Starts At">
          <TimeSelect value={timeChoice(form.scheduled_start_at)} onChange={(t) => onWriteAll(writesForStart(schedule, t, Date.now()))} />
        </Field>
        <Field label="Ends At">
          <TimeSelect value={timeChoice(form.scheduled_end_at)} onChange={(t) => onWriteAll(writesForEnd(schedule, t, Date.now()))} />
        </Field>
      </div>
      <Field label="Location">
        <input className={kInput} placeholder="e.g. Conference Room A, Remote" value={form.meeting_location ?? ''}
          onChange={(e) => onWrite('meeting_location', e.target.value)} />
      </Field>
      <Field label="Video Call Link">
        <input className={kInput} placeholder={PREP_TEXT.videoPlaceholder} value={form.video_url ?? ''}
          onChange={(e) => onWrite('video_url', e.target.value)} />
      </Field>
      <Attendees names={attendeesOf(form.people)} people={people} onWriteAll={onWriteAll} />
      <Field label="Meeting Body / Agenda / Goal">
        <textarea className={kInput} rows={5} placeholder="Enter meeting goal, agenda, or description body..."
          value={form.goal ?? ''} onChange={(e) => onWrite('goal', e.target.value)} />
      </Field>
    </div>
  );
}

function TimeSelect({ value, onChange }: { value: string; onChange: (time: string) => void }) {
  return (
    <select className={kInput} value={value} onChange={(e) => onChange(e.target.value)}>
      {QUARTER_HOURS.map((q) => <option key={q.value} value={q.value}>{q.label}</option>)}
    </select>
  );
}

function Attendees({ names, people, onWriteAll }: { names: string[]; people: Person[]; onWriteAll: (writes: FieldWrite[]) => void }) {
  const [search, setSearch] = useState('');
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  const add = (name: string) => {
    const next = withAttendee(names, name);
    if (next) onWriteAll(attendeeWrites(next));
    setSearch('');
    setOpen(false);
  };
  const matches = open ? suggestions(people, search, names) : [];

  return (
    <div ref={box} className="flex flex-col gap-1.5">
      <label htmlFor="prep-attendee" className="t-caption">Attendees / Contacts</label>
      <div className="relative flex gap-2">
        <input id="prep-attendee" className={kInput} placeholder={PREP_TEXT.attendeesPlaceholder} value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setOpen(true);
          }}
          onFocus={() => setOpen(true)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add(search);
          }} />
        {search !== '' && (
          <button type="button" onClick={() => add(search)} className="rounded-lg bg-[var(--accent)] px-3 text-sm text-white">Add</button>
        )}
        {matches.length > 0 && (
          <ul role="listbox" aria-label="Known people"
            className="glass-panel absolute left-0 right-0 top-full z-10 mt-1 max-h-[220px] overflow-y-auto rounded-lg p-1">
            {matches.map((p) => (
              <li key={p.id} role="option" aria-selected={false} onClick={() => add(p.name)}
                className="flex cursor-pointer items-baseline gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-[var(--bg-raised)]">
                <span>{p.name}</span>
                {p.role && <span className="text-xs text-[var(--text-tertiary)]">{p.role}</span>}
              </li>
            ))}
          </ul>
        )}
      </div>
      {names.length > 0 && (
        <ul aria-label="Attendees" className="flex flex-wrap gap-1.5">
          {names.map((name, n) => (
            <li key={`${n}:${name}`} className="chip flex items-center gap-1 rounded-full border border-[var(--border-default)] px-2 py-0.5 text-xs">
              {name}
              <button type="button" aria-label={`Remove ${name}`} onClick={() => onWriteAll(attendeeWrites(names.filter((n) => n !== name)))}
                className="text-[var(--text-tertiary)] hover:text-[var(--danger-text)]">×</button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
