// Inside the app's windows there is no browser chrome: the context menu and the inspector keys
// are swallowed. In a plain browser tab nothing is blocked.

const kInspectorLetters = new Set(['i', 'j', 'c']);

export function isInspectorKey(e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'altKey' | 'ctrlKey' | 'shiftKey'>): boolean {
  if (e.key === 'F12') return true;
  const letter = kInspectorLetters.has(e.key.toLowerCase());
  return letter && ((e.metaKey && e.altKey) || (e.ctrlKey && e.shiftKey));
}

export function installShellGuards(insideShell: boolean): void {
  if (!insideShell) return;
  window.addEventListener('contextmenu', (e) => e.preventDefault(), { capture: true });
  window.addEventListener(
    'keydown',
    (e) => {
      if (!isInspectorKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
    },
    { capture: true },
  );
}
