// Model-written text as blocks and inline tokens. The model writes loose Markdown with habits of
// its own (escaped newlines, arrow spellings, bold lines as headings, one-line "Pros:" or
// "Flow:" forms); this turns it into plain data that RichText draws with the page's own
// elements. Nothing here ever becomes HTML.

export interface ListItem {
  text: string;
  number?: string;
  checked?: boolean;
}

export type RichBlock =
  | { kind: 'blank' }
  | { kind: 'heading'; level: 1 | 2 | 3; text: string }
  | { kind: 'paragraph'; text: string }
  | { kind: 'quote'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'table'; rows: string[][]; hasHeader: boolean }
  | { kind: 'list'; ordered: boolean; items: ListItem[] }
  | { kind: 'timeline' | 'flow' | 'compare' | 'rank'; items: string[] }
  | { kind: 'proscons'; pros: string[]; cons: string[] };

export function normalizeRichText(text: string): string {
  return text
    .replace(/\r\n?/g, '\n')
    .replace(/\\n/g, '\n')
    .replace(/\\t/g, '  ')
    .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)))
    .replace(/&bull;|&#8226;/g, '•')
    .replace(/\$\\rightarrow\$|\\rightarrow/g, '→')
    // Blanks and tabs only: a newline around the arrow is a line break, not part of it.
    .replace(/[ \t]->[ \t]/g, ' → ')
    .replace(/-->/g, '→')
    .replace(/=>/g, '→');
}

const kFence = '```';
const kHeading = /^(#{1,3})\s+(.+)$/;
const kArrowHeading = /^▸ (.*)$/;
const kBoldHeading = /^\*\*([^*]{3,100})\*\*:?\s*$/;
const kSeparatorRow = /^[\s|:-]+$/;
const kCheckbox = /^\[([ xX])\]\s+(.+)$/;
const kBulletCheckbox = /^[-*+•]\s+\[([ xX])\]\s+(.+)$/;
const kBullet = /^[-*+•]\s+(.+)$/;
const kNumbered = /^(\d+)[.)]\s+(.+)$/;
const kLeadingBullet = /^[-*+•]\s+/;
const kConsSplit = /\bcons\s*:/i;

function headingOf(line: string): { level: 1 | 2 | 3; text: string } | null {
  let m = kHeading.exec(line);
  if (m) return { level: m[1].length as 1 | 2 | 3, text: m[2].trim() };
  m = kArrowHeading.exec(line);
  if (m) return { level: 3, text: m[1].trim() };
  m = kBoldHeading.exec(line);
  if (m) return { level: 3, text: m[1] };
  return null;
}

function listItemOf(line: string): (ListItem & { numbered: boolean }) | null {
  let m = kCheckbox.exec(line) ?? kBulletCheckbox.exec(line);
  if (m) return { text: m[2], checked: m[1] !== ' ', numbered: false };
  m = kBullet.exec(line);
  if (m) return { text: m[1], numbered: false };
  m = kNumbered.exec(line);
  if (m) return { text: m[2], number: m[1], numbered: true };
  return null;
}

const isTableRow = (line: string) => line.indexOf('|') !== line.lastIndexOf('|');

function cleanItem(piece: string): string {
  return piece.trim().replace(kLeadingBullet, '').replace(/\*\*/g, '').trim();
}

function splitItems(text: string): string[] {
  return text
    .split('|')
    .flatMap((piece) => piece.split(/,\s+/))
    .map(cleanItem)
    .filter((s) => s !== '');
}

export function richLineOf(line: string): RichBlock | null {
  let s = line;
  if (s.startsWith('**')) s = s.slice(2);
  if (s.endsWith('**')) s = s.slice(0, -2);
  s = s.trim();
  const colon = s.indexOf(':');
  if (colon < 0) return null;
  const name = s.slice(0, colon).trim().toLowerCase();
  const rest = s.slice(colon + 1).trim();
  switch (name) {
    case 'compare':
    case 'timeline':
    case 'rank':
      return { kind: name, items: splitItems(rest) };
    case 'flow':
    case 'stages':
      return { kind: 'flow', items: rest.split(/[>→|]/).map(cleanItem).filter((p) => p !== '') };
    case 'pros': {
      const m = kConsSplit.exec(rest);
      if (!m) return { kind: 'proscons', pros: splitItems(rest), cons: [] };
      return {
        kind: 'proscons',
        pros: splitItems(rest.slice(0, m.index)),
        cons: splitItems(rest.slice(m.index + m[0].length)),
      };
    }
    case 'cons':
      return { kind: 'proscons', pros: [], cons: splitItems(rest) };
    default:
      return null;
  }
}

