// The chat side panel's state and calls: each context's history, sending and the queue of
// follow-ups typed while an answer is pending, files (picked, dropped, pasted; staged only in a
// prep), a prep's file progress, and in the notes the pending suggestions and the Qel block the
// chat steers.
//
// Every send keeps the context it was typed in: its answer is stored in that context's history
// and shown only while that context is on screen.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useAssistantProposals } from '../../hooks/useAssistantProposals';
import { invoke, listen } from '../../ipc';
import type { AssistantProposal, NoteProposal } from '../../ipc-types';
import { noModelFolder, noModelText } from '../../text';
import type { ChatContext } from '../app/rootRules';
import { PROPOSAL_FOCUS_EVENT, REFINE_EVENT } from '../notes/qelBlockModel';
import {
  addPaths, attachedNotice, BROWSER_FILE_MAX_BYTES, contextKey, historyText, mergeLoaded, parseHistory, prepEventLine,
  queueMessage, sentMessage, stagedLine, TEXT, tooLargeLine, userMessageText, type ChatMsg, type QueuedItem, type StagedDoc,
} from './chatModel';
import { rememberTypedAddresses } from '../../typedAddresses';

// The assistant's proposals that change a briefing when approved.
const BRIEFING_EDITS = new Set(['update_briefing', 'remove_from_briefing']);

type Obj = Record<string, unknown>;

export interface NotesTarget {
  id: string;
  proposalId?: string;
  pageId?: string;
  title: string;
  preview: string;
  status: string;
}

interface Staged {
  ids: string[];
  batchId: string;
}

