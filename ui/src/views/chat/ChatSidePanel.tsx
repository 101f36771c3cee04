// The assistant chat on the right edge of the main window, in the context the root app hands
// it: general, a meeting, a prep or the open notes page. Drawing only; the state and calls are
// in useChatPanel.
import { motion } from 'framer-motion';
import { Check, MessageCircle, Paperclip, RotateCcw, Send, X } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useRef, useState, type ClipboardEvent, type PointerEvent } from 'react';
import { AssistantProposals } from '../../components/AssistantProposals';
import { PresenceFigure } from '../../components/PresenceFigure';
import { RichText } from '../../components/RichText';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import type { ChatContext } from '../app/rootRules';
import { raise } from '../notes/raise';
import {
  clampWidth, emptyText, fileName, kFreshMs, placeholder, startWidth, subline, suggestionCount, TEXT, type ChatMsg,
} from './chatModel';
import { useChatPanel } from './useChatPanel';

const kSpring = { type: 'spring', stiffness: 250, damping: 25 } as const;
const kMaxInputPx = 120;

export interface ChatSidePanelProps {
  context: ChatContext;
  visible: boolean;
  // Drawn over the view's right edge (a narrow window) rather than beside it.
  overlay?: boolean;
  onToggle: () => void;
}

function freshIndex(messages: ChatMsg[], now: number): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role !== 'assistant') continue;
    const t = Date.parse(messages[i].timestamp);
    return !Number.isNaN(t) && now - t < kFreshMs ? i : -1;
  }
  return -1;
}

