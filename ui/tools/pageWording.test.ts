import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { findMacWording, htmlTexts, kAllowed, pageTexts, scanPage } from './pageWording.ts';

// Vitest runs in the ui folder (jsdom gives import.meta.url a non-file scheme).
const uiRoot = path.resolve(__dirname, '..');

const scan = (source: string, file = 'src/views/x/View.tsx') => findMacWording(file, pageTexts(file, source));

describe('the Mac wording check', () => {
  it.each([
    ['JSX text', '<p>This stays on your Mac and helps Qel.</p>', 'a Mac'],
    ['a string', "const t = 'Qel reads accounts you already have on this Mac';", 'a Mac'],
    ['a template', 'const t = `Runs on ${name} with macOS Contacts`;', 'macOS'],
    ['an attribute', '<button title="Open System Settings">x</button>', 'System Settings'],
    ['a key hint', '<span>Cmd - / Cmd + / Cmd 0</span>', 'Mac keys'],
    ['a possessive', "<p>How much runs on your Mac's GPU.</p>", 'a Mac'],
    ['hardware', "const d = 'On Apple Silicon, GPU shares memory with CPU.';", 'Apple'],
  ])('finds %s', (_what, source, rule) => {
    const found = scan(source);
    expect(found.map((f) => f.rule)).toEqual([rule]);
    expect(found[0].line).toBe(1);
  });

  it.each([
    ['a source id', "const icons = { macos_calendar: Calendar, macos_contacts: Users };"],
    ['a command name', "void invoke('open_macos_privacy_settings', { pane });"],
    ['a font stack', "el.style.font = 'ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, sans-serif';"],
    ['an import', "import { Apple } from 'lucide-react/Mac';"],
    ['a comment', '// the Mac layer lives elsewhere\nconst x = 1;'],
    ['Linux words', '<p>Open your system settings, choose Sound, then Input. Press Ctrl + 0.</p>'],
  ])('leaves %s alone', (_what, source) => {
    expect(scan(source)).toEqual([]);
  });

  it('allows a stored data name only in the file that reads it', () => {
    const allowed = [{ file: 'src/views/meetings/MeetingCalendarView.tsx', text: 'macOS Calendar', why: 'a stored calendar name' }];
    const source = "const colours = { 'macOS Calendar': 'purple' };";
    const at = (file: string) => findMacWording(file, pageTexts(file, source), allowed).map((f) => f.rule);
    expect(at('src/views/meetings/MeetingCalendarView.tsx')).toEqual([]);
    expect(at('src/views/meetings/TodayHome.tsx')).toEqual(['macOS']);
  });

  // A stale entry would allow the text again wherever it comes back in that file.
  it('allows nothing that is not there', () => {
    for (const a of kAllowed) expect(readFileSync(path.join(uiRoot, a.file), 'utf8')).toContain(a.text);
  });

  it('reads the visible text of the HTML page', () => {
    const html = '<title>Qel</title>\n<script>var s = "on this Mac";</script>\n<p title="Open Finder">Loading on this Mac</p>';
    expect(findMacWording('index.html', htmlTexts(html)).map((f) => [f.line, f.rule])).toEqual([
      [3, 'a Mac'],
      [3, 'Mac programs'],
    ]);
  });

  it('finds no Mac wording anywhere in the page', () => {
    expect(scanPage(uiRoot)).toEqual([]);
  });
});
