// The editor of one notes page: opens the stored document (repaired), edits it with a toolbar,
// markdown shortcuts and a slash and mention menu, holds attached files and Qel work blocks,
// and saves the whole document a moment after each change, guarded by its version.
import { $createLinkNode, $toggleLink, AutoLinkNode, LinkNode } from '@lexical/link';
import { $insertList, ListItemNode, ListNode } from '@lexical/list';
import { CheckListPlugin } from '@lexical/react/LexicalCheckListPlugin';
import { LexicalComposer, type InitialConfigType } from '@lexical/react/LexicalComposer';
import { useLexicalComposerContext } from '@lexical/react/LexicalComposerContext';
import { ContentEditable } from '@lexical/react/LexicalContentEditable';
import { LexicalErrorBoundary } from '@lexical/react/LexicalErrorBoundary';
import { HistoryPlugin } from '@lexical/react/LexicalHistoryPlugin';
import { $createHorizontalRuleNode, HorizontalRuleNode } from '@lexical/react/LexicalHorizontalRuleNode';
import { HorizontalRulePlugin } from '@lexical/react/LexicalHorizontalRulePlugin';
import { LinkPlugin } from '@lexical/react/LexicalLinkPlugin';
import { ListPlugin } from '@lexical/react/LexicalListPlugin';
import { MarkdownShortcutPlugin } from '@lexical/react/LexicalMarkdownShortcutPlugin';
import { RichTextPlugin } from '@lexical/react/LexicalRichTextPlugin';
import { TablePlugin } from '@lexical/react/LexicalTablePlugin';
import {
  BOLD_STAR, BOLD_UNDERSCORE, CHECK_LIST, HEADING, INLINE_CODE, ITALIC_STAR, ITALIC_UNDERSCORE, LINK, ORDERED_LIST, QUOTE,
  STRIKETHROUGH, UNORDERED_LIST, type Transformer,
} from '@lexical/markdown';
import { $createHeadingNode, HeadingNode, QuoteNode } from '@lexical/rich-text';
import { $setBlocksType } from '@lexical/selection';
import {
  $createTableNodeWithDimensions, $deleteTableColumnAtSelection, $deleteTableRowAtSelection,
  $insertTableColumnAtSelection, $insertTableRowAtSelection, $isTableCellNode, TableCellNode, TableNode, TableRowNode,
} from '@lexical/table';
import { $findMatchingParent, $insertNodeToNearestRoot, mergeRegister } from '@lexical/utils';
import {
  $createParagraphNode, $createTextNode, $getEditor, $getRoot, $getSelection, $insertNodes, $isElementNode, $isParagraphNode, $isRangeSelection, $isTextNode,
  $parseSerializedNode, COMMAND_PRIORITY_HIGH, FORMAT_TEXT_COMMAND, KEY_ENTER_COMMAND, KEY_ESCAPE_COMMAND,
  KEY_TAB_COMMAND, type ElementNode, type LexicalEditor, type LexicalNode, type SerializedLexicalNode,
} from 'lexical';
import {
  Bold, Columns3, FileUp, Heading2, Image, Italic, Link2, List, ListChecks, ListOrdered, Minus, Rows3, Sparkles,
  Strikethrough, Table2, Wand2,
} from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../../ipc';
import type { NotePage, NoteSuggestion } from '../../ipc-types';
import { Autosave, editorSession, menuFor, menuPosition, newWorkId, type MenuAction, type MenuMatch } from './editorModel';
import { openStoredDocument, type OpenedDocument } from './noteDocument';
import { markdownToEditorJson, type JsonNode } from './noteMarkdown';
import { $createNoteAssetNode, $createQelProposalNode, NoteAssetNode, QelProposalNode } from './noteNodes';
import { NOTES_TEXT } from './notesText';
import { raise } from './raise';
import { targetPreviewOf } from './qelBlockModel';
import { useQelBlocks } from './useQelBlocks';

export const INSERT_MARKDOWN_EVENT = 'notes:insert-markdown';

const kTransformers: Transformer[] = [
  HEADING, QUOTE, UNORDERED_LIST, ORDERED_LIST, CHECK_LIST, BOLD_STAR, BOLD_UNDERSCORE, ITALIC_STAR, ITALIC_UNDERSCORE,
  STRIKETHROUGH, INLINE_CODE, LINK,
];

