import { createEditor } from 'lexical';
import { describe, expect, it } from 'vitest';
import { $loadDocument, NOTE_NODES } from './NotePageEditor';
import { openStoredDocument, type OpenedDocument } from './noteDocument';
import { FORMAT_BOLD, markdownToDocumentNodes, markdownToEditorJson, payloadToEditorJson, type JsonNode } from './noteMarkdown';

type N = Record<string, any>;

const text = (t: string, format = 0) => ({ detail: 0, format, mode: 'normal', style: '', text: t, type: 'text', version: 1 });
const para = (...children: unknown[]) => ({ children, direction: null, format: '', indent: 0, type: 'paragraph', version: 1 });
const stored = (...children: unknown[]) => JSON.stringify({ root: { children, direction: null, format: '', indent: 0, type: 'root', version: 1 } });
const open = (s: string): N[] => (openStoredDocument(s).document.root.children as N[]);
const texts = (n: N): string => (typeof n.text === 'string' ? n.text : (n.children ?? []).map(texts).join('|'));
const shape = (nodes: N[]) => nodes.map((n) => [n.type, n.listType ?? n.tag ?? '', texts(n)]);

describe('opening a stored document', () => {
  it.each([
    ['markdown lines in a paragraph', stored(para(text('# Plan'), { type: 'linebreak', version: 1 }, text('- a\n- b'))),
      [['heading', 'h1', 'Plan'], ['list', 'bullet', 'a|b']]],
    ['text that only holds inline markers', stored(para(text('Total **12** items'))), [['paragraph', '', 'Total **12** items']]],
    ['an empty heading', stored({ children: [], direction: null, format: '', indent: 0, tag: 'h2', type: 'heading', version: 1 }),
      [['paragraph', '', '']]],
    ['a root without children', JSON.stringify({ root: { type: 'root', version: 1 } }), [['paragraph', '', '']]],
    ['a table last', stored({ type: 'table', version: 1, children: [] }), [['table', '', ''], ['paragraph', '', '']]],
    ['a table inside a paragraph with text', stored(para(text('before'), { type: 'table', version: 1, children: [] })),
      [['paragraph', '', 'before'], ['table', '', ''], ['paragraph', '', '']]],
    ['a table inside an empty paragraph', stored(para(text(''), { type: 'table', version: 1, children: [] }), para(text('x'))),
      [['table', '', ''], ['paragraph', '', 'x']]],
    ['a bare text node under the root', stored(text('loose')), [['paragraph', '', 'loose']]],
    ['a quote run', stored(para(text('> one\n> two'))), [['quote', '', 'one two']]],
  ])('%s', (_, input, expected) => {
    expect(shape(open(input))).toEqual(expected);
  });

  it('keeps the look of the first text run and splits a bullet item at its markers', () => {
    const [list] = open(stored(para({ ...text('- Total **12** items'), style: 'color: red' })));
    const runs = list.children[0].children as N[];
    expect(runs.map((r) => [r.text, r.format, r.style])).toEqual([
      ['Total ', 0, 'color: red'],
      ['12', FORMAT_BOLD, 'color: red'],
      [' items', 0, 'color: red'],
    ]);
  });

  it.each([
    ['blank', '  ', false],
    ['unreadable', '{"root":', true],
    ['not an object', '[1,2]', true],
    ['a root that is text', '{"root":"x"}', true],
  ])('%s text opens as the default document', (_, input, failed) => {
    const opened = openStoredDocument(input);
    expect(opened.failed).toBe(failed);
    expect(opened.document).toEqual({ root: { children: [para()], direction: null, format: '', indent: 0, type: 'root', version: 1 } });
  });
});

