// Page model of the main window once signed in: the frame's rail, the live meeting view with its
// captions, and the answers the page got from the core (every /ipc/<command> response, in order).
export class MainWindow {
  constructor(page) {
    this.page = page;
    this.answers = [];
    page.on('response', async (response) => {
      const match = /\/ipc\/([^?]+)$/.exec(new URL(response.url()).pathname);
      if (!match) return;
      const entry = { command: decodeURIComponent(match[1]), status: response.status(), text: '' };
      this.answers.push(entry);
      entry.text = await response.text().catch(() => '');
    });
  }

  meetNow = () => this.page.getByRole('button', { name: 'Meet Now' });
  rail = () => this.page.getByRole('navigation', { name: 'Main' });
  // The rail's figure while a meeting records.
  listening = () => this.rail().getByRole('img', { name: 'Qel is listening' }).first();
  // Live with or without a known title ("● LIVE · recording" or "● LIVE · {title}").
  liveCaption = () => this.page.getByText(/^● LIVE · /);
  standbyCaption = () => this.page.getByText('● STANDBY');
  startListening = () => this.page.getByRole('button', { name: 'Start Listening' });
  endButton = () => this.page.getByRole('button', { name: 'End', exact: true });
  timer = () => this.page.getByLabel('Elapsed time');
  error = () => this.page.getByRole('alert');
  captions = () => this.page.getByRole('log', { name: 'Live captions' });
  header = () => this.page.getByRole('banner', { name: 'Meeting controls' });

  // The first answer to `command` (waits for it), { command, status, text }.
  async answerTo(command, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
      const found = this.answers.find((a) => a.command === command && (a.status !== 200 || a.text !== ''));
      if (found) {
        await new Promise((resolve) => setTimeout(resolve, 20));   // let its body arrive
        return found;
      }
      if (Date.now() > end) throw new Error(`the page never called ${command}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // The core's "Command not implemented yet" for `command`, as the page last got it.
  missing(command) {
    return this.answers.some((a) => a.command === command && a.text.startsWith('Command not implemented yet'));
  }

  // The caption line's words as drawn, joined by blanks.
  async captionText() {
    const text = await this.page.evaluate(() => document.querySelector('[data-caption-strip]')?.textContent ?? '');
    return text.trim();
  }

  // Before the rows are written: records in the page when each text first shows up in the
  // caption line (epoch ms). A text shows once all its words are drawn.
  watchRows(texts) {
    return this.page.evaluate((wanted) => {
      window.__qelRowSeen = {};
      const look = () => {
        const line = document.querySelector('[data-caption-strip]')?.textContent ?? '';
        for (const text of wanted) {
          if (window.__qelRowSeen[text] === undefined && line.includes(`${text} `)) window.__qelRowSeen[text] = Date.now();
        }
      };
      new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
      look();
    }, texts);
  }

  rowsSeen() {
    return this.page.evaluate(() => window.__qelRowSeen ?? {});
  }
}
