import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import type { NoteFolder, NotePage } from '../../ipc-types';
import { dueLabel } from './lensModel';
import { EXPANDED_KEY } from './homeModel';
import { NotesHome } from './NotesHome';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const mkPage = (id: string, title: string, over: Partial<NotePage> = {}): NotePage => ({
  id, title, document_version: 1, document_json: '', folder_id: null, pinned: false, tags: [], summary: '', updated_at: '2026-06-03 10:00:00', ...over,
});

// A notebook the fake core keeps, answering as the notes commands do.
function notebook(pages: NotePage[], folders: NoteFolder[] = [], proposals: { id: string; target_page_id: string }[] = []) {
  const nb = { pages, folders, proposals };
  fakeCore.install({
    get_notes_home: () => ({ pages: [...nb.pages], folders: [...nb.folders], pending_proposals: nb.proposals }),
    get_note_page: ({ pageId }) => {
      const page = nb.pages.find((p) => p.id === pageId);
      if (!page) throw new Error('Note page not found');
      return { page, blocks: [] };
    },
    suggest_note_composer: () => [],
    create_note_page: ({ title }) => {
      const page = mkPage(`new-${nb.pages.length}`, title as string);
      nb.pages = [page, ...nb.pages];
      return page;
    },
    delete_note_page: ({ pageId }) => {
      nb.pages = nb.pages.filter((p) => p.id !== pageId);
      return { deleted: true };
    },
    rename_note_page: () => null,
    save_note_document: () => ({ status: 'saved', document_version: 2 }),
  });
  return nb;
}

function errors(): string[] {
  const seen: string[] = [];
  window.addEventListener('error', (e) => {
    seen.push((e as ErrorEvent).error?.message ?? (e as ErrorEvent).message);
    e.preventDefault();
  });
  return seen;
}

async function mount() {
  const onChat = vi.fn();
  render(<NotesHome onChatContextChange={onChat} />);
  await flush();
  await flush();
  return onChat;
}

const tree = () => within(screen.getByRole('tree'));

