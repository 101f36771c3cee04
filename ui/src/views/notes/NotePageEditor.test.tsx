import { act, fireEvent, render, screen } from '@testing-library/react';
import {
  $createTextNode, $getRoot, $getSelection, $isRangeSelection, KEY_ENTER_COMMAND, KEY_TAB_COMMAND, UNDO_COMMAND,
  type LexicalEditor, type ParagraphNode,
} from 'lexical';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import type { NoteSuggestion } from '../../ipc-types';
import { formatSize, menuFor } from './editorModel';
import { NotePageEditor, type NotePageEditorProps } from './NotePageEditor';
import { NoteAssetView } from './NoteAssetView';
import { QEL_FIELDS, qelData } from './noteNodes';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

type N = Record<string, any>;
const page = { id: 'p1', document_json: '', document_version: 4 };

function mount(over: Partial<NotePageEditorProps> = {}) {
  let editor!: LexicalEditor;
  const props: NotePageEditorProps = {
    page,
    suggestions: [],
    suggesting: false,
    onRefresh: vi.fn(),
    onDismissSuggestion: vi.fn(),
    onEditor: (e) => (editor = e),
    ...over,
  };
  const view = render(<NotePageEditor {...props} />);
  return { view, props, get editor() { return editor; } };
}

// Types `text` at the end of the last paragraph, caret after it.
function type(editor: LexicalEditor, text: string) {
  act(() =>
    editor.update(
      () => {
        const p = $getRoot().getLastChild() as ParagraphNode;
        const node = $createTextNode(text);
        p.append(node);
        node.select(text.length, text.length);
      },
      { discrete: true },
    ),
  );
}

const doc = (editor: LexicalEditor): N[] => (editor.getEditorState().toJSON().root as N).children;
const saves = () => fakeCore.calls('save_note_document');

beforeEach(() => {
  fakeCore.reset();
  vi.useFakeTimers();
  fakeCore.install({ save_note_document: ({ baseVersion }) => ({ status: 'saved', document_version: (baseVersion as number ?? 0) + 1 }) });
});
afterEach(() => vi.useRealTimers());

