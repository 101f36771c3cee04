// The page benches in headless Chromium: builds the bench pages (production React), serves them
// on loopback and runs each measure a number of times after a warm-up, printing mean, median,
// min and max in ms. Pin it to two cores: taskset -c 12,13 npm run --silent bench:browser
//   QV_PAGE_BENCH_RUNS  timed runs per measure (default 30)
//   QV_PAGE_BENCH_ONLY  one of activity, settings, notes
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { CHROMIUM, CHROMIUM_ARGS } from '../../e2e/harness.mjs';

if (!existsSync(CHROMIUM)) {
  console.log(`page benches in a browser skipped: no Chromium at ${CHROMIUM}`);
  process.exit(0);
}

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

const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => 'pageBenches' in window);
  for (const name of ['activity', 'settings', 'notes'].filter((n) => !only || n === only)) {
    const samples = [];
    for (let n = 0; n < kWarmUp + runs; n++) {
      const times = await page.evaluate((b) => window.pageBenches[b](), name);
      if (n >= kWarmUp) samples.push(times);
    }
    if (errors.length > 0) throw new Error(`the page failed: ${errors.join('; ')}`);
    console.log(`${name} (${runs} runs)`);
    for (const figure of Object.keys(samples[0])) {
      const v = samples.map((s) => s[figure]).sort((a, b) => a - b);
      const mean = v.reduce((a, b) => a + b, 0) / v.length;
      console.log(`  ${figure}: mean ${mean.toFixed(1)}, median ${v[v.length >> 1].toFixed(1)}, min ${v[0].toFixed(1)}, max ${v.at(-1).toFixed(1)}`);
    }
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