export function ChatSidePanel({ context, visible, overlay = false, onToggle }: ChatSidePanelProps) {
  const chat = useChatPanel(context);
  const [input, setInput] = useState('');
  // The panel takes its width from the window until the user drags it: a window made narrower
  // (1280 to 900 px) left the panel at its wide width, over the view's own controls.
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  const [dragged, setDragged] = useState<number | null>(null);
  useWindowEvent('resize', () => setWindowWidth(window.innerWidth));
  const width = dragged ?? startWidth(windowWidth);
  const [now, setNow] = useState(() => Date.now());
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const { messages, busy, queueCount, pendingFiles, target } = chat;
  const notes = context.type === 'notes';
  // Where the desktop chooser cannot open, a prep's chat takes files through the browser.
  const browserPick = context.type === 'prep' && !!context.id;
  const browserInput = useRef<HTMLInputElement>(null);
  const browserInputId = useId();

  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages]);

  useEffect(() => {
    if (chat.focusNonce > 0) inputRef.current?.focus();
  }, [chat.focusNonce]);

  // The highlight of a fresh answer goes 9 s after its time.
  const fresh = freshIndex(messages, now);
  useEffect(() => {
    const last = [...messages].reverse().find((m) => m.role === 'assistant');
    const t = last ? Date.parse(last.timestamp) : NaN;
    setNow(Date.now());
    if (Number.isNaN(t)) return;
    const left = t + kFreshMs - Date.now();
    if (left <= 0) return;
    const timer = window.setTimeout(() => setNow(Date.now()), left);
    return () => window.clearTimeout(timer);
  }, [messages]);

  // A paste outside the input may carry files copied in the file manager.
  useEffect(() => {
    if (!visible) return;
    const onPaste = (e: Event) => {
      if (e.target === inputRef.current) return;
      chat.pastedPaths().then((paths) => chat.addFiles(paths), () => undefined);
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  }, [visible, chat.pastedPaths, chat.addFiles]);

  const grow = () => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = 'auto';
    // The box's height holds its border, which scrollHeight leaves out.
    const border = el.offsetHeight - el.clientHeight;
    el.style.height = `${Math.min(kMaxInputPx, el.scrollHeight + border)}px`;
  };

  const submit = () => {
    if (input.trim() === '' && pendingFiles.length === 0) return;
    void chat.send(input);
    setInput('');
    window.setTimeout(grow, 0);
  };

  const onPasteInput = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const text = e.clipboardData.getData('text/plain');
    const el = e.currentTarget;
    const start = el.selectionStart;
    const end = el.selectionEnd;
    e.preventDefault();
    const insert = () => {
      const value = el.value;
      setInput(value.slice(0, start) + text + value.slice(end));
      window.setTimeout(() => {
        el.setSelectionRange(start + text.length, start + text.length);
        grow();
      }, 0);
    };
    chat.pastedPaths().then(
      (paths) => (paths.length > 0 ? chat.addFiles(paths) : insert()),
      () => insert(),
    );
  };

  const startDrag = (e: PointerEvent<HTMLDivElement>) => {
    const startX = e.clientX;
    const startWidth = width;
    const move = (ev: globalThis.PointerEvent) => setDragged(clampWidth(startWidth - (ev.clientX - startX)));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  // An empty input grows to its placeholder as it grows to a message: in a narrow panel a
  // one-line box cut "Type a message..." to "Type a".
  const hint = placeholder({ files: pendingFiles.length > 0, busy, notes, target: target !== null });
  const empty = input === '';
  useLayoutEffect(() => {
    if (visible && empty) grow();
  }, [hint, width, visible, empty]);

  if (!visible) {
    return (
      <button
        type="button"
        title="Open chat"
        aria-label="Open chat"
        className="glass-button fixed bottom-6 right-6 z-40 rounded-full p-3"
        onClick={onToggle}
      >
        <MessageCircle size={18} aria-hidden />
      </button>
    );
  }

  const queuedFrom = busy && queueCount > 0 ? queuedStart(messages, queueCount) : messages.length;
  return (
    <motion.aside
      aria-label="Chat"
      className={
        'flex h-full shrink-0 flex-col border-l border-[var(--border-default)] bg-[var(--bg-base)] ' +
        (overlay ? 'absolute right-0 top-0 z-30 max-w-[calc(100%-48px)] shadow-2xl' : 'relative')
      }
      style={{ width }}
      initial={{ x: 60, opacity: 0 }}
      animate={{ x: 0, opacity: 1 }}
      transition={kSpring}
    >
      <div aria-hidden className="absolute left-0 top-0 h-full w-px cursor-col-resize" data-testid="chat-resize" onPointerDown={startDrag} />
      {chat.dragging ? (
        <div className="absolute inset-0 z-20 flex flex-col items-center justify-center gap-1 bg-[var(--bg-raised)] opacity-95">
          <p className="font-semibold">Drop file here</p>
          <p className="t-caption">PDF, DOCX, TXT, and more</p>
        </div>
      ) : null}
      <header className="flex items-start gap-2 border-b border-[var(--border-default)] p-3">
        <div className="min-w-0 flex-1">
          <p data-chat-label className="truncate font-semibold">{context.label}</p>
          <p className="t-caption">{subline(context.type)}</p>
        </div>
        {messages.length > 2 ? (
          <button
            type="button"
            title="Start fresh conversation (history is preserved above)"
            aria-label="Start fresh conversation"
            className="rounded p-1"
            onClick={() => {
              if (window.confirm(TEXT.freshConfirm)) chat.startFresh();
            }}
          >
            <RotateCcw size={14} aria-hidden />
          </button>
        ) : null}
        <button type="button" title="Hide chat" aria-label="Hide chat" className="rounded p-1" onClick={onToggle}>
          <X size={14} aria-hidden />
        </button>
      </header>
      <div ref={listRef} role="log" aria-label="Messages" className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-3">
        {notes && chat.suggestions.length > 0 ? (
          <section aria-label="Note suggestions" className="rounded-md border border-[var(--border-default)] p-2 text-sm">
            <div className="flex items-center gap-2">
              <PresenceFigure state="needsSteering" size="micro" />
              <p className="font-semibold">{suggestionCount(chat.suggestions.length)}</p>
            </div>
            {chat.suggestions.map((s) => {
              const off = chat.deciding.has(s.id);
              return (
                <div key={s.id} className="mt-2 border-t border-[var(--border-default)] pt-2">
                  <p className="font-medium">{s.title}</p>
                  {typeof s.rationale === 'string' ? <p className="line-clamp-2 text-[var(--text-secondary)]">{s.rationale}</p> : null}
                  <div className="mt-1 flex gap-1">
                    <button type="button" title="Accept suggestion" aria-label="Accept suggestion" disabled={off} className="rounded p-1 disabled:opacity-50" onClick={() => void chat.decide(s.id, true).catch(raise)}>
                      <Check size={14} aria-hidden />
                    </button>
                    <button type="button" title="Reject suggestion" aria-label="Reject suggestion" disabled={off} className="rounded p-1 disabled:opacity-50" onClick={() => void chat.decide(s.id, false).catch(raise)}>
                      <X size={14} aria-hidden />
                    </button>
                    <button type="button" className="glass-button rounded px-2 text-xs" onClick={() => chat.workOn(s)}>
                      Work on
                    </button>
                  </div>
                  {typeof s.after_preview === 'string' ? <RichText text={s.after_preview} size="xs" compact /> : null}
                </div>
              );
            })}
          </section>
        ) : null}
        {messages.length === 0 ? <p className="t-caption m-auto text-center">{emptyText(context)}</p> : null}
        {messages.map((m, i) => (
          <Bubble key={i} message={m} fresh={i === fresh} queued={i >= queuedFrom && m.role === 'user'} />
        ))}
        <AssistantProposals proposals={chat.proposals} deciding={chat.decidingProposals} onDecide={(p, approve) => void chat.decideProposal(p, approve)} />
        {busy ? (
          <div role="status" className="flex items-center gap-2 self-start rounded-lg bg-[var(--bg-raised)] px-3 py-2 text-sm">
            <PresenceFigure state="writing" size="compact" />
            <span>Qel is writing</span>
            {queueCount > 0 ? <span className="t-caption">{queueCount} queued</span> : null}
          </div>
        ) : null}
      </div>
      <footer className="flex flex-col gap-2 border-t border-[var(--border-default)] p-3">
        {notes && target ? (
          <div className="flex items-center gap-2 rounded-full bg-[var(--accent-muted)] px-3 py-1 text-xs">
            <span className="font-semibold">Working on proposal</span>
            <span className="min-w-0 flex-1 truncate">{target.title || target.preview || 'Selected note'}</span>
            <button type="button" title="Clear selected note" aria-label="Clear selected note" onClick={() => chat.setTarget(null)}>
              <X size={12} aria-hidden />
            </button>
          </div>
        ) : null}
        {context.type === 'prep'
          ? chat.fileLines.slice(-3).map(([k, line]) => (
              <p key={k} className="t-caption">
                {line}
              </p>
            ))
          : null}
        {chat.chooserFailure !== null ? (
          <p role="status" aria-label="File chooser" className="text-xs text-[var(--text-secondary)]">
            {`${chat.chooserFailure}. `}
            {browserPick ? (
              <label htmlFor={browserInputId} className="cursor-pointer text-[var(--accent-text)] underline">
                {TEXT.browserPick}
              </label>
            ) : (
              TEXT.prepOnly
            )}
          </p>
        ) : null}
        {browserPick ? (
          <input id={browserInputId} ref={browserInput} type="file" multiple hidden data-testid="browser-file-input"
            onChange={(e) => {
              const files = [...(e.target.files ?? [])];
              e.target.value = '';
              void chat.uploadFiles(files);
            }} />
        ) : null}
        {pendingFiles.length > 0 ? (
          <div className="flex flex-wrap gap-1">
            {pendingFiles.map((p) => (
              <span key={p} className="flex items-center gap-1 rounded-full border border-[var(--border-default)] px-2 py-0.5 text-xs">
                {fileName(p)}
                <button type="button" aria-label={`Remove ${fileName(p)}`} onClick={() => chat.removeFile(p)}>
                  <X size={10} aria-hidden />
                </button>
              </span>
            ))}
          </div>
        ) : null}
        <div className="flex items-end gap-2">
          <button type="button" title={TEXT.attachTip} aria-label="Attach a file" className="rounded p-1.5"
            onClick={() => {
              void chat.pickFile().then((opened) => {
                // Still inside the press's user activation: the browser opens its own chooser.
                if (!opened && browserPick) browserInput.current?.click();
              });
            }}>
            <Paperclip size={15} aria-hidden />
          </button>
          <textarea
            ref={inputRef}
            rows={1}
            aria-label="Message"
            className="glass-input min-w-0 flex-1 resize-none rounded px-2 py-1 text-sm"
            style={{ maxHeight: kMaxInputPx }}
            placeholder={hint}
            value={input}
            onChange={(e) => {
              setInput(e.target.value);
              grow();
            }}
            onPaste={onPasteInput}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                submit();
              }
            }}
          />
          <button
            type="button"
            className="glass-button flex items-center gap-1 rounded px-2 py-1 text-sm disabled:opacity-50"
            disabled={input.trim() === '' && pendingFiles.length === 0}
            onClick={submit}
          >
            <Send size={13} aria-hidden />
            {busy ? 'Queue' : 'Send'}
          </button>
        </div>
      </footer>
    </motion.aside>
  );
}

