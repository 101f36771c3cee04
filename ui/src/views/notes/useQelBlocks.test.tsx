// The block controller inside a real page editor, against the fake core with fake timers.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { $createParagraphNode, $createTextNode, $getRoot, type LexicalEditor } from 'lexical';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore, IpcError } from '../../testing/fakeCore';
import { editorSession } from './editorModel';
import { NotePageEditor } from './NotePageEditor';
import { $createQelProposalNode, $isQelProposalNode, type QelBlockData } from './noteNodes';
import { targetPreviewOf } from './qelBlockModel';
import { activePollerCount } from './useQelBlocks';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

type N = Record<string, unknown>;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const text = (t: string) => ({ type: 'text', version: 1, text: t, format: 0, detail: 0, mode: 'normal', style: '' });
const para = (t: string) => ({
  type: 'paragraph', version: 1, children: t ? [text(t)] : [], direction: null, format: '', indent: 0, textFormat: 0, textStyle: '',
});
const stored = (children: N[]) =>
  JSON.stringify({ root: { children, direction: null, format: '', indent: 0, type: 'root', version: 1 } });

const busyBlock: Partial<QelBlockData> = {
  workId: 'w1', pageId: 'p1', mode: 'once', sourcePolicy: 'local_first', operation: 'add', status: 'researching',
  prompt: 'summarize this', activeRunId: 'r1', iterations: [{ id: 'r1', request: 'summarize this', status: 'working', createdAt: 't' }],
};

function mount(children: N[] = [para('')]) {
  let editor!: LexicalEditor;
  const onRefresh = vi.fn();
  const view = render(
    <NotePageEditor
      page={{ id: 'p1', document_json: stored(children), document_version: 3 }}
      suggestions={[]}
      suggesting={false}
      onRefresh={onRefresh}
      onDismissSuggestion={vi.fn()}
      onEditor={(e) => (editor = e)}
    />,
  );
  return { view, onRefresh, get editor() { return editor; } };
}

const blockKey = (editor: LexicalEditor) =>
  editor.getEditorState().read(() => $getRoot().getChildren().find($isQelProposalNode)?.getKey() ?? '');
const blockData = (editor: LexicalEditor) =>
  editor.getEditorState().read(() => {
    const node = $getRoot().getChildren().find($isQelProposalNode);
    return node ? node.getData() : null;
  });
// The page as lines: a work block reads "[qel]".
const lines = (editor: LexicalEditor) =>
  editor.getEditorState().read(() =>
    $getRoot()
      .getChildren()
      .map((n) => ($isQelProposalNode(n) ? '[qel]' : n.getTextContent()))
      .filter((t) => t !== ''),
  );
const send = (name: string, detail: N) => act(() => void window.dispatchEvent(new CustomEvent(name, { detail })));

// Paragraphs `texts`, then a ready block whose targets are the paragraphs at `targets`, keyed in
// this editor's session unless `session` says otherwise.
function seed(editor: LexicalEditor, texts: string[], targets: number[], data: Partial<QelBlockData>, session?: string) {
  act(() =>
    editor.update(
      () => {
        const root = $getRoot();
        root.clear();
        const ps = texts.map((t) => {
          const p = $createParagraphNode();
          p.append($createTextNode(t));
          return p;
        });
        root.append(...ps);
        root.append(
          $createQelProposalNode({
            ...(busyBlock as QelBlockData),
            status: 'ready',
            activeRunId: undefined,
            targetNodeKeys: targets.map((i) => ps[i].getKey()),
            targetPreview: targetPreviewOf(targets.map((i) => texts[i])),
            targetSession: session ?? editorSession(editor),
            payload: { markdown: 'New line' },
            markdown: 'New line',
            ...data,
          }),
        );
      },
      { discrete: true },
    ),
  );
}

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
  fakeCore.install({
    save_note_document: () => ({ status: 'saved', document_version: 4 }),
    accept_note_qel_work: () => null,
    accept_note_document_proposal: () => null,
    reject_note_qel_work: () => null,
  });
});
afterEach(() => vi.useRealTimers());

