import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ContextMenu, placeMenu } from '../../components/ContextMenu';
import { installMedia, resetPage } from '../../testing/media';
import { AppFrame, MAIN_CONTENT_ID } from './AppFrame';
import type { ViewName } from './rootRules';

const kRail = ['Today', 'Meetings', 'Notes', 'Activity', 'Settings'];

function frame(view: ViewName, isRecording: boolean, isBusy = isRecording) {
  const onNavigate = vi.fn();
  const onMeetNow = vi.fn();
  render(
    <AppFrame view={view} onNavigate={onNavigate} onMeetNow={onMeetNow} isRecording={isRecording} isBusy={isBusy}>
      <p>view</p>
    </AppFrame>,
  );
  return { onNavigate, onMeetNow };
}

const railButton = (name: string) => screen.getByRole('button', { name });
const hoverLabel = (name: string) => {
  fireEvent.mouseEnter(railButton(name).parentElement!);
  return screen.getByRole('tooltip').textContent;
};

beforeEach(() => {
  resetPage();
  installMedia({});
});

describe('skip link', () => {
  it('is the first stop of the keyboard and takes it past the rail to the view', () => {
    render(
      <AppFrame view="meetings" onNavigate={vi.fn()} onMeetNow={vi.fn()} isRecording={false} isBusy={false}>
        <div id={MAIN_CONTENT_ID} tabIndex={-1}>view</div>
      </AppFrame>,
    );
    const link = screen.getByRole('link', { name: 'Skip to content' });
    expect(document.querySelector('a, button')).toBe(link);
    fireEvent.click(link);
    expect(document.activeElement?.id).toBe(MAIN_CONTENT_ID);
  });
});

describe('rail', () => {
  it('while recording only the current view stays pressable, and Meet Now', () => {
    const { onNavigate, onMeetNow } = frame('notes', true);
    for (const name of kRail) {
      fireEvent.click(railButton(name));
      expect(railButton(name).getAttribute('aria-disabled')).toBe(name === 'Notes' ? null : 'true');
    }
    expect(onNavigate.mock.calls).toEqual([['notes']]);
    expect(hoverLabel('Activity')).toBe('End the recording first');
    fireEvent.click(railButton('Meet Now'));
    expect(onMeetNow).toHaveBeenCalledTimes(1);
  });

  it('on the recording view nothing is active and all five are disabled', () => {
    frame('recording', true);
    for (const name of kRail) {
      expect(railButton(name).getAttribute('aria-current')).toBeNull();
      expect(railButton(name).getAttribute('aria-disabled')).toBe('true');
    }
    expect(screen.getByTitle('Qel is listening').querySelector('[data-qel-presence-state="listening"]')).not.toBeNull();
  });

  it('idle: every item navigates, the current one is marked, and nothing shows in the presence slot', () => {
    const { onNavigate } = frame('archive', false);
    for (const name of kRail) fireEvent.click(railButton(name));
    expect(onNavigate.mock.calls.flat()).toEqual(['meetings', 'archive', 'notes', 'activity', 'settings']);
    expect(railButton('Meetings').getAttribute('aria-current')).toBe('page');
    expect(hoverLabel('Notes')).toBe('Notes');
    expect(document.querySelector('[data-qel-presence-state]')).toBeNull();
  });

  it('Meet Now drops its label when pressed, so it cannot cover the live view, until the pointer returns', async () => {
    frame('meetings', false);
    expect(hoverLabel('Meet Now')).toBe('Meet Now');
    fireEvent.click(railButton('Meet Now'));
    await waitFor(() => expect(screen.queryByRole('tooltip')).toBeNull());
    fireEvent.mouseLeave(railButton('Meet Now').parentElement!);
    expect(hoverLabel('Meet Now')).toBe('Meet Now');
    // What a press does: the mark looks like a way home.
    expect(screen.getByText('Starts recording a meeting at once')).toBeTruthy();
  });

  it('shows Qel working while the model installs', () => {
    frame('meetings', false, true);
    expect(screen.getByTitle('Qel is working').querySelector('[data-qel-presence-state="thinking"]')).not.toBeNull();
  });
});

describe('context menu', () => {
  it.each([
    { name: 'room on both sides', x: 100, y: 100, want: { left: 100, top: 100 } },
    { name: '50 px from the right edge', x: 974, y: 100, want: { left: 774, top: 100 } },
    { name: 'near the bottom', x: 100, y: 700, want: { left: 100, top: 580 } },
  ])('$name', ({ x, y, want }) => {
    expect(placeMenu(x, y, 200, 120, { width: 1024, height: 768 })).toEqual(want);
  });

  it('drawn 50 px from the right edge, its right edge is at the pointer', () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: 180, height: 90 } as DOMRect);
    const x = window.innerWidth - 50;
    render(<ContextMenu x={x} y={10} items={[{ label: 'Rename', onClick: () => {} }]} onClose={() => {}} />);
    const menu = screen.getByRole('menu');
    expect(menu.style.left).toBe(`${x - 180}px`);
    expect(menu.style.top).toBe('10px');
  });

  it('runs an item then closes; a press outside or Escape closes', () => {
    const onClose = vi.fn();
    const remove = vi.fn();
    render(
      <>
        <p>outside</p>
        <ContextMenu x={1} y={1} items={[{ label: 'Rename', onClick: () => {} }, { label: 'Delete', onClick: remove, danger: true, divider: true }]} onClose={onClose} />
      </>,
    );
    expect(screen.getAllByRole('separator')).toHaveLength(1);
    fireEvent.mouseDown(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(remove).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(screen.getByText('outside'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
