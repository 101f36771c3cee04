// One Qel work block inside a page, drawn from its data: the prompt form of a new block, the
// progress, the draft with its review warnings, sources and activity, and the actions. Every
// action is a window event to the block controller (useQelBlocks); the block is drawn again
// from the data the controller writes.
import { Sparkles, X } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { ModelLink, RichText } from '../../components/RichText';
import { safeHref } from '../../components/richText';
import type { QelBlockData } from './noteNodes';
import { PROPOSAL_FOCUS_EVENT, REFINE_EVENT, isStalled, type Iteration } from './qelBlockModel';

type Obj = Record<string, unknown>;

export interface Check {
  criterion: string;
  pass: boolean;
  evidence?: string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const send = (name: string, detail?: Obj) => window.dispatchEvent(new CustomEvent(name, { detail }));

export function checksOf(payload: unknown): Check[] {
  const list = (payload as Obj | undefined)?.criteria_fit;
  if (!Array.isArray(list)) return [];
  return list
    .filter((c): c is Obj => c !== null && typeof c === 'object' && str((c as Obj).criterion).trim() !== '')
    .map((c) => {
      const evidence = str(c.evidence).trim();
      return { criterion: str(c.criterion), pass: c.pass === true, ...(evidence ? { evidence: str(c.evidence) } : {}) };
    });
}

// What the view derives from a block's data.
export function blockLook(d: QelBlockData) {
  const shown = isStalled(d) ? 'researching' : d.status;
  const living = d.mode === 'living';
  const busy = shown === 'drafting' || shown === 'researching';
  const markdown = d.markdown ?? '';
  const reviewable = shown === 'ready' || (living && shown === 'live' && markdown !== '');
  const checks = checksOf(d.payload);
  const verdict = str((d.payload as Obj | undefined)?.verify_verdict).trim();
  const needsReview =
    d.verificationStatus === 'unverified' ||
    d.verificationStatus === 'failed' ||
    (verdict !== '' && verdict !== 'ready') ||
    checks.some((c) => !c.pass);
  const hasActivity =
    (d.liveFeed?.length ?? 0) > 0 ||
    checks.length > 0 ||
    (d.criteria?.length ?? 0) > 0 ||
    (d.iterations?.length ?? 0) > 0 ||
    (d.queuedFollowUps?.length ?? 0) > 0 ||
    typeof d.qualityScore === 'number';
  return { shown, living, busy, markdown, reviewable, checks, needsReview, hasActivity };
}

export function blockTitle(d: QelBlockData): string {
  const { shown, living, reviewable } = blockLook(d);
  if (reviewable) return d.title || 'Qel proposal';
  switch (shown) {
    case 'researching':
      return 'Qel is researching';
    case 'drafting':
      return 'Qel is drafting';
    case 'failed':
      return 'Qel needs another try';
    case 'live':
      return living ? 'Qel is keeping this updated' : 'Ready for review';
    case 'paused':
      return 'Qel is paused';
    default:
      return 'Ask Qel';
  }
}

function reviewTitle(d: QelBlockData): string {
  if (d.verificationStatus === 'failed') return "Qel didn't get to double-check this draft";
  if (d.verificationStatus === 'unverified') return "Qel couldn't double-check this one — review it carefully";
  return "Qel checked this draft and parts of it didn't pass — review before accepting";
}

function lastFeed(d: QelBlockData): Obj | undefined {
  const feed = d.liveFeed ?? [];
  return feed.length > 0 ? feed[feed.length - 1] : undefined;
}

export function feedTime(createdAt: unknown): string {
  if (typeof createdAt !== 'string' || createdAt.trim() === '') return '';
  const t = new Date(createdAt);
  if (Number.isNaN(t.getTime())) return '';
  return t.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
}

// A one-line input with its send button; Enter sends, Escape (when handled) closes. Keys stay
// out of the page editor around the block.
function LineInput(p: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
  onSend: () => void;
  onEscape?: () => void;
  sendLabel: string;
}) {
  const onKeyDown = (e: KeyboardEvent) => {
    e.stopPropagation();
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      p.onSend();
    } else if (e.key === 'Escape') {
      p.onEscape?.();
    }
  };
  return (
    <div className="flex gap-2">
      <input
        autoFocus
        aria-label={p.label}
        className="glass-input flex-1 rounded px-2 py-1 text-sm"
        placeholder={p.placeholder}
        value={p.value}
        onChange={(e) => p.onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <button type="button" className="glass-button rounded px-3 py-1 text-sm" onClick={p.onSend}>
        {p.sendLabel}
      </button>
    </div>
  );
}

