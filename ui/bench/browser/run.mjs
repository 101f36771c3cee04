// The page benches in a browser engine: builds the bench pages (production React), serves them
// on loopback and runs each measure a number of times after a warm-up, printing mean, median,
// min and max in ms. Pin it to two cores: taskset -c 12,13 npm run --silent bench:browser
//   QV_PAGE_BENCH_RUNS    timed runs per measure (default 30)
//   QV_PAGE_BENCH_ONLY    one of activity, settings, notes
//   QV_PAGE_BENCH_ENGINE  chromium (default), webkit or both: WebKitGTK is the engine of the
//                         program's own window, driven through qv_webkit_page (QV_WEBKIT_PAGE, the
//                         build's by default) on the display there is (run-under-xvfb.sh gives one)
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { CHROMIUM, CHROMIUM_ARGS } from '../../e2e/harness.mjs';
import { WebKitPage } from '../../e2e/webkitPage.mjs';

const engineChoice = process.env.QV_PAGE_BENCH_ENGINE ?? 'chromium';
const driver = process.env.QV_WEBKIT_PAGE ?? fileURLToPath(new URL('../../../build/tests/shell/qv_webkit_page', import.meta.url));
const engines = [];
if (engineChoice !== 'webkit') {
  if (existsSync(CHROMIUM)) engines.push('chromium');
  else console.log(`page benches in Chromium skipped: no Chromium at ${CHROMIUM}`);
}
if (engineChoice !== 'chromium') {
  if (existsSync(driver) && process.env.DISPLAY) engines.push('webkit');
  else console.log(`page benches in WebKitGTK skipped: ${process.env.DISPLAY ? `no ${driver}` : 'no display'}`);
}
if (engines.length === 0) process.exit(0);

const kWarmUp = 5;
const runs = Number(process.env.QV_PAGE_BENCH_RUNS ?? 30);
const only = process.env.QV_PAGE_BENCH_ONLY;
const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

const out = mkdtempSync(path.join(tmpdir(), 'qv-page-bench-'));
process.env.QV_PAGE_BENCH_OUT = out;
process.env.NODE_ENV = 'production';
await build({ configFile: fileURLToPath(new URL('./vite.config.ts', import.meta.url)), mode: 'production' });

const server = createServer((req, res) => {
  const name = new URL(req.url ?? '/', 'http://page').pathname;
  const file = path.join(out, name === '/' ? 'index.html' : path.normalize(name));
  try {
    const body = readFileSync(file);
    res.writeHead(200, { 'content-type': kTypes[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
}).listen(0, '127.0.0.1');
await new Promise((resolve) => server.once('listening', resolve));

const address = `http://127.0.0.1:${server.address().port}/`;
const names = ['activity', 'settings', 'notes'].filter((n) => !only || n === only);

// One engine's page: `bench(name)` runs one measure and resolves its times; `close()` ends it.
async function chromiumPage() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(address);
  await page.waitForFunction(() => 'pageBenches' in window);
  return {
    bench: async (name) => {
      const times = await page.evaluate((b) => window.pageBenches[b](), name);
      if (errors.length > 0) throw new Error(`the page failed: ${errors.join('; ')}`);
      return times;
    },
    close: () => browser.close(),
  };
}

async function webkitPage() {
  const page = await WebKitPage.open(driver, address, { width: 1280, height: 900 });
  await page.run(async () => {
    for (let n = 0; n < 400 && !('pageBenches' in window); n++) await new Promise((r) => setTimeout(r, 25));
  });
  return { bench: (name) => page.run((b) => window.pageBenches[b](), name), close: () => page.close() };
}

const results = {};
try {
  for (const engine of engines) {
    const page = await (engine === 'chromium' ? chromiumPage() : webkitPage());
    try {
      for (const name of names) {
        const samples = [];
        for (let n = 0; n < kWarmUp + runs; n++) {
          const times = await page.bench(name);
          if (n >= kWarmUp) samples.push(times);
        }
        for (const figure of Object.keys(samples[0])) {
          const v = samples.map((s) => s[figure]).sort((a, b) => a - b);
          const mean = v.reduce((a, b) => a + b, 0) / v.length;
          ((results[name] ??= {})[figure] ??= {})[engine] = { mean, median: v[v.length >> 1], min: v[0], max: v.at(-1) };
        }
      }
    } finally {
      await page.close();
    }
  }
  const cell = (f) => (f ? `mean ${f.mean.toFixed(1)}, median ${f.median.toFixed(1)}, min ${f.min.toFixed(1)}, max ${f.max.toFixed(1)}` : '-');
  for (const name of names) {
    console.log(`${name} (${runs} runs)`);
    for (const [figure, by] of Object.entries(results[name] ?? {})) {
      console.log(`  ${figure}:`);
      for (const engine of engines) console.log(`    ${engine.padEnd(8)} ${cell(by[engine])}`);
    }
  }
} finally {
  server.close();
  rmSync(out, { recursive: true, force: true });
}
