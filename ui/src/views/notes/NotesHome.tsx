// The "notes" view: the notebook's folders and pages in a sidebar, and the selected page with
// its title, the four tabs and, on the first, the page editor. Every change goes to the core
// and is followed by a reload of the notebook.
import { FilePlus, FolderPlus, Save } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { invoke } from '../../ipc';
import type { NoteFolder, NotePage, NotesHome as NotesHomeData, NoteSuggestion } from '../../ipc-types';
import { folderChain, freshTitle, readExpanded, reviewCounts, searchPages, updatedLabel, writeExpanded } from './homeModel';
import { NotePageEditor } from './NotePageEditor';
import { NotesLoading } from './NotesLoading';
import { LENS_COMMANDS, NotesLensTab, type LensTab } from './NotesLensTabs';
import { NoteFolderRow, NotePageRow } from './NoteTreeRows';
import { NOTES_TEXT } from './notesText';
import { messageOf, raise } from './raise';

export const NOTES_REFRESH_EVENT = 'notes:refresh';

type Tab = 'all-notes' | LensTab;
const kTabs: { id: Tab; label: string }[] = [
  { id: 'all-notes', label: 'All Notes' },
  { id: 'topics', label: 'Topics' },
  { id: 'actions', label: 'Actions' },
  { id: 'meetings', label: 'Meetings' },
];

const kNoLists: Record<LensTab, unknown[]> = { topics: [], actions: [], meetings: [] };

export interface NotesHomeProps {
  onChatContextChange: (page: { id: string; title?: string } | null) => void;
}

