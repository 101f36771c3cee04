// The one controller of the Qel work blocks of an open editor. Block views and the chat side
// panel only send window events; this hook files works with the core, polls them, writes each
// reply into its block's data and merges an accepted draft into the page.
//
// Run lifecycle of a block: prompt -> researching [startRun] -> mapped status [applyReply, by
// the poller or the call's own reply]; a reply counts only for the run the block waits for
// (`activeRunId`). One poller per work (or proposal) and run page-wide; pollers stop with their
// editor and free their keys, so a page opened again polls its busy blocks at once.
import {
  $getNodeByKey, $getRoot, $isElementNode, $parseSerializedNode, type LexicalEditor, type LexicalNode,
  type SerializedLexicalNode,
} from 'lexical';
import { useEffect, useRef } from 'react';
import { invoke, IpcError } from '../../ipc';
import { editorSession, newWorkId } from './editorModel';
import { payloadToEditorJson } from './noteMarkdown';
import { $isQelProposalNode, type QelBlockData, type QelProposalNode } from './noteNodes';
import { raise } from './raise';
import {
  acceptCommand, appendIteration, applyProposalReply, applyWorkReply, composedRequest, failedRun, followUpRequest,
  kFirstPollMs, mergePlan, needsResume, newRunId, nextPollWait, PROPOSAL_FOCUS_EVENT, REFINE_EVENT,
  resetLiving, type Applied, type TargetNode,
} from './qelBlockModel';

type Obj = Record<string, unknown>;
type ReplyKind = 'work' | 'proposal';

export const NOT_ON_PAGE = 'Open the note page that contains this proposal first.';

// Page-wide: which poller owns each work (or proposal) and run.
const pollers = new Map<string, symbol>();

export function activePollerCount(): number {
  return pollers.size;
}

const nowIso = () => new Date().toISOString();
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function $blocks(): QelProposalNode[] {
  const out: QelProposalNode[] = [];
  const walk = (node: LexicalNode) => {
    if ($isQelProposalNode(node)) out.push(node);
    else if ($isElementNode(node)) node.getChildren().forEach(walk);
  };
  walk($getRoot());
  return out;
}

