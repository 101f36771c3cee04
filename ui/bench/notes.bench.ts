// The notes page editor's conversions at the sizes a long notebook page reaches: opening a
// 1 MB stored document (repair, markdown expansion and loading into an editor), and turning
// 100 KB of markdown into editor nodes as an insertion does.
import { createEditor, $getRoot, $parseSerializedNode, type SerializedLexicalNode } from 'lexical';
import { bench, describe } from 'vitest';
import { $loadDocument, NOTE_NODES } from '../src/views/notes/NotePageEditor';
import { openStoredDocument } from '../src/views/notes/noteDocument';
import { markdownToEditorJson } from '../src/views/notes/noteMarkdown';

const text = (t: string) => ({ detail: 0, format: 0, mode: 'normal', style: '', text: t, type: 'text', version: 1 });
const para = (t: string) => ({ children: [text(t)], direction: null, format: '', indent: 0, type: 'paragraph', version: 1 });

// Plain paragraphs with some stored markdown among them, as importers leave it.
function storedDocument(bytes: number): string {
  const children: unknown[] = [];
  for (let n = 0; JSON.stringify(children).length < bytes; n++) {
    if (n % 10 === 0) children.push(para(`## Section ${n}\n- first point with **bold** text\n- second point\n1. step one\n2. step two`));
    else if (n % 10 === 5) children.push(para(`| a | b |\n|---|---|\n| ${n} | cell |`));
    else children.push(para(`Paragraph ${n}: the team agreed to ship the release after the review, with notes on risks and owners.`));
  }
  return JSON.stringify({ root: { children, direction: null, format: '', indent: 0, type: 'root', version: 1 } });
}

function markdown(bytes: number): string {
  const lines: string[] = [];
  for (let n = 0; lines.join('\n').length < bytes; n++) {
    lines.push(`## Part ${n}`, `- item with **bold** and _italic_ and a [link](https://example.com/${n})`, '- [x] done item', `1. first`, `2. second`, '> a quoted line', `Plain text ${n} with \`code\`.`, '');
  }
  return lines.join('\n');
}

const stored = storedDocument(1_000_000);
const md = markdown(100_000);

describe('notes editor', () => {
  bench('open a 1 MB stored document', () => {
    const opened = openStoredDocument(stored);
    const editor = createEditor({ nodes: NOTE_NODES, onError: (e) => { throw e; } });
    editor.update(() => void $loadDocument(opened.document), { discrete: true });
  });

  bench('100 KB of markdown to editor nodes', () => {
    const editor = createEditor({ nodes: NOTE_NODES, onError: (e) => { throw e; } });
    editor.update(
      () => {
        $getRoot().append(...markdownToEditorJson(md).map((n) => $parseSerializedNode(n as unknown as SerializedLexicalNode)));
      },
      { discrete: true },
    );
  });
});
