// The notes sidebar's rows: a folder that opens to hold its sub-folders and pages, and a page
// with its pin, move and delete controls. Rows only report choices; the notes home acts.
import { ChevronDown, ChevronRight, FileText, Folder, FolderInput, FolderOpen, Pin, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { NoteFolder, NotePage } from '../../ipc-types';

const kIndentPx = 12;
const kDisarmMs = 3500;

// A control that needs a second press: the first arms it, the second acts; it disarms by itself.
function useArmed(): [boolean, (act: () => void) => void] {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const press = (act: () => void) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (armed) {
      setArmed(false);
      act();
      return;
    }
    setArmed(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setArmed(false);
    }, kDisarmMs);
  };
  return [armed, press];
}

function DeleteControl({ armed, armedTitle, title, onPress }: { armed: boolean; armedTitle: string; title: string; onPress: () => void }) {
  return (
    <button
      type="button"
      title={armed ? armedTitle : title}
      aria-label={armed ? armedTitle : title}
      aria-pressed={armed}
      className={armed ? 'rounded bg-[var(--danger)] px-1.5 text-xs text-white' : 'rounded p-1 opacity-0 group-hover:opacity-100 focus:opacity-100'}
      onClick={(e) => {
        e.stopPropagation();
        onPress();
      }}
    >
      {armed ? 'Confirm?' : <Trash2 size={13} aria-hidden />}
    </button>
  );
}

export interface NoteFolderRowProps {
  folder: NoteFolder;
  depth: number;
  childCount: number;
  expanded: boolean;
  onToggle: () => void;
  onDelete: () => void;
  children?: ReactNode;
}

export function NoteFolderRow(p: NoteFolderRowProps) {
  const [armed, press] = useArmed();
  return (
    <div>
      <div
        role="treeitem"
        aria-expanded={p.expanded}
        tabIndex={0}
        className="group flex h-7 cursor-pointer items-center gap-1 rounded px-1 text-sm hover:bg-[var(--bg-raised)]"
        style={{ paddingLeft: p.depth * kIndentPx }}
        onClick={p.onToggle}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            p.onToggle();
          }
        }}
      >
        {p.expanded ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        {p.expanded ? <FolderOpen size={14} aria-hidden /> : <Folder size={14} aria-hidden />}
        <span className="flex-1 truncate" title={p.folder.title}>
          {p.folder.title}
        </span>
        {p.childCount > 0 ? <span className="t-caption" data-testid="child-count">{p.childCount}</span> : null}
        <DeleteControl
          armed={armed}
          armedTitle="Click again to confirm — child pages move to the parent"
          title="Delete folder (pages move up one level)"
          onPress={() => press(p.onDelete)}
        />
      </div>
      {p.expanded ? p.children : null}
    </div>
  );
}

// Folders depth-first from the top level, each followed at once by its sub-folders.
export function flattenFolders(folders: readonly NoteFolder[]): { folder: NoteFolder; depth: number }[] {
  const out: { folder: NoteFolder; depth: number }[] = [];
  const ids = new Set(folders.map((f) => f.id));
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const f of folders) {
      const p = f.parent_folder_id && ids.has(f.parent_folder_id) ? f.parent_folder_id : null;
      if (p !== parent || seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

export interface NotePageRowProps {
  page: NotePage;
  selected: boolean;
  reviewCount: number;
  updatedLabel: string;
  depth?: number;
  folders: readonly NoteFolder[];
  onSelect: () => void;
  onTogglePinned: () => void;
  onDelete: () => void;
  onMoveToFolder: (folderId: string | null) => void;
}

export function NotePageRow(p: NotePageRowProps) {
  const [armed, press] = useArmed();
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const moveRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (menuRef.current?.contains(t) || moveRef.current?.contains(t)) return;
      setMenuOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen]);
  const pinned = p.page.pinned === true;
  const showControls = armed || menuOpen;
  const controlClass = (always: boolean) =>
    `rounded p-1 ${always || showControls ? 'opacity-100' : 'opacity-0 group-hover:opacity-100 focus:opacity-100'}`;
  const choose = (folderId: string | null) => {
    setMenuOpen(false);
    p.onMoveToFolder(folderId);
  };
  return (
    <div
      className={`group relative flex items-center rounded ${p.selected ? 'bg-[var(--accent-muted)] text-[var(--accent-text)]' : 'hover:bg-[var(--bg-raised)]'}`}
      style={{ paddingLeft: (p.depth ?? 0) * kIndentPx }}
    >
      <button type="button" title={p.page.title} aria-current={p.selected ? 'page' : undefined} className="flex min-w-0 flex-1 flex-col items-start px-1 py-1 text-left" onClick={p.onSelect}>
        <span className="flex w-full items-center gap-1 text-sm">
          <FileText size={14} aria-hidden />
          <span className="flex-1 truncate">{p.page.title}</span>
          {p.reviewCount > 0 ? (
            <span data-testid="review-badge" className="rounded-full bg-[var(--warning-muted)] px-1.5 text-xs text-[var(--warning)]">
              {p.reviewCount}
            </span>
          ) : null}
        </span>
        <span className="text-xs text-[var(--text-tertiary)]">
          {[p.updatedLabel, pinned ? 'pinned' : '', p.reviewCount > 0 ? 'review' : ''].filter((t) => t !== '').join(' · ')}
        </span>
      </button>
      <button
        type="button"
        title={pinned ? 'Unpin note' : 'Pin note to top'}
        aria-label={pinned ? 'Unpin note' : 'Pin note to top'}
        className={`${controlClass(pinned)} ${pinned ? 'text-[var(--accent)]' : ''}`}
        onClick={p.onTogglePinned}
      >
        <Pin size={13} aria-hidden />
      </button>
      <button ref={moveRef} type="button" title="Move to folder" aria-label="Move to folder" aria-expanded={menuOpen} className={controlClass(false)} onClick={() => setMenuOpen((o) => !o)}>
        <FolderInput size={13} aria-hidden />
      </button>
      <DeleteControl armed={armed} armedTitle="Click again to confirm delete" title="Delete note" onPress={() => press(p.onDelete)} />
      {menuOpen ? (
        <div ref={menuRef} role="menu" aria-label="Move to folder" className="absolute right-0 top-full z-20 max-h-[288px] w-[224px] overflow-y-auto rounded-md border border-[var(--border-default)] bg-[var(--bg-raised)] p-1 shadow-lg">
          <button type="button" role="menuitem" className={`block w-full px-3 py-1 text-left text-sm ${p.page.folder_id ? '' : 'text-[var(--accent)]'}`} onClick={() => choose(null)}>
            Root (no folder)
          </button>
          {p.folders.length === 0 ? (
            <p className="t-caption px-3 py-1">No folders yet — create one with the folder button.</p>
          ) : (
            flattenFolders(p.folders).map(({ folder, depth }) => (
              <button
                key={folder.id}
                type="button"
                role="menuitem"
                className={`block w-full truncate py-1 pr-3 text-left text-sm ${folder.id === p.page.folder_id ? 'text-[var(--accent)]' : ''}`}
                style={{ paddingLeft: 12 + depth * kIndentPx }}
                data-depth={depth}
                onClick={() => choose(folder.id)}
              >
                {folder.title}
              </button>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}
