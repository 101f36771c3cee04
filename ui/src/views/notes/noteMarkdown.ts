// Markdown into note document nodes, as plain editor JSON. Two readings share the line rules:
// "document" repairs text the core, importers or older pages stored (links stay literal, a
// template text node's look carries over), "editor" reads what arrives to be inserted (chips,
// Qel drafts) and makes links. Every line rule consumes at least one line: one pass.
import { safeHref } from '../../components/richText';

export type JsonNode = Record<string, unknown> & { type: string };
export type Level = 'document' | 'editor';

export const FORMAT_BOLD = 1;
export const FORMAT_ITALIC = 2;
export const FORMAT_STRIKE = 4;
export const FORMAT_CODE = 16;

interface ListLine {
  text: string;
  checked?: boolean;
}

export type MdBlock =
  | { kind: 'table'; rows: string[][] }
  | { kind: 'heading'; tag: 'h1' | 'h2' | 'h3'; text: string }
  | { kind: 'list'; listType: 'bullet' | 'number' | 'check'; items: ListLine[] }
  | { kind: 'quote'; text: string }
  | { kind: 'paragraph'; text: string };

const kHeading = /^(#{1,3})\s+(.+)$/;
const kCheck = /^[-*+]\s+\[([ xX])\]\s+(.+)$/;
const kNumbered = /^(\d+)[.)]\s+(.+)$/;
const kBullet = /^[-*+]\s+(.+)$/;
const kSeparator = /^[\s|:-]+$/;

// A table's separator line: only blanks, "|", ":" and "-", with a "---" in it.
export function isSeparatorLine(line: string): boolean {
  const t = line.trim();
  return kSeparator.test(t) && t.includes('---');
}

function tableStarts(lines: string[], i: number, level: Level): boolean {
  const next = lines[i + 1];
  if (!lines[i].includes('|') || next === undefined) return false;
  return level === 'document' ? isSeparatorLine(next) : next.includes('---');
}

function tableCells(line: string): string[] {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

function splitLines(text: string, level: Level): string[] {
  return (level === 'document' ? text.replace(/\r\n?/g, '\n') : text).split('\n');
}

export function markdownBlocks(text: string, level: Level): MdBlock[] {
  const lines = splitLines(text, level);
  const out: MdBlock[] = [];
  let i = 0;
  // Consumes the run of lines from `i` that `take` accepts (the first always taken).
  const run = <T>(take: (line: string, first: boolean) => T | null): T[] => {
    const items: T[] = [];
    while (i < lines.length) {
      const line = lines[i].trim();
      const item = line === '' ? null : take(line, items.length === 0);
      if (item === null) break;
      items.push(item);
      i++;
    }
    return items;
  };
  while (i < lines.length) {
    const line = lines[i].trim();
    if (line === '') {
      i++;
      continue;
    }
    if (tableStarts(lines, i, level)) {
      const rows: string[][] = [];
      // The header line and the separator line, then every line with a cell border.
      for (let n = 0; i < lines.length && (n < 2 || lines[i].includes('|')); i++, n++) {
        const t = lines[i].trim();
        if (kSeparator.test(t) || t === '') continue;
        rows.push(tableCells(t));
      }
      if (rows.length > 0) out.push({ kind: 'table', rows });
      continue;
    }
    const heading = kHeading.exec(line);
    if (heading) {
      out.push({ kind: 'heading', tag: `h${heading[1].length}` as 'h1' | 'h2' | 'h3', text: heading[2].trim() });
      i++;
      continue;
    }
    if (kCheck.test(line)) {
      const items = run((l) => {
        const m = kCheck.exec(l);
        return m ? { text: m[2].trim(), checked: m[1] === 'x' || m[1] === 'X' } : null;
      });
      out.push({ kind: 'list', listType: 'check', items });
      continue;
    }
    if (kNumbered.test(line)) {
      const items = run((l) => {
        const m = kNumbered.exec(l);
        return m ? { text: m[2].trim() } : null;
      });
      out.push({ kind: 'list', listType: 'number', items });
      continue;
    }
    if (kBullet.test(line)) {
      const items = run((l, first) => {
        const m = kBullet.exec(l);
        if (!m || (!first && m[1].startsWith('['))) return null;
        return { text: m[1].trim() };
      });
      out.push({ kind: 'list', listType: 'bullet', items });
      continue;
    }
    if (line.startsWith('>')) {
      const parts = run((l) => (l.startsWith('>') ? l.slice(1).replace(/^\s/, '') : null));
      out.push({ kind: 'quote', text: parts.join(' ') });
      continue;
    }
    out.push({ kind: 'paragraph', text: line });
    i++;
  }
  return out;
}

// ---- inline ----

const kDocSpans = /(`[^`\n]+`|\*\*[^*\n]+?\*\*|__[^_\n]+?__|~~[^~\n]+?~~|\*[^*\n]+?\*|_[^_\n]+?_)/g;
const kEditorSpans = /(\[[^\]\n]+\]\([^)]+\)|`[^`\n]+`|\*\*[^*\n]+?\*\*|__[^_\n]+?__|~~[^~\n]+?~~|\*[^*\n]+?\*|_[^_\n]+?_)/g;
const kLinkSpan = /^\[([^\]\n]+)\]\(([^)]+)\)$/;