function Toggle({ open, onToggle, label, children }: { open: boolean; onToggle: () => void; label: string; children: ReactNode }) {
  return (
    <div>
      <button type="button" className="t-caption underline" aria-expanded={open} onClick={onToggle}>
        {label}
      </button>
      {open ? children : null}
    </div>
  );
}

function Pulse() {
  return <span aria-hidden data-testid="qel-pulse" className="inline-block h-2 w-2 shrink-0 animate-pulse rounded-full bg-[var(--accent)]" />;
}

function ActivityPanel({ d, checks }: { d: QelBlockData; checks: ReturnType<typeof blockLook>['checks'] }) {
  const feed = (d.liveFeed ?? []).slice(-4);
  const runs = ((d.iterations ?? []) as unknown as Iteration[]).slice(-4);
  const queued = (d.queuedFollowUps ?? []).slice(0, 6);
  return (
    <div className="mt-2 flex flex-col gap-2 text-sm">
      {feed.length > 0 ? (
        <section>
          <h4 className="font-semibold">
            Live updates{d.status === 'paused' ? <span className="t-caption ml-2">Paused</span> : null}
          </h4>
          {feed.map((e, i) => (
            <div key={str(e.id) || i} className="mt-1">
              <span className="font-medium">{str(e.title) || 'Qel update'}</span>
              <span className="t-caption ml-2">{feedTime(e.created_at)}</span>
              {str(e.summary) ? <p>{str(e.summary)}</p> : null}
              {str(e.details) ? <RichText text={str(e.details)} size="xs" compact /> : null}
            </div>
          ))}
        </section>
      ) : null}
      {checks.length > 0 || (d.criteria?.length ?? 0) > 0 ? (
        <section>
          <h4 className="font-semibold">What this should cover</h4>
          <ul className="list-disc pl-5">
            {checks.length > 0
              ? checks.slice(0, 7).map((c, i) => (
                  <li key={i} data-pass={c.pass ? 'true' : 'false'}>
                    {c.pass ? '✓ ' : '✗ '}
                    {c.criterion}
                    {!c.pass && c.evidence ? ` — ${c.evidence}` : ''}
                  </li>
                ))
              : (d.criteria ?? []).slice(0, 6).map((c, i) => <li key={i}>{c}</li>)}
          </ul>
        </section>
      ) : null}
      {runs.length > 0 ? (
        <section>
          <h4 className="font-semibold">Revisions</h4>
          {runs.map((r) => (
            <p key={r.id}>
              <span className="font-medium">{r.status ? r.status[0].toUpperCase() + r.status.slice(1) : ''}</span>{' '}
              {r.summary || r.request}
            </p>
          ))}
        </section>
      ) : null}
      {queued.length > 0 ? (
        <section>
          <h4 className="font-semibold">Up next</h4>
          <ul className="list-disc pl-5">
            {queued.map((q, i) => (
              <li key={i}>{q}</li>
            ))}
          </ul>
        </section>
      ) : null}
      {typeof d.qualityScore === 'number' ? <p>Quality score: {Math.round(d.qualityScore)}</p> : null}
    </div>
  );
}

