// The page benches' build for a browser: the page's own style sheet and components, with the
// core's bridge replaced by the stand-in.
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const standIn = fileURLToPath(new URL('./fakeIpc.ts', import.meta.url));

const fakeBridge: Plugin = {
  name: 'fake-bridge',
  enforce: 'pre',
  resolveId: (source, importer) => (/(^|\/)ipc$/.test(source) && importer?.includes('/src/') ? standIn : null),
};

export default defineConfig({
  root: here,
  base: './',
  logLevel: 'warn',
  plugins: [react(), tailwindcss(), fakeBridge],
  build: {
    outDir: process.env.QV_PAGE_BENCH_OUT,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 10_000,   // one bundle for all the pages is the point here
    // The fonts are the app's; the benches draw with the browser's own.
    rollupOptions: { external: (id) => id.startsWith('/fonts/') },
  },
});
