// The page benches in a browser: each measure draws one view the way the simulated DOM's bench
// does and returns its times in ms, style and layout of what was drawn included.
import '../../src/styles/main.css';
import { $getRoot, $parseSerializedNode, createEditor, type SerializedLexicalNode } from 'lexical';
import type { ReactElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { ActivityBuckets } from '../../src/views/activity/ActivityFeed';
import { $loadDocument, NOTE_NODES, NotePageEditor } from '../../src/views/notes/NotePageEditor';
import { openStoredDocument } from '../../src/views/notes/noteDocument';
import { markdownToEditorJson } from '../../src/views/notes/noteMarkdown';
import { IntegrationsPanel } from '../../src/views/settings/IntegrationsPanel';
import { busyActivity, fullIntegrations, kBusyCards, kFullIntegrationsLoaded, noteMarkdown, storedNoteDocument } from '../fixtures';
import { answers } from './fakeIpc';

answers.get_integrations_home = () => fullIntegrations;

const host = document.getElementById('host')!;
const root = createRoot(host);
let key = 0;
const noop = () => undefined;
const stored = storedNoteDocument(1_000_000);
const storedBlocks = (JSON.parse(stored) as { root: { children: unknown[] } }).root.children.length;
const md = noteMarkdown(100_000);

// After the frame the last measure left: nothing of it is timed here.
const settled = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const layout = () => void host.offsetHeight;
// Resolves as soon as a change of the drawn view makes `ready` true: a timer poll would add its
// own delay, which in WebKitGTK is coarser than the draw being timed.
function until(ready: () => boolean, what: string): Promise<void> {
  if (ready()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      watch.disconnect();
      reject(new Error(`${what} never came`));
    }, 10_000);
    const watch = new MutationObserver(() => {
      if (!ready()) return;
      watch.disconnect();
      clearTimeout(timer);
      resolve();
    });
    watch.observe(host, { childList: true, subtree: true, characterData: true });
  });
}

// The view's first frame and the time until `ready` says it is complete, each with the share
// the engine spent on style and layout (forced at the end of each, after the script's work).
interface Drawn {
  first: number;
  firstLayout: number;
  whole: number;
  wholeLayout: number;
  untilChanged: number;
}

async function drawn(view: ReactElement, ready: () => boolean, what: string): Promise<Drawn> {
  await settled();
  const start = performance.now();
  flushSync(() => root.render(view));
  const rendered = performance.now();
  layout();
  const first = performance.now();
  // When the view next changes after its first frame: what comes before it is the wait for its
  // data and the script that works out the change, what comes after it the change written.
  let changed = 0;
  const next = new MutationObserver(() => {
    if (changed === 0) changed = performance.now();
  });
  next.observe(host, { childList: true, subtree: true, characterData: true, attributes: true });
  await until(ready, what);
  next.disconnect();
  const complete = performance.now();
  layout();
  const end = performance.now();
  flushSync(() => root.render(null));
  return {
    first: first - start, firstLayout: first - rendered, whole: end - start, wholeLayout: end - complete,
    untilChanged: changed === 0 ? 0 : changed - first,
  };
}

async function activity() {
  // Later cards come in idle moments; the looking for them takes some of those moments.
  const d = await drawn(
    <ActivityBuckets key={key++} snapshot={busyActivity} now={Date.UTC(2026, 5, 17, 12)} drafts={{}} onDraft={noop}
      onRespond={noop} onApprove={noop} onDismiss={noop} onSteer={noop} />,
    () => host.querySelectorAll('article').length === kBusyCards, 'every card');
  return {
    'first screen drawn': d.first, 'first screen: style and layout': d.firstLayout,
    'every card drawn': d.whole, 'every card: last style and layout': d.wholeLayout,
  };
}

async function settings() {
  const d = await drawn(<IntegrationsPanel key={key++} appVersion="1.0.0" />,
    () => host.textContent?.includes(kFullIntegrationsLoaded) ?? false, 'the loaded panel');
  return {
    'first draw': d.first, 'first draw: style and layout': d.firstLayout,
    'loaded and drawn': d.whole, 'loaded: from the first frame to the next change': d.untilChanged,
    'loaded: last style and layout': d.wholeLayout,
  };
}

async function notes() {
  await settled();
  const start = performance.now();
  const opened = openStoredDocument(stored);
  const editor = createEditor({ nodes: NOTE_NODES, onError: (e) => { throw e; } });
  editor.update(() => void $loadDocument(opened.document), { discrete: true });
  const open = performance.now() - start;
  const into = createEditor({ nodes: NOTE_NODES, onError: (e) => { throw e; } });
  const convert = performance.now();
  into.update(() => {
    $getRoot().append(...markdownToEditorJson(md).map((n) => $parseSerializedNode(n as unknown as SerializedLexicalNode)));
  }, { discrete: true });
  const markdown = performance.now() - convert;
  // As the user sees it: the page's editor drawn with the whole note, style and layout included.
  const note = await drawn(
    <NotePageEditor key={key++} page={{ id: `bench-${key}`, document_json: stored, document_version: 1 }} suggestions={[]}
      suggesting={false} onRefresh={noop} onDismissSuggestion={noop} />,
    () => (host.querySelector('[aria-label="Page text"]')?.childElementCount ?? 0) >= storedBlocks, 'the whole note drawn');
  return {
    'open a 1 MB stored document': open, 'open a 1 MB note, drawn': note.whole,
    'open a 1 MB note: last style and layout': note.wholeLayout, '100 KB of markdown to editor nodes': markdown,
  };
}

Object.assign(window, { pageBenches: { activity, settings, notes } });