// Index of the first of the last `count` user messages: the ones still waiting in the queue.
function queuedStart(messages: ChatMsg[], count: number): number {
  let seen = 0;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === 'user' && ++seen === count) return i;
  }
  return 0;
}

function Bubble({ message, fresh, queued }: { message: ChatMsg; fresh: boolean; queued: boolean }) {
  const side =
    message.role === 'user'
      ? 'self-end bg-[var(--accent-muted)]'
      : message.role === 'assistant'
        ? 'self-start bg-[var(--bg-raised)]'
        : 'self-center border border-[var(--warning)] bg-[var(--warning-muted)] text-[var(--warning-text)]';
  return (
    <div
      data-role={message.role}
      data-fresh={fresh ? 'true' : undefined}
      className={`max-w-[90%] rounded-lg px-3 py-2 ${side} ${fresh ? 'border-l-2 border-[var(--accent)]' : ''} ${queued ? 'opacity-50' : ''}`}
    >
      {fresh ? <span aria-hidden className="mr-1 inline-block h-1.5 w-1.5 rounded-full bg-[var(--accent)] shadow-[0_0_6px_var(--accent)]" /> : null}
      <RichText text={message.content} size="xs" compact />
      {queued ? <p className="t-caption">{TEXT.queuedNote}</p> : null}
    </div>
  );
}
