// What the end-to-end tests share: Debian's chromium with the flags of a quiet headless run, the
// address a core program prints for its main window, and starting and stopping the program.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { MainWindow } from './pages/mainWindow.mjs';

export const CHROMIUM = '/usr/bin/chromium';

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// When a test gives up waiting for the program or its page to come up. The test waits for the
// event itself; this only has to fit the slowest run it is part of: a sanitizer build running the
// whole suite on a busy machine.
export const START_UP_MS = 120000;

// Resolves with the address in the child's "Main window: <address>" line (the first group of
// `pattern`); rejects when the child cannot start, exits first or prints none within START_UP_MS.
export function readAddress(child, pattern, name) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const fail = (message) => {
      clearTimeout(timer);
      reject(new Error(message));
    };
    const timer = setTimeout(() => fail(`no address line; got: ${seen}`), START_UP_MS);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('error', (error) => fail(`${name} did not start: ${error.message}`));
    child.on('exit', (code) => fail(`${name} exited with ${code}`));
  });
}

// The program in headless mode on the data folder under `home`; resolves with the child once it
// printed its main window's address (`child.address`). What it writes to standard error is
// collected in `child.log` (or passed through with `passStderr`).
export async function startProgram(program, home, { passStderr = false, env = {} } = {}) {
  const child = spawn(program, ['--headless'], {
    stdio: ['ignore', 'pipe', passStderr ? 'inherit' : 'pipe'],
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), ...env },
  });
  child.log = '';
  child.stderr?.on('data', (chunk) => { child.log += chunk; });
  const line = /^Main window: (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)$/m;
  child.address = await readAddress(child, line, 'quorvane-listener');
  return child;
}

// Stops a program started above with SIGTERM and waits for it to end.
export async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

// The program as a person runs it, for the tests that record: a temporary HOME and data folder,
// the keyring test service's session bus (scripts/test-services/keyring.sh) for the sign-in,
// the private sound server (scripts/test-services/pulseaudio.sh, its null sink and the monitor
// source) and the generated tiny whisper model in place of the default speech model.
// Returns { home, dataDir, dbPath, controlDir } for startProgram(program, home, ...).
export function recordingHome(testData) {
  const home = mkdtempSync(path.join(tmpdir(), 'qv-ui-rec-'));
  const dataDir = path.join(home, 'data', 'com.quorvane.listener');
  mkdirSync(path.join(dataDir, 'models'), { recursive: true, mode: 0o700 });
  copyFileSync(path.join(testData, 'ggml-tiny-random.bin'), path.join(dataDir, 'models', 'ggml-large-v3-turbo.bin'));
  return { home, dataDir, dbPath: path.join(dataDir, 'listener.db'), controlDir: path.join(dataDir, 'control') };
}

// Why a recording test cannot run here, or false.
// Why a test of the program on the keyring test service cannot run here (false when it can);
// `sound` also asks for the private sound server, `testData` for the generated models.
// A service the set-up installs (the sound server, the keyring, Evolution Data Server): where it
// is missing a test skips, but a CI run (CI=true) fails, so a run whose service did not come up
// never looks green.
export function serviceMissing(reason) {
  if (process.env.CI === 'true' || process.env.CI === '1') throw new Error(`${reason} (a CI run needs it)`);
  return reason;
}

export function programSkip(program, { sound = false, testData } = {}) {
  if (!program) return 'QV_PROGRAM is not set (CTest sets it to the built quorvane-listener)';
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing: install Debian's chromium package`;
  if (testData !== undefined && (!testData || !existsSync(path.join(testData, 'ggml-tiny-random.bin'))))
    return 'no generated test models (make test-data)';
  if (sound && !process.env.PULSE_SERVER) return serviceMissing('no private sound server (scripts/test-services/pulseaudio.sh)');
  const bus = process.env.QV_TEST_KEYRING_BUS;
  if (!bus || bus !== process.env.DBUS_SESSION_BUS_ADDRESS)
    return serviceMissing('no keyring test service running (scripts/test-services/keyring.sh)');
  return false;
}