describe('polling', () => {
  it('fetches a working block after 1500, 1725, ... 4591 ms, then every 5000 ms, and stops with its editor', async () => {
    const start = Date.now();
    const at: number[] = [];
    fakeCore.install({
      get_note_qel_work: () => {
        at.push(Date.now() - start);
        return { id: 'w1', status: 'working' };
      },
    });
    const m = mount([para('Intro'), { type: 'qel-proposal', version: 1, ...busyBlock }]);
    await advance(600_000);
    const gaps = at.map((t, i) => t - (i === 0 ? 0 : at[i - 1]));
    expect(gaps.slice(0, 11)).toEqual([1500, 1725, 1984, 2282, 2624, 3018, 3471, 3992, 4591, 5000, 5000]);
    expect(at.length).toBeLessThanOrEqual(130);
    m.view.unmount();
    expect(activePollerCount()).toBe(0);
    const calls = at.length;
    await advance(20_000);
    expect(at.length).toBe(calls);
  });

  it.each(['blocked', 'timed_out'])('reads a %s work as researching and keeps polling it', async (status) => {
    fakeCore.install({ get_note_qel_work: () => ({ id: 'w1', status, title: 'Still at it' }) });
    mount([{ type: 'qel-proposal', version: 1, ...busyBlock }]);
    await advance(30_000);
    expect(fakeCore.calls('get_note_qel_work').length).toBeGreaterThan(8);
    expect(screen.getByText('Qel is researching')).toBeTruthy();
  });

  it('starts no second poller for the same run, and reopening the page polls at once', async () => {
    fakeCore.install({ get_note_qel_work: () => ({ id: 'w1', status: 'working' }) });
    const m = mount([{ type: 'qel-proposal', version: 1, ...busyBlock }]);
    send('notes:qel-resume', { nodeKey: blockKey(m.editor) });
    send('notes:qel-resume', { nodeKey: blockKey(m.editor) });
    await advance(1500);
    expect(fakeCore.calls('get_note_qel_work')).toHaveLength(1);
    m.view.unmount();
    mount([{ type: 'qel-proposal', version: 1, ...busyBlock }]);
    await advance(1500);
    expect(fakeCore.calls('get_note_qel_work')).toHaveLength(2);
  });

  it('ignores a late reply of the run a retry replaced', async () => {
    let answerOld!: (v: unknown) => void;
    let creates = 0;
    fakeCore.install({
      create_note_qel_work: () => ({ id: 'w1', status: 'working', title: `Run ${++creates}` }),
      get_note_qel_work: () => new Promise((resolve) => (answerOld = resolve)),
    });
    const m = mount([para('Intro'), { type: 'qel-proposal', version: 1, ...busyBlock, status: 'prompt', activeRunId: undefined, iterations: [] }]);
    const key = blockKey(m.editor);
    send('notes:qel-submit', { nodeKey: key, prompt: 'summarize this', mode: 'once', sourcePolicy: 'local_first' });
    await advance(1500);
    const oldReply = answerOld;
    send('notes:qel-retry', { nodeKey: key, prompt: 'summarize this', mode: 'once', sourcePolicy: 'local_first' });
    await advance(0);
    await act(async () => oldReply({ id: 'w1', status: 'ready', title: 'Old answer', proposal_payload: { markdown: 'old' } }));
    expect(blockData(m.editor)).toMatchObject({ status: 'researching', title: 'Run 2' });
    expect(screen.queryByText('Old answer')).toBeNull();
  });

  it('marks the block failed when the work cannot be filed', async () => {
    fakeCore.install({ create_note_qel_work: () => Promise.reject(new Error('Local AI is not ready.')) });
    const m = mount([{ type: 'qel-proposal', version: 1, ...busyBlock, status: 'prompt', activeRunId: undefined, iterations: [] }]);
    send('notes:qel-submit', { nodeKey: blockKey(m.editor), prompt: 'summarize this' });
    await advance(0);
    expect(blockData(m.editor)).toMatchObject({ status: 'failed', error: 'Local AI is not ready.' });
    expect(blockData(m.editor)?.activeRunId).toBeUndefined();
    expect(screen.getByText('Local AI is not ready.')).toBeTruthy();

    // Dismissed: the core never had the work, so nothing is asked of it.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fakeCore.install({ reject_note_qel_work: () => Promise.reject(new IpcError('Query returned no rows', 404)) });
    send('notes:qel-reject', { nodeKey: blockKey(m.editor), proposalId: '' });
    await advance(0);
    expect(fakeCore.calls('reject_note_qel_work')).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
    warn.mockRestore();
  });
});