export function QelWorkBlock({ data: d, nodeKey }: { data: QelBlockData; nodeKey: string }) {
  const look = blockLook(d);
  const { shown, living, busy, markdown, reviewable, checks } = look;
  const [input, setInput] = useState(d.prompt);
  const [mode, setMode] = useState(d.mode === 'living' ? 'living' : 'once');
  const [changesOpen, setChangesOpen] = useState(false);
  const [changes, setChanges] = useState('');
  const [activityOpen, setActivityOpen] = useState(false);
  const [replacesOpen, setReplacesOpen] = useState(false);
  const resumeSent = useRef(false);
  const stalled = isStalled(d);

  useEffect(() => {
    if (!stalled || resumeSent.current) return;
    resumeSent.current = true;
    const timer = window.setTimeout(() => send('notes:qel-resume', { nodeKey, proposalId: d.proposalId, prompt: d.prompt }), 0);
    return () => window.clearTimeout(timer);
  }, [stalled]);

  const submit = () => {
    const prompt = input.trim();
    if (prompt === '') return;
    send('notes:qel-submit', { nodeKey, prompt, mode, sourcePolicy: 'local_first' });
  };

  const sendChanges = () => {
    const text = changes.trim();
    if (text !== '') {
      if (d.workId) send('notes:qel-refresh-now', { nodeKey, workId: d.workId, prompt: text });
      else send(REFINE_EVENT, { pageId: d.pageId, proposalId: d.proposalId, workId: d.workId, prompt: text });
    }
    setChanges('');
    setChangesOpen(false);
  };

  const hasId = Boolean(d.proposalId || d.workId);
  const feed = lastFeed(d);
  const failedChecks = checks.filter((c) => !c.pass);
  const removing = reviewable && d.operation === 'remove' && Boolean(d.targetPreview);

  let body: ReactNode;
  if (d.status === 'prompt') {
    body = (
      <div className="mt-2 flex flex-col gap-2">
        <div role="radiogroup" aria-label="How often" className="flex gap-1 text-sm">
          {(['once', 'living'] as const).map((m) => (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={mode === m}
              className={`rounded px-2 py-0.5 ${mode === m ? 'bg-[var(--accent-muted)]' : ''}`}
              onClick={() => setMode(m)}
            >
              {m === 'once' ? 'Do once' : 'Keep updated'}
            </button>
          ))}
        </div>
        <LineInput
          label="Qel request"
          placeholder={mode === 'living' ? 'Tell Qel what to keep updated...' : 'Tell Qel to add, change, or remove...'}
          value={input}
          onChange={setInput}
          onSend={submit}
          sendLabel="Ask"
        />
      </div>
    );
  } else if (shown === 'failed') {
    body = (
      <div className="mt-2 flex items-center gap-2 text-sm">
        <p className="flex-1 text-[var(--danger-text)]">
          {d.error || "Qel couldn't come up with a useful suggestion here. Try rewording your request."}
        </p>
        <button
          type="button"
          className="glass-button rounded px-3 py-1"
          onClick={() => send('notes:qel-retry', { nodeKey, prompt: input.trim() || d.prompt, mode: d.mode, sourcePolicy: d.sourcePolicy })}
        >
          Retry
        </button>
      </div>
    );
  } else {
    body = (
      <div className="mt-2 flex flex-col gap-2 text-sm">
        {busy ? (
          <p className="flex items-center gap-2">
            <Pulse />
            {str(feed?.title) ||
              str(feed?.summary) ||
              (living
                ? 'Qel is updating this section in the background. You can keep working.'
                : 'Qel is drafting in the background. You can keep working.')}
          </p>
        ) : null}
        {busy && markdown ? (
          <div className="rounded border border-[var(--border-default)] p-2">
            <p className="t-caption">Draft so far</p>
            <RichText text={markdown} size="sm" />
          </div>
        ) : null}
        {!busy && !reviewable && shown === 'paused' ? <p>Paused — Qel will pick this up when you resume.</p> : null}
        {!busy && !reviewable && shown === 'live' ? (
          <p className="flex items-center gap-2">
            <Pulse />
            {str(feed?.title) || str(feed?.summary) || 'Qel is working on this...'}
          </p>
        ) : null}
        {!reviewable && look.hasActivity ? (
          <Toggle open={activityOpen} onToggle={() => setActivityOpen((o) => !o)} label={activityOpen ? 'Hide activity' : 'Show activity'}>
            <ActivityPanel d={d} checks={checks} />
          </Toggle>
        ) : null}
        {reviewable && look.needsReview ? (
          <div role="note" className="rounded border border-[var(--warning)] bg-[var(--warning-muted)] p-2">
            <p className="font-semibold text-[var(--warning-text)]">{reviewTitle(d)}</p>
            {failedChecks.length > 0 ? (
              <>
                <p>These checks didn't pass:</p>
                <ul className="list-disc pl-5">
                  {failedChecks.slice(0, 4).map((c, i) => (
                    <li key={i}>
                      {c.criterion}
                      {c.evidence ? ` — ${c.evidence}` : ''}
                    </li>
                  ))}
                </ul>
              </>
            ) : (
              <p>Look it over before accepting — make sure every line has real content, with nothing left as a placeholder.</p>
            )}
          </div>
        ) : null}
        {removing ? (
          <div>
            <p>Qel suggests removing this:</p>
            <div className="opacity-60">
              <RichText text={d.targetPreview} size="sm" />
            </div>
          </div>
        ) : null}
        {reviewable && markdown && !removing ? <RichText text={markdown} size="base" /> : null}
        {reviewable && d.operation === 'replace' && d.targetPreview ? (
          <Toggle open={replacesOpen} onToggle={() => setReplacesOpen((o) => !o)} label="Replaces this content">
            <RichText text={d.targetPreview} size="sm" />
          </Toggle>
        ) : null}
        {reviewable && d.rationale ? (
          <p className="truncate text-[var(--text-secondary)]" title={d.rationale}>
            {d.rationale}
          </p>
        ) : null}
        {reviewable && (d.sources?.length ?? 0) > 0 ? (
          <div className="flex flex-wrap gap-1">
            {(d.sources ?? []).slice(0, 6).map((s, i) => {
              const title = str(s.title) || 'Source';
              const href = safeHref(str(s.url));
              const chip = 'rounded-full border border-[var(--border-default)] px-2 py-0.5 text-xs';
              // The pass's sources are named by the model or a page: their address shows before it opens.
              return href ? (
                <ModelLink key={i} label={title} href={href} className={chip} title={str(s.snippet) || title} />
              ) : (
                <a key={i} className={chip} title={str(s.snippet) || title}>
                  {title}
                </a>
              );
            })}
          </div>
        ) : null}
        {reviewable && look.hasActivity ? (
          <Toggle open={activityOpen} onToggle={() => setActivityOpen((o) => !o)} label="How Qel did this">
            <ActivityPanel d={d} checks={checks} />
          </Toggle>
        ) : null}
        {reviewable || shown === 'live' || shown === 'paused' ? (
          <div className="flex flex-wrap items-center gap-2">
            <button
              type="button"
              className="glass-button rounded px-3 py-1"
              onClick={() => send('notes:qel-accept', { nodeKey, proposalId: d.proposalId })}
            >
              {d.operation === 'remove' ? 'Remove' : d.operation === 'replace' ? 'Replace' : 'Accept'}
            </button>
            {hasId ? (
              <button type="button" className="glass-button rounded px-3 py-1" onClick={() => setChangesOpen((o) => !o)}>
                Request changes
              </button>
            ) : null}
            <button type="button" className="glass-button rounded px-3 py-1" onClick={() => send('notes:qel-reject', { nodeKey, proposalId: d.proposalId })}>
              Dismiss
            </button>
            {living ? (
              <button
                type="button"
                className="glass-button rounded px-3 py-1"
                onClick={() => send(shown === 'paused' ? 'notes:qel-resume-work' : 'notes:qel-pause-work', { nodeKey, workId: d.workId })}
              >
                {shown === 'paused' ? 'Resume' : 'Pause'}
              </button>
            ) : null}
            {hasId ? (
              <button
                type="button"
                className="glass-button rounded px-3 py-1"
                onClick={() => {
                  send('chat:open');
                  send(PROPOSAL_FOCUS_EVENT, {
                    workId: d.workId,
                    proposalId: d.proposalId,
                    pageId: d.pageId,
                    title: d.title,
                    prompt: d.prompt,
                    preview: markdown,
                    status: d.status,
                  });
                }}
              >
                Ask in chat
              </button>
            ) : null}
          </div>
        ) : null}
        {changesOpen ? (
          <LineInput
            label="Requested changes"
            placeholder="Tell Qel what to change..."
            value={changes}
            onChange={setChanges}
            onSend={sendChanges}
            onEscape={() => setChangesOpen(false)}
            sendLabel="Send"
          />
        ) : null}
      </div>
    );
  }

  return (
    <section
      aria-label="Qel work block"
      data-testid="qel-block"
      data-status={d.status}
      className="rounded-lg border border-[var(--accent)] bg-[var(--accent-muted)] p-3"
    >
      <header className="flex items-start gap-2">
        <Sparkles size={16} aria-hidden className="mt-0.5 text-[var(--accent)]" />
        <div className="min-w-0 flex-1">
          <p className="font-semibold">{blockTitle(d)}</p>
          {d.prompt ? (
            <p className="t-caption truncate">
              {living ? 'Keep updated' : 'Do once'} · {d.prompt}
            </p>
          ) : null}
        </div>
        {busy ? <Pulse /> : null}
        <button
          type="button"
          title="Remove Qel block"
          aria-label="Remove Qel block"
          className="rounded p-0.5"
          onClick={() => send('notes:qel-remove-block', { nodeKey, proposalId: d.proposalId, workId: d.workId })}
        >
          <X size={14} aria-hidden />
        </button>
      </header>
      {body}
    </section>
  );
}
