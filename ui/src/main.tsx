// Page entry: guards and error hooks first, the stored look before anything renders, then the
// root that the window's `view` asks for.
import './styles/main.css';
import { installErrorHooks } from './boot/errorPresenter';
import { boot } from './boot/boot';
import { installDropGuard } from './boot/dropGuard';
import { readView, wantsTransparentBackground } from './boot/routing';
import { installShellGuards } from './boot/shellGuards';
import { bridgePresent, eventsReady, invoke, IpcError, listen } from './ipc';
import { installLinkOpener } from './links';
import { applyTheme } from './theme/theme';
import { readZoom, setZoom } from './theme/zoom';
import { logFailed } from './logFailed';

installShellGuards(bridgePresent());
installDropGuard();
installErrorHooks();
applyTheme();
setZoom(readZoom());
installLinkOpener();

declare global {
  interface Window {
    qelIpc: { invoke: typeof invoke; listen: typeof listen; eventsReady: typeof eventsReady; IpcError: typeof IpcError };
  }
}
// The page's own client, reachable from the browser's console and the end-to-end tests; it
// grants nothing the page does not already have.
window.qelIpc = { invoke, listen, eventsReady, IpcError };

const view = readView(window.location.search);
if (wantsTransparentBackground(view)) {
  document.body.style.background = 'transparent';
  document.documentElement.style.background = 'transparent';
}
// Inside the app the event stream opens at once: the core sees the window's page is alive, and
// views that subscribe later share the open stream.
if (bridgePresent()) void eventsReady().catch(logFailed('events'));
void boot(view);
