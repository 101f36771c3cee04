import { describe, expect, it } from 'vitest';
import type { QelBlockData } from './noteNodes';
import {
  acceptCommand, applyProposalReply, applyWorkReply, composedRequest, followUpRequest, isFinalProposal, isFinalWork,
  mergePlan, nextPollWait, operationOf, proposalStatusToBlock, workStatusToBlock,
} from './qelBlockModel';

const block = (over: Partial<QelBlockData> = {}): QelBlockData => ({
  workId: 'w1',
  pageId: 'p1',
  mode: 'once',
  sourcePolicy: 'local_first',
  operation: 'add',
  status: 'researching',
  prompt: 'summarize this',
  activeRunId: 'r1',
  iterations: [{ id: 'r1', request: 'summarize this', status: 'working', createdAt: 't0' }],
  ...over,
});
const now = '2026-01-01T00:00:00.000Z';

describe('status tables', () => {
  it.each([
    ['working', 'researching', false],
    ['blocked', 'researching', false],
    ['needs_more_work', 'researching', false],
    ['timed_out', 'researching', false],
    ['ready', 'ready', true],
    ['accepted', 'ready', true],
    ['live', 'live', true],
    ['paused', 'paused', true],
    ['failed', 'failed', true],
    ['rejected', 'rejected', true],
  ])('a work in %s reads %s (final: %s)', (status, shown, final) => {
    expect(workStatusToBlock(status)).toBe(shown);
    expect(isFinalWork(status)).toBe(final);
  });

  it.each([
    ['pending', 'ready', true],
    ['failed', 'failed', true],
    ['accepted', 'accepted', true],
    ['rejected', 'rejected', true],
    ['researching', 'researching', false],
    ['drafting', 'drafting', false],
    ['odd', 'ready', false],
  ])('a proposal in %s reads %s (final: %s)', (status, shown, final) => {
    expect(proposalStatusToBlock(status)).toBe(shown);
    expect(isFinalProposal(status)).toBe(final);
  });

  it.each([
    [{ operation: 'replace', edit_kind: 'remove' }, 'add', 'replace'],
    [{ edit_kind: 'remove' }, 'add', 'remove'],
    [{}, 'replace', 'replace'],
    [{ operation: 'rewrite' }, 'replace', 'add'],
    [{ operation: 3, edit_kind: 'remove' }, 'add', 'remove'],
    [null, undefined, 'add'],
  ])('operation of %j over %s is %s', (payload, current, want) => {
    expect(operationOf(payload, current)).toBe(want);
  });

  it('paces the polls 1500, 1725, ... 4591 ms, then 5000 ms for ever', () => {
    const waits = [1500];
    while (waits.length < 11) waits.push(nextPollWait(waits[waits.length - 1]));
    expect(waits).toEqual([1500, 1725, 1984, 2282, 2624, 3018, 3471, 3992, 4591, 5000, 5000]);
  });
});

describe('requests', () => {
  it('sends a request unchanged without a target, and with one names the anchor content', () => {
    expect(composedRequest('summarize this', '  ')).toBe('summarize this');
    expect(composedRequest('drop it', 'Old line')).toBe(
      'User request:\ndrop it\n\nContent at the @qel anchor, for possible add/replace/remove operations:\n\nOld line\n\n' +
        'If the user asks to remove or replace this content, set edit_kind to remove or replace. Otherwise set edit_kind to add.',
    );
  });

  it('builds a follow-up from the prompt, the draft, the criteria and the new items, empty parts left out', () => {
    const head =
      'Continue the same inline Qel proposal as an agentic work loop.\n\n' +
      'Do not give a high-level answer. Produce specific, usable note content with concrete details, tables, todos, links, or citations when they make the note better.\n\n' +
      'Treat the follow-up as acceptance criteria. Improve the proposal until those criteria are met.';
    expect(followUpRequest(block({ markdown: '- one', criteria: ['short'] }), ['a', 'b'])).toBe(
      `${head}\n\nOriginal user request:\nsummarize this\n\nCurrent proposal draft:\n- one\n\nExisting criteria:\n- short\n\nNew criteria/follow-ups:\n- a\n- b`,
    );
    expect(followUpRequest(block({ prompt: '' }), ['a'])).toBe(`${head}\n\nNew criteria/follow-ups:\n- a`);
  });
});

