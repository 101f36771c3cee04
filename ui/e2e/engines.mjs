// The real program's page in both engines it is seen in, behind one small interface, so a page
// test runs the same steps in each: Chromium (a browser tab, through playwright-core) and
// WebKitGTK (the program's own window engine, through qv_webkit_page on the display that
// run-under-xvfb.sh gives the test). The steps are functions run in the page; before each one the
// helpers below are installed in the page, so a step finds, types and clicks the same way in both
// and the engine never needs a driver's own locators.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, signInInPage } from './harness.mjs';
import { WebKitPage } from './webkitPage.mjs';

// Why the WebKitGTK half cannot run here (false when it can).
export function webkitSkip() {
  if (!process.env.DISPLAY) return 'no X server here (run-under-xvfb.sh gives one)';
  if (!process.env.QV_WEBKIT_PAGE) return 'QV_WEBKIT_PAGE is set by CTest';
  return false;
}

// In the page: `window.qv`, the steps' helpers. Sent as text, so it uses nothing from this file.
// Every wait polls every 50 ms and throws with what it waited for.
function installHelpers() {
  if (window.qv) return;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const textOf = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
  // The elements of `selector` whose text holds `text`, or matches it when it is a RegExp (all of
  // them without one).
  const all = (selector, text = null) =>
    [...document.querySelectorAll(selector)].filter((el) =>
      text === null || (text instanceof RegExp ? text.test(textOf(el)) : textOf(el).includes(text)));
  const until = async (check, what, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = check();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  };
  const find = (selector, text = null, ms) =>
    until(() => all(selector, text)[0], `${selector}${text === null ? '' : ` holding "${text}"`}`, ms);
  // React keeps an input's value itself: the native setter and an input event reach its state.
  const setValue = (el, value) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
      : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  };
  window.qv = {
    sleep,
    textOf,
    all,
    until,
    find,
    async click(selector, text = null) {
      const el = await find(selector, text);
      el.click();
      return el;
    },
    async type(selector, value) {
      const el = await find(selector);
      el.focus();
      setValue(el, value);
      return el;
    },
    async press(selector, key) {
      const el = await find(selector);
      el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      return el;
    },
    async booted() {
      await until(() => window.__QEL_REACT_BOOTED__ === true && window.qelIpc, 'the page to boot', 30000);
    },
  };
}

// A step that fails leaves a screenshot of the page as it was, beside the test's others.
const kFailedShots = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'failed-steps');
let failedShots = 0;

async function failedStep(engine, fn, error) {
  const file = path.join(kFailedShots, `${engine.name}-${++failedShots}-${fn.name || 'step'}.png`);
  mkdirSync(kFailedShots, { recursive: true });
  await engine.screenshot(file).then(() => console.log(`# failed step's screenshot: ${file}`), () => undefined);
  throw error;
}

// A step's answer comes back as JSON: an element a helper resolved is no answer.
const stepSource = (fn, args) =>
  `(async () => { (${installHelpers.toString()})(); const r = await (${fn.toString()})(...${JSON.stringify(args)}); return r instanceof Node ? null : r; })()`;

class ChromiumEngine {
  name = 'chromium';

  static async open(browser, url, size) {
    const engine = new ChromiumEngine();
    engine.context = await browser.newContext({ viewport: size });
    engine.page = await engine.context.newPage();
    await engine.goto(url);
    return engine;
  }

  async goto(url) {
    await this.page.goto(url);
  }

  // A tab whose program came back reloads itself once; a reload asked at that moment is cut
  // short by it (ERR_ABORTED), and the one asked again loads after it.
  async reload() {
    try {
      await this.page.reload();
    } catch (error) {
      if (!String(error?.message).includes('ERR_ABORTED')) throw error;
      await this.page.reload();
    }
  }

  run(fn, ...args) {
    return this.page.evaluate(stepSource(fn, args)).catch((error) => failedStep(this, fn, error));
  }

  resize(width, height) {
    return this.page.setViewportSize({ width, height });
  }

  screenshot(file) {
    return this.page.screenshot({ path: file });
  }

  close() {
    return this.context.close();
  }
}

class WebKitEngine {
  name = 'webkit';

  static async open(url, size) {
    const engine = new WebKitEngine();
    engine.page = await WebKitPage.open(process.env.QV_WEBKIT_PAGE, url, size);
    engine.size = size;
    return engine;
  }

  async goto(url) {
    await this.page.send({ op: 'open', url, width: this.size.width, height: this.size.height });
  }

  // The driver has no reload: the page reloads itself, and the next page is the one without the mark.
  async reload() {
    await this.page.send({ op: 'run', body: 'window.__qvBeforeReload = true; setTimeout(() => location.reload(), 0); return null;' });
    for (let n = 0; ; n++) {
      const fresh = await this.page.send({ op: 'run', body: 'return window.__qvBeforeReload !== true && document.readyState === "complete";' }).catch(() => false);
      if (fresh) return;
      if (n > 600) throw new Error('the WebKitGTK page did not reload');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  run(fn, ...args) {
    return this.page.send({ op: 'run', body: `return await ${stepSource(fn, args)};` }).catch((error) => failedStep(this, fn, error));
  }

  resize(width, height) {
    this.size = { width, height };
    return this.page.resize(width, height);
  }

  screenshot(file) {
    return this.page.screenshot(file);
  }

  close() {
    return this.page.close();
  }
}

// The engines a test runs in: Chromium always, WebKitGTK where it can run here. A CI run without
// WebKitGTK fails instead of passing on one engine.
export function engineNames() {
  const why = webkitSkip();
  if (why && (process.env.CI === 'true' || process.env.CI === '1')) throw new Error(`${why} (a CI run needs WebKitGTK)`);
  return why ? ['chromium'] : ['chromium', 'webkit'];
}

// Starts the browsers the engines need (Chromium once, shared by its pages); `open` makes a page
// of one engine at `url`, booted. `close` ends them all.
export async function engines() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  const pages = [];
  return {
    async open(name, url, size = { width: 900, height: 700 }) {
      const engine = name === 'webkit' ? await WebKitEngine.open(url, size) : await ChromiumEngine.open(browser, url, size);
      pages.push(engine);
      await engine.run(() => window.qv.booted());
      return engine;
    },
    // A page of one engine signed in the way the sign-in screen signs in (harness.signInInPage),
    // reloaded so the root starts signed in.
    async openSignedIn(name, url, size, email = 'pat@example.com') {
      const engine = await this.open(name, url, size);
      await engine.run(signInInPage, email);
      await this.reload(engine);
      return engine;
    },
    // Reloads `engine`'s page and waits for it to boot again.
    async reload(engine) {
      await engine.reload();
      await engine.run(() => window.qv.booted());
    },
    async close() {
      for (const p of pages) await p.close().catch(() => undefined);
      await browser.close();
    },
  };
}

// The views' entering spring, which a screenshot would catch half faded.
const kSettleMs = 700;

// Writes `engine`'s screenshot `name` (its engine's name is put in front) into `folder`.
export async function shot(folder, engine, name) {
  await new Promise((resolve) => setTimeout(resolve, kSettleMs));
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, `${engine.name}-${name}.png`);
  await engine.screenshot(file);
  console.log(`# screenshot: ${file}`);
}
