// The decisions of Qel work blocks, apart from the editor: how a work or proposal reply maps
// onto a block's data, the requests the page composes, the poll pacing and where an accepted
// draft goes. The controller (useQelBlocks) calls these and does the command calls.
import type { QelBlockData } from './noteNodes';

type Obj = Record<string, unknown>;

export type RunStatus = 'working' | 'queued' | 'ready' | 'failed';

export interface Iteration {
  id: string;
  request: string;
  status: RunStatus;
  createdAt: string;
  completedAt?: string;
  summary?: string;
  proposalId?: string;
}

// What the chat side panel hears about the block that is working.
export interface ProposalFocus {
  workId?: string;
  proposalId?: string;
  pageId: string;
  title: string;
  prompt: string;
  preview: string;
  status: string;
}

export const PROPOSAL_FOCUS_EVENT = 'notes:proposal-focus';
export const REFINE_EVENT = 'notes:qel-refine-proposal';

// A block keeps only its latest runs: the revisions list shows four of them.
export const kKeptIterations = 8;
export const kFirstPollMs = 1500;
export const kMaxPollMs = 5000;
export const kStalledMarker = 'taking longer than expected';

const kFinalWork = new Set(['ready', 'live', 'paused', 'failed', 'accepted', 'rejected']);
const kFinalProposal = new Set(['pending', 'failed', 'accepted', 'rejected']);
const kKeptProposal = new Set(['failed', 'accepted', 'rejected', 'researching', 'drafting']);
const kOperations = new Set(['add', 'replace', 'remove']);
const kPolicies = new Set(['local_first', 'local_only', 'research_ok']);
const kVerification = new Set(['verified', 'unverified', 'failed']);

const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const objects = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const texts = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((t): t is string => typeof t === 'string' && t.trim() !== '') : undefined;

export function workStatusToBlock(status: unknown): string {
  switch (status) {
    case 'failed':
    case 'paused':
    case 'live':
    case 'rejected':
      return status;
    case 'ready':
    case 'accepted':
      return 'ready';
    default:
      // "working", "blocked", "needs_more_work", "timed_out": still Qel's turn.
      return 'researching';
  }
}

export const isFinalWork = (status: unknown): boolean => kFinalWork.has(String(status));

export function proposalStatusToBlock(status: unknown): string {
  return kKeptProposal.has(String(status)) ? String(status) : 'ready';
}

export const isFinalProposal = (status: unknown): boolean => kFinalProposal.has(String(status));

export function operationOf(payload: unknown, current: string | undefined): string {
  const p = isObj(payload) ? payload : {};
  const op = text(p.operation) ?? text(p.edit_kind) ?? current ?? 'add';
  return kOperations.has(op) ? op : 'add';
}

export function nextPollWait(wait: number): number {
  return Math.min(kMaxPollMs, Math.round(wait * 1.15));
}