describe('menu and sizes', () => {
  it.each([
    ['/tab', 'slash', ['Table']],
    ['x /', 'slash', ['Ask Qel', 'Table', 'Action item', 'Heading', 'Bullet list', 'Numbered list', 'Link', 'Divider']],
    ['@', 'mention', ['Qel']],
    ['/zz', null, null],
    ['a/', null, null],
    ['/tab x', null, null],
  ])('%j', (before, kind, labels) => {
    const m = menuFor(before);
    expect(m?.kind ?? null).toBe(kind);
    expect(m ? m.items.map((i) => i.label) : null).toEqual(labels);
  });

  it.each([
    [2_048_000, '2.0 MB'],
    [1_536, '2 KB'],
    [1_023, '1023 B'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('NotePageEditor', () => {
  it('runs the only slash item on Enter: a 3 x 3 table with a header row, the token gone', async () => {
    const m = mount();
    type(m.editor, 'see /tab');
    expect(screen.getByRole('listbox')).toBeTruthy();
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['TableEditable rows and columns']);
    act(() => {
      m.editor.dispatchCommand(KEY_ENTER_COMMAND, new KeyboardEvent('keydown', { key: 'Enter' }));
    });
    await advance(0);
    expect(screen.queryByRole('listbox')).toBeNull();
    const nodes = doc(m.editor);
    expect(nodes[0].children[0].text).toBe('see ');
    const table = nodes.find((n) => n.type === 'table')!;
    expect(table.children.map((r: N) => r.children.map((c: N) => c.headerState))).toEqual([[1, 1, 1], [0, 0, 0], [0, 0, 0]]);
  });

  it('inserts a work block after the paragraph for "@" and Tab, then an empty paragraph holding the caret', async () => {
    const m = mount();
    type(m.editor, '@');
    act(() => {
      m.editor.dispatchCommand(KEY_TAB_COMMAND, new KeyboardEvent('keydown', { key: 'Tab' }));
    });
    await advance(0);
    const nodes = doc(m.editor);
    expect(nodes.map((n) => n.type)).toEqual(['paragraph', 'qel-proposal', 'paragraph']);
    expect(nodes[0].children).toEqual([]);
    expect(nodes[1]).toMatchObject({ status: 'prompt', prompt: '', pageId: 'p1', version: 1 });
    expect(nodes[1].workId).toMatch(/^[0-9a-f-]{36}$/);
    m.editor.getEditorState().read(() => {
      const sel = $getSelection();
      expect($isRangeSelection(sel) && sel.anchor.getNode().is($getRoot().getLastChild())).toBe(true);
    });
  });

  it('shows the table buttons only while the caret is in a cell', async () => {
    const m = mount();
    expect(screen.queryByTitle('Add row')).toBeNull();
    fireEvent.click(screen.getByTitle('Table'));
    await advance(0);
    act(() => m.editor.update(() => ($getRoot().getFirstChild() as ParagraphNode).selectStart(), { discrete: true }));
    const table = doc(m.editor).findIndex((n) => n.type === 'table');
    expect(table).toBeGreaterThanOrEqual(0);
    act(() =>
      m.editor.update(() => {
        const cell = ($getRoot().getChildAtIndex(table) as any).getFirstChild().getFirstChild();
        cell.selectStart();
      }, { discrete: true }),
    );
    expect(screen.getByTitle('Add row')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Add row'));
    await advance(0);
    expect(doc(m.editor)[table].children).toHaveLength(4);
  });

  it('saves once, 700 ms after the last of two edits, with the known version, and advances it on "saved"', async () => {
    const m = mount();
    type(m.editor, 'a');
    await advance(300);
    type(m.editor, 'b');
    await advance(699);
    expect(saves()).toHaveLength(0);
    await advance(1);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({ pageId: 'p1', baseVersion: 4 });
    expect(JSON.parse(saves()[0].documentJson as string).root.children[0].children.map((t: N) => t.text).join('')).toBe('ab');
    type(m.editor, 'c');
    await advance(700);
    expect(saves()[1].baseVersion).toBe(5);
  });

  it('sends nothing when an undo brings back the saved text, and never serialises for a selection change', async () => {
    const m = mount();
    type(m.editor, 'a');
    await advance(2000);
    expect(saves()).toHaveLength(1);
    act(() => m.editor.update(() => ($getRoot().getFirstChild() as ParagraphNode).append($createTextNode(' more')), { discrete: true }));
    await advance(100);
    act(() => {
      m.editor.dispatchCommand(UNDO_COMMAND, undefined);
    });
    await advance(2000);
    expect(saves()).toHaveLength(1);

    const state = Object.getPrototypeOf(m.editor.getEditorState());
    const toJSON = vi.spyOn(state, 'toJSON');
    act(() => m.editor.update(() => ($getRoot().getFirstChild() as ParagraphNode).selectStart(), { discrete: true }));
    await advance(2000);
    expect(toJSON).not.toHaveBeenCalled();
    expect(saves()).toHaveLength(1);
  });

  it('sends a waiting save when the page goes instead of dropping it', async () => {
    const m = mount();
    type(m.editor, 'last words');
    await advance(200);
    m.view.unmount();
    expect(saves()).toHaveLength(1);
    expect(saves()[0].documentJson).toContain('last words');
  });

  it('offers Reload or Keep mine after a conflict; Keep mine saves without a version', async () => {
    fakeCore.install({ save_note_document: ({ baseVersion }) => (baseVersion === null ? { status: 'saved', document_version: 9 } : { status: 'conflict' }) });
    const onReloadStored = vi.fn();
    const m = mount({ onReloadStored });
    type(m.editor, 'mine');
    await advance(700);
    expect(screen.getByText(/changed elsewhere/)).toBeTruthy();
    fireEvent.click(screen.getByText('Reload'));
    expect(onReloadStored).toHaveBeenCalled();
    fireEvent.click(screen.getByText('Keep mine'));
    await advance(0);
    expect(saves().at(-1)).toMatchObject({ baseVersion: null });
    expect(screen.queryByText(/changed elsewhere/)).toBeNull();
    type(m.editor, '!');
    await advance(700);
    expect(saves().at(-1)).toMatchObject({ baseVersion: 9 });
  });

  it.each([
    ['unreadable JSON', '{"root":'],
    ['a node type the page cannot draw', JSON.stringify({ root: { type: 'root', version: 1, children: [{ type: 'code', version: 1, children: [] }] } })],
  ])('opens %s read-only and saves nothing until Start over', async (_, stored) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const m = mount({ page: { ...page, document_json: stored } });
    await advance(0);
    expect(screen.getByText(/could not be read/)).toBeTruthy();
    expect(m.editor.isEditable()).toBe(false);
    fireEvent.click(screen.getByText('Start over'));
    await advance(0);
    expect(m.editor.isEditable()).toBe(true);
    type(m.editor, 'fresh');
    await advance(700);
    expect(saves()).toHaveLength(1);
  });

  it('inserts a chosen chip at the caret and asks for it to be dismissed', async () => {
    const chips: NoteSuggestion[] = [{ id: 's1', title: 'Add agenda', content: '## Agenda\n- item', rationale: 'why' }];
    const m = mount({ suggestions: chips });
    type(m.editor, 'top');
    fireEvent.click(screen.getByText('Add agenda'));
    await advance(0);
    expect(m.props.onDismissSuggestion).toHaveBeenCalledWith('s1');
    expect(doc(m.editor).map((n) => n.type)).toEqual(['paragraph', 'heading', 'list']);
  });

  it('attaches a picked file as a figure loaded through the asset address', async () => {
    fakeCore.install({
      pick_file: () => '/tmp/shot.png',
      attach_note_asset: ({ pageId }) => ({
        id: 'a1', page_id: pageId, file_path: '/data/note-assets/p1/a1.png', mime_type: 'image/png', original_name: 'shot.png', size_bytes: 10,
      }),
    });
    const m = mount();
    fireEvent.click(screen.getByTitle('Attach file'));
    await advance(0);
    await advance(0);
    expect(screen.getByText('shot.png')).toBeTruthy();
    expect(fakeCore.calls('attach_note_asset')).toEqual([{ pageId: 'p1', filePath: '/tmp/shot.png' }]);
    expect(screen.getByRole('img').getAttribute('src')).toBe('/asset?path=%2Fdata%2Fnote-assets%2Fp1%2Fa1.png&token=test');
    expect(doc(m.editor).find((n) => n.type === 'note-asset')).toEqual({
      type: 'note-asset', version: 1, id: 'a1', pageId: 'p1', filePath: '/data/note-assets/p1/a1.png', mimeType: 'image/png', originalName: 'shot.png', sizeBytes: 10,
    });
  });
});

describe('stored node data', () => {
  it('keeps exactly the 25 work block fields', () => {
    const stored = Object.fromEntries(QEL_FIELDS.map((f) => [f, f === 'targetNodeKeys' ? ['1'] : `${f}-v`]));
    const data = qelData({ ...stored, type: 'qel-proposal', version: 1, injected: 'x' });
    expect(QEL_FIELDS).toHaveLength(26);
    expect(Object.keys(data).sort()).toEqual([...QEL_FIELDS].sort());
  });

  it('opens a file that is not an image as a sized link outside the app window', () => {
    render(<NoteAssetView data={{ id: 'a', pageId: 'p', filePath: '/d/note-assets/p/a.pdf', mimeType: 'application/pdf', originalName: 'brief.pdf', sizeBytes: 2_048_000 }} />);
    const link = screen.getByRole('link');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toContain('noopener');
    expect(link.textContent).toBe('brief.pdf2.0 MB');
  });
});
