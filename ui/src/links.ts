// Links that ask for a new window ("_blank") open in the user's browser or mail program, not
// inside the app's window.
import { showToast } from './boot/errorPresenter';
import { invoke } from './ipc';

const OPENABLE = /^(https?:\/\/|mailto:|tel:)/;

export function installLinkOpener(): void {
  document.addEventListener('click', (event) => {
    const start = event.target instanceof Element ? event.target : null;
    const link = start?.closest('a');
    // A link that asks first (a model's) prevents the click's default until the user says yes.
    if (!link || event.defaultPrevented) return;
    const href = link.getAttribute('href') ?? '';
    if (href === '' || !OPENABLE.test(href) || link.target !== '_blank') return;
    event.preventDefault();
    // The press is the user's: a link that cannot be opened says why, in the page's toast.
    invoke('plugin:shell|open', { path: href }).catch((err) => {
      console.error('[links] open failed:', err);
      showToast(err);
    });
  });
}