export const NOTE_NODES = [
  HeadingNode, QuoteNode, ListNode, ListItemNode, TableNode, TableRowNode, TableCellNode, LinkNode, AutoLinkNode,
  HorizontalRuleNode, NoteAssetNode, QelProposalNode,
];

const kTheme = {
  paragraph: 'mb-2',
  quote: 'border-l-2 border-[var(--accent)] pl-3 italic text-[var(--text-secondary)]',
  heading: { h1: 'text-3xl font-semibold', h2: 'text-2xl font-semibold', h3: 'text-xl font-semibold' },
  list: {
    ul: 'list-disc pl-6',
    ol: 'list-decimal pl-6',
    listitemChecked: 'line-through text-[var(--text-tertiary)]',
  },
  table: 'w-full border-collapse my-2',
  tableCell: 'min-w-[120px] border border-[var(--border-default)] p-2 align-top',
  tableCellHeader: 'bg-[var(--bg-raised)] font-semibold',
  link: 'text-[var(--accent-text)] underline',
  text: { bold: 'font-semibold', italic: 'italic', strikethrough: 'line-through', code: 'font-mono' },
};

export interface NotePageEditorProps {
  page: Pick<NotePage, 'id' | 'document_json' | 'document_version'>;
  suggestions: NoteSuggestion[];
  suggesting: boolean;
  onRefresh: () => void;
  onRequestSuggestions?: () => void;
  onDismissSuggestion: (id: string) => void;
  // Takes the stored page in place of the editor's after a conflict.
  onReloadStored?: () => void;
  onEditor?: (editor: LexicalEditor) => void;
}

// Fills the empty root from an opened document; false (one empty paragraph instead) when it
// holds a node this page cannot draw, which then counts as unreadable and is never saved over.
export function $loadDocument(doc: OpenedDocument['document']): boolean {
  const root = $getRoot();
  try {
    root.append(...(doc.root.children as unknown as SerializedLexicalNode[]).map((c) => $parseSerializedNode(c)));
    return true;
  } catch (err) {
    console.error('Rich note editor error', err);
    root.clear();
    root.append($createParagraphNode());
    return false;
  }
}

export function NotePageEditor(props: NotePageEditorProps) {
  const { page } = props;
  // Opened once per page: later reloads only refresh the known version.
  const [opened] = useState(() => openStoredDocument(page.document_json));
  const failedParse = useRef(false);
  const initialConfig = useMemo<InitialConfigType>(
    () => ({
      namespace: `note-page-${page.id}`,
      nodes: NOTE_NODES,
      theme: kTheme,
      onError: (err: Error) => console.error('Rich note editor error', err),
      editorState: () => {
        if (!$loadDocument(opened.document)) failedParse.current = true;
      },
    }),
    [page.id],
  );
  return (
    <LexicalComposer initialConfig={initialConfig}>
      <EditorBody {...props} openFailed={opened.failed} failedParse={failedParse} />
    </LexicalComposer>
  );
}

