// Page model of the settings view: its tabs, the integrations panel's rows and switch, the update
// card and the profile fields.
export class SettingsPage {
  constructor(page) {
    this.page = page;
  }

  rail = () => this.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' });
  tab = (name) => this.page.getByRole('tab', { name, exact: true });
  group = (name) => this.page.getByRole('region', { name, exact: true });
  rowsOf = (group) => this.group(group).getByRole('article');
  row = (title) => this.page.getByRole('article', { name: title, exact: true });
  counter = (label) => this.page.getByLabel(label, { exact: true });
  banner = () => this.page.getByRole('region', { name: 'Accounts & Integrations' }).getByRole('status').first();
  backgroundSwitch = () => this.page.getByRole('switch', { name: 'Start Qel at sign-in and keep accounts up to date' });
  updateCard = () => this.page.getByRole('region', { name: 'Software Update' });
  checkNow = () => this.updateCard().getByRole('button', { name: 'Check Now' });
  field = (label) => this.page.getByRole('textbox', { name: label, exact: true });

  async open() {
    await this.rail().click();
    await this.tab('Accounts').waitFor();
  }

  // The Accounts tab once it answers: the account read, the rows drawn, the update card idle.
  async accountsReady() {
    await this.page.getByText('Signed in as').waitFor();
    await this.row('Calendar Accounts').waitFor();
    await this.checkNow().waitFor();
  }
}