export function newRunId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `qel-run-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function composedRequest(request: string, targetPreview: string | undefined): string {
  if (!targetPreview || targetPreview.trim() === '') return request;
  return [
    `User request:\n${request}`,
    'Content at the @qel anchor, for possible add/replace/remove operations:',
    targetPreview,
    'If the user asks to remove or replace this content, set edit_kind to remove or replace. Otherwise set edit_kind to add.',
  ].join('\n\n');
}

const bullets = (items: string[]) => items.map((i) => `- ${i}`).join('\n');

export function followUpRequest(block: QelBlockData, followUps: string[]): string {
  const parts = [
    'Continue the same inline Qel proposal as an agentic work loop.',
    'Do not give a high-level answer. Produce specific, usable note content with concrete details, tables, todos, links, or citations when they make the note better.',
    'Treat the follow-up as acceptance criteria. Improve the proposal until those criteria are met.',
    block.prompt ? `Original user request:\n${block.prompt}` : '',
    block.markdown ? `Current proposal draft:\n${block.markdown}` : '',
    block.criteria && block.criteria.length > 0 ? `Existing criteria:\n${bullets(block.criteria)}` : '',
    followUps.length > 0 ? `New criteria/follow-ups:\n${bullets(followUps)}` : '',
  ];
  return parts.filter((p) => p !== '').join('\n\n');
}

export function iterationsOf(block: QelBlockData): Iteration[] {
  return (block.iterations ?? []) as unknown as Iteration[];
}

export function withIterations(block: QelBlockData, list: Iteration[]): QelBlockData {
  return { ...block, iterations: list.slice(-kKeptIterations) as unknown as Obj[] };
}

export function appendIteration(block: QelBlockData, it: Iteration): QelBlockData {
  return withIterations(block, [...iterationsOf(block), it]);
}

function patchIteration(block: QelBlockData, runId: string, patch: Partial<Iteration>): QelBlockData {
  return withIterations(
    block,
    iterationsOf(block).map((it) => (it.id === runId ? { ...it, ...patch } : it)),
  );
}

// The block after a run could not be filed or fetched.
export function failedRun(block: QelBlockData, runId: string, message: string, now: string): QelBlockData {
  const { activeRunId: _, ...rest } = block;
  return patchIteration({ ...rest, status: 'failed', error: message }, runId, {
    status: 'failed',
    summary: message,
    completedAt: now,
  });
}

function liveFeedOf(v: unknown): Obj[] {
  return objects(v).map((e) => {
    const out: Obj = {};
    for (const key of ['id', 'created_at', 'title', 'summary', 'details'] as const) {
      if (typeof e[key] === 'string') out[key] = e[key];
    }
    if (Array.isArray(e.source_refs)) out.source_refs = e.source_refs;
    return out;
  });
}

function qualityOf(payload: Obj, block: QelBlockData): Pick<QelBlockData, 'qualityScore' | 'verificationStatus'> {
  const out: Pick<QelBlockData, 'qualityScore' | 'verificationStatus'> = {};
  const score = typeof payload.quality_score === 'number' ? payload.quality_score : block.qualityScore;
  if (score !== undefined) out.qualityScore = score;
  const v = text(payload.verification_status);
  const verification = v && kVerification.has(v) ? v : block.verificationStatus;
  if (verification !== undefined) out.verificationStatus = verification;
  return out;
}

function lastFeedLine(feed: Obj[] | undefined): string {
  const last = feed && feed.length > 0 ? feed[feed.length - 1] : undefined;
  return text(last?.details) || text(last?.summary) || '';
}

// The stale test shared by both replies: a reply counts only for the run the block waits for.
export function isStale(block: QelBlockData | null, runId: string): boolean {
  return block === null || (block.activeRunId !== undefined && block.activeRunId !== '' && block.activeRunId !== runId);
}

// What both replies share: the mapped status, whether it ends the run, and the payload.
function replyHead(reply: Obj, status: string, final: boolean) {
  return { status, final, failed: status === 'failed', payload: isObj(reply.proposal_payload) ? reply.proposal_payload : {} };
}

export interface Applied {
  data: QelBlockData;
  focus: ProposalFocus | null;
}

// A reply for the run `runId`, whose request the block records as `request`; 'stale' when the
// block is gone or waits for another run.
export type ApplyReply = (block: QelBlockData | null, reply: Obj, runId: string, request: string, now: string) => Applied | 'stale';

export const applyWorkReply: ApplyReply = (block, reply, runId, request, now) => {
  if (block === null || isStale(block, runId)) return 'stale';
  const { status, final, failed, payload } = replyHead(reply, workStatusToBlock(reply.status), isFinalWork(reply.status));
  const title = text(reply.title) ?? '';
  const {
    proposalId: _p, activeRunId: _a, error: _e, ...kept
  } = block;
  let data: QelBlockData = {
    ...kept,
    pageId: block.pageId,
    workId: text(reply.id) ?? block.workId,
    mode: reply.mode === 'living' ? 'living' : 'once',
    sourcePolicy: kPolicies.has(String(reply.source_policy)) ? String(reply.source_policy) : 'local_first',
    prompt: block.prompt || request || text(reply.prompt) || '',
    status,
    title,
    rationale: text(payload.rationale) ?? title,
    markdown: text(payload.markdown) ?? '',
    payload,
    sources: objects(reply.source_refs),
    operation: operationOf(payload, block.operation),
    liveFeed: liveFeedOf(reply.live_feed),
    lensItems: objects(reply.lens_items),
    ...qualityOf(payload, block),
  };
  const criteria = texts(reply.criteria);
  if (criteria) data.criteria = criteria;
  if (!final) data.activeRunId = runId;
  if (failed) data.error = title;
  data = patchIteration(data, runId, {
    status: failed ? 'failed' : final ? 'ready' : 'working',
    summary: failed ? 'Qel needs another pass' : title,
    ...(final ? { completedAt: now } : {}),
  });
  const ours = block.workId === data.workId || block.activeRunId === runId;
  const focus: ProposalFocus | null = ours
    ? {
        workId: data.workId,
        pageId: data.pageId,
        title,
        prompt: request,
        preview: data.markdown || lastFeedLine(data.liveFeed),
        status,
      }
    : null;
  return { data, focus };
};

function proposalSummary(status: string, rationale: string): string {
  switch (status) {
    case 'ready':
      return rationale;
    case 'researching':
      return 'Researching and revising';
    case 'drafting':
      return 'Drafting';
    case 'failed':
      return 'Failed';
    default:
      return 'Ready for review';
  }
}

export const applyProposalReply: ApplyReply = (block, reply, runId, request, now) => {
  if (block === null || isStale(block, runId)) return 'stale';
  const { status, final, failed, payload } = replyHead(reply, proposalStatusToBlock(reply.status), isFinalProposal(reply.status));
  const rationale = text(reply.rationale) ?? '';
  const { activeRunId: _a, error: _e, ...kept } = block;
  let data: QelBlockData = {
    ...kept,
    proposalId: text(reply.id) ?? block.proposalId,
    prompt: block.prompt || request,
    status,
    title: text(reply.title) ?? '',
    rationale,
    markdown: text(payload.markdown) ?? text(reply.after_preview) ?? '',
    payload,
    sources: objects(reply.source_refs),
    operation: operationOf(payload, block.operation),
    ...qualityOf(payload, block),
  };
  const criteria = texts(payload.criteria);
  if (criteria) data.criteria = criteria;
  const workLog = texts(payload.work_log);
  if (workLog) data.workLog = workLog;
  if (!final) data.activeRunId = runId;
  if (failed) data.error = text(reply.user_visible_diff) || rationale;
  data = patchIteration(data, runId, {
    status: failed ? 'failed' : final ? 'ready' : 'working',
    proposalId: data.proposalId,
    summary: proposalSummary(status, rationale),
    ...(final ? { completedAt: now } : {}),
  });
  const ours = block.proposalId === data.proposalId || block.workId === data.workId || block.activeRunId === runId;
  const focus: ProposalFocus | null = ours
    ? {
        workId: data.workId,
        proposalId: data.proposalId,
        pageId: data.pageId,
        title: data.title ?? '',
        prompt: request,
        preview: data.markdown ?? '',
        status,
      }
    : null;
  return { data, focus };
};

// A living block after its draft was taken or dismissed: it waits for the work's next proposal.
export function resetLiving(block: QelBlockData): QelBlockData {
  const { markdown: _m, payload: _p, ...rest } = block;
  return { ...rest, status: 'live', operation: 'add' };
}

export function isStalled(block: Pick<QelBlockData, 'status' | 'error'>): boolean {
  return block.status === 'failed' && (block.error ?? '').includes(kStalledMarker);
}

// Whether a block left busy when the page was last open should have its poller back.
export function needsResume(block: QelBlockData): boolean {
  const busy = block.status === 'drafting' || block.status === 'researching' || isStalled(block);
  return busy && Boolean(block.proposalId || block.workId);
}

// ---- where an accepted draft goes ----

export interface TargetNode {
  key: string;
  text: string;
}

export interface MergePlan {
  // Insert the new nodes after this key (the block's own key when no target stands).
  insertAfter: string;
  insert: boolean;
  remove: string[];
}

// The text a block's targets had when it was inserted, one line per target.
export function targetPreviewOf(texts: string[]): string {
  return texts
    .map((t) => t.trim())
    .filter((t) => t !== '')
    .join('\n')
    .slice(0, 1200);
}

function stillMatches(target: TargetNode, preview: string): boolean {
  const t = target.text.trim();
  if (t === '' || preview.includes(t)) return true;
  // The preview may have been cut inside this target's text.
  const tail = preview.slice(preview.lastIndexOf('\n') + 1);
  return preview.length >= 1200 && tail !== '' && t.startsWith(tail);
}

// `targets` are the nodes of the block's target keys that exist now, in key order. Keys from
// another editor session, or a target whose text changed, may name other content: then the
// draft goes after the block and nothing is deleted.
export function mergePlan(
  blockKey: string,
  operation: string,
  targets: TargetNode[],
  preview: string,
  sameSession: boolean,
): MergePlan {
  const trusted = sameSession && targets.every((t) => stillMatches(t, preview));
  const usable = trusted ? targets.filter((t) => t.key !== blockKey) : [];
  if (operation === 'remove') return { insertAfter: blockKey, insert: false, remove: usable.map((t) => t.key) };
  if (operation === 'replace' && usable.length > 0) {
    return { insertAfter: usable[0].key, insert: true, remove: usable.map((t) => t.key) };
  }
  return { insertAfter: blockKey, insert: true, remove: [] };
}

export type AcceptCommand =
  | { command: 'accept_note_document_proposal'; args: { proposalId: string; currentDocumentJson: string; baseVersion: null } }
  | { command: 'accept_note_qel_work'; args: { workId: string; currentDocumentJson: string } }
  | { command: 'save_note_document'; args: { pageId: string; documentJson: string; baseVersion: null } }
  | null;

export function acceptCommand(
  eventProposalId: string | undefined,
  workId: string | undefined,
  pageId: string | undefined,
  documentJson: string,
): AcceptCommand {
  if (eventProposalId) {
    return {
      command: 'accept_note_document_proposal',
      args: { proposalId: eventProposalId, currentDocumentJson: documentJson, baseVersion: null },
    };
  }
  if (workId) return { command: 'accept_note_qel_work', args: { workId, currentDocumentJson: documentJson } };
  if (pageId) return { command: 'save_note_document', args: { pageId, documentJson, baseVersion: null } };
  return null;
}