function EditorBody(props: NotePageEditorProps & { openFailed: boolean; failedParse: { current: boolean } }) {
  const [editor] = useLexicalComposerContext();
  const { page } = props;
  const [readOnly, setReadOnly] = useState(props.openFailed || props.failedParse.current);
  const [conflict, setConflict] = useState(false);
  const [inTable, setInTable] = useState(false);

  useEffect(() => {
    props.onEditor?.(editor);
  }, [editor]);

  useQelBlocks(editor, page.id, props.onRefresh);

  useEffect(() => {
    editor.setEditable(!readOnly);
  }, [editor, readOnly]);

  const autosave = useMemo(
    () =>
      new Autosave(
        (documentJson, baseVersion) => invoke('save_note_document', { pageId: page.id, documentJson, baseVersion }),
        page.document_version,
        { conflict: () => setConflict(true), saved: () => setConflict(false), error: raise },
      ),
    [page.id],
  );
  const readOnlyRef = useRef(readOnly);
  readOnlyRef.current = readOnly;

  const versionSeen = useRef(page.document_version);
  useEffect(() => {
    if (versionSeen.current === page.document_version) return;
    versionSeen.current = page.document_version;
    autosave.reset(page.document_version);
  }, [autosave, page.document_version]);

  useEffect(() => {
    const off = editor.registerUpdateListener(({ editorState, prevEditorState, dirtyElements, dirtyLeaves }) => {
      if (readOnlyRef.current || prevEditorState.isEmpty()) return;
      if (dirtyElements.size === 0 && dirtyLeaves.size === 0) return;
      autosave.change(() => JSON.stringify(editorState.toJSON()));
    });
    return () => {
      off();
      // Leaving the page sends what is still waiting.
      autosave.flush();
    };
  }, [editor, autosave]);

  useEffect(
    () =>
      editor.registerUpdateListener(({ editorState }) => {
        editorState.read(() => {
          const sel = $getSelection();
          setInTable($isRangeSelection(sel) && $findMatchingParent(sel.anchor.getNode(), $isTableCellNode) !== null);
        });
      }),
    [editor],
  );

  useEffect(() => {
    const onInsert = (e: Event) => {
      const content = String((e as CustomEvent<{ content?: unknown }>).detail?.content ?? '').trim();
      if (content === '' || readOnlyRef.current) return;
      editor.update(() => insertAtSelection(markdownToEditorJson(content)));
    };
    window.addEventListener(INSERT_MARKDOWN_EVENT, onInsert);
    return () => window.removeEventListener(INSERT_MARKDOWN_EVENT, onInsert);
  }, [editor]);

  const attach = useCallback(async () => {
    const path = await invoke('pick_file');
    if (!path) return;
    const asset = await invoke('attach_note_asset', { pageId: page.id, filePath: path });
    editor.update(() => {
      const node = $createNoteAssetNode({
        id: asset.id,
        pageId: asset.page_id,
        filePath: asset.file_path,
        mimeType: asset.mime_type,
        originalName: asset.original_name,
        ...(typeof asset.size_bytes === 'number' ? { sizeBytes: asset.size_bytes } : {}),
      });
      ensureSelection();
      $insertNodes([node]);
    });
  }, [editor, page.id]);

  const startOver = () => {
    editor.update(() => {
      const root = $getRoot();
      root.clear();
      root.append($createParagraphNode());
    });
    setReadOnly(false);
  };

  return (
    <div className="flex flex-col">
      <Toolbar
        inTable={inTable}
        disabled={readOnly}
        onAttach={() => void attach().catch(raise)}
        pageId={page.id}
        suggesting={props.suggesting}
        onRequestSuggestions={props.onRequestSuggestions}
      />
      {props.suggestions.length > 0 && !readOnly ? (
        <div className="flex flex-wrap gap-2 px-2 py-2" aria-label="Suggestions">
          {props.suggestions.slice(0, 6).map((s) => (
            <button
              key={s.id}
              type="button"
              title={s.rationale}
              className="rounded-full border border-[var(--border-default)] px-3 py-1 text-sm"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                window.dispatchEvent(new CustomEvent(INSERT_MARKDOWN_EVENT, { detail: { content: s.content } }));
                props.onDismissSuggestion(s.id);
              }}
            >
              {s.title}
            </button>
          ))}
        </div>
      ) : null}
      {readOnly ? (
        <Notice text={NOTES_TEXT.unreadable}>
          <button type="button" className="glass-button rounded px-2 py-1" onClick={startOver}>
            {NOTES_TEXT.startOver}
          </button>
        </Notice>
      ) : null}
      {conflict ? (
        <Notice text={NOTES_TEXT.conflict}>
          <button type="button" className="glass-button rounded px-2 py-1" onClick={() => props.onReloadStored?.()}>
            {NOTES_TEXT.reload}
          </button>
          <button
            type="button"
            className="glass-button rounded px-2 py-1"
            onClick={() => {
              setConflict(false);
              autosave.saveOverStored();
            }}
          >
            {NOTES_TEXT.keepMine}
          </button>
        </Notice>
      ) : null}
      <div className="relative mx-auto w-full max-w-[760px] px-4">
        <RichTextPlugin
          contentEditable={
            <ContentEditable
              aria-label="Page text"
              className="min-h-[calc(100vh-270px)] py-4 text-[17px] leading-relaxed outline-none"
              aria-placeholder={NOTES_TEXT.placeholder}
              placeholder={<div className="pointer-events-none absolute top-4 text-[var(--text-tertiary)]">{NOTES_TEXT.placeholder}</div>}
            />
          }
          ErrorBoundary={LexicalErrorBoundary}
        />
      </div>
      <HistoryPlugin />
      <ListPlugin />
      <CheckListPlugin />
      <TablePlugin hasHorizontalScroll />
      <LinkPlugin />
      <HorizontalRulePlugin />
      <MarkdownShortcutPlugin transformers={kTransformers} />
      <SlashMenu pageId={page.id} />
    </div>
  );
}

