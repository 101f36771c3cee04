// A page in WebKitGTK, the engine of the program's own windows, through qv_webkit_page (tests/
// shell/webkit_page.cpp) on the display the caller has (run-under-xvfb.sh starts one): open an
// address at a size, run an async function body in the page, resize, take a screenshot.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export class WebKitPage {
  static async open(driver, url, { width, height }) {
    const page = new WebKitPage(driver);
    await page.send({ op: 'open', url, width, height });
    return page;
  }

  constructor(driver) {
    this.child = spawn(driver, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env } });
    this.waiting = [];
    this.closed = new Promise((resolve) => this.child.once('exit', resolve));
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
    });
  }

  send(command) {
    return new Promise((resolve, reject) => {
      this.waiting.push((line) => {
        const reply = JSON.parse(line);
        if (reply.ok) resolve(reply.value);
        else reject(new Error(`${command.op}: ${reply.error}`));
      });
      this.child.stdin.write(`${JSON.stringify(command)}\n`);
    });
  }

  // The awaited value of `fn(...args)` run in the page; `fn` is a function of this file's
  // source, sent as text, so it can use nothing from here.
  run(fn, ...args) {
    return this.send({ op: 'run', body: `return await (${fn.toString()})(...${JSON.stringify(args)});` });
  }

  resize(width, height) {
    return this.send({ op: 'size', width, height });
  }

  screenshot(path) {
    return this.send({ op: 'shot', path });
  }

  async close() {
    if (this.child.exitCode === null) this.child.stdin.end(`${JSON.stringify({ op: 'quit' })}\n`);
    await this.closed;
  }
}
