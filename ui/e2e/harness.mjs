// What the end-to-end tests share: Debian's chromium with the flags of a quiet headless run, the
// address a core program prints for its main window, and starting and stopping the program.
import { spawn } from 'node:child_process';
import path from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Resolves with the address in the child's "Main window: <address>" line (the first group of
// `pattern`); rejects when the child exits first or prints none within 20 s.
export function readAddress(child, pattern, name) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no address line; got: ${seen}`)), 20000);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`${name} exited with ${code}`)));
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