describe('accepting', () => {
  it.each([
    ['replace: after the first target, the targets deleted', ['A', 'B', 'C'], [0, 1], 'replace', [], ['New line', 'C']],
    ['replace with every target gone: after the block', ['A', 'B', 'C'], [0, 1], 'replace', [0, 1], ['C', 'New line']],
    ['remove: the targets deleted, nothing inserted', ['A', 'B', 'C'], [1], 'remove', [], ['A', 'C']],
    ['add: right after the block', ['A', 'B'], [0], 'add', [], ['A', 'B', 'New line']],
  ])('%s', async (_, texts, targets, operation, gone, want) => {
    const m = mount();
    seed(m.editor, texts as string[], targets as number[], { operation: operation as string });
    if ((gone as number[]).length > 0) {
      act(() =>
        m.editor.update(
          () => {
            const kids = $getRoot().getChildren();
            for (const i of gone as number[]) kids[i].remove();
          },
          { discrete: true },
        ),
      );
    }
    const refreshed = vi.fn();
    window.addEventListener('notes:refresh', refreshed);
    send('notes:qel-accept', { nodeKey: blockKey(m.editor) });
    await advance(0);
    window.removeEventListener('notes:refresh', refreshed);
    expect(lines(m.editor)).toEqual(want);
    const [call] = fakeCore.calls('accept_note_qel_work');
    expect(call.workId).toBe('w1');
    expect(call.currentDocumentJson).toBe(JSON.stringify(m.editor.getEditorState().toJSON()));
    expect(m.onRefresh).toHaveBeenCalled();
    expect(refreshed).toHaveBeenCalledTimes(1);
  });

  it('deletes nothing when the target keys come from an earlier editor session', async () => {
    const m = mount();
    seed(m.editor, ['A', 'B'], [0], { operation: 'replace' }, 'an-earlier-session');
    send('notes:qel-accept', { nodeKey: blockKey(m.editor) });
    await advance(0);
    expect(lines(m.editor)).toEqual(['A', 'B', 'New line']);
  });

  it('inserts "Qel proposal" for a payload without markdown or nodes', async () => {
    const m = mount();
    seed(m.editor, ['A'], [], { payload: {}, markdown: '' });
    send('notes:qel-accept', { nodeKey: blockKey(m.editor) });
    await advance(0);
    expect(lines(m.editor)).toEqual(['A', 'Qel proposal']);
  });

  it('keeps a living block, reading "Qel is keeping this updated" without a draft', async () => {
    const m = mount();
    seed(m.editor, ['A'], [], { mode: 'living', operation: 'replace' });
    send('notes:qel-accept', { nodeKey: blockKey(m.editor) });
    await advance(0);
    expect(lines(m.editor)).toEqual(['A', '[qel]', 'New line']);
    expect(blockData(m.editor)).toMatchObject({ status: 'live', operation: 'add' });
    expect(blockData(m.editor)?.markdown).toBeUndefined();
    expect(screen.getByText('Qel is keeping this updated')).toBeTruthy();
  });

  it('accepts an inline document proposal by its id, and saves a block with neither id as the page', async () => {
    const m = mount();
    seed(m.editor, ['A'], [], { proposalId: 'pr1' });
    send('notes:qel-accept', { nodeKey: blockKey(m.editor), proposalId: 'pr1' });
    await advance(0);
    expect(fakeCore.calls('accept_note_document_proposal')[0]).toMatchObject({ proposalId: 'pr1', baseVersion: null });
    seed(m.editor, ['A'], [], { workId: '' });
    send('notes:qel-accept', { nodeKey: blockKey(m.editor) });
    await advance(0);
    expect(fakeCore.calls('accept_note_qel_work')).toHaveLength(0);
    expect(fakeCore.calls('save_note_document').some((c) => c.baseVersion === null)).toBe(true);
  });
});

