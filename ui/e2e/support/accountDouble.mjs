// A stand-in for the account service on 127.0.0.1 (port 0): the seven sign-in and workspace
// paths, answers scripted per path (taken in order, then the path's default), a log of every
// request, and CORS for the page's origin so a real page in Chromium can call it. Used by the
// end-to-end tests and by Vitest.
import { createServer } from 'node:http';

export const ACCOUNT_PATHS = {
  personalSend: '/api/listener/personal/send-code',
  personalVerify: '/api/listener/personal/verify-code',
  workSend: '/api/listener/send-code',
  workVerify: '/api/listener/verify-code',
  workspaceSend: '/api/listener/connect-workspace/send-code',
  workspaceVerify: '/api/listener/connect-workspace/verify-code',
  workspaceLeave: '/api/listener/disconnect-workspace',
};

// What each path answers when nothing is scripted: the happy road.
function defaultAnswer(path, body, n) {
  switch (path) {
    case ACCOUNT_PATHS.personalVerify:
      return { status: 200, body: { email: String(body.email ?? '').toLowerCase(), token: `double-token-${n}` } };
    case ACCOUNT_PATHS.workVerify:
      return { status: 200, body: { token: `double-token-${n}`, org: { id: 'org-double', name: 'Double Org' } } };
    case ACCOUNT_PATHS.workspaceVerify:
      return { status: 200, body: { email: body.corporate_email, org_id: 'org-double', org_name: 'Double Org' } };
    case ACCOUNT_PATHS.workspaceLeave:
      return { status: 200, body: {} };
    default:
      return { status: 200, body: { status: 'sent' } };
  }
}

const kLoopbackOrigin = /^http:\/\/(127\.0\.0\.1|localhost):\d+$/;

// An answer: { status, body } where body is an object (sent as JSON), a string (sent as it
// stands, '' for none) or absent; `delayMs` holds it back.
export async function startAccountDouble() {
  const scripted = new Map();
  const requests = [];
  let count = 0;
  const server = createServer((req, res) => {
    const origin = req.headers.origin;
    if (origin && kLoopbackOrigin.test(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'POST');
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
      res.writeHead(204).end();
      return;
    }
    let raw = '';
    req.on('data', (chunk) => { raw += chunk; });
    req.on('end', async () => {
      let body = {};
      try { body = raw ? JSON.parse(raw) : {}; } catch { body = { unparsed: raw }; }
      const path = req.url ?? '';
      requests.push({ method: req.method, path, body, authorization: req.headers.authorization ?? null,
        contentType: req.headers['content-type'] ?? null, at: Date.now() });
      const known = Object.values(ACCOUNT_PATHS).includes(path) && req.method === 'POST';
      const answer = !known ? { status: 404, body: { error: 'Not found.' } }
        : scripted.get(path)?.shift() ?? defaultAnswer(path, body, ++count);
      if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
      const text = answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      if (text !== '') res.setHeader('Content-Type', 'application/json');
      res.writeHead(answer.status ?? 200).end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    script(path, ...answers) {
      scripted.set(path, [...(scripted.get(path) ?? []), ...answers]);
    },
    reset() {
      scripted.clear();
      requests.length = 0;
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
