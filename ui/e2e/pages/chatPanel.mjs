// Page model of the chat side panel on the right edge of the main window.
export class ChatPanel {
  constructor(page) {
    this.page = page;
  }

  panel = () => this.page.getByRole('complementary', { name: 'Chat' });
  input = () => this.panel().getByRole('textbox', { name: 'Message' });
  answers = () => this.panel().locator('[data-role="assistant"]');
  notices = () => this.panel().locator('[data-role="system"]');
  clearTarget = () => this.panel().getByRole('button', { name: 'Clear selected note' });

  async ask(text) {
    await this.input().fill(text);
    await this.input().press('Enter');
  }
}
