// Page model of the meetings views: the home, the list column, a meeting's detail and the
// "Meetings" rail item's calendar and archive tabs.
export class MeetingsPages {
  constructor(page) {
    this.page = page;
  }

  railToday = () => this.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Today' });
  railMeetings = () => this.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Meetings' });
  home = () => this.page.getByRole('region', { name: 'Today' });
  homeHeadline = () => this.home().getByRole('heading', { level: 1 });
  recentlyClosed = () => this.page.getByRole('region', { name: 'Recently closed' });
  list = () => this.page.getByLabel('Meeting list');
  // The list's meeting cards, newest first.
  cards = () => this.list().locator('div[role="button"]');
  card = (title) => this.cards().filter({ hasText: title });
  detailWhen = () => this.page.getByTestId('meeting-when');
  detailTitle = () => this.page.getByRole('heading', { level: 1 });
  titleInput = () => this.page.getByRole('textbox', { name: 'Meeting title' });
  archiveTab = () => this.page.getByRole('tab', { name: 'Archive' });
  archiveHeadline = () => this.page.getByRole('heading', { level: 1 });
  calendarBlocks = () => this.page.getByTestId('calendar-block');

  async rename(title) {
    await this.detailTitle().click();
    await this.titleInput().fill(title);
    await this.titleInput().press('Enter');
  }
}