beforeEach(() => {
  fakeCore.reset();
  window.localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('NotesHome', () => {
  it('names a new page past the taken "Untitled" titles, selects it and focuses its title', async () => {
    notebook([mkPage('a', 'Untitled'), mkPage('b', ' untitled 2 ')]);
    await mount();
    fireEvent.click(screen.getByTitle('Create page'));
    await flush();
    await flush();
    expect(fakeCore.calls('create_note_page')).toEqual([{ title: 'Untitled 3' }]);
    const title = screen.getByLabelText('Page title') as HTMLInputElement;
    expect(title.value).toBe('Untitled 3');
    expect(document.activeElement).toBe(title);
  });

  it('finds a page by its tag and brings the tree back when the search is cleared', async () => {
    notebook([mkPage('a', 'Roadmap', { tags: ['project'], folder_id: 'f' }), mkPage('b', 'Groceries')], [{ id: 'f', title: 'Work' }]);
    await mount();
    const search = screen.getByPlaceholderText('Search notes');
    fireEvent.change(search, { target: { value: ' PROJ ' } });
    expect(tree().getAllByRole('button', { name: /Roadmap|Groceries/ }).map((b) => b.title)).toEqual(['Roadmap']);
    fireEvent.change(search, { target: { value: 'zzz' } });
    expect(screen.getByText('No matching notes.')).toBeTruthy();
    fireEvent.change(search, { target: { value: '' } });
    expect(tree().getByText('Work')).toBeTruthy();
    expect(tree().getByTitle('Groceries')).toBeTruthy();
  });

  it('selects the first other page after deleting the selected one, and invites a new page after the last', async () => {
    notebook([mkPage('a', 'Alpha'), mkPage('b', 'Beta')]);
    await mount();
    const del = (title: string) => {
      const row = tree().getByTitle(title).parentElement!;
      fireEvent.click(within(row).getByTitle('Delete note'));
      fireEvent.click(within(row).getByTitle('Click again to confirm delete'));
    };
    del('Alpha');
    await flush();
    await flush();
    expect((screen.getByLabelText('Page title') as HTMLInputElement).value).toBe('Beta');
    del('Beta');
    await flush();
    await flush();
    expect(screen.getByText('Create a page to start writing.')).toBeTruthy();
  });

  it('shows the page chosen last even when an earlier reply arrives after it', async () => {
    const nb = notebook([mkPage('a', 'Alpha'), mkPage('b', 'Beta'), mkPage('c', 'Gamma')]);
    await mount();
    fakeCore.install({
      get_note_page: async ({ pageId }) => {
        if (pageId === 'b') await new Promise((r) => setTimeout(r, 500));
        return { page: nb.pages.find((p) => p.id === pageId) };
      },
    });
    fireEvent.click(tree().getByTitle('Beta'));
    fireEvent.click(tree().getByTitle('Gamma'));
    await advance(1000);
    expect((screen.getByLabelText('Page title') as HTMLInputElement).value).toBe('Gamma');
  });

  it('opens the folders above a page in a nested folder and keeps them open across restarts', async () => {
    notebook(
      [mkPage('p', 'Deep', { folder_id: 'c' })],
      [{ id: 'a', title: 'A' }, { id: 'b', title: 'B', parent_folder_id: 'a' }, { id: 'c', title: 'C', parent_folder_id: 'b' }, { id: 'x', title: 'X' }],
    );
    await mount();
    await flush();
    expect(JSON.parse(window.localStorage.getItem(EXPANDED_KEY)!).sort()).toEqual(['a', 'b', 'c']);
    expect(tree().getByTitle('Deep')).toBeTruthy();
  });

  it('counts sub-folders and pages of a folder and badges pages with pending proposals', async () => {
    notebook(
      [mkPage('p1', 'One', { folder_id: 'a' }), mkPage('p2', 'Two', { folder_id: 'a' }), mkPage('p3', 'Three', { folder_id: 'a' })],
      [{ id: 'a', title: 'A' }, { id: 's1', title: 'S1', parent_folder_id: 'a' }, { id: 's2', title: 'S2', parent_folder_id: 'a' }],
      [{ id: 'x', target_page_id: 'p1' }, { id: 'y', target_page_id: 'p1' }],
    );
    await mount();
    await flush();
    expect(tree().getAllByTestId('child-count')[0].textContent).toBe('5');
    const row = tree().getByTitle('One').parentElement!;
    expect(within(row).getByTestId('review-badge').textContent).toBe('2');
    expect(within(row).getByText(/review/)).toBeTruthy();
  });

  it.each([
    ['unchanged', 'Alpha'],
    ['blank', '   '],
  ])('renames nothing on Enter with a %s title', async (_, draft) => {
    notebook([mkPage('a', 'Alpha')]);
    await mount();
    const title = screen.getByLabelText('Page title');
    fireEvent.change(title, { target: { value: draft } });
    fireEvent.keyDown(title, { key: 'Enter' });
    fireEvent.blur(title);
    await flush();
    expect(fakeCore.calls('rename_note_page')).toEqual([]);
  });

  it.each([
    ['creating a folder', 'Could not create folder: disk full', (nb: ReturnType<typeof notebook>) => {
      void nb;
      fakeCore.install({ create_note_folder: () => { throw new Error('disk full'); } });
      fireEvent.click(screen.getByTitle('New folder'));
    }],
    ['deleting a page', 'Could not delete "Alpha": locked', () => {
      fakeCore.install({ delete_note_page: () => { throw new Error('locked'); } });
      const row = tree().getByTitle('Alpha').parentElement!;
      fireEvent.click(within(row).getByTitle('Delete note'));
      fireEvent.click(within(row).getByTitle('Click again to confirm delete'));
    }],
    ['reloading after a deletion', 'Deleted "Alpha" but reload failed: gone away', () => {
      fakeCore.install({ get_notes_home: () => { throw new Error('gone away'); } });
      const row = tree().getByTitle('Alpha').parentElement!;
      fireEvent.click(within(row).getByTitle('Delete note'));
      fireEvent.click(within(row).getByTitle('Click again to confirm delete'));
    }],
  ])('tells the user when %s fails', async (_, message, act_) => {
    const nb = notebook([mkPage('a', 'Alpha')]);
    await mount();
    const seen = errors();
    act_(nb);
    await flush();
    await flush();
    expect(seen).toContain(message);
  });

  it('shows a first-load failure in the page area', async () => {
    fakeCore.install({ get_notes_home: () => { throw new Error('no notebook'); } });
    await mount();
    expect(screen.getByRole('alert').textContent).toBe('no notebook');
  });

  it('hands the open page to the chat', async () => {
    notebook([mkPage('a', 'Alpha')]);
    const onChat = await mount();
    expect(onChat).toHaveBeenLastCalledWith({ id: 'a', title: 'Alpha' });
  });
});

describe('lens tabs', () => {
  it('shows "Loading topics..." while the call is pending, then the empty state', async () => {
    notebook([mkPage('a', 'Alpha')]);
    fakeCore.install({ get_topics_home: () => new Promise((_, reject) => setTimeout(() => reject(new Error('Unknown command')), 300)) });
    await mount();
    fireEvent.click(screen.getByRole('tab', { name: 'Topics' }));
    await flush();
    expect(screen.getByText('Loading topics...')).toBeTruthy();
    await advance(300);
    expect(screen.getByText('No topics yet.')).toBeTruthy();
    expect(screen.getByText('Add notes about distinct areas of your life and run the topic curator to group them.')).toBeTruthy();
  });

  it('asks for the actions again when another page is chosen', async () => {
    notebook([mkPage('a', 'Alpha'), mkPage('b', 'Beta')]);
    await mount();
    fireEvent.click(screen.getByRole('tab', { name: 'Actions' }));
    await flush();
    expect(fakeCore.calls('get_actions_home')).toHaveLength(1);
    expect(screen.getByText('No actions yet.')).toBeTruthy();
    fireEvent.click(tree().getByTitle('Beta'));
    await flush();
    expect(fakeCore.calls('get_actions_home')).toHaveLength(2);
  });

  it.each([
    [36, 'Due in 2d', 'warning'],
    [-10, 'Due today', 'danger'],
    [-50, '2d overdue', 'danger'],
  ])('labels an action due in %d h', (hours, text, tone) => {
    const now = Date.UTC(2026, 5, 3, 12);
    const due = new Date(now + hours * 3_600_000).toISOString().replace('Z', '');
    expect(dueLabel(due, now)).toEqual({ text, tone });
  });
});