// A decided block: a living one waits for the work's next proposal, any other goes.
function $settle(node: QelProposalNode, d: QelBlockData): void {
  if (d.mode === 'living') node.setData(resetLiving(d));
  else node.remove();
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function dispatch(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

class Controller {
  private alive = true;
  private readonly stops = new Set<() => void>();
  // Works whose start the core refused: there is nothing of them to dismiss.
  private readonly neverStored = new Set<string>();
  private readonly owner = Symbol('editor');

  constructor(
    private readonly editor: LexicalEditor,
    private readonly pageId: string,
    private readonly refresh: () => void,
  ) {}

  stop(): void {
    this.alive = false;
    for (const s of [...this.stops]) s();
    for (const [key, owner] of pollers) if (owner === this.owner) pollers.delete(key);
  }

  // ---- block data ----

  read(key: string): QelBlockData | null {
    return this.editor.getEditorState().read(() => {
      const node = $getNodeByKey(key);
      return $isQelProposalNode(node) ? node.getData() : null;
    });
  }

  // `fn` gets the block's data (null when the block is gone) and answers the new data or null.
  write(key: string, fn: (d: QelBlockData | null) => QelBlockData | null): void {
    this.editor.update(
      () => {
        const node = $getNodeByKey(key);
        const next = fn($isQelProposalNode(node) ? node.getData() : null);
        if (next && $isQelProposalNode(node)) node.setData(next);
      },
      { discrete: true },
    );
  }

  // Runs `fn` on the block in one editor update that commits at once; nothing when it is gone.
  inBlock(key: string, fn: (node: QelProposalNode, d: QelBlockData) => void): void {
    this.editor.update(
      () => {
        const node = $getNodeByKey(key);
        if ($isQelProposalNode(node)) fn(node, node.getData());
      },
      { discrete: true },
    );
  }

  find(pred: (d: QelBlockData) => boolean): string | null {
    return this.editor.getEditorState().read(() => $blocks().find((n) => pred(n.getData()))?.getKey() ?? null);
  }

  document(): string {
    return JSON.stringify(this.editor.getEditorState().toJSON());
  }

  // ---- runs ----

  failRun(key: string, runId: string, err: unknown): void {
    this.write(key, (d) => (d ? failedRun(d, runId, errorText(err), nowIso()) : null));
  }

  // 'stale', or whether the applied reply was final.
  apply(kind: ReplyKind, key: string, reply: unknown, runId: string, request: string): 'stale' | 'final' | 'working' {
    let applied: Applied | 'stale' = 'stale';
    const body = (reply ?? {}) as Obj;
    this.write(key, (d) => {
      applied = kind === 'work' ? applyWorkReply(d, body, runId, request, nowIso()) : applyProposalReply(d, body, runId, request, nowIso());
      return applied === 'stale' ? null : applied.data;
    });
    const done = applied as Applied | 'stale';
    if (done === 'stale') return 'stale';
    if (done.focus) dispatch(PROPOSAL_FOCUS_EVENT, done.focus);
    return done.data.activeRunId === undefined ? 'final' : 'working';
  }

  afterFinal(key: string): void {
    this.refresh();
    void this.sendQueued(key).catch((err) => {
      console.warn('[notes:qel] submit failed:', err);
      raise(err);
    });
  }

  async startRun(key: string, request: string, recorded = request, mode = 'once', sourcePolicy = 'local_first'): Promise<void> {
    const runId = newRunId();
    const createdAt = nowIso();
    let block: QelBlockData | null = null;
    this.write(key, (d) => {
      if (!d) return null;
      const { error: _, ...rest } = d;
      block = appendIteration(
        {
          ...rest,
          workId: d.workId || newWorkId(),
          pageId: this.pageId,
          mode,
          sourcePolicy,
          prompt: d.prompt || recorded,
          status: 'researching',
          activeRunId: runId,
        },
        { id: runId, request: recorded, status: 'working', createdAt },
      );
      return block;
    });
    const b = block as QelBlockData | null;
    if (!b) return;
    let reply: unknown;
    try {
      reply = await invoke('create_note_qel_work', {
        pageId: this.pageId,
        documentJson: this.document(),
        anchorJson: {
          nodeKey: key,
          workId: b.workId,
          runId,
          prompt: request,
          targetNodeKeys: b.targetNodeKeys ?? [],
          targetPreview: b.targetPreview ?? '',
          created_at: createdAt,
        },
        prompt: composedRequest(request, b.targetPreview),
        // Only these words are the user's: the prompt also holds the note's text and the draft.
        typedRequest: recorded,
        mode,
        sourcePolicy,
      });
    } catch (err) {
      this.neverStored.add(b.workId!);
      this.failRun(key, runId, err);
      return;
    }
    this.neverStored.delete(b.workId!);
    const outcome = this.apply('work', key, reply, runId, recorded);
    if (outcome === 'final') this.afterFinal(key);
    else if (outcome === 'working') void this.poll('work', key, str((reply as Obj)?.id) || b.workId, runId, recorded);
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const stop = () => {
        window.clearTimeout(timer);
        this.stops.delete(stop);
        resolve();
      };
      const timer = window.setTimeout(stop, ms);
      this.stops.add(stop);
    });
  }

  async poll(kind: ReplyKind, key: string, id: string, runId: string, request: string): Promise<void> {
    const regKey = kind === 'work' ? `work:${id}:${runId}` : `${id}:${runId}`;
    if (!this.alive || pollers.has(regKey)) return;
    pollers.set(regKey, this.owner);
    try {
      let wait = kFirstPollMs;
      for (;;) {
        await this.sleep(wait);
        if (!this.alive) return;
        let reply: unknown;
        try {
          reply = kind === 'work' ? await invoke('get_note_qel_work', { workId: id }) : await invoke('get_note_proposal', { proposalId: id });
        } catch (err) {
          if (this.alive) this.failRun(key, runId, err);
          return;
        }
        if (!this.alive) return;
        const outcome = this.apply(kind, key, reply, runId, request);
        if (outcome === 'stale') return;
        if (outcome === 'final') {
          this.afterFinal(key);
          return;
        }
        wait = nextPollWait(wait);
      }
    } finally {
      if (pollers.get(regKey) === this.owner) pollers.delete(regKey);
    }
  }

  async sendQueued(key: string): Promise<void> {
    const d = this.read(key);
    const queued = d?.queuedFollowUps ?? [];
    if (!d || queued.length === 0) return;
    this.write(key, (b) => (b ? { ...b, queuedFollowUps: [] } : null));
    await this.startRun(key, followUpRequest(d, queued), queued.join('; '), d.mode, d.sourcePolicy);
  }

  // Sets a stalled or busy block waiting again and starts its poller.
  resumePolling(key: string, d: QelBlockData): void {
    const runId = d.activeRunId || newRunId();
    this.write(key, (b) => {
      if (!b) return null;
      const { error: _, ...rest } = b;
      return { ...rest, activeRunId: runId, status: b.status === 'drafting' ? 'drafting' : 'researching' };
    });
    const request = d.prompt;
    if (d.workId) void this.poll('work', key, d.workId, runId, request);
    else if (d.proposalId) void this.poll('proposal', key, d.proposalId, runId, request);
  }

  resumeOpenBlocks(): void {
    const busy = this.editor.getEditorState().read(() =>
      $blocks()
        .map((n) => ({ key: n.getKey(), data: n.getData() }))
        .filter((b) => needsResume(b.data)),
    );
    for (const b of busy) this.resumePolling(b.key, b.data);
  }

  // ---- follow-ups ----

  async followUp(key: string, message: string): Promise<void> {
    const d = this.read(key);
    if (!d) throw new Error(NOT_ON_PAGE);
    if (d.status === 'drafting' || d.status === 'researching') {
      this.write(key, (b) =>
        b
          ? appendIteration(
              { ...b, queuedFollowUps: [...(b.queuedFollowUps ?? []), message] },
              { id: newRunId(), request: message, status: 'queued', createdAt: nowIso() },
            )
          : null,
      );
      return;
    }
    if (d.workId) {
      const runId = newRunId();
      this.write(key, (b) =>
        b
          ? appendIteration(
              { ...b, status: 'researching', activeRunId: runId, queuedFollowUps: [] },
              { id: runId, request: message, status: 'working', createdAt: nowIso() },
            )
          : null,
      );
      let reply: unknown;
      try {
        reply = await invoke('send_note_qel_followup', { workId: d.workId, message });
      } catch (err) {
        this.failRun(key, runId, err);
        return;
      }
      const outcome = this.apply('work', key, reply, runId, message);
      if (outcome === 'working') void this.poll('work', key, str((reply as Obj)?.id) || d.workId, runId, message);
      else if (outcome === 'final') this.afterFinal(key);
      return;
    }
    if (d.proposalId) await invoke('reject_note_document_proposal', { proposalId: d.proposalId }).catch(() => undefined);
    await this.startRun(key, followUpRequest(d, [message]), message, d.mode, d.sourcePolicy);
  }

  async refine(detail: Obj): Promise<void> {
    const prompt = str(detail.prompt).trim();
    const proposalId = str(detail.proposalId);
    const workId = str(detail.workId);
    if (prompt === '' || (!proposalId && !workId)) return;
    if (detail.pageId && detail.pageId !== this.pageId) return;
    const key = this.find((d) => (proposalId !== '' && d.proposalId === proposalId) || (workId !== '' && d.workId === workId));
    if (key === null) throw new Error(NOT_ON_PAGE);
    await this.followUp(key, prompt);
  }

  // ---- pause and resume of living works ----

  async pause(key: string, workId: string): Promise<void> {
    const reply = (await invoke('pause_note_qel_work', { workId })) as Obj | null;
    this.write(key, (b) => {
      if (!b) return null;
      const { activeRunId: _, ...rest } = b;
      return { ...rest, status: 'paused', liveFeed: Array.isArray(reply?.live_feed) ? (reply.live_feed as Obj[]) : b.liveFeed };
    });
    this.refresh();
  }

  async resumeWork(key: string, workId: string): Promise<void> {
    const runId = newRunId();
    const reply = (await invoke('resume_note_qel_work', { workId })) as Obj | null;
    this.write(key, (b) =>
      b
        ? {
            ...b,
            status: 'researching',
            activeRunId: runId,
            liveFeed: Array.isArray(reply?.live_feed) ? (reply.live_feed as Obj[]) : b.liveFeed,
          }
        : null,
    );
    void this.poll('work', key, str(reply?.id) || workId, runId, str(reply?.prompt));
  }

  // ---- accept, dismiss, remove ----

  async accept(key: string, eventProposalId: string): Promise<void> {
    let workId: string | undefined;
    let pageId: string | undefined;
    const session = editorSession(this.editor);
    this.inBlock(key, (node, d) => {
      workId = d.workId || undefined;
      pageId = d.pageId || undefined;
      const targets: TargetNode[] = [];
      for (const k of d.targetNodeKeys ?? []) {
        const t = $getNodeByKey(k);
        if (t && t.isAttached() && !t.is(node)) targets.push({ key: k, text: t.getTextContent() });
      }
      const plan = mergePlan(key, d.operation || 'add', targets, d.targetPreview ?? '', d.targetSession === session);
      if (plan.insert) {
        let after: LexicalNode | null = $getNodeByKey(plan.insertAfter);
        for (const json of payloadToEditorJson(d.payload)) {
          const created = $parseSerializedNode(json as unknown as SerializedLexicalNode);
          after = after ? after.insertAfter(created) : null;
        }
      }
      for (const k of plan.remove) $getNodeByKey(k)?.remove();
      $settle(node, d);
    });
    const call = acceptCommand(eventProposalId || undefined, workId, pageId, this.document());
    if (call) await invoke(call.command, call.args);
    this.refresh();
    dispatch('notes:refresh');
  }

  async reject(key: string, eventProposalId: string): Promise<void> {
    let workId: string | undefined;
    this.inBlock(key, (node, d) => {
      workId = d.workId || undefined;
      $settle(node, d);
    });
    // A work or proposal the core does not have (its start failed, or it was decided elsewhere)
    // is gone already: the dismiss has nothing left to do.
    const gone = (err: unknown) => {
      if (!(err instanceof IpcError && err.status === 404)) throw err;
    };
    if (eventProposalId) await invoke('reject_note_document_proposal', { proposalId: eventProposalId }).catch(gone);
    else if (workId && !this.neverStored.has(workId)) await invoke('reject_note_qel_work', { workId }).catch(gone);
    this.refresh();
    dispatch('notes:refresh');
  }

  async removeBlock(key: string, proposalId: string, workId: string): Promise<void> {
    this.editor.update(() => $getNodeByKey(key)?.remove(), { discrete: true });
    if (proposalId) await invoke('reject_note_document_proposal', { proposalId }).catch(() => undefined);
    else if (workId) await invoke('reject_note_qel_work', { workId }).catch(() => undefined);
    this.refresh();
  }

  // ---- window events ----

  handlers(): [string, string, (d: Obj) => Promise<void> | void][] {
    const key = (d: Obj) => str(d.nodeKey);
    const run = (d: Obj) => this.startRun(key(d), str(d.prompt), str(d.prompt), str(d.mode) || 'once', str(d.sourcePolicy) || 'local_first');
    return [
      ['notes:qel-submit', 'submit', run],
      ['notes:qel-retry', 'retry', run],
      [REFINE_EVENT, 'refine', (d) => this.refine(d)],
      [
        'notes:qel-resume',
        'resume',
        (d) => {
          const b = this.read(key(d));
          if (!b) return;
          if (!b.workId && !b.proposalId) return this.startRun(key(d), str(d.prompt) || b.prompt, undefined, b.mode, b.sourcePolicy);
          this.resumePolling(key(d), b);
        },
      ],
      ['notes:qel-pause-work', 'pauseWork', (d) => this.pause(key(d), str(d.workId))],
      ['notes:qel-resume-work', 'resumeWork', (d) => this.resumeWork(key(d), str(d.workId))],
      // "Request changes" goes as a follow-up: the core has no command that refreshes a work.
      ['notes:qel-refresh-now', 'refreshNow', (d) => (str(d.prompt).trim() ? this.followUp(key(d), str(d.prompt).trim()) : undefined)],
      ['notes:qel-accept', 'accept', (d) => this.accept(key(d), str(d.proposalId))],
      ['notes:qel-reject', 'reject', (d) => this.reject(key(d), str(d.proposalId))],
      ['notes:qel-remove-block', 'removeBlock', (d) => (key(d) ? this.removeBlock(key(d), str(d.proposalId), str(d.workId)) : undefined)],
    ];
  }
}

export function useQelBlocks(editor: LexicalEditor, pageId: string, onRefresh: () => void): void {
  const refreshRef = useRef(onRefresh);
  refreshRef.current = onRefresh;
  useEffect(() => {
    const c = new Controller(editor, pageId, () => refreshRef.current());
    const off: (() => void)[] = [];
    for (const [name, action, fn] of c.handlers()) {
      const listener = (e: Event) => {
        const detail = ((e as CustomEvent).detail ?? {}) as Obj;
        Promise.resolve()
          .then(() => fn(detail))
          .catch((err) => {
            // The block's own failures are drawn in it; one that got past it reaches the toast.
            console.warn(`[notes:qel] ${action} failed:`, err);
            raise(err);
          });
      };
      window.addEventListener(name, listener);
      off.push(() => window.removeEventListener(name, listener));
    }
    c.resumeOpenBlocks();
    return () => {
      off.forEach((f) => f());
      c.stop();
    };
  }, [editor, pageId]);
}
