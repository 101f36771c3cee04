import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NoteFolder, NotePage } from '../../ipc-types';
import { NoteFolderRow, NotePageRow, type NotePageRowProps } from './NoteTreeRows';

const folder = (id: string, title: string, parent: string | null = null): NoteFolder => ({ id, title, parent_folder_id: parent });
const page: NotePage = { id: 'p', title: 'Plan', document_version: 1, folder_id: null, pinned: false };

function pageRow(over: Partial<NotePageRowProps> = {}) {
  const props: NotePageRowProps = {
    page,
    selected: false,
    reviewCount: 0,
    updatedLabel: 'Jun 3',
    folders: [],
    onSelect: vi.fn(),
    onTogglePinned: vi.fn(),
    onDelete: vi.fn(),
    onMoveToFolder: vi.fn(),
    ...over,
  };
  render(<NotePageRow {...props} />);
  return props;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('NotePageRow', () => {
  it('lists folders depth-first in the move menu and moves the page without selecting it', () => {
    const p = pageRow({ folders: [folder('a', 'A'), folder('c', 'C'), folder('b', 'B', 'a')] });
    fireEvent.click(screen.getByTitle('Move to folder'));
    const entries = screen.getAllByRole('menuitem');
    expect(entries.map((e) => [e.textContent, e.getAttribute('data-depth')])).toEqual([
      ['Root (no folder)', null], ['A', '0'], ['B', '1'], ['C', '0'],
    ]);
    fireEvent.click(screen.getByText('B'));
    expect(p.onMoveToFolder).toHaveBeenCalledWith('b');
    expect(p.onSelect).not.toHaveBeenCalled();
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('says how to make a folder when there is none, and closes on a press outside', () => {
    pageRow();
    fireEvent.click(screen.getByTitle('Move to folder'));
    expect(screen.getByText('No folders yet — create one with the folder button.')).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('deletes only on a second press, and an armed control disarms after 3.5 s', () => {
    const p = pageRow();
    fireEvent.click(screen.getByTitle('Delete note'));
    expect(screen.getByText('Confirm?')).toBeTruthy();
    act(() => void vi.advanceTimersByTime(3500));
    expect(screen.queryByText('Confirm?')).toBeNull();
    fireEvent.click(screen.getByTitle('Delete note'));
    expect(p.onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTitle('Click again to confirm delete'));
    expect(p.onDelete).toHaveBeenCalledTimes(1);
    expect(p.onSelect).not.toHaveBeenCalled();
  });

  it('shows the review badge and words', () => {
    pageRow({ reviewCount: 2, page: { ...page, pinned: true } });
    expect(screen.getByTestId('review-badge').textContent).toBe('2');
    expect(screen.getByText('Jun 3 · pinned · review')).toBeTruthy();
    expect(screen.getByTitle('Unpin note')).toBeTruthy();
  });
});

describe('NoteFolderRow', () => {
  it('counts its children, toggles on a press, and its delete neither toggles nor acts at once', () => {
    const onToggle = vi.fn();
    const onDelete = vi.fn();
    render(
      <NoteFolderRow folder={folder('a', 'A')} depth={1} childCount={5} expanded={false} onToggle={onToggle} onDelete={onDelete}>
        <p>inside</p>
      </NoteFolderRow>,
    );
    expect(screen.getByTestId('child-count').textContent).toBe('5');
    expect(screen.queryByText('inside')).toBeNull();
    fireEvent.click(screen.getByText('A'));
    expect(onToggle).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTitle('Delete folder (pages move up one level)'));
    fireEvent.click(screen.getByTitle('Click again to confirm — child pages move to the parent'));
    expect(onDelete).toHaveBeenCalledTimes(1);
    expect(onToggle).toHaveBeenCalledTimes(1);
  });
});
