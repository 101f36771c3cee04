// Page model of a window's first screen: the splash, then the root the page boots into.
export class FirstScreen {
  constructor(page) {
    this.page = page;
  }

  splash = () => this.page.getByText('Loading the local app shell.');
  presence = () => this.page.locator('.qel-presence');

  // Resolves once the root has rendered and the main thread has come back to take input,
  // with the time since the navigation started (ms).
  async interactiveAt() {
    await this.page.waitForFunction(() => window.__QEL_REACT_BOOTED__ === true);
    await this.presence().first().waitFor();
    return this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))),
    );
  }

  // When the page's script had arrived and the document was parsed (ms since navigation start).
  loadTimes() {
    return this.page.evaluate(() => {
      const script = performance.getEntriesByType('resource').find((r) => r.name.endsWith('/assets/main.js'));
      const nav = performance.getEntriesByType('navigation')[0];
      return { script: script?.responseEnd ?? NaN, parsed: nav?.domContentLoadedEventEnd ?? NaN };
    });
  }

  decodedWidth(path) {
    return this.page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth);
          img.onerror = () => resolve(0);
          img.src = src;
        }),
      path,
    );
  }

  fontLoaded(spec) {
    return this.page.evaluate((s) => document.fonts.load(s).then((faces) => faces.length > 0), spec);
  }
}