function Notice({ text, children }: { text: string; children: ReactNode }) {
  return (
    <div role="status" className="mx-4 my-2 flex items-center gap-3 rounded-md border border-[var(--border-default)] p-3 text-sm">
      <span className="flex-1">{text}</span>
      {children}
    </div>
  );
}

// ---- editing actions (inside an editor update) ----

function ensureSelection(): void {
  if (!$getSelection()) $getRoot().selectEnd();
}

// Whole blocks after the caret's block (an empty paragraph there is replaced), so that the
// inserted structure never merges into the text around the caret.
function insertAtSelection(json: JsonNode[]): void {
  const nodes = json.map((n) => $parseSerializedNode(n as unknown as SerializedLexicalNode));
  if (nodes.length === 0) return;
  const sel = $getSelection();
  const host = $isRangeSelection(sel) ? $topLevel(sel.focus.getNode()) : null;
  if (!host) {
    $getRoot().append(...nodes);
  } else {
    let after: LexicalNode = host;
    for (const node of nodes) after = after.insertAfter(node);
    if ($isParagraphNode(host) && host.getTextContent() === '' && host.getChildrenSize() === 0) host.remove();
  }
  const last = nodes[nodes.length - 1];
  if ($isElementNode(last)) last.selectEnd();
}

function $topLevel(node: LexicalNode): ElementNode | null {
  const top = node.getTopLevelElement();
  return top && $isElementNode(top) ? top : null;
}

export function $insertWorkBlock(pageId: string): void {
  const sel = $getSelection();
  const targets: ElementNode[] = [];
  if ($isRangeSelection(sel)) {
    const nodes = sel.isCollapsed() ? [sel.anchor.getNode()] : sel.getNodes();
    for (const n of nodes) {
      const top = $topLevel(n);
      if (top && !targets.some((t) => t.is(top))) targets.push(top);
    }
  }
  const preview = targetPreviewOf(targets.map((t) => t.getTextContent()));
  const block = $createQelProposalNode({
    workId: newWorkId(),
    pageId,
    mode: 'once',
    sourcePolicy: 'local_first',
    operation: 'add',
    status: 'prompt',
    prompt: '',
    ...(targets.length > 0
      ? { targetNodeKeys: targets.map((t) => t.getKey()), targetPreview: preview, targetSession: editorSession($getEditor()) }
      : {}),
  });
  const paragraph = $createParagraphNode();
  // The caret's block (a cell's table) is where the work block goes.
  const host = $isRangeSelection(sel) ? $topLevel(sel.focus.getNode()) : null;
  if (host) {
    host.insertAfter(block);
    block.insertAfter(paragraph);
  } else {
    ensureSelection();
    $insertNodes([block, paragraph]);
  }
  paragraph.selectStart();
}

function $insertTable(): void {
  $insertNodeToNearestRoot($createTableNodeWithDimensions(3, 3, { rows: true, columns: false }));
}

function $linkSelection(url: string | null): void {
  const target = url?.trim() ?? '';
  if (target === '') return;
  const sel = $getSelection();
  if ($isRangeSelection(sel) && sel.isCollapsed()) {
    // Nothing selected: the address itself becomes the link's text.
    const link = $createLinkNode(target);
    link.append($createTextNode(target));
    sel.insertNodes([link]);
    return;
  }
  $toggleLink(target);
}

