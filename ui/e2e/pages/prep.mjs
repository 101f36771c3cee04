// Page models of the meeting prep editor (its header, two tabs, schedule fields, briefing cards
// and knowledge rows) and of the background activity view (buckets, group cards, older rows).
export class PrepEditorPage {
  constructor(page) {
    this.page = page;
  }

  railToday = () => this.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Today' });
  newMeeting = () => this.page.getByTestId('meeting-list-column').getByRole('button', { name: 'New meeting', exact: true });
  view = () => this.page.getByRole('region', { name: 'Meeting prep' });
  headerTitle = () => this.page.getByRole('textbox', { name: 'Meeting title', exact: true });
  tab = (name) => this.page.getByRole('tab', { name, exact: true });
  field = (label) => this.view().getByLabel(label, { exact: true });
  card = (title) => this.page.getByRole('article', { name: title, exact: true });
  knowledgeToggle = () => this.page.getByRole('button', { name: /^All Knowledge/ });
  factRow = (value) => this.page.getByRole('row').filter({ hasText: value });

  async addAttendee(name) {
    await this.field('Attendees / Contacts').fill(name);
    await this.field('Attendees / Contacts').press('Enter');
  }

  // Runs a row's hover action (the buttons show under the pointer).
  async factAction(value, title) {
    await this.factRow(value).hover();
    await this.factRow(value).getByTitle(title, { exact: true }).click();
  }
}

export class ActivityPage {
  constructor(page) {
    this.page = page;
  }

  rail = () => this.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Activity' });
  view = () => this.page.getByRole('region', { name: 'Background Activity', exact: true });
  bucket = (heading) => this.page.getByRole('region', { name: heading, exact: true });
  card = (label) => this.page.getByRole('article', { name: label, exact: true });

  async open() {
    await this.rail().click();
    await this.view().waitFor();
  }
}
