// Page models of the windows that float over other programs: the floating transcript and the
// heads-up answer cards. Each is a page of its own at the address the program printed for it.
export class FloatingWindow {
  constructor(page) {
    this.page = page;
  }

  row = (seq) => this.page.locator(`[data-segment-seq="${seq}"]`);
  avatars = () => this.page.getByRole('img', { name: /^Speaker: / });
  toolbar = () => this.page.getByRole('toolbar');
  labelsButton = (text) => this.page.getByRole('button', { name: text, exact: true });
  // The speaker the block holding row `seq` says it has.
  speakerOf = (seq) => this.page.locator('[data-block-speaker]').filter({ has: this.row(seq) }).getAttribute('data-block-speaker');

  // Drags the mouse over the whole text of one row, as a person selects it.
  async selectRow(seq) {
    const box = await this.row(seq).boundingBox();
    await this.page.mouse.move(box.x + 1, box.y + box.height / 2);
    await this.page.mouse.down();
    await this.page.mouse.move(box.x + box.width - 1, box.y + box.height / 2, { steps: 5 });
    await this.page.mouse.up();
  }

  // From the highlight toolbar: "Speaker", a new name, "Add".
  async assignNewSpeaker(name) {
    await this.toolbar().getByRole('button', { name: 'Speaker' }).click();
    await this.page.getByPlaceholder('New speaker name...').fill(name);
    await this.toolbar().getByRole('button', { name: 'Add' }).click();
  }
}

export class HudCardsWindow {
  constructor(page) {
    this.page = page;
  }

  live = () => this.page.getByText('LIVE', { exact: true });
  clock = () => this.page.getByTestId('hud-clock');
  listening = () => this.page.getByText('Qel is listening.');
  end = () => this.page.getByRole('button', { name: 'END' });
}
