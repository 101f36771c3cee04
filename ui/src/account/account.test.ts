import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_PATHS, type AccountDouble } from '../../e2e/support/accountDouble.mjs';
import { useAccountDouble } from '../testing/accountDouble';
import { fakeCore } from '../testing/fakeCore';
import {
  bearerAllowed, disconnectWorkspace, forgetAccountServiceBase, NO_SERVICE_LOG, NO_SERVICE_MESSAGE, OFFLINE_MESSAGE, sendPersonalCode, sendWorkCode, sendWorkspaceCode,
  verifyPersonalCode, verifyWorkCode, verifyWorkspaceCode,
} from './accountService';
import { friendlyErrorMessage } from './friendlyError';
import { getAccountIdentity, getMeetingSyncSettings } from './identity';

vi.mock('../ipc', async () => (await import('../testing/fakeCore')).ipcModule);

const FALLBACK = 'fallback';

describe('friendlyErrorMessage', () => {
  it.each([
    ['a status line', 'Server error (500)'],
    ['too short', 'Bad.'],
    ['a lower-case start', 'the code is wrong.'],
    ['a lower-case start after spaces', '   code expired.'],
    ['a type error', 'TypeError: x is undefined.'],
    ['brackets', 'Expired (try again).'],
    ['the word status', 'Status unknown.'],
    ['the words cannot read', 'Cannot read this one.'],
    ['no closing mark', 'Your code expired'],
    ['a backslash', 'Path C:\\x is wrong.'],
    ['241 characters', `${'A'.repeat(240)}.`],
    ['empty', ''],
  ])('%s gives the fallback', (_, message) => {
    expect(friendlyErrorMessage(new Error(message), FALLBACK)).toBe(FALLBACK);
  });

  it.each([
    ['a full sentence', 'Your code expired. Ask for a new one.'],
    ['trailing blanks', 'Try again later!  '],
    ['240 characters', `${'A'.repeat(239)}.`],
    ['a word that only contains a banned one', 'Your nullable stacks are fine.'],
    ['the offline text', OFFLINE_MESSAGE],
  ])('%s is shown', (_, message) => {
    expect(friendlyErrorMessage(new Error(message), FALLBACK)).toBe(message);
  });

  it.each([['a string', 'Your code expired.'], ['an object', { message: 'Your code expired.' }], ['null', null]])(
    '%s is no error object: fallback',
    (_, value) => expect(friendlyErrorMessage(value, FALLBACK)).toBe(FALLBACK),
  );
});