describe('replies', () => {
  it('takes a work reply of its run and drops one of an earlier run', () => {
    const reply = {
      id: 'w1',
      status: 'ready',
      mode: 'standing',
      source_policy: 'web',
      title: 'Summary',
      criteria: ['one', ' '],
      live_feed: [{ id: 'f', title: 'Read page', extra: 1, source_refs: 'x' }],
      proposal_payload: { markdown: '- a', edit_kind: 'replace', quality_score: 82, verification_status: 'unverified' },
    };
    expect(applyWorkReply(block(), reply, 'r0', 'summarize this', now)).toBe('stale');
    expect(applyWorkReply(null, reply, 'r1', 'summarize this', now)).toBe('stale');
    const applied = applyWorkReply(block(), reply, 'r1', 'summarize this', now);
    if (applied === 'stale') throw new Error('stale');
    expect(applied.data).toMatchObject({
      status: 'ready',
      mode: 'once',
      sourcePolicy: 'local_first',
      markdown: '- a',
      rationale: 'Summary',
      operation: 'replace',
      criteria: ['one'],
      liveFeed: [{ id: 'f', title: 'Read page' }],
      qualityScore: 82,
      verificationStatus: 'unverified',
    });
    expect(applied.data.activeRunId).toBeUndefined();
    expect(applied.data.iterations).toEqual([
      { id: 'r1', request: 'summarize this', status: 'ready', createdAt: 't0', summary: 'Summary', completedAt: now },
    ]);
    expect(applied.focus).toEqual({ workId: 'w1', pageId: 'p1', title: 'Summary', prompt: 'summarize this', preview: '- a', status: 'ready' });
  });

  it('keeps a working run waiting and marks a failed one', () => {
    const working = applyWorkReply(block(), { id: 'w1', status: 'blocked', live_feed: [{ summary: 'Looking' }] }, 'r1', 'x', now);
    if (working === 'stale') throw new Error('stale');
    expect(working.data).toMatchObject({ status: 'researching', activeRunId: 'r1' });
    expect(working.focus?.preview).toBe('Looking');
    const failed = applyWorkReply(block(), { id: 'w1', status: 'failed', title: 'No model' }, 'r1', 'x', now);
    if (failed === 'stale') throw new Error('stale');
    expect(failed.data).toMatchObject({ status: 'failed', error: 'No model' });
    expect(failed.data.iterations?.[0]).toMatchObject({ status: 'failed', summary: 'Qel needs another pass' });
  });

  it('reads a failed proposal with its visible diff as the error and keeps only the last 8 runs', () => {
    const runs = Array.from({ length: 9 }, (_, i) => ({ id: `r${i}`, request: 'x', status: 'working', createdAt: 't' }));
    const applied = applyProposalReply(
      block({ activeRunId: 'r8', iterations: runs }),
      { id: 'pr1', status: 'failed', rationale: 'why', user_visible_diff: 'diff', after_preview: 'after' },
      'r8',
      'x',
      now,
    );
    if (applied === 'stale') throw new Error('stale');
    expect(applied.data).toMatchObject({ proposalId: 'pr1', status: 'failed', error: 'diff', markdown: 'after' });
    expect(applied.data.iterations?.map((r) => r.id)).toEqual(['r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8']);
    expect(applied.data.iterations?.[7]).toMatchObject({ status: 'failed', summary: 'Failed', proposalId: 'pr1' });
  });
});

describe('where an accepted draft goes', () => {
  const t = (key: string, text: string) => ({ key, text });
  it.each([
    ['replace: after the first target, all targets deleted', 'replace', [t('3', 'A'), t('4', 'B')], 'A\nB', true, { insertAfter: '3', insert: true, remove: ['3', '4'] }],
    ['replace with no target left: after the block', 'replace', [], 'A\nB', true, { insertAfter: 'b', insert: true, remove: [] }],
    ['remove: deletes only', 'remove', [t('3', 'A')], 'A', true, { insertAfter: 'b', insert: false, remove: ['3'] }],
    ['add: after the block', 'add', [t('3', 'A')], 'A', true, { insertAfter: 'b', insert: true, remove: [] }],
    ['keys of another session: nothing deleted', 'replace', [t('3', 'Other text')], 'A', false, { insertAfter: 'b', insert: true, remove: [] }],
    ['a target whose text changed: nothing deleted', 'remove', [t('3', 'Edited since')], 'A', true, { insertAfter: 'b', insert: false, remove: [] }],
  ])('%s', (_, op, targets, preview, same, want) => {
    expect(mergePlan('b', op, targets, preview, same)).toEqual(want);
  });

  it('sends the merged page by the event and the block', () => {
    expect(acceptCommand('pr', 'w', 'p', '{}')?.command).toBe('accept_note_document_proposal');
    expect(acceptCommand(undefined, 'w', 'p', '{}')).toEqual({ command: 'accept_note_qel_work', args: { workId: 'w', currentDocumentJson: '{}' } });
    expect(acceptCommand(undefined, undefined, 'p', '{}')).toEqual({
      command: 'save_note_document',
      args: { pageId: 'p', documentJson: '{}', baseVersion: null },
    });
    expect(acceptCommand(undefined, undefined, undefined, '{}')).toBeNull();
  });
});
