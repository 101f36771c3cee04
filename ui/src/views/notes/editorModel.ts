// The page editor's decisions, apart from Lexical: the slash and mention menu, file sizes, new
// work ids and the autosave that sends the document a moment after each change.

export type MenuKind = 'slash' | 'mention';
export type MenuAction = 'qel' | 'table' | 'action' | 'heading' | 'bullet' | 'numbered' | 'link' | 'divider';

export interface MenuItem {
  id: MenuAction;
  label: string;
  hint: string;
}

export const SLASH_ITEMS: readonly MenuItem[] = [
  { id: 'qel', label: 'Ask Qel', hint: 'Inline AI work block' },
  { id: 'table', label: 'Table', hint: 'Editable rows and columns' },
  { id: 'action', label: 'Action item', hint: 'Checklist todo' },
  { id: 'heading', label: 'Heading', hint: 'Section title' },
  { id: 'bullet', label: 'Bullet list', hint: 'Simple list' },
  { id: 'numbered', label: 'Numbered list', hint: 'Ordered steps' },
  { id: 'link', label: 'Link', hint: 'Attach URL to selected text' },
  { id: 'divider', label: 'Divider', hint: 'Horizontal rule' },
];

export const MENTION_ITEMS: readonly MenuItem[] = [{ id: 'qel', label: 'Qel', hint: 'Ask Qel to work here' }];

const kMenuToken = /(^|\s)([@/][\w-]*)$/;

export interface MenuMatch {
  kind: MenuKind;
  token: string;
  items: MenuItem[];
}

// The menu for the text before a collapsed caret, or null when none is open.
export function menuFor(textBeforeCaret: string): MenuMatch | null {
  const m = kMenuToken.exec(textBeforeCaret);
  if (!m) return null;
  const token = m[2];
  const kind: MenuKind = token.startsWith('@') ? 'mention' : 'slash';
  const query = token.slice(1).toLowerCase();
  const items = (kind === 'mention' ? MENTION_ITEMS : SLASH_ITEMS).filter(
    (item) => item.label.toLowerCase().includes(query) || item.id.includes(query),
  );
  return items.length > 0 ? { kind, token, items } : null;
}

// The menu's place at the caret; without a usable caret rectangle a fixed place.
export function menuPosition(caret: { top: number; left: number; width: number; height: number } | null): { top: number; left: number } {
  if (!caret || (caret.width === 0 && caret.height === 0 && caret.top === 0 && caret.left === 0)) return { top: 180, left: 300 };
  return { top: caret.top + 20, left: Math.max(12, caret.left) };
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

function randomId(prefix: string): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function newWorkId(): string {
  return randomId('qel-work');
}

export interface SaveReply {
  status?: string;
  document_version?: unknown;
}

export type SaveFn = (documentJson: string, baseVersion: number | null) => Promise<SaveReply | null>;

export const kSaveDelayMs = 700;

// Debounced saves guarded by the document version. The document is serialised only when a
// save is due, not on every keystroke (a long page takes tens of milliseconds), and nothing is
// sent when it reads as the last saved text (an undo back to it). A conflict is reported per
// reply; the owner then reloads the stored page or saves over it (`saveOverStored`).
export class Autosave {
  private base: number;
  private lastSaved = '';
  private timer: ReturnType<typeof setTimeout> | null = null;
  private latest: (() => string) | null = null;

  constructor(
    private readonly save: SaveFn,
    baseVersion: number,
    private readonly on: { conflict?: () => void; saved?: () => void; error?: (err: unknown) => void } = {},
  ) {
    this.base = baseVersion;
  }

  // The host handed a new version of the page: it is the base from now on.
  reset(baseVersion: number): void {
    this.base = baseVersion;
    this.lastSaved = '';
  }

  // The document changed (never for selection-only changes); `serialize` reads that document.
  change(serialize: () => string): void {
    this.latest = serialize;
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.send(false);
    }, kSaveDelayMs);
  }

  // Sends a save still waiting on its timer now (the editor is going away).
  flush(): void {
    if (this.timer === null) return;
    this.cancel();
    this.send(false);
  }

  // Stores the latest document whatever version the core holds.
  saveOverStored(): void {
    this.cancel();
    this.send(true);
  }

  private cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private send(overStored: boolean): void {
    if (!this.latest) return;
    const json = this.latest();
    if (!overStored && json === this.lastSaved) return;
    this.save(json, overStored ? null : this.base).then(
      (reply) => {
        if (reply?.status === 'saved' && typeof reply.document_version === 'number') {
          this.base = reply.document_version;
          this.lastSaved = json;
          this.on.saved?.();
        } else if (reply?.status === 'conflict') {
          this.on.conflict?.();
        }
      },
      (err) => this.on.error?.(err),
    );
  }
}

// One id per editor instance: editor keys hold only inside the instance that made them.
const kSessions = new WeakMap<object, string>();

export function editorSession(editor: object): string {
  let id = kSessions.get(editor);
  if (id === undefined) {
    id = randomId('editor');
    kSessions.set(editor, id);
  }
  return id;
}
