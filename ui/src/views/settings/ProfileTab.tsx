// The Profile tab: the local profile the assistant reads before meetings. A field is saved when
// it loses focus; loads and saves fail quietly, the field keeps what was typed.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../ipc';
import { Section } from './Section';

export const PROFILE_FIELDS = [
  { key: 'name', label: 'Name', placeholder: 'e.g. Maya', max: 120 },
  { key: 'role', label: 'Role', placeholder: 'e.g. Founder, Product Lead', max: 120 },
  { key: 'company', label: 'Company', placeholder: 'e.g. Quorvane', max: 120 },
  { key: 'working_context', label: 'Working context', placeholder: 'What should Qel know before meetings?', max: 500 },
  { key: 'meeting_style', label: 'Meeting style', placeholder: 'How do you like prep, notes, and follow-ups framed?', max: 500 },
] as const;

// How long "Saved" stays under a field.
const kSavedShownMs = 1800;

type FieldState = 'saving' | 'saved';

export function ProfileTab({ profile }: { profile: Record<string, string> }) {
  const [values, setValues] = useState<Record<string, string>>(profile);
  const [state, setState] = useState<Record<string, FieldState | undefined>>({});
  const timers = useRef(new Map<string, number>());

  useEffect(() => setValues(profile), [profile]);
  useEffect(
    () => () => {
      for (const t of timers.current.values()) window.clearTimeout(t);
    },
    [],
  );

  const mark = (key: string, next: FieldState | undefined) => setState((s) => ({ ...s, [key]: next }));

  const saveField = async (key: string, raw: string) => {
    const value = raw.trim();
    setValues((v) => ({ ...v, [key]: value }));
    window.clearTimeout(timers.current.get(key));
    mark(key, 'saving');
    try {
      await invoke('update_user_profile', { key, value });
    } catch {
      mark(key, undefined);
      return;
    }
    mark(key, 'saved');
    timers.current.set(
      key,
      window.setTimeout(() => mark(key, undefined), kSavedShownMs),
    );
  };

  return (
    <Section title="Local Profile">
      <p className="text-sm text-[var(--text-secondary)]">
        This stays on this computer and helps Qel label your voice, prep the room, and shape notes in your language.
      </p>
      {PROFILE_FIELDS.map((f) => (
        <label key={f.key} className="flex flex-col gap-1 text-sm">
          {f.label}
          <input
            type="text"
            value={values[f.key] ?? ''}
            placeholder={f.placeholder}
            maxLength={f.max}
            onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
            onBlur={(e) => void saveField(f.key, e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') e.currentTarget.blur();
            }}
            className="glass-input rounded-md px-2 py-1.5"
          />
          {state[f.key] && (
            <span className="text-xs text-[var(--text-tertiary)]">{state[f.key] === 'saving' ? 'Saving...' : 'Saved'}</span>
          )}
        </label>
      ))}
    </Section>
  );
}
