// The page benches in a browser: each measure draws one view the way the simulated DOM's bench
// does and returns its times in ms, style and layout of what was drawn included.
import '../../src/styles/main.css';
import { $getRoot, $parseSerializedNode, createEditor, type SerializedLexicalNode } from 'lexical';
import type { ReactElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { ActivityBuckets } from '../../src/views/activity/ActivityFeed';
import { $loadDocument, NOTE_NODES } from '../../src/views/notes/NotePageEditor';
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
const md = noteMarkdown(100_000);

// After the frame the last measure left: nothing of it is timed here.
const settled = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const layout = () => void host.offsetHeight;
async function until(ready: () => boolean, what: string) {
  for (const end = performance.now() + 10_000; !ready();) {
    if (performance.now() > end) throw new Error(`${what} never came`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// The view's first frame, and the time until `ready` says it is complete.
async function drawn(view: ReactElement, ready: () => boolean, what: string): Promise<[number, number]> {
  await settled();
  const start = performance.now();
  flushSync(() => root.render(view));
  layout();
  const first = performance.now() - start;
  await until(ready, what);
  layout();
  const whole = performance.now() - start;
  flushSync(() => root.render(null));
  return [first, whole];
}

async function activity() {
  // Later cards come in idle moments; the looking for them takes some of those moments.
  const [first, every] = await drawn(
    <ActivityBuckets key={key++} snapshot={busyActivity} now={Date.UTC(2026, 5, 17, 12)} drafts={{}} onDraft={noop}
      onRespond={noop} onApprove={noop} onDismiss={noop} onSteer={noop} />,
    () => host.querySelectorAll('article').length === kBusyCards, 'every card');
  return { 'first screen drawn': first, 'every card drawn': every };
}

async function settings() {
  const [first, loaded] = await drawn(<IntegrationsPanel key={key++} appVersion="1.0.0" />,
    () => host.textContent?.includes(kFullIntegrationsLoaded) ?? false, 'the loaded panel');
  return { 'first draw': first, 'loaded and drawn': loaded };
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
  return { 'open a 1 MB stored document': open, '100 KB of markdown to editor nodes': performance.now() - convert };
}

Object.assign(window, { pageBenches: { activity, settings, notes } });
