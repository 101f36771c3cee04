// Page model of the main window once signed in: the frame's rail, the live meeting view and the
// answers the page got from the core (every /ipc/<command> response, in order).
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
  liveCaption = () => this.page.getByText('● LIVE · recording');
  standbyCaption = () => this.page.getByText('● STANDBY');
  error = () => this.page.getByRole('alert');
  transcript = () => this.page.getByRole('list', { name: 'Transcript' });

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

  // Texts of the transcript rows as drawn, top to bottom.
  rowTexts() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('ol[aria-label="Transcript"] > li > span:last-child')].map((s) => s.textContent));
  }

  // Before the rows are written: records in the page when each text first shows up (epoch ms).
  watchRows(texts) {
    return this.page.evaluate((wanted) => {
      window.__qelRowSeen = {};
      const look = () => {
        for (const span of document.querySelectorAll('ol[aria-label="Transcript"] > li > span:last-child')) {
          const text = span.textContent;
          if (wanted.includes(text) && window.__qelRowSeen[text] === undefined) window.__qelRowSeen[text] = Date.now();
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
