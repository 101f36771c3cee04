import { describe, expect, it } from 'vitest';
import { installDropGuard } from './dropGuard';

type Drag = Event & { dataTransfer: { types: string[]; dropEffect: string } };

// jsdom has no DragEvent: a cancelable event with a stand-in transfer of the given types.
function drag(type: 'dragover' | 'drop', types: string[]): Drag {
  const e = new Event(type, { bubbles: true, cancelable: true }) as Drag;
  Object.defineProperty(e, 'dataTransfer', { value: { types, dropEffect: 'copy' } });
  return e;
}

function page() {
  const root = new EventTarget();
  installDropGuard(root as unknown as Window);
  return {
    // `takenBelow`: a view under the window took the drop before the event reached the guard.
    send(e: Drag, takenBelow = false) {
      if (takenBelow) e.preventDefault();
      root.dispatchEvent(e);
      return e;
    },
  };
}

describe('the page-wide drop guard', () => {
  it.each([
    { what: 'a file dragged over nothing', e: () => drag('dragover', ['Files']), refused: true, effect: 'none' },
    { what: 'a file dropped on nothing', e: () => drag('drop', ['Files', 'text/uri-list']), refused: true, effect: 'copy' },
    { what: 'text dragged over a field', e: () => drag('dragover', ['text/plain']), refused: false, effect: 'copy' },
    { what: 'text dropped into a field', e: () => drag('drop', ['text/plain']), refused: false, effect: 'copy' },
  ])('$what', ({ e, refused, effect }) => {
    const sent = page().send(e());
    expect(sent.defaultPrevented).toBe(refused);
    expect(sent.dataTransfer.dropEffect).toBe(effect);
  });

  it('leaves a drop that a view took to that view', () => {
    const over = page().send(drag('dragover', ['Files']), true);
    expect(over.dataTransfer.dropEffect).toBe('copy');
  });
});
