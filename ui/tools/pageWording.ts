// The page's texts must speak the system it runs on. This reads every text a user can meet in the
// page's sources (string and template literals, JSX text) with the TypeScript parser, so code,
// class names and comments never count, and reports each one that names a Mac, macOS or one of
// its programs, keys or settings panes.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

export interface WordingRule {
  name: string;
  pattern: RegExp;
}

// Case matters where the lower-case word is something else: "-apple-system" is a font name and
// "system settings" is what Linux desktops call theirs.
export const kMacWording: readonly WordingRule[] = [
  { name: 'macOS', pattern: /\bmac ?os\b|\bos x\b/i },
  { name: 'a Mac', pattern: /\bMac(?:'s|s)?\b|\bMacBook|\biMac\b/ },
  { name: 'Apple', pattern: /\bApple\b|\bx-apple/ },
  { name: 'System Settings', pattern: /\bSystem (?:Settings|Preferences)\b|\bPrivacy & Security\b/ },
  { name: 'Mac keys', pattern: /\bCmd\b|⌘|⌥|\b(?:Command|Option) ?\+/ },
  {
    name: 'Mac programs',
    pattern: /\b(?:Finder|Keychain|Safari|Spotlight|Launchpad|AppleScript|osascript|Activity Monitor|Screen Time)\b/,
  },
  { name: 'Mac hardware', pattern: /\bNeural Engine\b|\bCore ?ML\b|\bMetal\b|\bANE\b/ },
];

// Names of stored data (a source's stored name), not words about the user's desk. Each is allowed
// only in its own file.
export interface AllowedText {
  file: string;
  text: string;
  why: string;
}

// Source ids such as macos_calendar and command names such as open_macos_privacy_settings are
// no words to this check (the underscore joins them), so none needs a place here today.
export const kAllowed: readonly AllowedText[] = [];

export interface WordingFinding {
  file: string;
  line: number;
  rule: string;
  text: string;
}

export interface PageText {
  line: number;
  text: string;
}

// Module names and the keys of an import are code, not text.
function isCode(node: ts.Node): boolean {
  const parent = node.parent;
  if (!parent) return false;
  if (ts.isImportDeclaration(parent) || ts.isExportDeclaration(parent) || ts.isImportTypeNode(parent)) return true;
  if (ts.isExternalModuleReference(parent)) return true;
  if (ts.isLiteralTypeNode(parent)) return true;
  return ts.isCallExpression(parent) && parent.expression.kind === ts.SyntaxKind.ImportKeyword;
}

export function pageTexts(fileName: string, source: string): PageText[] {
  const kind = fileName.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, kind);
  const out: PageText[] = [];
  const add = (node: ts.Node, text: string) => {
    if (text.trim() === '') return;
    out.push({ line: file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1, text });
  };
  const visit = (node: ts.Node) => {
    if ((ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) && !isCode(node)) add(node, node.text);
    else if (ts.isTemplateExpression(node)) {
      add(node.head, node.head.text);
      for (const span of node.templateSpans) add(span.literal, span.literal.text);
    } else if (ts.isJsxText(node)) add(node, node.text);
    ts.forEachChild(node, visit);
  };
  visit(file);
  return out;
}

// The visible text of an HTML file: what lies between tags, and the attributes a reader sees.
export function htmlTexts(source: string): PageText[] {
  const out: PageText[] = [];
  const lines = source.split('\n');
  lines.forEach((raw, i) => {
    const line = raw.replace(/<(script|style)\b[^>]*>.*?<\/\1>/g, '');
    for (const m of line.matchAll(/>([^<]+)</g)) if (m[1].trim()) out.push({ line: i + 1, text: m[1] });
    for (const m of line.matchAll(/\b(?:title|alt|aria-label|placeholder|content)="([^"]*)"/g))
      if (m[1].trim()) out.push({ line: i + 1, text: m[1] });
  });
  return out;
}

export function findMacWording(file: string, texts: PageText[], allowed: readonly AllowedText[] = kAllowed): WordingFinding[] {
  const findings: WordingFinding[] = [];
  for (const { line, text } of texts) {
    if (allowed.some((a) => a.file === file && a.text === text)) continue;
    for (const rule of kMacWording) {
      if (rule.pattern.test(text)) {
        findings.push({ file, line, rule: rule.name, text: text.trim() });
        break;
      }
    }
  }
  return findings;
}

function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'testing') out.push(...sourceFiles(full));
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts')) {
      out.push(full);
    }
  }
  return out;
}

// Every finding in the page under `root` (the ui folder): its sources and its HTML.
export function scanPage(root: string): WordingFinding[] {
  const findings: WordingFinding[] = [];
  for (const full of sourceFiles(path.join(root, 'src'))) {
    const rel = path.relative(root, full).split(path.sep).join('/');
    findings.push(...findMacWording(rel, pageTexts(full, readFileSync(full, 'utf8'))));
  }
  findings.push(...findMacWording('index.html', htmlTexts(readFileSync(path.join(root, 'index.html'), 'utf8'))));
  return findings;
}
