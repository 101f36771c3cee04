// The notes page editor's conversions at the sizes a long notebook page reaches: opening a
// 1 MB stored document (repair, markdown expansion and loading into an editor), and turning
// 100 KB of markdown into editor nodes as an insertion does.
import { createEditor, $getRoot, $parseSerializedNode, type SerializedLexicalNode } from 'lexical';
import { bench, describe } from 'vitest';
import { $loadDocument, NOTE_NODES } from '../src/views/notes/NotePageEditor';
import { openStoredDocument } from '../src/views/notes/noteDocument';
import { markdownToEditorJson } from '../src/views/notes/noteMarkdown';
import { noteMarkdown, storedNoteDocument } from './fixtures';

const stored = storedNoteDocument(1_000_000);
const md = noteMarkdown(100_000);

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
