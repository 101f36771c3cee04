// Root of the heads-up answer cards window: the recording clock, the current topic, up to three
// coaching nudges, quick notes and the end button; collapsible, and hideable to a small pill.
// It learns the session by polling and shares nothing with the main window.
import { useCallback, useEffect, useState } from 'react';
import { BrandMark } from '../../components/BrandMark';
import { RichText } from '../../components/RichText';
import { DRAG_REGION, startWindowDrag } from '../../components/windowDrag';
import { useOpenSession } from '../../hooks/useOpenSession';
import { usePolling } from '../../hooks/usePolling';
import { invoke, listen } from '../../ipc';
import type { LiveCard, SessionTopic } from '../../ipc-types';
import {
  cardAge,
  clockText,
  currentTopic,
  NUDGE_POSITIONS,
  nudgeStack,
  sessionStartMs,
  topicMinutes,
  topicShare,
} from './hudModel';
import { logFailed } from '../../logFailed';
import { useActionFailure } from '../../hooks/useActionFailure';

export const CARD_POLL_MS = 2000;
const kClockTickMs = 1000;

export const HUD = {
  paper1: 'var(--paper-1, #0f1422)',
  paper2: 'var(--paper-2, #1a2038)',
  edge: 'var(--paper-edge, #2a3148)',
  ink1: 'var(--ink-1, #f0e8d4)',
  ink2: 'var(--ink-2, #c8cfdc)',
  tertiary: 'var(--text-tertiary, #8a93a8)',
  ember: 'var(--ember, #c4502a)',
  accent: 'var(--accent, #7be3a8)',
};

const kQuickNotes = [
  { label: 'NOTE', text: '(quick note)', tag: 'note' },
  { label: 'FLAG', text: '(flagged from HUD)', tag: 'flag' },
  { label: 'ACTION', text: '(action item)', tag: 'action' },
];

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), kClockTickMs);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

// Cards and topics of one session, together; nothing without a session.
function useSessionCards(sessionId: string | null) {
  const [data, setData] = useState<{ sessionId: string | null; cards: LiveCard[]; topics: SessionTopic[] }>({ sessionId: null, cards: [], topics: [] });
  const load = useCallback(async () => {
    if (!sessionId) return;
    const [cards, topics] = await Promise.all([
      invoke('get_active_cards', { sessionId }).catch(() => []),
      invoke('get_session_topics', { sessionId }).catch(() => []),
    ]);
    setData({ sessionId, cards: asList<LiveCard>(cards), topics: asList<SessionTopic>(topics) });
  }, [sessionId]);
  usePolling(load, CARD_POLL_MS, sessionId !== null, sessionId);
  useEffect(() => {
    if (!sessionId) return;
    return listen('cards-updated', (payload) => {
      if ((payload as { session_id?: unknown } | null)?.session_id === sessionId) void load();
    });
  }, [sessionId, load]);
  // Answers for another session (or none) are not shown.
  return data.sessionId === sessionId ? data : { sessionId, cards: [], topics: [] };
}

