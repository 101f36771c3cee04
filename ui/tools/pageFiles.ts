// Build plugin: adds the page's static files that do not come from the source tree: the
// fonts, copied from their npm packages under the names the style sheet uses, and the
// placeholder brand pictures. The dev server answers the same paths.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import type { Plugin } from 'vite';
import { brandFiles, type GeneratedFile } from './brandImages.ts';

// Latin subsets: the page's own texts are English; other scripts fall back to system fonts.
const kFonts: [string, string][] = [
  ['fonts/spectral-400.woff2', '@fontsource/spectral/files/spectral-latin-400-normal.woff2'],
  ['fonts/spectral-500.woff2', '@fontsource/spectral/files/spectral-latin-500-normal.woff2'],
  ['fonts/spectral-600.woff2', '@fontsource/spectral/files/spectral-latin-600-normal.woff2'],
  ['fonts/spectral-italic-400.woff2', '@fontsource/spectral/files/spectral-latin-400-italic.woff2'],
  ['fonts/spectral-italic-500.woff2', '@fontsource/spectral/files/spectral-latin-500-italic.woff2'],
  ['fonts/special-elite.woff2', '@fontsource/special-elite/files/special-elite-latin-400-normal.woff2'],
  // One variable-weight font serves all three Caveat weights.
  ['fonts/caveat-500.woff2', '@fontsource-variable/caveat/files/caveat-latin-wght-normal.woff2'],
  ['fonts/caveat-600.woff2', '@fontsource-variable/caveat/files/caveat-latin-wght-normal.woff2'],
  ['fonts/caveat-700.woff2', '@fontsource-variable/caveat/files/caveat-latin-wght-normal.woff2'],
  // The poster and sans type: Helvetica Neue is not on Linux, so Inter (OFL) comes with the page.
  ['fonts/inter-var.woff2', '@fontsource-variable/inter/files/inter-latin-wght-normal.woff2'],
];

export function pageFiles(root: string): Plugin {
  const files: GeneratedFile[] = [
    ...kFonts.map(([out, src]) => ({
      path: out,
      bytes: () => readFileSync(path.join(root, 'node_modules', src)),
    })),
    ...brandFiles(),
  ];
  const byPath = new Map(files.map((f) => [`/${f.path}`, f]));
  return {
    name: 'qel-page-files',
    generateBundle() {
      for (const f of files) this.emitFile({ type: 'asset', fileName: f.path, source: f.bytes() });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const f = byPath.get((req.url ?? '').split('?')[0]);
        if (!f) return next();
        res.end(f.bytes());
      });
    },
  };
}