interface Queued extends QueuedItem {
  context: ChatContext;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const nowIso = () => new Date().toISOString();
const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
// A failed answer says why; with no model installed, what to do about it.
function failureNotice(err: unknown): string {
  const folder = noModelFolder(errorText(err));
  return folder !== null ? noModelText(folder || null) : `Something went wrong: ${errorText(err)}`;
}

export function useChatPanel(context: ChatContext) {
  const key = contextKey(context);
  const [messages, setMessages] = useState<ChatMsg[]>([]);
  const [busy, setBusy] = useState(false);
  const [queueCount, setQueueCount] = useState(0);
  const [pendingFiles, setPendingFiles] = useState<string[]>([]);
  const [fileLines, setFileLines] = useState<[string, string][]>([]);
  const [target, setTargetValue] = useState<NotesTarget | null>(null);
  const [suggestions, setSuggestions] = useState<NoteProposal[]>([]);
  const [deciding, setDeciding] = useState<Set<string>>(new Set());
  const [dragging, setDragging] = useState(false);
  // Why the desktop's file chooser could not open (no display, as when the program runs
  // headless): the panel then offers the browser's own file input instead.
  const [chooserFailure, setChooserFailure] = useState<string | null>(null);
  const [focusNonce, setFocusNonce] = useState(0);

  const lists = useRef(new Map<string, ChatMsg[]>());
  const contextRef = useRef(context);
  contextRef.current = context;
  const keyRef = useRef(key);
  keyRef.current = key;
  const busyRef = useRef(false);
  const queue = useRef<Queued[]>([]);
  const targetRef = useRef<NotesTarget | null>(null);
  const pendingRef = useRef<string[]>([]);
  pendingRef.current = pendingFiles;

  const setTarget = useCallback((t: NotesTarget | null) => {
    targetRef.current = t;
    setTargetValue(t);
  }, []);
  const focusInputSoon = useCallback(() => setFocusNonce((n) => n + 1), []);

  // The list of a context; shown when that context is the one on screen.
  const setList = useCallback((k: string, list: ChatMsg[]) => {
    lists.current.set(k, list);
    if (k === keyRef.current) setMessages(list);
  }, []);
  const listOf = (k: string) => lists.current.get(k) ?? [];
  const append = useCallback(
    (k: string, msg: ChatMsg) => setList(k, [...(lists.current.get(k) ?? []), msg]),
    [setList],
  );
  const store = (ctx: ChatContext, list: ChatMsg[]) =>
    invoke('save_chat_history', { contextType: ctx.type, contextId: ctx.id ?? null, messages: JSON.stringify(list) }).catch(
      () => undefined,
    );

  // ---- history of the context on screen ----
  useEffect(() => {
    let live = true;
    const ctx = context;
    const k = key;
    void (async () => {
      let list: ChatMsg[] = [];
      try {
        list = parseHistory(await invoke('load_chat_history', { contextType: ctx.type, contextId: ctx.id ?? null }));
      } catch {
        list = [];
      }
      if (ctx.type === 'prep' && ctx.id && list.length < 2) {
        try {
          const prep = (await invoke('get_meeting_prep', { id: ctx.id })) as Obj | null;
          const text = str(prep?.prep_chat);
          const fromPrep = parseHistory(text);
          if (fromPrep.length > list.length) {
            list = fromPrep;
            invoke('save_chat_history', { contextType: 'prep', contextId: ctx.id, messages: text }).catch(() => undefined);
          }
        } catch {
          // the stored list stands
        }
      }
      if (live) setList(k, mergeLoaded(list, lists.current.get(k)));
    })();
    return () => {
      live = false;
    };
  }, [key]);

  // ---- the assistant's changes waiting for the user ----
  const waiting = useAssistantProposals(key);
  const decideProposal = useCallback(
    async (p: AssistantProposal, approve: boolean) => {
      const k = keyRef.current;
      append(k, { role: 'system', content: await waiting.decide(p, approve), timestamp: nowIso() });
      // An approved section edit changes the briefing on screen.
      if (approve && BRIEFING_EDITS.has(p.tool)) window.dispatchEvent(new CustomEvent('briefing-changed', { detail: {} }));
    },
    [append, waiting.decide],
  );

  // ---- asking ----
  const ask = async (ctx: ChatContext, message: string, list: ChatMsg[], staged: Staged | null): Promise<string> => {
    rememberTypedAddresses(message);
    const history = historyText(list);
    switch (ctx.type) {
      case 'prep':
        return str(
          await invoke('chat_prep', {
            prepId: ctx.id ?? '',
            message,
            history,
            documentIds: staged && staged.ids.length > 0 ? staged.ids : null,
            batchId: staged?.batchId || null,
          }),
        );
      case 'meeting':
        return str(await invoke('chat_meeting', { sessionId: ctx.id ?? '', message, history }));
      case 'notes': {
        const t = targetRef.current;
        if (t) {
          window.dispatchEvent(
            new CustomEvent(REFINE_EVENT, {
              detail: { workId: t.id, proposalId: t.proposalId, pageId: t.pageId || ctx.id || null, prompt: message },
            }),
          );
          return TEXT.refineAnswer;
        }
        const reply = (await invoke('chat_notes', { question: message, pageId: ctx.id ?? null })) as Obj | null;
        return str(reply?.answer);
      }
      default:
        return str(await invoke('chat_general', { message, history }));
    }
  };

  const stage = async (ctx: ChatContext, files: string[]): Promise<Staged | null> => {
    if (ctx.type !== 'prep' || !ctx.id || files.length === 0) return null;
    try {
      const reply = (await invoke('stage_prep_chat_files', { prepId: ctx.id, filePaths: files })) as Obj | null;
      const docs = (Array.isArray(reply?.documents) ? reply.documents : []) as StagedDoc[];
      if (contextKey(ctx) === keyRef.current) {
        setFileLines((lines) => {
          const map = new Map(lines);
          for (const d of docs) map.set(str(d.id) || str(d.filename), stagedLine(d));
          return [...map];
        });
      }
      const ids = docs.map((d) => str(d.id)).filter((id) => id !== '');
      if (ids.length > 0) append(contextKey(ctx), { role: 'system', content: attachedNotice(ids.length), timestamp: nowIso() });
      return { ids, batchId: str(reply?.batchId) };
    } catch (err) {
      console.error('file staging failed:', err);
      append(contextKey(ctx), { role: 'system', content: TEXT.stageFailed, timestamp: nowIso() });
      return null;
    }
  };

  const answerAndStore = async (ctx: ChatContext, message: string, staged: Staged | null) => {
    const k = contextKey(ctx);
    const answer = await ask(ctx, message, listOf(k), staged);
    const list = [...listOf(k), { role: 'assistant' as const, content: answer, timestamp: nowIso() }];
    setList(k, list);
    void store(ctx, list);
    if (ctx.type === 'prep') window.dispatchEvent(new CustomEvent('briefing-changed', { detail: { prepId: ctx.id } }));
    // The answer may have filed a change that waits for the user's approval.
    void waiting.refresh();
  };

  // One round per context: the items typed in the first waiting item's context go together.
  const sendQueue = async () => {
    while (queue.current.length > 0) {
      const ctx = queue.current[0].context;
      const k = contextKey(ctx);
      const items = queue.current.filter((q) => contextKey(q.context) === k);
      queue.current = queue.current.filter((q) => contextKey(q.context) !== k);
      setQueueCount(queue.current.length);
      const staged = await stage(ctx, items.flatMap((i) => i.files));
      try {
        await answerAndStore(ctx, queueMessage(items), staged);
      } catch (err) {
        append(k, { role: 'system', content: failureNotice(err), timestamp: nowIso() });
      }
    }
  };

  const send = useCallback(async (input: string) => {
    const text = input.trim();
    const files = pendingRef.current;
    if (text === '' && files.length === 0) return false;
    const ctx = contextRef.current;
    const k = contextKey(ctx);
    append(k, { role: 'user', content: userMessageText(text, files), timestamp: nowIso() });
    setPendingFiles([]);
    pendingRef.current = [];
    if (busyRef.current) {
      queue.current.push({ text: text || TEXT.processFile, files, context: ctx });
      setQueueCount(queue.current.length);
      return true;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      const staged = await stage(ctx, files);
      try {
        await answerAndStore(ctx, sentMessage(text, files), staged);
        await sendQueue();
      } catch (err) {
        append(k, { role: 'system', content: failureNotice(err), timestamp: nowIso() });
        await sendQueue();
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
    return true;
  }, []);

  const addFiles = useCallback(
    (paths: readonly unknown[]) => {
      const next = addPaths(pendingRef.current, paths);
      if (next.length === pendingRef.current.length) return;
      pendingRef.current = next;
      setPendingFiles(next);
      window.setTimeout(focusInputSoon, 50);
    },
    [focusInputSoon],
  );
  const removeFile = (path: string) => {
    const next = pendingRef.current.filter((p) => p !== path);
    pendingRef.current = next;
    setPendingFiles(next);
  };

  // True when the desktop chooser answered (a path or a cancel); false when it could not open.
  const pickFile = useCallback(async (): Promise<boolean> => {
    try {
      const path = await invoke('pick_file');
      setChooserFailure(null);
      if (path) addFiles([path]);
      return true;
    } catch (err) {
      setChooserFailure(errorText(err));
      return false;
    }
  }, [addFiles]);

  // Files chosen in the browser's own input go to the core as bytes, straight into the prep's
  // documents (they have no path the core could read). Only a prep stores documents.
  const uploadFiles = useCallback(async (files: readonly File[]) => {
    const ctx = contextRef.current;
    if (ctx.type !== 'prep' || !ctx.id || files.length === 0) return;
    const k = contextKey(ctx);
    const show = (name: string, text: string) => {
      if (contextKey(contextRef.current) !== k) return;
      setFileLines((lines) => [...new Map([...lines, [`upload:${name}`, text]])]);
    };
    let stored = 0;
    for (const file of files) {
      if (file.size > BROWSER_FILE_MAX_BYTES) {
        show(file.name, tooLargeLine(file.name));
        continue;
      }
      try {
        const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
        const message = await invoke('process_prep_document_bytes', { prepId: ctx.id, filename: file.name, bytes });
        // The core's answer names the file already.
        show(file.name, str(message) || `${file.name}: ready for chat now`);
        stored += 1;
      } catch (err) {
        show(file.name, `${file.name}: ${errorText(err)}`);
      }
    }
    if (stored > 0) {
      // The browser's way worked: the desktop chooser's failure is no longer the news (the
      // paperclip opens the browser's chooser again when the desktop's still cannot open).
      if (contextKey(contextRef.current) === k) setChooserFailure(null);
      append(k, { role: 'system', content: attachedNotice(stored), timestamp: nowIso() });
      window.dispatchEvent(new CustomEvent('briefing-changed', { detail: { prepId: ctx.id } }));
    }
  }, [append]);

  const pastedPaths = useCallback(async (): Promise<string[]> => {
    const paths = await invoke('clipboard_file_paths');
    return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
  }, []);

  const startFresh = useCallback(() => {
    const ctx = contextRef.current;
    const k = contextKey(ctx);
    const list = [...listOf(k), { role: 'system' as const, content: TEXT.separator, timestamp: nowIso() }];
    setList(k, list);
    void store(ctx, list);
  }, [setList]);

  // ---- dropped and pasted files ----
  useEffect(() => {
    const off: (() => void)[] = [];
    try {
      off.push(listen('window://drag-over', () => setDragging(true)));
      off.push(listen('window://drag-leave', () => setDragging(false)));
      off.push(
        listen<{ paths?: unknown }>('window://drop', (p) => {
          setDragging(false);
          if (Array.isArray(p?.paths)) addFiles(p.paths);
        }),
      );
    } catch (err) {
      console.error('[chat] drag-drop listener failed:', err);
    }
    return () => off.forEach((f) => f());
  }, [addFiles]);

  // ---- prep file progress ----
  const prepId = context.type === 'prep' ? context.id : undefined;
  useEffect(() => {
    setFileLines([]);
    setChooserFailure(null);
    if (!prepId) return;
    const on = (event: 'prep:file-progress' | 'prep:file-done') => (payload: unknown) => {
      const hit = prepEventLine(event, payload, prepId);
      if (!hit) return;
      setFileLines((lines) => {
        const map = new Map(lines);
        map.delete(hit.key);
        map.set(hit.key, hit.line);
        return [...map];
      });
    };
    const offs = [listen('prep:file-progress', on('prep:file-progress')), listen('prep:file-done', on('prep:file-done'))];
    return () => offs.forEach((f) => f());
  }, [prepId]);

  // ---- notes extras ----
  const notes = context.type === 'notes';
  const loadSuggestions = useCallback(async () => {
    try {
      const home = await invoke('get_notes_home');
      if (contextRef.current.type === 'notes') setSuggestions(Array.isArray(home?.pending_proposals) ? home.pending_proposals : []);
    } catch {
      setSuggestions([]);
    }
  }, []);

  useEffect(() => {
    if (!notes) {
      setSuggestions([]);
      setTarget(null);
      return;
    }
    void loadSuggestions();
    const onRefresh = () => void loadSuggestions();
    const onFocus = (e: Event) => {
      const d = ((e as CustomEvent).detail ?? {}) as Obj;
      const workId = str(d.workId);
      const proposalId = str(d.proposalId);
      if (!workId && !proposalId) return;
      const pageId = str(d.pageId);
      const here = contextRef.current.id;
      if (pageId && here && pageId !== here) return;
      setTarget({
        id: workId || proposalId,
        ...(proposalId ? { proposalId } : {}),
        ...(pageId ? { pageId } : {}),
        title: str(d.title),
        preview: str(d.preview) || str(d.prompt),
        status: str(d.status),
      });
      window.setTimeout(focusInputSoon, 0);
    };
    window.addEventListener('notes:refresh', onRefresh);
    window.addEventListener(PROPOSAL_FOCUS_EVENT, onFocus);
    return () => {
      window.removeEventListener('notes:refresh', onRefresh);
      window.removeEventListener(PROPOSAL_FOCUS_EVENT, onFocus);
    };
  }, [notes, loadSuggestions, setTarget, focusInputSoon]);

  const decide = useCallback(
    async (proposalId: string, accept: boolean) => {
      setDeciding((s) => new Set(s).add(proposalId));
      try {
        await invoke(accept ? 'accept_note_proposal' : 'reject_note_proposal', { proposalId });
        await loadSuggestions();
        window.dispatchEvent(new CustomEvent('notes:refresh'));
      } finally {
        setDeciding((s) => {
          const next = new Set(s);
          next.delete(proposalId);
          return next;
        });
      }
    },
    [loadSuggestions],
  );

  const workOn = useCallback(
    (p: NoteProposal) => {
      const payload = (p.proposal_payload ?? {}) as Obj;
      setTarget({
        id: p.id,
        proposalId: p.id,
        ...(p.target_page_id ? { pageId: p.target_page_id } : {}),
        title: p.title ?? '',
        preview: typeof payload.markdown === 'string' ? payload.markdown : str(p.after_preview),
        status: p.status ?? '',
      });
      focusInputSoon();
    },
    [setTarget, focusInputSoon],
  );

  return {
    messages, busy, queueCount, pendingFiles, fileLines, target, suggestions, deciding, dragging, focusNonce, chooserFailure,
    proposals: waiting.proposals, decidingProposals: waiting.deciding,
    send, addFiles, removeFile, pickFile, uploadFiles, pastedPaths, startFresh, setTarget, decide, workOn, decideProposal,
  };
}
