// The notes home's decisions apart from drawing: new titles, search, the folder tree and the
// expanded folders kept across restarts.
import type { NoteFolder, NotePage, NoteProposal } from '../../ipc-types';
import { shortMonthDay } from '../meetings/timeText';
import { utcTimeOf } from './lensModel';

export const EXPANDED_KEY = 'notes.expandedFolderIds';

// "base", else "base N" with the smallest N from 2 that no title (trimmed, any case) has.
export function freshTitle(base: string, titles: readonly string[]): string {
  const taken = new Set(titles.map((t) => t.trim().toLowerCase()));
  const lower = base.toLowerCase();
  if (!taken.has(lower)) return base;
  let n = 2;
  while (taken.has(`${lower} ${n}`)) n++;
  return `${base} ${n}`;
}

export function searchPages(pages: readonly NotePage[], search: string): NotePage[] {
  const q = search.trim().toLowerCase();
  if (q === '') return [...pages];
  return pages.filter((p) => [p.title, p.summary ?? '', ...(p.tags ?? [])].join(' ').toLowerCase().includes(q));
}

export function reviewCounts(proposals: readonly NoteProposal[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const p of proposals) {
    if (!p.target_page_id) continue;
    counts.set(p.target_page_id, (counts.get(p.target_page_id) ?? 0) + 1);
  }
  return counts;
}

// The folder and all its ancestors, nearest first; a loop in the parents ends the walk.
export function folderChain(folderId: string | null | undefined, folders: readonly NoteFolder[]): string[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const out: string[] = [];
  for (let id = folderId ?? null; id && byId.has(id) && !out.includes(id); id = byId.get(id)?.parent_folder_id ?? null) out.push(id);
  return out;
}

export function readExpanded(): Set<string> {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(EXPANDED_KEY) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === 'string') : []);
  } catch {
    return new Set();
  }
}

export function writeExpanded(ids: ReadonlySet<string>): void {
  try {
    window.localStorage.setItem(EXPANDED_KEY, JSON.stringify([...ids]));
  } catch {
    // storage off: the tree opens collapsed next time
  }
}

export function updatedLabel(updatedAt: string | null | undefined): string {
  const at = utcTimeOf(updatedAt);
  return at === null ? '' : shortMonthDay(at);
}
