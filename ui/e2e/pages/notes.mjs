// Page model of the notes view: the notebook sidebar, the page title and the page editor.
export class NotesPage {
  constructor(page) {
    this.page = page;
  }

  rail = () => this.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Notes' });
  tree = () => this.page.getByRole('tree', { name: 'Notebook' });
  pageRow = (title) => this.tree().getByTitle(title, { exact: true });
  createPage = () => this.page.getByRole('button', { name: 'Create page' });
  title = () => this.page.getByRole('textbox', { name: 'Page title' });
  editor = () => this.page.getByRole('textbox', { name: 'Page text' });
  attach = () => this.page.getByRole('button', { name: 'Attach file' });
  figure = () => this.page.locator('figure img');
  // A Qel work block of the page and its parts.
  qelBlock = () => this.page.getByRole('region', { name: 'Qel work block' });
  qelRequest = () => this.qelBlock().getByRole('textbox', { name: 'Qel request' });
  qelAccept = () => this.qelBlock().getByRole('button', { name: /^(Accept|Replace|Remove)$/ });

  async open() {
    await this.rail().click();
    await this.tree().waitFor();
  }
}