describe('loading an opened document', () => {
  const loaded = (doc: OpenedDocument['document']) => {
    const editor = createEditor({ nodes: NOTE_NODES, onError: (e) => { throw e; } });
    let ok = false;
    editor.update(() => void (ok = $loadDocument(doc)), { discrete: true });
    return { ok, state: editor.getEditorState().toJSON() };
  };

  // The editor once read the document back from its text: the parsed form must load the same.
  it.each([
    ['markdown blocks', stored(para(text('## Plan\n- [x] done\n- [ ] open\n1. one\n2. two\n> quoted **bold** [a](https://example.com)')))],
    ['a markdown table', stored(para(text('| a | b |\n|---|---|\n| 1 | *2* |')))],
    ['a table and loose text', stored(para(text('before'), { type: 'table', version: 1, children: [] }), text('loose'))],
    ['styled runs', stored(para({ ...text('- Total **12** items'), style: 'color: red' }), para(text('plain', 1)))],
    ['the default', ''],
  ])('%s loads as its JSON text did, and loading leaves it unchanged', (_, input) => {
    const opened = openStoredDocument(input);
    const before = JSON.stringify(opened.document);
    const direct = loaded(opened.document);
    expect(direct.ok).toBe(true);
    expect(direct.state).toEqual(loaded(JSON.parse(before)).state);
    expect(JSON.stringify(opened.document)).toBe(before);
  });
});

describe('markdown lines', () => {
  it.each([
    ['- [x] done\n- [ ] open', [['list', 'check', 'done|open']]],
    ['1. a\n3. b', [['list', 'number', 'a|b']]],
    ['#### deep', [['paragraph', '', '#### deep']]],
    ['> one\n> two', [['quote', '', 'one two']]],
    ['- a\n- [x] b', [['list', 'bullet', 'a'], ['list', 'check', 'b']]],
    ['| a | b |\n|---|---|\n| 1 | 2 |', [['table', '', 'a|b|1|2']]],
    ['x\r\n\r\n## two', [['paragraph', '', 'x'], ['heading', 'h2', 'two']]],
  ])('%j', (md, expected) => {
    expect(shape(markdownToDocumentNodes(md))).toEqual(expected);
  });

  it('numbers list items from 1 and marks checked items', () => {
    const [numbered] = markdownToDocumentNodes('1. a\n3. b') as N[];
    expect(numbered.children.map((i: N) => i.value)).toEqual([1, 2]);
    expect(numbered.tag).toBe('ol');
    const [check] = markdownToDocumentNodes('- [x] done') as N[];
    expect(check.children[0].checked).toBe(true);
  });

  it('makes links only at editor level and only to web and mail targets', () => {
    const [docList] = markdownToDocumentNodes('- [Q3 plan](notes)') as N[];
    expect(texts(docList)).toBe('[Q3 plan](notes)');
    const [item] = (markdownToEditorJson('- [Q3 plan](HTTPS://x.example) and [local](file:///etc/passwd)') as N[])[0].children as N[];
    const [link, between, label] = item.children as N[];
    expect([link.type, link.url, texts(link)]).toEqual(['link', 'https://x.example', 'Q3 plan']);
    expect(between.text).toBe(' and ');
    expect([label.type, label.text]).toEqual(['text', 'local']);
  });

  it('nests markers at editor level', () => {
    const [p] = markdownToEditorJson('**bold _both_**') as N[];
    expect(p.children.map((t: N) => [t.text, t.format])).toEqual([['bold ', 1], ['both', 3]]);
  });

  it('marks the first table row as header cells', () => {
    const [table] = markdownToEditorJson('a | b\n---\nc | d') as N[];
    expect(table.children.map((r: N) => r.children.map((c: N) => c.headerState))).toEqual([[1, 1], [0, 0]]);
  });
});

describe('proposal payloads', () => {
  const payloadShape = (p: unknown) => shape(payloadToEditorJson(p) as JsonNode[] as N[]);
  it.each([
    ['blank markdown and no nodes', { markdown: '   ' }, [['paragraph', '', 'Qel proposal']]],
    ['markdown', { markdown: ' ## Next\n- a ', nodes: [{ type: 'paragraph', text: 'ignored' }] }, [['heading', 'h2', 'Next'], ['list', 'bullet', 'a']]],
    ['simplified nodes', { nodes: [{ type: 'heading', text: 'H' }, { type: 'list', listType: 'check', children: [{ text: 'x', checked: 1 }] },
      { type: 'table', children: [{ children: [{ text: 'c' }] }] }, { type: 'quote', children: [{ text: ' a ' }, { children: [{ text: 'b' }] }] }] },
      [['heading', 'h2', 'H'], ['list', 'check', 'x'], ['table', '', 'c'], ['paragraph', '', 'a  b']]],
    ['an empty table only', { nodes: [{ type: 'table', children: [] }] }, [['paragraph', '', 'Qel proposal']]],
  ])('%s', (_, payload, expected) => {
    expect(payloadShape(payload)).toEqual(expected);
  });
});
