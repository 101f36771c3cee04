// A file dropped where no view takes it would make a browser tab open the file in place of the
// app. Listening last (bubbling, on the window), the guard cancels every file drag and drop
// that nothing below it cancelled; a view that takes files cancels them itself. Text drags keep
// the browser's own handling, so dropping text into a field still works.

function carriesFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes('Files');
}

function refuseUntakenFiles(e: DragEvent): void {
  if (e.defaultPrevented || !carriesFiles(e)) return;
  e.preventDefault();
  if (e.type === 'dragover' && e.dataTransfer) e.dataTransfer.dropEffect = 'none';
}

export function installDropGuard(target: Pick<Window, 'addEventListener'> = window): void {
  target.addEventListener('dragover', refuseUntakenFiles as EventListener);
  target.addEventListener('drop', refuseUntakenFiles as EventListener);
}