function spanFormat(span: string): { bit: number; inner: string } {
  if (span.startsWith('`')) return { bit: FORMAT_CODE, inner: span.slice(1, -1) };
  if (span.startsWith('**') || span.startsWith('__')) return { bit: FORMAT_BOLD, inner: span.slice(2, -2) };
  if (span.startsWith('~~')) return { bit: FORMAT_STRIKE, inner: span.slice(2, -2) };
  return { bit: FORMAT_ITALIC, inner: span.slice(1, -1) };
}

export function plainTextNode(text: string, format = 0): JsonNode {
  return { detail: 0, format, mode: 'normal', style: '', text, type: 'text', version: 1 };
}

function formatOf(node: JsonNode): number {
  return typeof node.format === 'number' ? node.format : 0;
}

// Document level: one pass, markers inside a span stay literal; a code template is not split.
export function documentInline(text: string, template?: JsonNode): JsonNode[] {
  const base = template ?? plainTextNode('');
  const copy = (t: string, extra = 0): JsonNode => ({ ...base, text: t, format: formatOf(base) | extra });
  if (formatOf(base) & FORMAT_CODE) return [copy(text)];
  const out: JsonNode[] = [];
  let at = 0;
  for (const m of text.matchAll(kDocSpans)) {
    const start = m.index ?? 0;
    if (start > at) out.push(copy(text.slice(at, start)));
    const { bit, inner } = spanFormat(m[0]);
    out.push(copy(inner, bit));
    at = start + m[0].length;
  }
  if (at < text.length || out.length === 0) out.push(copy(text.slice(at)));
  return out;
}

function linkNode(url: string, children: JsonNode[]): JsonNode {
  return { children, direction: null, format: '', indent: 0, rel: null, target: null, title: null, type: 'link', url, version: 1 };
}

// Editor level: links (web and mail targets only) and nested markers.
export function editorInline(text: string, format = 0): JsonNode[] {
  if (text === '') return [plainTextNode('', format)];
  const out: JsonNode[] = [];
  let at = 0;
  for (const m of text.matchAll(kEditorSpans)) {
    const start = m.index ?? 0;
    if (start > at) out.push(plainTextNode(text.slice(at, start), format));
    const link = kLinkSpan.exec(m[0]);
    if (link) {
      const label = editorInline(link[1], format);
      const href = safeHref(link[2]);
      if (href) out.push(linkNode(href, label));
      else out.push(...label);
    } else {
      const { bit, inner } = spanFormat(m[0]);
      if (bit === FORMAT_CODE) out.push(plainTextNode(inner, format | FORMAT_CODE));
      else out.push(...editorInline(inner, format | bit));
    }
    at = start + m[0].length;
  }
  if (at < text.length) out.push(plainTextNode(text.slice(at), format));
  return out.length > 0 ? out : [plainTextNode('', format)];
}

// ---- blocks ----

function element(type: string, children: JsonNode[], extra: Record<string, unknown> = {}): JsonNode {
  return { children, direction: null, format: '', indent: 0, type, version: 1, ...extra };
}

export function paragraphNode(children: JsonNode[] = []): JsonNode {
  return element('paragraph', children);
}

export function headingNode(tag: string, children: JsonNode[]): JsonNode {
  return element('heading', children, { tag });
}

