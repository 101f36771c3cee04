// Undecorated windows move by their drag regions: a press with the main button asks the shell to
// start a move-drag of this window at the pointer. Presses on controls inside the region stay
// with the controls.
import type { MouseEvent } from 'react';
import { invoke } from '../ipc';
import { logFailed } from '../logFailed';

export const DRAG_REGION = { 'data-drag-region': '' } as const;

export function startWindowDrag(e: MouseEvent): void {
  if (e.button !== 0) return;
  if ((e.target as Element | null)?.closest?.('button, input, select, textarea, a')) return;
  void invoke('plugin:window|start_dragging').catch(logFailed('plugin:window|start_dragging'));
}
