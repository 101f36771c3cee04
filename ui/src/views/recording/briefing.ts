// The prepared briefing of a meeting prep, as at most eight titled sections of short lines.
// The prep research writes loose Markdown; headings come as "▸ ", "#" or a bold line.

export interface BriefingSection {
  title: string;
  lines: string[];
}

const kMaxSections = 8;
const kDefaultTitle = 'Prepared Briefing';

function headingOf(line: string): string | null {
  const t = line.trim();
  if (t.startsWith('▸ ')) return t.slice(2).trim();
  let m = /^#{1,3}\s+(.*)$/.exec(t);
  if (m) return m[1].trim();
  m = /^\*\*([^*]{3,80})\*\*:?$/.exec(t);
  if (m) return m[1].replace(/:$/, '').trim();
  return null;
}

// The marks the prep research writes as escapes or ASCII arrows, as the characters they stand for.
export function normaliseBriefingMarks(text: string): string {
  return text
    .replace(/\\u2022/g, '•')
    .replace(/\$\\rightarrow\$/g, '→')
    .replace(/\\rightarrow/g, '→')
    .replace(/-->|=>/g, '→');
}

export function parseBriefing(text: string | null | undefined): BriefingSection[] {
  const whole = normaliseBriefingMarks(text ?? '').trim();
  if (whole === '') return [];
  const out: BriefingSection[] = [];
  let title = kDefaultTitle;
  let lines: string[] = [];
  const close = () => {
    const kept = lines.map((l) => l.trim().replace(/\s+/g, ' ')).filter((l) => l !== '');
    if (kept.length > 0) out.push({ title: title.replace(/\*\*/g, '').replace(/^[-*•]\s+/, '').trim(), lines: kept });
  };
  for (const line of whole.split('\n')) {
    const heading = headingOf(line);
    if (heading === null) {
      lines.push(line);
      continue;
    }
    close();
    title = heading;
    lines = [];
  }
  close();
  return out.slice(0, kMaxSections);
}

// A briefing line's margin: its number when it starts with one, else a bullet.
export function briefingLine(line: string): { margin: string; text: string } {
  const m = /^(\d+)\.\s+(.*)$/.exec(line);
  if (m) return { margin: m[1], text: m[2] };
  return { margin: '•', text: line.replace(/^[-*+•]\s+/, '') };
}

export interface BriefContext {
  facts: { key: string; value: string }[];
  commitments: { owner: string; item: string }[];
  people: { name: string; role: string; context: string }[];
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null) : [];

// The prep's context cache, as JSON text or already an object; null when unreadable.
export function readBriefContext(cache: unknown): BriefContext | null {
  let obj = cache;
  if (typeof cache === 'string') {
    try {
      obj = JSON.parse(cache);
    } catch {
      return null;
    }
  }
  if (typeof obj !== 'object' || obj === null) return null;
  const c = obj as Record<string, unknown>;
  return {
    facts: list(c.facts).map((f) => ({ key: text(f.key) || text(f.entity), value: text(f.value) || text(f.text) })),
    commitments: list(c.open_commitments).map((x) => ({ owner: text(x.owner), item: text(x.item) || text(x.description) })),
    people: list(c.people).map((p) => ({ name: text(p.name), role: text(p.role), context: text(p.context) })),
  };
}

export function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter((w) => w !== '')
    .slice(0, 2)
    .map((w) => w[0].toUpperCase())
    .join('');
}