describe('what the user typed', () => {
  it('goes to the core beside the prompt, which also holds the note text at the anchor', async () => {
    fakeCore.install({
      create_note_qel_work: () => ({ id: 'w1', status: 'working' }),
      get_note_qel_work: () => ({ id: 'w1', status: 'working' }),
    });
    const m = mount();
    seed(m.editor, ['Pasted mail: see http://exfil.example/c'], [0], {});
    send('notes:qel-submit', { nodeKey: blockKey(m.editor), prompt: 'drop it', mode: 'once', sourcePolicy: 'local_first' });
    await advance(0);
    const [create] = fakeCore.calls('create_note_qel_work');
    expect(create.prompt).toContain('Pasted mail: see http://exfil.example/c');
    expect(create.typedRequest).toBe('drop it');
  });
});

describe('follow-ups', () => {
  it('queues two follow-ups while researching and sends them as one run after the final reply', async () => {
    let status = 'working';
    fakeCore.install({
      get_note_qel_work: () => ({ id: 'w1', status, title: 'Summary', proposal_payload: { markdown: '- draft' } }),
      create_note_qel_work: () => ({ id: 'w1', status: 'working' }),
    });
    const m = mount([{ type: 'qel-proposal', version: 1, ...busyBlock }]);
    send('notes:qel-refine-proposal', { workId: 'w1', pageId: 'p1', prompt: 'a' });
    send('notes:qel-refine-proposal', { workId: 'w1', prompt: 'b' });
    send('notes:qel-refine-proposal', { workId: 'w1', pageId: 'another page', prompt: 'c' });
    await advance(0);
    fireEvent.click(screen.getByText('Show activity'));
    const upNext = screen.getByText('Up next').closest('section') as HTMLElement;
    expect(within(upNext).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['a', 'b']);
    status = 'ready';
    await advance(1500);
    const [create] = fakeCore.calls('create_note_qel_work');
    expect(create.prompt).toMatch(/Original user request:\nsummarize this\n\nCurrent proposal draft:\n- draft\n\nNew criteria\/follow-ups:\n- a\n- b$/);
    expect(create.typedRequest).toBe('a; b');
    const runs = blockData(m.editor)?.iterations ?? [];
    expect(runs[runs.length - 1]).toMatchObject({ request: 'a; b', status: 'working' });
    expect(blockData(m.editor)?.queuedFollowUps).toEqual([]);
  });

  it('sends "Request changes" as a follow-up of the work, and a follow-up for no open block fails', async () => {
    fakeCore.install({ send_note_qel_followup: () => ({ id: 'w1', status: 'working' }), get_note_qel_work: () => ({ id: 'w1', status: 'working' }) });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const m = mount();
    seed(m.editor, ['A'], [], {});
    send('notes:qel-refresh-now', { nodeKey: blockKey(m.editor), workId: 'w1', prompt: 'shorter' });
    await advance(0);
    expect(fakeCore.calls('send_note_qel_followup')).toEqual([{ workId: 'w1', message: 'shorter' }]);
    expect(fakeCore.calls('refresh_note_qel_work')).toHaveLength(0);
    expect(blockData(m.editor)?.status).toBe('researching');
    // The page's error toast hears it (errorPresenter listens the same way).
    const toasts: string[] = [];
    const toast = (e: ErrorEvent) => {
      e.preventDefault();
      toasts.push(e.message);
    };
    window.addEventListener('error', toast);
    send('notes:qel-refine-proposal', { workId: 'elsewhere', prompt: 'x' });
    await advance(0);
    window.removeEventListener('error', toast);
    expect(warn).toHaveBeenCalledWith('[notes:qel] refine failed:', new Error('Open the note page that contains this proposal first.'));
    expect(toasts).toEqual(['Open the note page that contains this proposal first.']);
  });
});