export function recordingSkip(program, testData) {
  return programSkip(program, { sound: true, testData: testData ?? null });
}

// In the page (any engine): signs the main window in through the core the way the sign-in
// screen does and marks the first-run guide, the look and the permissions done.
export async function signInInPage(address) {
  const { invoke } = window.qelIpc;
  await invoke('activate_local_account', { email: address });
  await invoke('store_auth_token', { token: `e2e-device-token-${Date.now()}` });
  await invoke('store_account_identity', { mode: 'personal', email: address, orgId: null, orgName: null });
  localStorage.setItem('qel-onboarding-complete', 'true');
  localStorage.setItem('quorvane.atmosphere', 'aurora');
  localStorage.setItem('quorvane.perms.mic', 'granted');
  localStorage.setItem('quorvane.perms.sysaudio', 'granted');
}

// Signs the main window in (signInInPage), then reloads so the root starts signed in (and
// dismisses the limited-hardware warning where the page shows it).
export async function signedIn(page, email = 'pat@example.com') {
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true && window.qelIpc !== undefined);
  await page.evaluate(signInInPage, email);
  await page.reload();
  await page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
  await dismissHardwareWarning(page);
}

// Runs SQL on the program's database with the sqlite3 tool (beside the running program, as
// another process would); returns its output lines.
export function sql(dbPath, statement) {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, statement], { encoding: 'utf8' });
  return out.split('\n').filter((line) => line !== '');
}

// Writes one transcript row of a session as another process would, in its own transaction.
export function insertSegment(dbPath, sessionId, { seq, text, start, speaker = 'You', source = 'microphone', index = source === 'microphone' ? 0 : 1 }) {
  const columns = sql(dbPath, "SELECT name FROM pragma_table_info('segments')");
  const scoped = columns.includes('local_scope');
  const quote = (s) => `'${s.replaceAll("'", "''")}'`;
  const values = [quote(sessionId), seq, quote(speaker), index, quote(source), quote(text), start,
    start + 1.5];
  if (scoped) values.push(`(SELECT local_scope FROM sessions WHERE id = ${quote(sessionId)})`);
  sql(dbPath, `INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, text,
               start_time, end_time${scoped ? ', local_scope' : ''}) VALUES (${values.join(', ')})`);
}

// The p-th percentile of `values` (nearest rank).
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Resolves once `check()` is truthy (polled every 50 ms); rejects with `what` after `ms`.
export async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One command call straight to the bridge with a window's token (from its address), as the page
// makes it. Resolves { ok, status, text }.
export async function coreInvoke(address, command, args = {}) {
  const url = new URL(address);
  const token = /token=([^&]+)/.exec(url.hash)?.[1] ?? '';
  const response = await fetch(new URL(`/ipc/${command}`, url.origin), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Qel-Token': decodeURIComponent(token) },
    body: JSON.stringify(args),
  });
  return { ok: response.ok, status: response.status, text: await response.text() };
}

// Where the core calls the machine's hardware limited (fewer than four cores or under 16 GB, as on
// a 2-core test machine), the page shows its warning over the foot of the window until dismissed,
// where it can cover a button a test clicks: dismiss it as a user would. Asks the core through
// the page's own bridge. Once dismissed the page keeps it away over reloads and starts.
export async function dismissHardwareWarning(page) {
  const shown = await page.evaluate(async () =>
    (await window.qelIpc.invoke('get_hardware_profile'))?.low_spec === true &&
    localStorage.getItem('quorvane.lowspec.dismissed') !== 'true');
  if (!shown) return;
  const dismiss = page.getByRole('button', { name: 'Dismiss warning' });
  await dismiss.click();
  await dismiss.waitFor({ state: 'detached' });
}

