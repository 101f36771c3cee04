// Page model of a window's first screen: the splash, then the root the page boots into.
export class FirstScreen {
  constructor(page) {
    this.page = page;
  }

  splash = () => this.page.getByText('Loading the local app shell.');
  presence = () => this.page.locator('.qel-presence');
  // The first full-window screen the root draws (the guide or sign-in); the splash's has no name.
  firstView = () => this.page.locator('main[aria-label]');

  // Before navigation: records, inside the page, when the first screen is drawn and the main
  // thread has come back to take input, so the figure does not include the test's polling.
  async install() {
    await this.page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (window.__QEL_REACT_BOOTED__ !== true || !document.querySelector('main[aria-label]')) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => { window.__qelInteractiveAt = performance.now(); }, 0));
      }).observe(document, { childList: true, subtree: true });
    });
  }

  // The time of interactivity, in ms since the navigation started.
  async interactiveAt() {
    await this.page.waitForFunction(() => window.__qelInteractiveAt !== undefined);
    return this.page.evaluate(() => window.__qelInteractiveAt);
  }

  // When the page's script had arrived and the document was parsed (ms since navigation start).
  loadTimes() {
    return this.page.evaluate(() => {
      const script = performance.getEntriesByType('resource').find((r) => r.name.endsWith('/assets/main.js'));
      const nav = performance.getEntriesByType('navigation')[0];
      return { script: script?.responseEnd ?? NaN, parsed: nav?.domContentLoadedEventEnd ?? NaN };
    });
  }

  rootVariables(names) {
    return this.page.evaluate((list) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(list.map((n) => [n, style.getPropertyValue(n).trim()]));
    }, names);
  }

  // Computed style of a throw-away element with the given classes.
  probe(className, properties) {
    return this.page.evaluate(
      ([cls, props]) => {
        const el = document.createElement('div');
        el.className = cls;
        document.body.appendChild(el);
        const style = getComputedStyle(el);
        const out = Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]));
        el.remove();
        return out;
      },
      [className, properties],
    );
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

  fontLoaded(font) {
    return this.page.evaluate((s) => document.fonts.load(s).then((faces) => faces.length > 0), font);
  }
}