export function HudAnswerCards() {
  const session = useOpenSession(false);
  const sessionId = session?.id ?? null;
  const { cards, topics } = useSessionCards(sessionId);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  // Why the last press here (a quick note, END, back to the app) was refused.
  const failure = useActionFailure();
  const [collapsed, setCollapsed] = useState(false);
  const [pill, setPill] = useState(false);
  const now = useNow();

  const elapsed = session ? Math.max(0, Math.floor((now - sessionStartMs(session.started_at, now)) / 1000)) : 0;
  const clock = clockText(elapsed);
  const { shown, waiting } = nudgeStack(cards, dismissed);
  const nudgeCount = shown.length + waiting;
  const topic = currentTopic(topics);

  const dismiss = (id: string) => {
    setDismissed((held) => new Set(held).add(id));
    void invoke('dismiss_card', { cardId: id }).catch(logFailed('dismiss_card'));
  };
  const quickNote = (text: string, tag: string) => {
    if (!sessionId) return;
    void failure.attempt('[add_meeting_note] failed:', () =>
      invoke('add_meeting_note', { sessionId, text, timestampSeconds: null, linkedSegmentSeq: null, tags: tag }));
  };

  if (pill) {
    return (
      <div data-window-root="HudAnswerCards" {...DRAG_REGION} onMouseDown={startWindowDrag} className="flex h-screen items-center justify-center">
        <button
          type="button"
          title="Show HUD"
          onClick={() => setPill(false)}
          className="flex items-center gap-1.5 rounded-full px-3 py-1 font-mono text-[11px]"
          style={{ background: HUD.paper1, border: `1px solid ${HUD.edge}`, color: HUD.ink1 }}
        >
          <BrandMark size={12} color={HUD.accent} />
          <span className="recording-dot h-1.5 w-1.5 rounded-full" style={{ background: HUD.accent }} />
          <span>{clock}</span>
          <span>·</span>
          <span>{nudgeCount} {nudgeCount === 1 ? 'nudge' : 'nudges'}</span>
        </button>
      </div>
    );
  }

  return (
    <div
      data-window-root="HudAnswerCards"
      className="m-2 flex h-[calc(100vh-16px)] flex-col overflow-hidden rounded-[var(--radius-xl)] font-serif shadow-[0_20px_60px_rgba(0,0,0,0.55)]"
      style={{ background: HUD.paper1, border: `1px solid ${HUD.edge}`, color: HUD.ink1 }}
    >
      <header {...DRAG_REGION} onMouseDown={startWindowDrag} className="flex cursor-move items-center gap-1.5 px-3 py-2 font-mono text-[11px]">
        <span className="recording-dot h-2 w-2 rounded-full" style={{ background: HUD.accent }} />
        <span>LIVE</span>
        <span>·</span>
        <span data-testid="hud-clock">{clock}</span>
        {nudgeCount > 0 && <span>· {nudgeCount} {nudgeCount === 1 ? 'nudge' : 'nudges'}</span>}
        <span className="ml-auto flex gap-1">
          <button type="button" title="Open the full app — return from HUD mode" onClick={() => void failure.attempt('[exit_focused_mode] failed:', () => invoke('exit_focused_mode'))} className="px-1">
            ⤢
          </button>
          <button type="button" title={collapsed ? 'Expand cards' : 'Collapse cards'} onClick={() => setCollapsed((c) => !c)} className="px-1">
            {collapsed ? '▾' : '▴'}
          </button>
          <button type="button" title="Hide (panic) — collapses to tiny menubar pill" onClick={() => setPill(true)} className="px-1">
            –
          </button>
        </span>
      </header>

      {topic && (
        <section className="px-3 pb-2">
          <div className="font-mono text-[10px] tracking-wider" style={{ color: HUD.tertiary }}>
            TOPIC
          </div>
          <div className="flex items-baseline gap-2">
            <span title={topic.summary || topic.topic_name || ''} className="truncate text-sm">
              {topic.topic_name}
            </span>
            <span className="ml-auto shrink-0 font-mono text-[10px]" style={{ color: HUD.tertiary }}>
              {topicMinutes(topic, elapsed) === 0 ? 'just now' : `${topicMinutes(topic, elapsed)}m on this`}
            </span>
          </div>
          <div className="mt-1 flex h-1 gap-px overflow-hidden rounded-full">
            {topics.map((t) => (
              <span
                key={t.id}
                title={t.topic_name ?? ''}
                className="h-full transition-[width] duration-[400ms] ease-out"
                style={{
                  width: `${topicShare(t, elapsed) * 100}%`,
                  background: t.id === topic.id ? HUD.accent : HUD.edge,
                  opacity: t.id === topic.id ? 1 : 0.55,
                }}
              />
            ))}
          </div>
        </section>
      )}

      {!collapsed && (
        <section className="flex-1 overflow-y-auto px-3 pb-2">
          <div className="mb-1.5 flex items-center gap-1.5 font-mono text-[10px]" style={{ color: HUD.tertiary }}>
            <BrandMark size={12} color={HUD.accent} />
            <span>QEL</span>
            <span>·</span>
            <span>{nudgeCount} {nudgeCount === 1 ? 'NUDGE' : 'NUDGES'}</span>
            <button type="button" title="Collapse cards" onClick={() => setCollapsed(true)} className="ml-auto">
              COLLAPSE ↑
            </button>
          </div>
          {shown.length > 0 ? (
            shown.map((card, i) => <Nudge key={card.id} card={card} position={i} now={now} onDismiss={dismiss} />)
          ) : (
            <EmptyState hasSession={sessionId !== null} hasTopic={topic !== null} />
          )}
          {waiting > 0 && (
            <div className="mt-1" data-testid="nudge-stack">
              <div className="mx-auto h-1 w-[82%] rounded-b" style={{ background: HUD.paper2, opacity: 0.6 }} />
              <div className="mx-auto h-1 w-[72%] rounded-b" style={{ background: HUD.paper2, opacity: 0.4 }} />
              <div className="mt-1 text-center font-mono text-[10px]" style={{ color: HUD.tertiary }}>
                +{waiting} more in stack
              </div>
            </div>
          )}
        </section>
      )}

      {failure.text && (
        <p role="alert" className="px-3 font-mono text-[10px]" style={{ color: HUD.ember }}>
          {failure.text}
        </p>
      )}
      <footer className="mt-auto flex items-center gap-2 px-3 py-2 font-mono text-[10px] tracking-wider">
        {kQuickNotes.map((q) => (
          <button
            key={q.tag}
            type="button"
            onClick={() => quickNote(q.text, q.tag)}
            className="rounded px-1.5 py-0.5 hover:bg-[var(--paper-2,#1a2038)] hover:text-[var(--ink-1,#f0e8d4)]"
            style={{ color: HUD.tertiary }}
          >
            {q.label}
          </button>
        ))}
        <button
          type="button"
          title="End the recording"
          onClick={() => void failure.attempt('[stop_session] failed:', () => invoke('stop_session'))}
          className="ml-auto rounded px-2 py-0.5 hover:bg-[rgba(196,80,42,0.12)]"
          style={{ border: `1px solid ${HUD.ember}`, color: HUD.ember }}
        >
          END
        </button>
      </footer>
    </div>
  );
}

