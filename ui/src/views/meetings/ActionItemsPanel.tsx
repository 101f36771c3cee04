// The open action items of one meeting: who owns each (pick or type a person, created in memory
// when new) and whether it is the user's.
import { Check, User, UserCheck, UserX, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { FailureNote } from '../../components/FailureNote';
import { RichText } from '../../components/RichText';
import { useActionFailure } from '../../hooks/useActionFailure';
import { invoke } from '../../ipc';
import type { Commitment, Person } from '../../ipc-types';

export const SLIDE_OUT_MS = 300;
const kSlideEase = 'cubic-bezier(0.4, 0, 0.2, 1)';
const kChipsShown = 5;

export function ownerChipText(item: Commitment): string {
  const assignee = item.assignee?.trim();
  if (assignee) return assignee;
  const owner = item.owner?.trim();
  return owner || 'Assign';
}

export function peopleChips(people: Person[], text: string): Person[] {
  const q = text.trim().toLowerCase();
  return people.filter((p) => p.name.toLowerCase().includes(q)).slice(0, kChipsShown);
}

function withId(set: ReadonlySet<string>, id: string, present: boolean): ReadonlySet<string> {
  const next = new Set(set);
  if (present) next.add(id);
  else next.delete(id);
  return next;
}

export function ActionItemsPanel({ sessionId }: { sessionId: string }) {
  const [items, setItems] = useState<Commitment[]>([]);
  const [people, setPeople] = useState<Person[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [editText, setEditText] = useState('');
  const [saving, setSaving] = useState<string | null>(null);
  const [claiming, setClaiming] = useState<string | null>(null);
  // Why the user's last owner or "mine" answer was refused.
  const failure = useActionFailure();
  const [leaving, setLeaving] = useState<ReadonlySet<string>>(new Set());
  // Items slid out stay in `items`, so one the core refused to release comes back in place.
  const [removed, setRemoved] = useState<ReadonlySet<string>>(new Set());
  const timers = useRef<number[]>([]);
  const sliding = useRef(new Set<string>());

  useEffect(() => {
    let live = true;
    void Promise.all([
      invoke('get_session_commitments', { sessionId, status: 'open' }).catch(() => [] as Commitment[]),
      invoke('get_people').catch(() => [] as Person[]),
    ]).then(([list, persons]) => {
      if (!live) return;
      setItems((list ?? []).filter((c) => c.type === 'action_item'));
      setPeople(persons ?? []);
    });
    return () => {
      live = false;
    };
  }, [sessionId]);
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const shown = items.filter((c) => !removed.has(c.id));
  if (shown.length === 0) return null;

  const replace = (next: Commitment) => setItems((list) => list.map((c) => (c.id === next.id ? next : c)));

  const saveOwner = async (item: Commitment, name: string) => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    setSaving(item.id);
    failure.clear();
    try {
      const person = await invoke('upsert_person_by_name', { name: trimmed, sessionId });
      const updated = await invoke('update_commitment_assignee', {
        commitmentId: item.id,
        assigneePersonId: person.id,
        assigneeName: person.name,
      });
      replace(updated);
      setPeople((list) => (list.some((p) => p.id === person.id) ? list : [person, ...list]));
      setEditing(null);
      setEditText('');
    } catch (err) {
      console.error('[action-items] owner save failed:', err);
      failure.show(err);
    } finally {
      setSaving(null);
    }
  };

  const claim = async (item: Commitment, mine: boolean) => {
    if (!mine) {
      sliding.current.add(item.id);
      setLeaving((set) => withId(set, item.id, true));
      timers.current.push(
        window.setTimeout(() => {
          if (sliding.current.has(item.id)) setRemoved((set) => withId(set, item.id, true));
        }, SLIDE_OUT_MS),
      );
    }
    setClaiming(item.id);
    failure.clear();
    try {
      const updated = await invoke('set_commitment_mine', { commitmentId: item.id, mine });
      if (mine) replace(updated);
    } catch (err) {
      console.error('[action-items] set_commitment_mine failed:', err);
      failure.show(err);
      // The core still holds the item open: bring a refused "Not mine" back.
      if (!mine) {
        sliding.current.delete(item.id);
        setLeaving((set) => withId(set, item.id, false));
        setRemoved((set) => withId(set, item.id, false));
      }
    } finally {
      setClaiming(null);
    }
  };

  return (
    <section aria-label="Action Items" className="flex flex-col gap-2">
      <div className="flex items-center justify-between text-xs font-semibold uppercase tracking-wide text-[var(--warning-text)]">
        <span>Action Items</span>
        <span>{shown.length}</span>
      </div>
      <FailureNote text={failure.text} />
      {shown.map((item) => {
        const chip = ownerChipText(item);
        const hasAssignee = Boolean(item.assignee?.trim());
        // Someone named as owner (assignee or owner) settles the question as much as an assignee.
        const ask = item.mine == null && !hasAssignee && !item.owner?.trim();
        const busy = claiming === item.id;
        const gone = leaving.has(item.id);
        return (
          <div
            key={item.id}
            data-testid="action-item"
            data-leaving={gone || undefined}
            className="flex flex-col gap-2 overflow-hidden rounded-lg border border-[var(--warning)] bg-[var(--warning-muted)] p-3"
            style={{
              transition: `all ${SLIDE_OUT_MS}ms ${kSlideEase}`,
              ...(gone ? { opacity: 0, transform: 'translateX(100%)', height: 0, padding: 0, margin: 0, borderWidth: 0 } : {}),
            }}
          >
            <div className="flex items-start gap-2">
              <RichText text={item.description} compact className="min-w-0 flex-1" />
              {editing !== item.id && (
                <button type="button" title="Change owner"
                  onClick={() => { setEditing(item.id); setEditText(item.assignee?.trim() ?? ''); }}
                  className={'flex shrink-0 items-center gap-1 rounded-full border border-[var(--border-default)] px-2 py-0.5 text-xs ' +
                    (hasAssignee ? 'text-[var(--text-primary)]' : 'text-[var(--text-tertiary)]')}>
                  <User size={12} />{chip}
                </button>
              )}
            </div>
            <div className="flex items-center gap-2 text-xs">
              <span className={ask ? 'text-[var(--warning-text)]' : 'text-[var(--text-tertiary)]'}>{ask ? 'Is this yours?' : 'Yours?'}</span>
              <div role="group" aria-label="Claim this action item"
                className={'flex overflow-hidden rounded-full border ' + (ask ? 'border-[var(--warning)]' : 'border-[var(--border-default)]')}>
                <button type="button" title="This action item is mine" aria-pressed={item.mine === true} disabled={busy}
                  onClick={() => void claim(item, true)}
                  className={'flex min-h-[30px] items-center gap-1 px-2.5 ' + (item.mine === true ? 'bg-[var(--accent)] text-white' : '')}>
                  <UserCheck size={13} />Mine
                </button>
                <button type="button" title="This action item is not mine" aria-pressed={item.mine === false} disabled={busy}
                  onClick={() => void claim(item, false)}
                  className={'flex min-h-[30px] items-center gap-1 px-2.5 ' + (item.mine === false ? 'bg-[var(--bg-raised)]' : '')}>
                  <UserX size={13} />Not mine
                </button>
              </div>
            </div>
            {editing === item.id && (
              <div className="flex flex-col gap-2">
                <div className="flex items-center gap-1">
                  <input autoFocus value={editText} placeholder="Person name" onChange={(e) => setEditText(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') void saveOwner(item, editText);
                      if (e.key === 'Escape') setEditing(null);
                    }}
                    className="min-w-0 flex-1 rounded-md border border-[var(--border-default)] bg-transparent px-2 py-1 text-sm" />
                  <button type="button" title="Save owner" aria-label="Save owner" disabled={editText.trim() === '' || saving === item.id}
                    onClick={() => void saveOwner(item, editText)} className="rounded p-1 disabled:opacity-40">
                    <Check size={14} />
                  </button>
                  <button type="button" title="Cancel" aria-label="Cancel" onClick={() => setEditing(null)} className="rounded p-1">
                    <X size={14} />
                  </button>
                </div>
                <div className="flex flex-wrap gap-1" aria-label="People">
                  {peopleChips(people, editText).map((p) => (
                    <button key={p.id} type="button" onClick={() => void saveOwner(item, p.name)}
                      className="rounded-full border border-[var(--border-default)] px-2 py-0.5 text-xs">
                      {p.name}
                    </button>
                  ))}
                </div>
              </div>
            )}
          </div>
        );
      })}
    </section>
  );
}