function $runAction(action: MenuAction, pageId: string, linkTarget: string | null): void {
  const sel = $getSelection();
  switch (action) {
    case 'qel':
      return $insertWorkBlock(pageId);
    case 'table':
      return $insertTable();
    case 'action':
      return $insertList('check');
    case 'heading':
      if ($isRangeSelection(sel)) $setBlocksType(sel, () => $createHeadingNode('h2'));
      return;
    case 'bullet':
      return $insertList('bullet');
    case 'numbered':
      return $insertList('number');
    case 'link':
      return $linkSelection(linkTarget);
    case 'divider':
      $insertNodeToNearestRoot($createHorizontalRuleNode());
  }
}

function askLink(action: MenuAction): string | null {
  return action === 'link' ? window.prompt(NOTES_TEXT.linkPrompt) : null;
}

// ---- toolbar ----

function ToolButton({ title, onClick, children, disabled }: { title: string; onClick: () => void; children: ReactNode; disabled?: boolean }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      disabled={disabled}
      className="rounded p-1.5 hover:bg-[var(--bg-raised)] disabled:opacity-50"
      onMouseDown={(e) => e.preventDefault()}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function Separator() {
  return <span aria-hidden className="mx-1 h-5 w-px bg-[var(--border-default)]" />;
}

function Toolbar(p: {
  inTable: boolean;
  disabled: boolean;
  pageId: string;
  onAttach: () => void;
  suggesting: boolean;
  onRequestSuggestions?: () => void;
}) {
  const [editor] = useLexicalComposerContext();
  const run = (action: MenuAction) => {
    const target = askLink(action);
    editor.update(() => $runAction(action, p.pageId, target));
  };
  const inUpdate = (fn: () => void) => () => editor.update(fn);
  const d = p.disabled;
  return (
    <div role="toolbar" aria-label="Formatting" className="sticky top-0 z-10 flex flex-wrap items-center gap-0.5 bg-[var(--bg-base)] px-2 py-1">
      <ToolButton title="Bold" disabled={d} onClick={() => editor.dispatchCommand(FORMAT_TEXT_COMMAND, 'bold')}><Bold size={16} /></ToolButton>
      <ToolButton title="Italic" disabled={d} onClick={() => editor.dispatchCommand(FORMAT_TEXT_COMMAND, 'italic')}><Italic size={16} /></ToolButton>
      <ToolButton title="Strikethrough" disabled={d} onClick={() => editor.dispatchCommand(FORMAT_TEXT_COMMAND, 'strikethrough')}><Strikethrough size={16} /></ToolButton>
      <Separator />
      <ToolButton title="Heading" disabled={d} onClick={() => run('heading')}><Heading2 size={16} /></ToolButton>
      <ToolButton title="Bullet list" disabled={d} onClick={() => run('bullet')}><List size={16} /></ToolButton>
      <ToolButton title="Numbered list" disabled={d} onClick={() => run('numbered')}><ListOrdered size={16} /></ToolButton>
      <ToolButton title="Checklist" disabled={d} onClick={() => run('action')}><ListChecks size={16} /></ToolButton>
      <Separator />
      <ToolButton title="Table" disabled={d} onClick={() => run('table')}><Table2 size={16} /></ToolButton>
      {p.inTable ? (
        <>
          <ToolButton title="Add row" disabled={d} onClick={inUpdate(() => void $insertTableRowAtSelection(true))}><Rows3 size={16} /></ToolButton>
          <ToolButton title="Add column" disabled={d} onClick={inUpdate(() => void $insertTableColumnAtSelection(true))}><Columns3 size={16} /></ToolButton>
          <ToolButton title="Remove row" disabled={d} onClick={inUpdate(() => $deleteTableRowAtSelection())}><Rows3 size={16} className="opacity-60" /></ToolButton>
          <ToolButton title="Remove column" disabled={d} onClick={inUpdate(() => $deleteTableColumnAtSelection())}><Columns3 size={16} className="opacity-60" /></ToolButton>
        </>
      ) : null}
      <Separator />
      <ToolButton title="Image or file" disabled={d} onClick={p.onAttach}><Image size={16} /></ToolButton>
      <ToolButton title="Attach file" disabled={d} onClick={p.onAttach}><FileUp size={16} /></ToolButton>
      <ToolButton title="Link" disabled={d} onClick={() => run('link')}><Link2 size={16} /></ToolButton>
      <ToolButton title="Divider" disabled={d} onClick={() => run('divider')}><Minus size={16} /></ToolButton>
      <Separator />
      <ToolButton title="Ask Qel here" disabled={d} onClick={() => run('qel')}><Sparkles size={16} /></ToolButton>
      {p.onRequestSuggestions ? (
        <button
          type="button"
          title="Suggest"
          disabled={p.suggesting || d}
          className="flex items-center gap-1 rounded px-2 py-1 text-sm hover:bg-[var(--bg-raised)] disabled:opacity-50"
          onClick={p.onRequestSuggestions}
        >
          <Wand2 size={14} />
          {p.suggesting ? NOTES_TEXT.thinking : 'Suggest'}
        </button>
      ) : null}
    </div>
  );
}

// ---- slash and mention menu ----

function SlashMenu({ pageId }: { pageId: string }) {
  const [editor] = useLexicalComposerContext();
  const [menu, setMenu] = useState<(MenuMatch & { top: number; left: number }) | null>(null);
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const running = useRef(false);

  useEffect(() => {
    const read = () => {
      if (running.current) return;
      let match: MenuMatch | null = null;
      editor.getEditorState().read(() => {
        const sel = $getSelection();
        if (!$isRangeSelection(sel) || !sel.isCollapsed()) return;
        const node = sel.anchor.getNode();
        if (!$isTextNode(node)) return;
        match = menuFor(node.getTextContent().slice(0, sel.anchor.offset));
      });
      if (!match) {
        setMenu(null);
        return;
      }
      const rect = caretRect();
      setMenu({ ...(match as MenuMatch), ...menuPosition(rect) });
    };
    return editor.registerUpdateListener(read);
  }, [editor]);

  const runItem = useCallback(
    (action: MenuAction) => {
      const open = menuRef.current;
      if (!open) return;
      const target = askLink(action);
      running.current = true;
      editor.update(
        () => {
          const sel = $getSelection();
          const node = $isRangeSelection(sel) ? sel.anchor.getNode() : null;
          if ($isRangeSelection(sel) && $isTextNode(node)) {
            const end = sel.anchor.offset;
            const start = Math.max(0, end - open.token.length);
            const kept = node.getTextContent();
            node.setTextContent(kept.slice(0, start) + kept.slice(end));
            node.select(start, start);
          }
          $runAction(action, pageId, target);
        },
        { discrete: true },
      );
      running.current = false;
      setTimeout(() => setMenu(null), 0);
    },
    [editor, pageId],
  );

  useEffect(() => {
    const firstItem = (e: KeyboardEvent | null) => {
      const open = menuRef.current;
      if (!open) return false;
      e?.preventDefault();
      runItem(open.items[0].id);
      return true;
    };
    return mergeRegister(
      editor.registerCommand(
        KEY_ESCAPE_COMMAND,
        () => {
          if (!menuRef.current) return false;
          setMenu(null);
          return true;
        },
        COMMAND_PRIORITY_HIGH,
      ),
      editor.registerCommand(KEY_ENTER_COMMAND, firstItem, COMMAND_PRIORITY_HIGH),
      editor.registerCommand(KEY_TAB_COMMAND, firstItem, COMMAND_PRIORITY_HIGH),
    );
  }, [editor, runItem]);

  if (!menu) return null;
  return (
    <div
      role="listbox"
      aria-label={menu.kind === 'slash' ? 'Insert' : 'Mention'}
      className="fixed z-50 min-w-[220px] rounded-lg border border-[var(--border-default)] bg-[var(--bg-raised)] p-1 shadow-lg"
      style={{ top: menu.top, left: menu.left }}
    >
      {menu.items.map((item) => (
        <div
          key={item.id}
          role="option"
          aria-selected={item === menu.items[0]}
          className="flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 hover:bg-[var(--bg-base)]"
          onMouseDown={(e) => {
            e.preventDefault();
            runItem(item.id);
          }}
        >
          <Sparkles size={14} aria-hidden />
          <span>{item.label}</span>
          <span className="t-caption ml-auto">{item.hint}</span>
        </div>
      ))}
    </div>
  );
}

function caretRect(): { top: number; left: number; width: number; height: number } | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0) return null;
  const range = sel.getRangeAt(0);
  if (typeof range.getBoundingClientRect !== 'function') return null;
  return range.getBoundingClientRect();
}