function EmptyState({ hasSession, hasTopic }: { hasSession: boolean; hasTopic: boolean }) {
  if (!hasSession) {
    return <p className="py-4 text-center text-xs" style={{ color: HUD.tertiary }}>No active session. Start a recording to see live nudges.</p>;
  }
  return (
    <div className="py-4 text-center text-xs" style={{ color: HUD.ink2 }}>
      <span className="recording-dot mx-auto mb-2 block h-1.5 w-1.5 rounded-full" style={{ background: HUD.accent }} />
      <p>Qel is listening.</p>
      <p className="mt-1" style={{ color: HUD.tertiary }}>
        {hasTopic
          ? "Nudges will land here when something's worth surfacing — a callback, a risk, a phrase to use."
          : "As topics emerge, you'll see them above. Coaching cards land here when Qel spots something."}
      </p>
    </div>
  );
}

interface NudgeProps {
  card: LiveCard;
  position: number;
  now: number;
  onDismiss(id: string): void;
}

const kIndentPx = [0, 8, 16];
const kOpacity = [1, 0.92, 0.78];

function Nudge({ card, position, now, onDismiss }: NudgeProps) {
  const [why, setWhy] = useState(false);
  const { label, colour } = NUDGE_POSITIONS[position];
  const top = position === 0;
  return (
    <article
      data-testid="nudge"
      className="group relative mb-1.5 rounded-md px-2.5 py-2"
      style={{
        marginLeft: kIndentPx[position],
        marginRight: kIndentPx[position],
        opacity: kOpacity[position],
        background: HUD.paper2,
        borderLeft: `2px solid ${colour}`,
        ...(top
          ? { borderTop: `1px solid ${HUD.edge}`, borderRight: `1px solid ${HUD.edge}`, borderBottom: `1px solid ${HUD.edge}`, boxShadow: '0 6px 18px rgba(0,0,0,0.35)' }
          : { borderTop: '1px solid rgba(42,49,72,0.5)', borderRight: '1px solid rgba(42,49,72,0.5)', borderBottom: '1px solid rgba(42,49,72,0.5)' }),
      }}
    >
      <button type="button" title="Dismiss" onClick={() => onDismiss(card.id)} className="absolute right-1.5 top-1 opacity-0 group-hover:opacity-100">
        ×
      </button>
      <div className="font-mono text-[9.5px] tracking-wider" style={{ color: HUD.tertiary }}>
        <span style={{ color: colour }}>{label}</span>
        {' · '}
        {cardAge(card.created_at, now)}
        {card.triggered_by && <span> {card.triggered_by}</span>}
      </div>
      <div style={{ fontSize: top ? 13.5 : 12.5, color: top ? HUD.ink1 : HUD.ink2 }}>
        <RichText text={card.headline} compact size="xs" />
      </div>
      {top && (
        <div className="mt-1.5 flex gap-1.5 font-mono text-[10px]">
          <button type="button" onClick={() => onDismiss(card.id)} className="rounded px-2 py-0.5 text-black" style={{ background: colour }}>
            USED IT
          </button>
          <button type="button" onClick={() => onDismiss(card.id)} className="rounded px-2 py-0.5" style={{ border: `1px solid ${colour}`, color: colour }}>
            SKIP
          </button>
          {card.detail && (
            <button type="button" onClick={() => setWhy((w) => !w)} className="ml-auto px-1" style={{ color: HUD.tertiary }}>
              {why ? 'HIDE' : 'WHY'}
            </button>
          )}
        </div>
      )}
      {top && why && card.detail && (
        <div className="mt-1.5 border-t pt-1.5" style={{ borderColor: HUD.edge }}>
          <RichText text={card.detail} compact size="xs" />
        </div>
      )}
    </article>
  );
}