describe('account service requests', () => {
  const accountService = useAccountDouble();
  let double: AccountDouble;
  beforeEach(() => {
    double = accountService();
    // A trailing slash on the setting is dropped.
    fakeCore.setPageSettings({ accountServiceBase: `${double.url}/` });
    fakeCore.install({ get_auth_token: () => 'device-token' });
  });

  it('posts each request to its path with its body, the bearer only where it belongs', async () => {
    await sendPersonalCode('a@b.test');
    await verifyPersonalCode('a@b.test', '123456');
    await sendWorkCode('w@corp.test');
    await verifyWorkCode('w@corp.test', '654321');
    await sendWorkspaceCode('w@corp.test');
    await verifyWorkspaceCode('w@corp.test', '111111');
    await disconnectWorkspace();
    expect(double.requests.map((r) => [r.path, r.body, r.authorization])).toEqual([
      [ACCOUNT_PATHS.personalSend, { email: 'a@b.test', source: 'listener_app_personal' }, null],
      [ACCOUNT_PATHS.personalVerify, { email: 'a@b.test', code: '123456' }, null],
      [ACCOUNT_PATHS.workSend, { email: 'w@corp.test', source: 'listener_app' }, null],
      [ACCOUNT_PATHS.workVerify, { email: 'w@corp.test', code: '654321' }, null],
      [ACCOUNT_PATHS.workspaceSend, { corporate_email: 'w@corp.test' }, 'Bearer device-token'],
      [ACCOUNT_PATHS.workspaceVerify, { corporate_email: 'w@corp.test', code: '111111' }, 'Bearer device-token'],
      [ACCOUNT_PATHS.workspaceLeave, {}, 'Bearer device-token'],
    ]);
    expect(double.requests[0].contentType).toBe('application/json');
    expect(double.requests[6].contentType).toBeNull();
  });

  it.each([
    { name: '4xx with an error text', answer: { status: 400, body: { error: 'Code expired.' } }, send: 'Code expired.', verify: 'Code expired.' },
    { name: 'bare 500', answer: { status: 500 }, send: 'Server error (500)', verify: 'Verification failed (500)' },
    { name: '429 with unparsable body', answer: { status: 429, body: '<html>' }, send: 'Server error (429)', verify: 'Verification failed (429)' },
    { name: '403 with an empty error', answer: { status: 403, body: { error: '' } }, send: 'Server error (403)', verify: 'Verification failed (403)' },
  ])('$name', async ({ answer, send, verify }) => {
    double.script(ACCOUNT_PATHS.personalSend, answer);
    double.script(ACCOUNT_PATHS.personalVerify, answer);
    await expect(sendPersonalCode('a@b.test')).rejects.toThrow(new Error(send));
    await expect(verifyPersonalCode('a@b.test', '1')).rejects.toThrow(new Error(verify));
  });

  it('takes 202 for the work code and an empty body as an empty object', async () => {
    double.script(ACCOUNT_PATHS.workSend, { status: 202, body: { status: 'requested' } });
    expect(await sendWorkCode('w@corp.test')).toEqual({ status: 'requested' });
    double.script(ACCOUNT_PATHS.personalSend, { status: 200 }, { status: 200, body: 'not json' });
    expect(await sendPersonalCode('a@b.test')).toEqual({});
    expect(await sendPersonalCode('a@b.test')).toEqual({});
  });

  it.each(['Failed to fetch', 'Load failed', 'NetworkError when attempting to fetch resource.'])(
    'a fetch failure "%s" reads as offline',
    async (message) => {
      vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError(message));
      await expect(sendPersonalCode('a@b.test')).rejects.toThrow(new Error(OFFLINE_MESSAGE));
    },
  );

  it('passes other fetch failures through', async () => {
    const odd = new Error('The operation was aborted.');
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(odd);
    await expect(sendPersonalCode('a@b.test')).rejects.toBe(odd);
  });

  it('keeps the device token from a plain-http outside address', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    fakeCore.setPageSettings({ accountServiceBase: 'http://accounts.example' });
    forgetAccountServiceBase();
    await expect(sendWorkspaceCode('w@corp.test')).rejects.toThrow();
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(fakeCore.calls('get_auth_token')).toHaveLength(0);
    expect(log.mock.calls[0][0]).toContain('refusing to send the device token');
  });

  it.each([
    ['https://accounts.example', true],
    ['http://127.0.0.1:9000', true],
    ['http://localhost:9000', true],
    ['http://[::1]:9000', true],
    ['http://accounts.example', false],
    ['http://127.0.0.1.example', false],
    ['', false],
  ])('bearer to %s allowed: %s', (base, want) => expect(bearerAllowed(base)).toBe(want));

  it('refuses to guess an address when none is set, and says so on screen and in the console', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.setPageSettings({ accountServiceBase: '' });
    forgetAccountServiceBase();
    const failed = await sendPersonalCode('a@b.test').catch((err: unknown) => err);
    expect(failed).toBeInstanceOf(Error);
    expect((failed as Error).message).toBe(NO_SERVICE_MESSAGE);
    expect(friendlyErrorMessage(failed, 'fallback')).toBe(NO_SERVICE_MESSAGE);
    expect(log).toHaveBeenCalledWith(NO_SERVICE_LOG);
    expect(double.requests).toHaveLength(0);
  });
});

describe('account records through the core', () => {
  beforeEach(() => fakeCore.reset());

  it.each([
    { name: 'a corporate record', record: { mode: 'corporate', email: 'a@b.test', orgId: 'o', orgName: 'O' }, want: { mode: 'corporate', email: 'a@b.test', orgId: 'o', orgName: 'O' } },
    { name: 'missing org fields', record: { mode: 'personal', email: 'a@b.test' }, want: { mode: 'personal', email: 'a@b.test', orgId: null, orgName: null } },
    { name: 'no e-mail', record: { mode: 'personal', email: '' }, want: null },
    { name: 'an unknown mode', record: { mode: 'team', email: 'a@b.test' }, want: null },
    { name: 'nothing stored', record: null, want: null },
    { name: 'a failed read', record: new Error('keyring locked'), want: null },
  ])('identity from $name', async ({ record, want }) => {
    fakeCore.install({
      get_account_identity: () => {
        if (record instanceof Error) throw record;
        return record;
      },
    });
    expect(await getAccountIdentity()).toEqual(want);
  });

  it('reads meeting-sync switches as booleans, missing ones off, all off on failure', async () => {
    fakeCore.install({ get_meeting_sync_settings: () => ({ corporate: true, auto: 1 }) });
    expect(await getMeetingSyncSettings()).toEqual({ corporate: true, auto: true, include_raw: false });
    fakeCore.install({ get_meeting_sync_settings: () => { throw new Error('no'); } });
    expect(await getMeetingSyncSettings()).toEqual({ corporate: false, auto: false, include_raw: false });
  });
});
