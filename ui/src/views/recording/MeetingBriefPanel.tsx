// The middle column of the live meeting view: the prep's briefing and context (facts to go in
// with, commitments to watch for, the people in the room), read-only.
import { useEffect, useState } from 'react';
import { RichInline } from '../../components/RichText';
import { SketchRule } from '../../components/SketchPieces';
import { invoke } from '../../ipc';
import type { MeetingPrepRecord } from '../../ipc-types';
import { briefingLine, initials, parseBriefing, readBriefContext, type BriefContext, type BriefingSection } from './briefing';
import { logFailed } from '../../logFailed';

export interface MeetingBriefPanelProps {
  sessionId: string | null;
  prepId: string | null;
}

interface Brief {
  title: string;
  sections: BriefingSection[];
  context: BriefContext | null;
}

function toBrief(prep: MeetingPrepRecord): Brief {
  return {
    title: typeof prep.title === 'string' ? prep.title : '',
    sections: parseBriefing(typeof prep.generated_notes === 'string' ? prep.generated_notes : ''),
    context: readBriefContext(prep.context_cache),
  };
}

// The prep of the session wins; the prep id is asked only when the session has none.
async function findPrep(sessionId: string | null, prepId: string | null): Promise<MeetingPrepRecord | null> {
  if (sessionId !== null) {
    const bySession = await invoke('get_meeting_prep_by_session', { sessionId }).catch(logFailed('get_meeting_prep_by_session', null));
    if (bySession) return bySession;
  }
  if (prepId === null) return null;
  return invoke('get_meeting_prep', { id: prepId }).catch(logFailed('get_meeting_prep', null));
}

export function BriefingLines({ lines }: { lines: string[] }) {
  return (
    <ul className="space-y-1">
      {lines.map((line, n) => {
        const { margin, text } = briefingLine(line);
        return (
          <li key={n} className="flex gap-1.5">
            <span aria-hidden={margin === '•'} className="t-num w-[14px] shrink-0 text-[10px]">{margin}</span>
            <RichInline text={text} className="font-[family-name:var(--font-serif)] text-sm text-[var(--text-secondary)]" />
          </li>
        );
      })}
    </ul>
  );
}

function Sections({ sections }: { sections: BriefingSection[] }) {
  return (
    <>
      {sections.map((s, n) => (
        <section key={n} aria-label={s.title} className="space-y-1">
          <div className="t-caption">{s.title}</div>
          <BriefingLines lines={s.lines} />
        </section>
      ))}
    </>
  );
}

// The briefing as the meeting detail view shows it, when it has sections.
export function ReadOnlyBriefingCard({ title, sections }: { title: string; sections: BriefingSection[] }) {
  return (
    <div className="glass-card rounded-lg p-4">
      <div className="flex items-start">
        <div>
          <div className="t-caption">Briefing</div>
          {title && <div className="font-[family-name:var(--font-serif)] text-base">{title}</div>}
        </div>
        <span className="ml-auto text-xs text-[var(--text-tertiary)]">Read-only</span>
      </div>
      <div className="mt-3 space-y-3">
        <Sections sections={sections} />
      </div>
    </div>
  );
}

const kDivider = { width: 280, height: 6, amp: 1, strokeWidth: 1, stroke: 'var(--border-default)' } as const;

export function MeetingBriefPanel({ sessionId, prepId }: MeetingBriefPanelProps) {
  const [brief, setBrief] = useState<Brief | null>(null);

  useEffect(() => {
    setBrief(null);
    if (sessionId === null && prepId === null) return;
    let current = true;
    void findPrep(sessionId, prepId).then((prep) => {
      if (current) setBrief(prep ? toBrief(prep) : null);
    });
    return () => {
      current = false;
    };
  }, [sessionId, prepId]);

  const facts = brief?.context?.facts.slice(0, 6) ?? [];
  const commitments = brief?.context?.commitments.slice(0, 5) ?? [];
  const people = brief?.context?.people.slice(0, 6) ?? [];
  const sections = brief?.sections ?? [];
  const anyContext = facts.length + commitments.length + people.length > 0;

  return (
    <div className="flex h-full min-h-0 flex-col" aria-label="Meeting brief">
      <header className="flex items-baseline gap-2 px-4 py-3">
        <span className="t-h3">Brief</span>
        <span className="text-[10px] text-[var(--text-tertiary)]">research + prep</span>
      </header>
      <div className="notepad-scroll min-h-0 flex-1 space-y-4 overflow-y-auto px-4 pb-4">
        {!brief ? (
          <div className="space-y-2 text-sm text-[var(--text-secondary)]">
            <p>No prep linked.</p>
            <p className="text-xs text-[var(--text-tertiary)]">
              You can still take notes below - Qel will pull facts from this conversation. To pre-load context next time, open a Meeting Prep before recording.
            </p>
          </div>
        ) : (
          <>
            {sections.length > 0 && (
              <>
                {brief.title && <div className="font-[family-name:var(--font-serif)] text-base">{brief.title}</div>}
                <Sections sections={sections} />
              </>
            )}
            {sections.length > 0 && anyContext && <SketchRule {...kDivider} seed={17} />}
            {facts.length > 0 && (
              <section aria-label="Going in to" className="space-y-1">
                <div className="t-caption">Going in to</div>
                <ol className="space-y-1 text-sm">
                  {facts.map((f, n) => (
                    <li key={n} className="flex gap-1.5">
                      <span className="t-num w-[14px] shrink-0 text-[10px]">{n + 1}</span>
                      <span>
                        <span className="font-medium">{f.key}</span>
                        {f.value && <> - <RichInline text={f.value} /></>}
                      </span>
                    </li>
                  ))}
                </ol>
              </section>
            )}
            {facts.length > 0 && (commitments.length > 0 || people.length > 0) && <SketchRule {...kDivider} seed={9} />}
            {commitments.length > 0 && (
              <section aria-label="Watch for" className="space-y-1">
                <div className="t-caption">Watch for</div>
                <ul className="space-y-1 text-sm">
                  {commitments.map((c, n) => (
                    <li key={n} className="flex items-start gap-1.5">
                      <span aria-hidden className="mt-1.5 h-[7px] w-[7px] shrink-0 rounded-full bg-[var(--warning,#d97706)]" />
                      <span>
                        {c.owner && <span className="font-medium">{c.owner}: </span>}
                        <RichInline text={c.item} />
                      </span>
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {commitments.length > 0 && people.length > 0 && <SketchRule {...kDivider} seed={23} />}
            {people.length > 0 && (
              <section aria-label="Room" className="space-y-1.5">
                <div className="t-caption">Room</div>
                <ul className="space-y-2 text-sm">
                  {people.map((p, n) => (
                    <li key={n} className="flex gap-2">
                      <span aria-hidden className="t-num flex h-[26px] w-[26px] shrink-0 items-center justify-center rounded text-[9px]">
                        {initials(p.name)}
                      </span>
                      <div>
                        <div>
                          <span className="font-medium">{p.name}</span>
                          {p.role && ` · ${p.role}`}
                        </div>
                        {p.context && <RichInline text={p.context} className="text-xs italic text-[var(--text-secondary)]" />}
                      </div>
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {sections.length === 0 && !anyContext && (
              <p className="text-sm text-[var(--text-secondary)]">
                Prep is linked, but the briefing is still building. Research notes and prep context will show here as soon as Qel has them.
              </p>
            )}
          </>
        )}
      </div>
    </div>
  );
}