// Whether a line ends a paragraph: it starts a block of another kind.
function startsBlock(line: string): boolean {
  return (
    line === '' ||
    line.startsWith(kFence) ||
    line.startsWith('>') ||
    richLineOf(line) !== null ||
    isTableRow(line) ||
    headingOf(line) !== null ||
    listItemOf(line) !== null
  );
}

export function parseRichText(text: string | null | undefined): RichBlock[] {
  if (text == null) return [];
  const whole = normalizeRichText(text).trim();
  if (whole === '') return [];
  const lines = whole.split('\n');
  const blocks: RichBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i].trim();
    if (line === '') {
      blocks.push({ kind: 'blank' });
      i++;
      continue;
    }
    if (line.startsWith(kFence)) {
      const code: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(kFence)) code.push(lines[i++]);
      i++; // the closing fence, when there is one
      blocks.push({ kind: 'code', text: code.join('\n') });
      continue;
    }
    const rich = richLineOf(line);
    if (rich) {
      blocks.push(rich);
      i++;
      continue;
    }
    if (isTableRow(line)) {
      const rows: string[][] = [];
      let hasHeader = false;
      while (i < lines.length && isTableRow(lines[i].trim())) {
        const row = lines[i++].trim();
        if (kSeparatorRow.test(row)) {
          if (rows.length > 0) hasHeader = true;
          continue;
        }
        rows.push(row.replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim()));
      }
      if (rows.length > 0) blocks.push({ kind: 'table', rows, hasHeader });
      continue;
    }
    const heading = headingOf(line);
    if (heading) {
      blocks.push({ kind: 'heading', ...heading });
      i++;
      continue;
    }
    const first = listItemOf(line);
    if (first) {
      const items: ListItem[] = [];
      while (i < lines.length) {
        const item = listItemOf(lines[i].trim());
        if (!item || item.numbered !== first.numbered) break;
        items.push({ text: item.text, number: item.number, checked: item.checked });
        i++;
      }
      blocks.push({ kind: 'list', ordered: first.numbered, items });
      continue;
    }
    if (line.startsWith('>')) {
      const parts: string[] = [];
      while (i < lines.length && lines[i].trim().startsWith('>')) parts.push(lines[i++].trim().slice(1).replace(/^ /, ''));
      blocks.push({ kind: 'quote', text: parts.join(' ') });
      continue;
    }
    const parts = [line];
    i++;
    while (i < lines.length && !startsBlock(lines[i].trim())) parts.push(lines[i++].trim());
    blocks.push({ kind: 'paragraph', text: parts.join(' ') });
  }
  return blocks.filter((b, n) => !(b.kind === 'blank' && n > 0 && blocks[n - 1].kind === 'blank'));
}

export type InlineToken =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'bold' | 'strike' | 'em'; children: InlineToken[] }
  | { kind: 'link'; label: string; href: string | null }
  | { kind: 'term'; term: string };

// At each position the first alternative that matches wins, in this order: link, bracketed
// term, code, bold (two spellings), strike-through, emphasis.
const kInline = /\[([^\]]+)\]\(([^)]*)\)|\[([^\]]+)\]|`([^`]+)`|\*\*([^*]+)\*\*|__([^_]+)__|~~([^~]+)~~|\*([^*\n]+)\*/g;
const kOpenable = /^(https?|mailto):/i;

// Only web and mail addresses become links; the scheme is lower-cased so the page's link
// opener, which matches it exactly, hands the address to the system browser.
export function safeHref(target: string): string | null {
  const t = target.trim();
  const m = kOpenable.exec(t);
  if (!m) return null;
  return m[1].toLowerCase() + t.slice(m[1].length);
}

function tokenize(text: string): InlineToken[] {
  const out: InlineToken[] = [];
  const re = new RegExp(kInline.source, 'g');
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push({ kind: 'text', text: text.slice(at, m.index) });
    if (m[1] !== undefined) out.push({ kind: 'link', label: m[1], href: safeHref(m[2]) });
    else if (m[3] !== undefined) out.push({ kind: 'term', term: m[3] });
    else if (m[4] !== undefined) out.push({ kind: 'code', text: m[4] });
    else if (m[5] !== undefined || m[6] !== undefined) out.push({ kind: 'bold', children: tokenize(m[5] ?? m[6]) });
    else if (m[7] !== undefined) out.push({ kind: 'strike', children: tokenize(m[7]) });
    else out.push({ kind: 'em', children: tokenize(m[8]) });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ kind: 'text', text: text.slice(at) });
  return out;
}

export function parseInline(text: string): InlineToken[] {
  return tokenize(normalizeRichText(text));
}