// Why a test of the program with its own window (on a virtual X server, closed by
// qv_x_close_window) that records on the private sound server cannot run here, or false.
export function windowRecordingSkip(program, closeWindow, testData) {
  if (!process.env.DISPLAY) return 'no X server here';
  if (!program || !closeWindow || !testData) return 'QV_PROGRAM, QV_X_CLOSE_WINDOW and QV_TEST_DATA are set by CTest';
  if (!process.env.PULSE_SERVER) return 'no private sound server (scripts/test-services/pulseaudio.sh)';
  return false;
}

// Whether a top-level window titled "Qel" (the program's main window) is on the X display.
export function qelWindowShown() {
  try {
    execFileSync('xprop', ['-name', 'Qel', 'WM_NAME'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Whether the main window's page that the start-up guard leaves hears events, from the log of a
// program with its own window. The guard reloads the page 3 s after start, and a control request
// sent while it reloads reaches no page. So: the guard's pass, then the page's stream open, and
// its root has asked for the account token, which it does after its recording controller
// subscribed to the control events (an earlier piece of the page may open the stream first).
// Where start-up was slow enough that the window opened after the pass, the guard found no window
// and reloaded nothing: the first page is the one that listens. The token call counts only after
// the stream the guard's page opened: the page it replaced, still booting when the guard
// navigated, can be heard asking after the pass.
export function mainPageListening(log) {
  const pass = /\[startup-ui\] (navigated main webview|main webview window was not found|failed to navigate)/.exec(log);
  if (!pass) return false;
  const from = pass[1] === 'navigated main webview' ? pass.index : 0;
  const stream = log.indexOf('[bridge] event stream opened for window main', from);
  return stream >= 0 && log.indexOf('[auth] get_auth_token called', stream) >= 0;
}

export const NOT_BUILT = 'Command not implemented yet';

// A hard link (or copy) of the program in a folder of its own under `home`: beside the build's
// program its resources/models folder would be the language-model folder.
export function ownProgramCopy(program, home) {
  mkdirSync(path.join(home, 'bin'), { recursive: true });
  const copy = path.join(home, 'bin', 'quorvane-listener');
  try {
    linkSync(program, copy);
  } catch {
    copyFileSync(program, copy);
  }
  return copy;
}

// Writes the page's screenshot `name` into `folder`, printing its path.
export async function screenshotTo(folder, page, name, options = {}) {
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, name);
  await page.screenshot({ path: file, ...options });
  console.log(`# screenshot: ${file}`);
}

// The temporary home and the browser of a test that starts the program itself, made before the
// file's tests and removed after them, with the program the test keeps in `fixture.core`.
export function programBrowserFixture(prefix, skip) {
  const fixture = { home: null, browser: null, core: null };
  before(async () => {
    if (skip) return;
    fixture.home = mkdtempSync(path.join(tmpdir(), prefix));
    fixture.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  });
  after(async () => {
    await fixture.browser?.close();
    if (fixture.core) await stopProgram(fixture.core);
    if (fixture.home) rmSync(fixture.home, { recursive: true, force: true });
  });
  return fixture;
}

// The home and browser of a recording test that drives the page from headless Chromium, made
// before the file's tests and removed after them; the test sets `core` when it starts the
// program (`openSignedIn` does), and that program is stopped afterwards too.
export function recordingBrowserFixture(testData, skip) {
  const fixture = { paths: null, core: null, browser: null };
  before(async () => {
    if (skip) return;
    fixture.paths = recordingHome(testData);
    fixture.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  });
  // Starts the program with forced alignment off and opens its main window signed in, in a new
  // page of `viewport`; the window object hears the page's answers from its first load on.
  fixture.openSignedIn = async (program, viewport, email) => {
    fixture.core = await startProgram(program, fixture.paths.home, { env: { QUORVANE_FORCED_ALIGN: '0' } });
    const page = await fixture.browser.newPage({ viewport });
    const main = new MainWindow(page);
    await page.goto(fixture.core.address);
    await signedIn(page, email);
    return { page, main };
  };
  after(async () => {
    await fixture.browser?.close();
    if (fixture.core) await stopProgram(fixture.core);
    if (fixture.paths) rmSync(fixture.paths.home, { recursive: true, force: true });
  });
  return fixture;
}
