// The small toolbar above a transcript selection: four highlight kinds, and a speaker editor
// that assigns the selected stretch to a known or a new speaker. The host decides what a choice
// does; the toolbar only reports it.
import { useState, type KeyboardEvent } from 'react';
import { newSpeakerIndex, type KnownSpeaker } from './transcriptRules';

export type HighlightKind = 'topic' | 'action-item' | 'decision' | 'important';

export const HIGHLIGHT_KINDS: { kind: HighlightKind; label: string; icon: string; colour: string }[] = [
  { kind: 'topic', label: 'Topic', icon: 'T', colour: '#3b82f6' },
  { kind: 'action-item', label: 'Action Item', icon: '!', colour: '#f97316' },
  { kind: 'decision', label: 'Decision', icon: 'D', colour: '#22c55e' },
  { kind: 'important', label: 'Important', icon: '*', colour: '#ef4444' },
];

export interface ToolbarRect {
  top: number;
  left: number;
  width: number;
}

export interface HighlightToolbarProps {
  rect: ToolbarRect;
  knownSpeakers: KnownSpeaker[];
  onHighlight(kind: HighlightKind): void;
  onAssignSpeaker(name: string, index: number): void;
  onDismiss(): void;
}

// Room kept above the selection for the toolbar, and the least gap to the window's top edge.
const kToolbarLiftPx = 48;
const kEdgeGapPx = 8;

export function toolbarTop(rect: ToolbarRect): number {
  return Math.max(kEdgeGapPx, rect.top - kToolbarLiftPx);
}

export function HighlightToolbar({ rect, knownSpeakers, onHighlight, onAssignSpeaker, onDismiss }: HighlightToolbarProps) {
  const [mode, setMode] = useState<'kinds' | 'speaker'>('kinds');
  const [input, setInput] = useState('');

  const addNew = () => {
    const name = input.trim();
    if (name === '') return;
    onAssignSpeaker(name, newSpeakerIndex(knownSpeakers));
    setInput('');
    setMode('kinds');
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') addNew();
  };

  return (
    <>
      <div data-testid="toolbar-dismiss" className="fixed inset-0 z-40" onMouseDown={onDismiss} />
      <div
        role="toolbar"
        className="highlight-toolbar-enter fixed z-50 -translate-x-1/2"
        style={{ left: rect.left + rect.width / 2, top: toolbarTop(rect) }}
        onMouseDown={(e) => e.stopPropagation()}
        onMouseUp={(e) => e.stopPropagation()}
      >
        {mode === 'kinds' ? (
          <div className="glass-card relative flex items-center gap-1 rounded-[var(--radius-md)] p-1">
            {HIGHLIGHT_KINDS.map((k) => (
              <button
                key={k.kind}
                type="button"
                title={k.label}
                onClick={() => onHighlight(k.kind)}
                className="rounded px-2 py-0.5 text-xs"
                style={{ background: `${k.colour}1a`, border: `1px solid ${k.colour}4d`, color: k.colour }}
              >
                <b className="mr-1">{k.icon}</b>
                {k.label}
              </button>
            ))}
            <span className="mx-1 h-4 w-px bg-[var(--border-default)]" />
            <button
              type="button"
              title="Change speaker for the selected lines"
              onClick={() => setMode('speaker')}
              className="rounded bg-[var(--purple-muted)] px-2 py-0.5 text-xs text-[var(--purple-text)]"
            >
              <span aria-hidden="true">👤 </span>
              Speaker
            </button>
            <span className="absolute -bottom-1 left-1/2 h-2 w-2 -translate-x-1/2 rotate-45 bg-[var(--glass-bg)]" />
          </div>
        ) : (
          <div className="glass-card flex min-w-[200px] flex-col gap-1 rounded-[var(--radius-md)] p-2">
            <div className="text-[10px] uppercase tracking-wide text-[var(--text-tertiary)]">Change speaker</div>
            {knownSpeakers.map((s) => (
              <button
                key={s.index}
                type="button"
                onClick={() => {
                  onAssignSpeaker(s.name, s.index);
                  setMode('kinds');
                }}
                className="w-full rounded px-2 py-1 text-left text-xs hover:bg-[var(--bg-raised)]"
              >
                {s.name}
              </button>
            ))}
            <div className="flex gap-1">
              <input
                autoFocus
                value={input}
                placeholder="New speaker name..."
                onChange={(e) => setInput(e.target.value)}
                onKeyDown={onKey}
                className="min-w-0 flex-1 rounded border border-[var(--border-default)] bg-transparent px-2 py-0.5 text-xs"
              />
              <button type="button" disabled={input.trim() === ''} onClick={addNew} className="rounded bg-[var(--accent)] px-2 text-xs text-white disabled:opacity-40">
                Add
              </button>
            </div>
          </div>
        )}
      </div>
    </>
  );
}
