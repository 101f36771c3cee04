// Marks set once for a data folder (the first-run guide finished, the look, the two recording
// permissions, the limited-hardware card dismissed) live in this engine's local storage and, as
// well, with the data folder (get_page_marks / set_page_mark): a browser tab and the desktop
// window keep separate local storage for the same address, and the desktop window showed the
// first-run guide again for a folder set up in a browser.
import { invoke } from './ipc';
import { logFailed } from './logFailed';
import { readStored, writeStored } from './theme/storage';

export const KEPT_MARKS: readonly string[] = [
  'qel-onboarding-complete', 'quorvane.atmosphere', 'quorvane.perms.mic', 'quorvane.perms.sysaudio', 'quorvane.lowspec.dismissed',
];

let synced: Promise<void> | null = null;

// Brings the two together once per page load: a mark the data folder has and this engine lacks
// is taken; one this engine has that the folder lacks or holds otherwise (set before the folder
// kept marks, or changed here last) is given to it. Resolves when the local storage is final;
// a core that cannot say leaves it as it was.
export function syncPageMarks(): Promise<void> {
  synced ??= (async () => {
    let kept: Record<string, unknown>;
    try {
      kept = ((await invoke('get_page_marks')) ?? {}) as Record<string, unknown>;
    } catch (err) {
      logFailed('get_page_marks')(err);
      return;
    }
    for (const key of KEPT_MARKS) {
      const here = readStored(key);
      const there = typeof kept[key] === 'string' ? (kept[key] as string) : null;
      if (here === null && there !== null) writeStored(key, there);
      else if (here !== null && here !== there) keepWithFolder(key, here);
    }
  })();
  return synced;
}

function keepWithFolder(key: string, value: string): void {
  invoke('set_page_mark', { key, value }).catch(logFailed('set_page_mark'));
}

// Writes a mark here and with the data folder.
export function writeMark(key: string, value: string): void {
  writeStored(key, value);
  if (KEPT_MARKS.includes(key)) keepWithFolder(key, value);
}

// For tests: the next call syncs again.
export function forgetPageMarksSync(): void {
  synced = null;
}
