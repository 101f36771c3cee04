// A stored page document made fit for the editor: paragraphs holding markdown (from the core,
// importers or the model) become real blocks, and the tree is repaired so that only block
// nodes stand under the root and the page always ends on something the caret can enter.
import { markdownToDocumentNodes, paragraphNode, type JsonNode, isSeparatorLine } from './noteMarkdown';

const kBlockTypes = new Set(['qel-proposal', 'heading', 'horizontalrule', 'list', 'note-asset', 'paragraph', 'quote', 'table']);
const kTextContainers = new Set(['heading', 'paragraph', 'quote']);
const kTrailingSpace = new Set(['qel-proposal', 'horizontalrule', 'note-asset', 'table']);
const kMarkdownStarts = [/^(#{1,3})\s+/, /^[-*+]\s+\[[ xX]\]\s+/, /^[-*+]\s+\S+/, /^\d+[.)]\s+\S+/, /^>\s*\S+/];

type Obj = Record<string, unknown>;

export function defaultDocument(): { root: JsonNode } {
  return { root: { children: [paragraphNode()], direction: null, format: '', indent: 0, type: 'root', version: 1 } };
}

// `failed`: the stored text was there but could not be read; the default stands in for it.
// The document is handed over as parsed: writing it out as text for the editor to read back
// again cost a quarter of opening a long page.
export interface OpenedDocument {
  document: { root: JsonNode };
  failed: boolean;
}

function isObj(v: unknown): v is Obj {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function typeOf(v: unknown): string | undefined {
  return isObj(v) && typeof v.type === 'string' ? v.type : undefined;
}

function isTextNode(v: unknown): v is JsonNode {
  return typeOf(v) === 'text' && typeof (v as Obj).text === 'string';
}

function kids(v: Obj): unknown[] | undefined {
  return Array.isArray(v.children) ? v.children : undefined;
}

function plainText(node: unknown): string {
  if (isTextNode(node)) return node.text as string;
  if (typeOf(node) === 'linebreak') return '\n';
  return isObj(node) ? (kids(node) ?? []).map(plainText).join('') : '';
}

function firstTextNode(node: unknown): JsonNode | undefined {
  if (isTextNode(node)) return node;
  if (!isObj(node)) return undefined;
  for (const child of kids(node) ?? []) {
    const found = firstTextNode(child);
    if (found) return found;
  }
  return undefined;
}

export function looksLikeMarkdown(text: string): boolean {
  const lines = text.split('\n');
  const first = lines.find((l) => l.trim() !== '')?.trim() ?? '';
  if (kMarkdownStarts.some((re) => re.test(first))) return true;
  return lines[0].includes('|') && lines.length > 1 && isSeparatorLine(lines[1]);
}

function expandMarkdown(children: unknown[]): unknown[] {
  return children.flatMap((child) => {
    const type = typeOf(child);
    if (!type || !kTextContainers.has(type)) return [child];
    const text = plainText(child).trim();
    if (text === '' || !looksLikeMarkdown(text)) return [child];
    const nodes = markdownToDocumentNodes(text, firstTextNode(child));
    return nodes.length > 0 ? nodes : [child];
  });
}

function holdsText(node: unknown): boolean {
  if (isTextNode(node)) return (node.text as string).length > 0;
  return isObj(node) && (kids(node) ?? []).some(holdsText);
}

function clean(node: Obj): Obj {
  const children = kids(node);
  if (!children) return node;
  const textContainer = kTextContainers.has(typeOf(node) ?? '');
  const kept = children
    .filter((c): c is Obj => isObj(c) && !(textContainer && kBlockTypes.has(typeOf(c) ?? '')))
    .map(clean);
  return { ...node, children: kept };
}

function split(container: Obj): Obj[] {
  const inline: Obj[] = [];
  const lifted: Obj[] = [];
  for (const child of kids(container) ?? []) {
    if (!isObj(child)) continue;
    if (kBlockTypes.has(typeOf(child) ?? '')) lifted.push(...repairChild(child));
    else inline.push(clean(child));
  }
  const out = inline.some(holdsText) ? [{ ...container, children: inline }, ...lifted] : lifted;
  return out.length > 0 ? out : [paragraphNode()];
}

function repairChild(child: unknown): Obj[] {
  if (isTextNode(child)) return [paragraphNode([child])];
  if (!isObj(child)) return [];
  const type = typeOf(child) ?? '';
  if (kTextContainers.has(type)) return split(child);
  if (kBlockTypes.has(type)) return [clean(child)];
  return [paragraphNode([clean(child) as JsonNode])];
}

function repair(parsed: unknown): { root: Obj } | null {
  if (!isObj(parsed) || !isObj(parsed.root)) return null;
  const root = parsed.root;
  const children = expandMarkdown(kids(root) ?? []).flatMap(repairChild);
  if (children.length === 0) children.push(paragraphNode());
  if (kTrailingSpace.has(typeOf(children[children.length - 1]) ?? '')) children.push(paragraphNode());
  return {
    ...parsed,
    root: { ...root, children, type: 'root', version: typeof root.version === 'number' ? root.version : 1 },
  };
}

// The stored text as the editor opens it; never throws.
export function openStoredDocument(stored: string | null | undefined): OpenedDocument {
  if (!stored || stored.trim() === '') return { document: defaultDocument(), failed: false };
  try {
    const repaired = repair(JSON.parse(stored));
    if (repaired) return { document: repaired as { root: JsonNode }, failed: false };
  } catch {
    // unreadable: the default below
  }
  return { document: defaultDocument(), failed: true };
}
