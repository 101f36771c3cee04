/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { pageFiles } from './tools/pageFiles.ts';

const root = fileURLToPath(new URL('.', import.meta.url));

// Fixed output names: the core serves the built files from a table keyed by path, and its
// tests name "/assets/main.js" and "/assets/main.css". The window roots of the secondary
// windows are separate chunks, loaded only by the window whose view asks for them.
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss(), pageFiles(root)],
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    // No data: addresses: the page's policy allows images and fonts from the app only.
    assetsInlineLimit: 0,
    rollupOptions: {
      // The style sheet names the fonts by their served paths; pageFiles adds the files.
      external: (id) => id.startsWith('/fonts/'),
      output: {
        entryFileNames: 'assets/main.js',
        chunkFileNames: 'assets/[name].js',
        // One style sheet for the whole page.
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/main.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tools/**/*.test.ts'],
    restoreMocks: true,
    setupFiles: ['src/testing/setup.ts'],
    // The first screen draws five animated scenes; jsdom takes a quarter of a second for them on
    // an idle machine and many times that on a busy one. A time-out here is not a finding.
    testTimeout: 20_000,
    benchmark: { include: ['bench/**/*.bench.ts'] },
  },
});
