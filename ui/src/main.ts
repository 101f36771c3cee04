// Placeholder page until the front end lands: shows that the page reached the core, and puts
// the IPC client where end-to-end tests can drive it.
import './main.css';
import { eventsReady, invoke, IpcError, listen } from './ipc';
import { installLinkOpener } from './links';

declare global {
  interface Window {
    qelIpc: { invoke: typeof invoke; listen: typeof listen; eventsReady: typeof eventsReady; IpcError: typeof IpcError };
  }
}

window.qelIpc = { invoke, listen, eventsReady, IpcError };
installLinkOpener();

const root = document.getElementById('root');
if (root) {
  root.innerHTML = '<main class="placeholder"><h1>Qel</h1><p id="status">Connecting…</p></main>';
  const status = document.getElementById('status');
  eventsReady()
    .then(() => {
      if (status) status.textContent = 'Connected to the local core.';
    })
    .catch(() => undefined);
}