export function NotesHome({ onChatContextChange }: NotesHomeProps) {
  const [home, setHome] = useState<NotesHomeData | null>(null);
  const [detail, setDetail] = useState<NotePage | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('all-notes');
  const [firstLoadDone, setFirstLoadDone] = useState(false);
  const [search, setSearch] = useState('');
  const [suggestions, setSuggestions] = useState<NoteSuggestion[]>([]);
  const [suggesting, setSuggesting] = useState(false);
  const [titleDraft, setTitleDraft] = useState('');
  const [loadError, setLoadError] = useState('');
  const [expanded, setExpanded] = useState<Set<string>>(readExpanded);
  const [lensLists, setLensLists] = useState(kNoLists);
  const [lensLoading, setLensLoading] = useState(false);
  const [lensNonce, setLensNonce] = useState(0);
  const [editorGeneration, setEditorGeneration] = useState(0);
  const requests = useRef(0);
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const focusTitle = useRef(false);
  const titleInput = useRef<HTMLInputElement>(null);

  const pages = useMemo(() => home?.pages ?? [], [home]);
  const folders = useMemo(() => home?.folders ?? [], [home]);
  const reviews = useMemo(() => reviewCounts(home?.pending_proposals ?? []), [home]);
  const current: NotePage | null =
    (detail && detail.id === selectedId ? detail : null) ?? pages.find((p) => p.id === selectedId) ?? null;
  const detailReady = detail !== null && detail.id === selectedId;

  const changeExpanded = useCallback((fn: (ids: Set<string>) => void) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      fn(next);
      writeExpanded(next);
      return next;
    });
  }, []);

  // Only the reply to the latest request for a page is kept.
  const fetchPage = useCallback(async (id: string | null) => {
    const mine = ++requests.current;
    if (id === null) {
      setDetail(null);
      return;
    }
    const reply = await invoke('get_note_page', { pageId: id });
    if (mine === requests.current) setDetail(reply.page);
  }, []);

  const reload = useCallback(
    async (pageId?: string | null) => {
      setLoadError('');
      const next = await invoke('get_notes_home');
      setHome(next);
      const want = pageId ?? selectedRef.current;
      const id = (want && next.pages.some((p) => p.id === want) ? want : null) ?? next.pages[0]?.id ?? null;
      setSelectedId(id);
      selectedRef.current = id;
      await fetchPage(id);
    },
    [fetchPage],
  );

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const first = await invoke('get_notes_home');
        if (!live) return;
        setHome(first);
        const id = first.pages[0]?.id ?? null;
        setSelectedId(id);
        selectedRef.current = id;
        await fetchPage(id);
      } catch (err) {
        if (live) setLoadError(messageOf(err));
      } finally {
        if (live) setFirstLoadDone(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [fetchPage]);

  const loadSuggestions = useCallback(async (id: string) => {
    setSuggesting(true);
    try {
      const list = await invoke('suggest_note_composer', { pageId: id });
      if (selectedRef.current === id) setSuggestions(Array.isArray(list) ? list : []);
    } catch {
      if (selectedRef.current === id) setSuggestions([]);
    } finally {
      setSuggesting(false);
    }
  }, []);

  useEffect(() => {
    setSuggestions([]);
    if (selectedId) void loadSuggestions(selectedId);
  }, [selectedId, loadSuggestions]);

  // The lens tabs ask again whenever the tab or the page changes.
  useEffect(() => {
    if (tab === 'all-notes') return;
    let live = true;
    setLensLoading(true);
    invoke(LENS_COMMANDS[tab])
      .then((list) => (Array.isArray(list) ? list : []), () => [])
      .then((list) => {
        if (!live) return;
        setLensLists((prev) => ({ ...prev, [tab]: list }));
        setLensLoading(false);
      });
    return () => {
      live = false;
    };
  }, [tab, selectedId, lensNonce]);

  const currentId = current?.id ?? null;
  const currentTitle = current?.title ?? '';
  useEffect(() => {
    onChatContextChange(currentId ? { id: currentId, title: currentTitle } : null);
  }, [currentId, currentTitle]);

  useEffect(() => setTitleDraft(currentTitle), [currentId, currentTitle]);

  useEffect(() => {
    if (!currentId || !focusTitle.current) return;
    focusTitle.current = false;
    titleInput.current?.focus();
    titleInput.current?.select();
  }, [currentId]);

  // The open page's folder and its ancestors stay open.
  const currentFolder = current?.folder_id ?? null;
  useEffect(() => {
    const chain = folderChain(currentFolder, folders);
    if (chain.length === 0 || chain.every((id) => expanded.has(id))) return;
    changeExpanded((ids) => chain.forEach((id) => ids.add(id)));
  }, [currentFolder, folders, expanded, changeExpanded]);

  useWindowEvent(NOTES_REFRESH_EVENT, () => void reload().catch(raise));

  const selectPage = (id: string) => {
    setSelectedId(id);
    selectedRef.current = id;
    setDetail(null);
    fetchPage(id).catch(raise);
  };

  const createPage = async () => {
    const title = freshTitle('Untitled', pages.map((p) => p.title));
    focusTitle.current = true;
    const page = await invoke('create_note_page', { title });
    setSearch('');
    setTab('all-notes');
    await reload(page.id);
  };

  const createFolder = async () => {
    const title = freshTitle('New folder', folders.map((f) => f.title));
    try {
      const folder = await invoke('create_note_folder', { title });
      changeExpanded((ids) => ids.add(folder.id));
      await reload();
    } catch (err) {
      raise(new Error(NOTES_TEXT.createFolderFailed(messageOf(err))));
    }
  };

  const commitTitle = async () => {
    const title = titleDraft.trim();
    if (!current || title === '' || title === current.title) return;
    await invoke('rename_note_page', { pageId: current.id, title });
    await reload();
  };

  const togglePinned = async (page: NotePage) => {
    await invoke('set_note_page_pinned', { pageId: page.id, pinned: !page.pinned });
    await reload();
  };

  const movePage = async (page: NotePage, folderId: string | null) => {
    try {
      await invoke('move_note_page_to_folder', { pageId: page.id, folderId });
      if (folderId) changeExpanded((ids) => ids.add(folderId));
      await reload();
    } catch (err) {
      raise(new Error(NOTES_TEXT.moveFailed(messageOf(err))));
    }
  };

  const deleteFolder = async (folder: NoteFolder) => {
    try {
      await invoke('delete_note_folder', { folderId: folder.id });
      changeExpanded((ids) => ids.delete(folder.id));
      await reload();
    } catch (err) {
      raise(new Error(NOTES_TEXT.deleteFailed(folder.title || 'this folder', messageOf(err))));
    }
  };

  const deletePage = async (page: NotePage) => {
    const wasSelected = page.id === selectedRef.current;
    const next = wasSelected ? (pages.find((p) => p.id !== page.id)?.id ?? null) : selectedRef.current;
    try {
      await invoke('delete_note_page', { pageId: page.id });
    } catch (err) {
      raise(new Error(NOTES_TEXT.deleteFailed(page.title || 'this note', messageOf(err))));
      return;
    }
    if (wasSelected) {
      setSelectedId(next);
      selectedRef.current = next;
      setDetail(null);
      setSuggestions([]);
      setLensLists(kNoLists);
    }
    try {
      await reload(next);
    } catch (err) {
      raise(new Error(NOTES_TEXT.reloadAfterDeleteFailed(page.title, messageOf(err))));
    }
  };

  const refreshFromEditor = useCallback(() => {
    reload().catch(raise);
    if (selectedRef.current) void loadSuggestions(selectedRef.current);
    setLensNonce((n) => n + 1);
  }, [reload, loadSuggestions]);

  const reloadStored = useCallback(() => {
    const id = selectedRef.current;
    if (!id) return;
    fetchPage(id)
      .then(() => setEditorGeneration((g) => g + 1))
      .catch(raise);
  }, [fetchPage]);

  if (!firstLoadDone) return <NotesLoading />;

  const pageRow = (page: NotePage, depth: number) => (
    <NotePageRow
      key={page.id}
      page={page}
      selected={page.id === selectedId}
      reviewCount={reviews.get(page.id) ?? 0}
      updatedLabel={updatedLabel(page.updated_at)}
      depth={depth}
      folders={folders}
      onSelect={() => selectPage(page.id)}
      onTogglePinned={() => void togglePinned(page).catch(raise)}
      onDelete={() => void deletePage(page)}
      onMoveToFolder={(folderId) => void movePage(page, folderId)}
    />
  );

  const folderRow = (folder: NoteFolder, depth: number) => {
    const subs = folders.filter((f) => f.parent_folder_id === folder.id);
    const inside = pages.filter((p) => p.folder_id === folder.id);
    const open = expanded.has(folder.id);
    return (
      <NoteFolderRow
        key={folder.id}
        folder={folder}
        depth={depth}
        childCount={subs.length + inside.length}
        expanded={open}
        onToggle={() => changeExpanded((ids) => (ids.has(folder.id) ? ids.delete(folder.id) : ids.add(folder.id)))}
        onDelete={() => void deleteFolder(folder)}
      >
        {open ? [...subs.map((f) => folderRow(f, depth + 1)), ...inside.map((p) => pageRow(p, depth + 1))] : null}
      </NoteFolderRow>
    );
  };

  const folderIds = new Set(folders.map((f) => f.id));
  const searching = search.trim() !== '';
  const found = searching ? searchPages(pages, search) : [];

  return (
    <section aria-label="Notes" className="flex h-full min-h-0 min-w-0 flex-1">
      {/* 260 px where there is room; in a small window the page keeps the most of it. */}
      <aside className="flex w-[clamp(180px,30%,260px)] shrink-0 flex-col gap-2 border-r border-[var(--border-default)] p-3">
        <div className="flex items-center gap-1">
          <h1 className="t-h2 flex-1">Notes</h1>
          <button type="button" title="New folder" aria-label="New folder" className="glass-button rounded p-1.5" onClick={() => void createFolder()}>
            <FolderPlus size={15} aria-hidden />
          </button>
          <button type="button" title="Create page" aria-label="Create page" className="glass-button rounded p-1.5" onClick={() => void createPage().catch(raise)}>
            <FilePlus size={15} aria-hidden />
          </button>
        </div>
        <input
          type="search"
          className="glass-input rounded px-2 py-1 text-sm"
          placeholder={NOTES_TEXT.searchPlaceholder}
          aria-label={NOTES_TEXT.searchPlaceholder}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div role="tree" aria-label="Notebook" className="min-h-0 flex-1 overflow-y-auto">
          {searching
            ? found.length > 0
              ? found.map((p) => pageRow(p, 0))
              : <p className="t-caption p-2">{NOTES_TEXT.noMatches}</p>
            : [
                ...folders.filter((f) => !f.parent_folder_id || !folderIds.has(f.parent_folder_id)).map((f) => folderRow(f, 0)),
                ...pages.filter((p) => !p.folder_id || !folderIds.has(p.folder_id)).map((p) => pageRow(p, 0)),
              ]}
        </div>
      </aside>
      <div className="flex min-w-0 flex-1 flex-col overflow-y-auto">
        <header className="sticky top-0 z-20 flex flex-col gap-2 bg-[var(--bg-base)] px-6 pt-4">
          <span className="t-caption">{NOTES_TEXT.notebook}</span>
          {current ? (
            <div className="flex items-center gap-2">
              <input
                ref={titleInput}
                aria-label="Page title"
                className="t-h1 min-w-0 flex-1 bg-transparent outline-none"
                value={titleDraft}
                onChange={(e) => setTitleDraft(e.target.value)}
                onBlur={() => void commitTitle().catch(raise)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    e.currentTarget.blur();
                  }
                }}
              />
              <button
                type="button"
                title={titleDraft !== current.title ? 'Save title' : 'Rename page'}
                aria-label={titleDraft !== current.title ? 'Save title' : 'Rename page'}
                disabled={titleDraft === current.title}
                className="glass-button rounded p-1.5 disabled:opacity-50"
                onClick={() => void commitTitle().catch(raise)}
              >
                <Save size={15} aria-hidden />
              </button>
            </div>
          ) : null}
          <div role="tablist" className="flex gap-3 border-b border-[var(--border-default)]">
            {kTabs.map((t) => (
              <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} className={`pb-1 text-sm ${tab === t.id ? 'border-b-2 border-[var(--accent)]' : ''}`} onClick={() => setTab(t.id)}>
                {t.label}
              </button>
            ))}
          </div>
        </header>
        {loadError ? (
          <div role="alert" className="mx-6 mt-3 rounded-md border border-[var(--danger)] bg-[var(--danger-muted)] p-3 text-sm text-[var(--danger-text)]">
            {loadError}
          </div>
        ) : null}
        {tab === 'all-notes' ? (
          current ? (
            detailReady ? (
              <NotePageEditor
                key={`${detail.id}:${editorGeneration}`}
                page={detail}
                suggestions={suggestions}
                suggesting={suggesting}
                onRefresh={refreshFromEditor}
                onRequestSuggestions={() => void loadSuggestions(detail.id)}
                onDismissSuggestion={(id) => setSuggestions((list) => list.filter((s) => s.id !== id))}
                onReloadStored={reloadStored}
              />
            ) : (
              <p className="t-caption p-6">{NOTES_TEXT.loadingPage}</p>
            )
          ) : (
            <p className="p-6 text-[var(--text-secondary)]">{NOTES_TEXT.noPage}</p>
          )
        ) : (
          <NotesLensTab tab={tab} list={lensLists[tab]} loading={lensLoading} onOpenPage={(id) => { setTab('all-notes'); selectPage(id); }} />
        )}
      </div>
    </section>
  );
}
