// Page model of the screens before the frame: the first-run guide and the sign-in screen.
export class Onboarding {
  constructor(page) {
    this.page = page;
  }

  button = (name) => this.page.getByRole('button', { name, exact: true });
  heading = (name) => this.page.getByRole('heading', { name });
  frame = () => this.page.getByRole('navigation', { name: 'Main' });
  today = () => this.page.getByRole('region', { name: 'Today' });

  async pickLook(name) {
    await this.page.getByRole('button', { name: new RegExp(name) }).first().click();
    await this.page.getByRole('button', { name: /^Continue with .* →$/ }).click();
  }

  // From the welcome poster to the permissions page.
  async readIntroduction() {
    await this.button('Begin →').click();
    await this.button('Continue →').click();
    await this.button('Set permissions →').click();
    await this.heading('Just two permissions to start.').waitFor();
  }

  async allowMicrophone() {
    await this.button('Allow microphone').click();
    await this.page.getByText('Granted', { exact: true }).waitFor();
  }

  skipSystemAudio = () => this.button('Skip').click();
  finishGuide = () => this.button('Continue to Qel sign-in →').click();

  async sendCode(email) {
    await this.page.getByLabel('Email address').fill(email);
    await this.button('Send code').click();
    await this.heading('Check your email for a code').waitFor();
  }

  async enterCode(code) {
    await this.page.getByLabel('6-digit code').fill(code);
  }

  signIn = () => this.button('Sign in').click();

  // Inside the page: from the press of "Sign in" to the frame's rail in the document, so the
  // figure leaves out the test's own polling.
  async timeToFrame(act) {
    await this.page.evaluate(() => {
      window.__qelSignIn = {};
      document.addEventListener('click', () => { window.__qelSignIn.pressed ??= performance.now(); }, { capture: true });
      new MutationObserver((_, observer) => {
        if (!document.querySelector('nav[aria-label="Main"]')) return;
        observer.disconnect();
        window.__qelSignIn.framed = performance.now();
      }).observe(document, { childList: true, subtree: true });
    });
    await act();
    await this.page.waitForFunction(() => window.__qelSignIn.framed !== undefined);
    return this.page.evaluate(() => window.__qelSignIn.framed - window.__qelSignIn.pressed);
  }
}