export function listNode(listType: 'bullet' | 'number' | 'check', items: { children: JsonNode[]; checked?: boolean }[]): JsonNode {
  return element(
    'list',
    items.map((item, n) =>
      element('listitem', item.children, { value: n + 1, ...(listType === 'check' ? { checked: item.checked === true } : {}) }),
    ),
    { listType, start: 1, tag: listType === 'number' ? 'ol' : 'ul' },
  );
}

// The first row's cells are header cells.
export function tableNode(rows: JsonNode[][][]): JsonNode {
  return element(
    'table',
    rows.map((cells, r) =>
      element(
        'tablerow',
        cells.map((content) =>
          element('tablecell', [paragraphNode(content)], {
            backgroundColor: null,
            colSpan: 1,
            rowSpan: 1,
            headerState: r === 0 ? 1 : 0,
            width: null,
          }),
        ),
        { height: null },
      ),
    ),
  );
}

function blockNodes(blocks: MdBlock[], inline: (text: string) => JsonNode[]): JsonNode[] {
  return blocks.map((b) => {
    switch (b.kind) {
      case 'table':
        return tableNode(b.rows.map((row) => row.map(inline)));
      case 'heading':
        return headingNode(b.tag, inline(b.text));
      case 'list':
        return listNode(b.listType, b.items.map((item) => ({ children: inline(item.text), checked: item.checked })));
      case 'quote':
        return element('quote', inline(b.text));
      default:
        return paragraphNode(inline(b.text));
    }
  });
}

// Stored text read as markdown, each text run copied from `template` when given.
export function markdownToDocumentNodes(markdown: string, template?: JsonNode): JsonNode[] {
  return blockNodes(markdownBlocks(markdown, 'document'), (t) => documentInline(t, template));
}

// Markdown to insert: never empty (the whole text as one paragraph when nothing else results).
export function markdownToEditorJson(markdown: string): JsonNode[] {
  const nodes = blockNodes(markdownBlocks(markdown, 'editor'), (t) => editorInline(t));
  return nodes.length > 0 ? nodes : [paragraphNode(editorInline(markdown))];
}

// ---- Qel proposal payloads ----

function descendantText(node: unknown): string {
  if (node === null || typeof node !== 'object') return '';
  const n = node as Record<string, unknown>;
  if (typeof n.text === 'string') return n.text;
  if (!Array.isArray(n.children)) return '';
  return n.children
    .map(descendantText)
    .filter((t) => t !== '')
    .join(' ');
}

function payloadContent(node: unknown): JsonNode[] {
  const n = (node ?? {}) as Record<string, unknown>;
  if (typeof n.text === 'string') return editorInline(n.text);
  const text = descendantText({ children: n.children }).trim();
  return text === '' ? [] : editorInline(text);
}

function childrenOf(node: unknown): unknown[] {
  const c = node !== null && typeof node === 'object' ? (node as Record<string, unknown>).children : undefined;
  return Array.isArray(c) ? c : [];
}

function payloadNode(node: unknown): JsonNode | null {
  const n = (node ?? {}) as Record<string, unknown>;
  switch (n.type) {
    case 'heading':
      return headingNode(typeof n.tag === 'string' ? n.tag : 'h2', payloadContent(n));
    case 'list': {
      const listType = n.listType === 'number' || n.listType === 'check' ? n.listType : 'bullet';
      const items = childrenOf(n).map((child) => ({
        children: payloadContent(child),
        checked: Boolean((child as Record<string, unknown> | null)?.checked),
      }));
      return listNode(listType, items);
    }
    case 'table': {
      const rows = childrenOf(n).map((row) => childrenOf(row).map(payloadContent));
      return rows.length > 0 ? tableNode(rows) : null;
    }
    default:
      return paragraphNode(payloadContent(n));
  }
}

// A Qel draft to insert: its markdown, else its simplified nodes, else "Qel proposal".
export function payloadToEditorJson(payload: unknown): JsonNode[] {
  const p = (payload ?? {}) as Record<string, unknown>;
  if (typeof p.markdown === 'string' && p.markdown.trim() !== '') return markdownToEditorJson(p.markdown.trim());
  if (Array.isArray(p.nodes)) {
    const nodes = p.nodes.map(payloadNode).filter((n): n is JsonNode => n !== null);
    if (nodes.length > 0) return nodes;
  }
  return markdownToEditorJson('Qel proposal');
}
