// Writes a prep's fields as the user types, one `update_meeting_prep` per change. The core may run
// two calls at once and finish them in any order, so a field's writes go one after another: while
// one is in flight only the newest value waits, and older waiting values are dropped. That way the
// last text typed is the one stored, never a stale prefix. Fields do not wait for each other.
import { ignored } from '../../ignored';
import { invoke } from '../../ipc';

interface FieldQueue {
  inFlight: boolean;
  waiting: { value: string; quiet: boolean } | null;
}

export class PrepFieldWriter {
  private readonly queues = new Map<string, FieldQueue>();

  // `onFailure` hears every refused write that is not quiet, with the core's error.
  constructor(
    private readonly prepId: string,
    private readonly onFailure: (field: string, err: unknown) => void = () => {},
  ) {}

  // A `quiet` write (the default slot, the header's title) logs its failure at debug level only.
  write(field: string, value: string, quiet = false): void {
    let queue = this.queues.get(field);
    if (!queue) this.queues.set(field, (queue = { inFlight: false, waiting: null }));
    queue.waiting = { value, quiet };
    if (!queue.inFlight) void this.drain(field, queue);
  }

  private async drain(field: string, queue: FieldQueue): Promise<void> {
    queue.inFlight = true;
    while (queue.waiting) {
      const { value, quiet } = queue.waiting;
      queue.waiting = null;
      try {
        await invoke('update_meeting_prep', { id: this.prepId, field, value });
      } catch (err) {
        if (quiet) ignored(`update_meeting_prep ${field}`)(err);
        else {
          console.error(`Failed to update ${field}:`, err);
          this.onFailure(field, err);
        }
      }
    }
    queue.inFlight = false;
  }
}
