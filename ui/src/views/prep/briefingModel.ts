// The prep briefing as the editor's knowledge tab shows it: the markdown cut into titled sections,
// the hash the core files pinned and hidden previews under, and which sections and facts the
// user pinned or hid. Pure functions; the view draws what they return.
import type { GeneratedNotes, KnowledgeEntity, KnowledgeItem } from '../../ipc-types';
import { normaliseBriefingMarks } from '../recording/briefing';

export interface BriefingSection {
  title: string;
  content: string;
  isVisualAid: boolean;
}

const kOverview = 'Overview';
// A heading this short ("## Q3") is more likely a label inside the text than a section.
const kMinHeadingLength = 3;

// The research writes "\n" as two characters and arrows in ASCII; the brief panel shares the rest.
export function normaliseBriefing(text: string): string {
  return normaliseBriefingMarks(text.replace(/\\n/g, '\n').replace(/ -> /g, ' → '));
}

function headingOf(line: string): string | null {
  const t = line.trim();
  if (t.startsWith('▸ ')) return t.slice(2).trim();
  const m = /^#{1,3}\s+([\s\S]*)$/.exec(t);
  return m ? m[1].trim() : null;
}

export function cutSections(text: string | null | undefined): BriefingSection[] {
  const out: BriefingSection[] = [];
  let title = kOverview;
  let lines: string[] = [];
  const close = () => {
    const content = lines.join('\n').trim();
    if (content !== '') out.push({ title, content, isVisualAid: /visual aid/i.test(title) });
  };
  for (const line of normaliseBriefing(text ?? '').split('\n')) {
    const heading = headingOf(line);
    if (heading === null || heading.length < kMinHeadingLength) {
      lines.push(line);
      continue;
    }
    if (lines.length > 0) close();
    title = heading;
    lines = [];
  }
  close();
  return out;
}

// A visual aid's title as shown: without its leading "Visual aid:" (or a dash form).
export function shownTitle(section: BriefingSection): string {
  return section.isVisualAid ? section.title.replace(/^\s*visual aid\s*[:—–-]\s*/i, '') : section.title;
}

// The 32-bit text hash over UTF-16 code units, its absolute value in base 36.
export function sectionHash(text: string): string {
  let hash = 0;
  for (let i = 0; i < text.length; i += 1) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(hash).toString(36);
}

// An empty stored preview would match every text; such entries are skipped.
export function isPinned(section: BriefingSection, pinned: readonly string[]): boolean {
  const head = section.content.slice(0, 50);
  return pinned.some((p) => p !== '' && (section.content.includes(p) || p.includes(head)));
}

export function factPreview(entity: KnowledgeEntity, item: KnowledgeItem): string {
  return `${entity.entity_key}.${item.attribute} = ${item.value}`;
}

// What "Not relevant" files a fact under: its preview without the blanks around "=".
export function factHashText(entity: KnowledgeEntity, item: KnowledgeItem): string {
  return `${entity.entity_key}.${item.attribute}=${item.value}`;
}

export function isHidden(entity: KnowledgeEntity, item: KnowledgeItem, dismissed: readonly string[]): boolean {
  const preview = factPreview(entity, item);
  const head = item.value.slice(0, 30);
  return dismissed.some((d) => d !== '' && (preview.includes(d) || (head !== '' && d.includes(head))));
}

export function hasBriefing(notes: GeneratedNotes | null): boolean {
  return (notes?.notes ?? '').trim() !== '';
}
