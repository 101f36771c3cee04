import { defineConfig } from 'vite';

// Fixed output names: the core serves the built files from a table keyed by path, and its
// tests name "/assets/main.js" and "/assets/main.css".
export default defineConfig({
  base: './',
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/main.js',
        chunkFileNames: 'assets/[name].js',
        // One style sheet for the whole page.
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/main.css' : 'assets/[name][extname]',
      },
    },
  },
});
