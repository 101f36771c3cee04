import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_PATHS, type AccountDouble } from '../../../e2e/support/accountDouble.mjs';
import type { AccountIdentity } from '../../ipc-types';
import { useAccountDouble } from '../../testing/accountDouble';
import { fakeCore } from '../../testing/fakeCore';
import { AccountSection } from './AccountSection';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

// The core's account records, kept as the account commands keep them.
function accountCore(identity: AccountIdentity | null, token: string | null = 'device-token') {
  const core = { identity, token };
  fakeCore.install({
    get_account_identity: () => core.identity,
    store_account_identity: (a) => {
      core.identity = { mode: a.mode, email: a.email, orgId: a.orgId ?? null, orgName: a.orgName ?? null } as AccountIdentity;
      return null;
    },
    get_auth_token: () => core.token,
    clear_auth_token: () => {
      core.token = null;
      return null;
    },
    clear_account_identity: () => {
      core.identity = null;
      return null;
    },
  });
  return core;
}

const personal: AccountIdentity = { mode: 'personal', email: 'pat@example.com', orgId: null, orgName: null };
const section = () => within(screen.getByRole('region', { name: 'Qel account' }));
const dialog = () => within(screen.getByRole('dialog', { name: 'Connect Qel to your Quorvane workspace' }));

async function mount(onSignOut = vi.fn()) {
  render(<AccountSection onSignOut={onSignOut} />);
  await waitFor(() => expect(screen.queryByText('Loading your account…')).toBeNull());
  return onSignOut;
}

const accountService = useAccountDouble();
let double: AccountDouble;
beforeEach(() => {
  double = accountService();
});

describe('the account section', () => {
  it.each([
    { name: 'personal', identity: personal, shown: ['Personal', 'pat@example.com'], button: 'Connect to a Quorvane workspace' },
    { name: 'workspace', identity: { mode: 'corporate', email: 'pat@acme.test', orgId: 'o1', orgName: 'Acme' } as AccountIdentity, shown: ['pat@acme.test', 'Acme'], button: 'Disconnect workspace' },
    { name: 'workspace without a name', identity: { mode: 'corporate', email: 'pat@acme.test', orgId: 'o1', orgName: null } as AccountIdentity, shown: ['Quorvane workspace'], button: 'Disconnect workspace' },
  ])('shows a $name account', async ({ identity, shown, button }) => {
    accountCore(identity);
    await mount();
    expect(section().getByText('Signed in as')).toBeTruthy();
    for (const text of shown) expect(section().getByText(text)).toBeTruthy();
    expect(section().getByRole('button', { name: button })).toBeTruthy();
    expect(section().getByRole('button', { name: 'Sign out' })).toBeTruthy();
  });

  it('offers only "Sign out" for a token without an identity', async () => {
    accountCore(null, 'device-token');
    await mount();
    expect(section().getByText('Your account is in a partial state. Sign out and sign in again to fix it.')).toBeTruthy();
    expect(section().getAllByRole('button').map((b) => b.textContent)).toEqual(['Sign out']);
  });

  it('asks for a sign-in with neither', async () => {
    accountCore(null, null);
    await mount();
    expect(section().getByText('Sign in from the Qel home screen to get started.')).toBeTruthy();
  });

  it('connects a workspace through the dialog: address, code, done', async () => {
    const core = accountCore(personal);
    double.script(ACCOUNT_PATHS.workspaceVerify, { status: 200, body: { email: 'pat@acme.test', org_id: 'o1', org_name: 'Acme' } });
    await mount();
    fireEvent.click(section().getByRole('button', { name: 'Connect to a Quorvane workspace' }));
    const send = dialog().getByRole('button', { name: 'Send code' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.change(dialog().getByLabelText('Work email'), { target: { value: ' pat@acme.test ' } });
    fireEvent.click(send);
    await dialog().findByText('We sent a 6-digit code to pat@acme.test. Enter it below.');
    fireEvent.change(dialog().getByLabelText('6-digit code'), { target: { value: '123456' } });
    fireEvent.click(dialog().getByRole('button', { name: 'Connect workspace' }));
    await dialog().findByText('Workspace connected');
    expect(dialog().getByText("Qel is now connected to Acme. Meetings will sync to your team's workspace.")).toBeTruthy();
    fireEvent.click(dialog().getByRole('button', { name: 'Done' }));
    await section().findByText('Connected to Acme. Your meetings will now sync to this workspace.');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(core.identity).toEqual({ mode: 'corporate', email: 'pat@acme.test', orgId: 'o1', orgName: 'Acme' });
    expect(section().getByRole('button', { name: 'Disconnect workspace' })).toBeTruthy();
    expect(double.requests.map((r) => [r.path, r.body])).toEqual([
      [ACCOUNT_PATHS.workspaceSend, { corporate_email: 'pat@acme.test' }],
      [ACCOUNT_PATHS.workspaceVerify, { corporate_email: 'pat@acme.test', code: '123456' }],
    ]);
  });

  it('stays on the address step for a request awaiting approval', async () => {
    accountCore(personal);
    double.script(ACCOUNT_PATHS.workspaceSend, { status: 202, body: { status: 'requested' } }, { status: 202, body: { status: 'requested', message: 'Your admin was asked.' } });
    await mount();
    fireEvent.click(section().getByRole('button', { name: 'Connect to a Quorvane workspace' }));
    fireEvent.change(dialog().getByLabelText('Work email'), { target: { value: 'pat@acme.test' } });
    fireEvent.click(dialog().getByRole('button', { name: 'Send code' }));
    await dialog().findByText("We'll send a code once your admin approves this email for the workspace.");
    fireEvent.click(dialog().getByRole('button', { name: 'Send code' }));
    await dialog().findByText('Your admin was asked.');
    expect(dialog().getByLabelText('Work email')).toBeTruthy();
  });

  it.each([
    { name: 'an error naming a workspace', error: 'No workspace exists for acme.test', want: "We couldn't find a workspace for this email. Ask your admin to set one up." },
    { name: 'another error', error: 'Code mismatch', want: "That code didn't work. Check the digits and try again." },
    { name: 'a sentence from the service', error: 'This code has expired.', want: 'This code has expired.' },
  ])('shows $name on the code step', async ({ error, want }) => {
    const core = accountCore(personal);
    double.script(ACCOUNT_PATHS.workspaceVerify, { status: 400, body: { error } });
    await mount();
    fireEvent.click(section().getByRole('button', { name: 'Connect to a Quorvane workspace' }));
    fireEvent.change(dialog().getByLabelText('Work email'), { target: { value: 'pat@acme.test' } });
    fireEvent.click(dialog().getByRole('button', { name: 'Send code' }));
    fireEvent.change(await dialog().findByLabelText('6-digit code'), { target: { value: '1' } });
    fireEvent.click(dialog().getByRole('button', { name: 'Connect workspace' }));
    expect((await dialog().findByRole('alert')).textContent).toBe(want);
    expect(core.identity).toEqual(personal);
  });

  it('disconnects to personal mode with the same address', async () => {
    const core = accountCore({ mode: 'corporate', email: 'pat@acme.test', orgId: 'o1', orgName: 'Acme' });
    await mount();
    fireEvent.click(section().getByRole('button', { name: 'Disconnect workspace' }));
    await section().findByText('Disconnected from workspace. Qel is back in personal mode.');
    expect(core.identity).toEqual({ mode: 'personal', email: 'pat@acme.test', orgId: null, orgName: null });
    expect(section().getByText('Personal')).toBeTruthy();
    expect(section().getByText('pat@acme.test')).toBeTruthy();
  });

  it('keeps the workspace when the service refuses to let go', async () => {
    const core = accountCore({ mode: 'corporate', email: 'pat@acme.test', orgId: 'o1', orgName: 'Acme' });
    double.script(ACCOUNT_PATHS.workspaceLeave, { status: 500 });
    await mount();
    fireEvent.click(section().getByRole('button', { name: 'Disconnect workspace' }));
    expect((await section().findByRole('alert')).textContent).toBe("Couldn't disconnect right now. Try again in a moment.");
    expect(core.identity?.mode).toBe('corporate');
  });

  it('signs out: clears the token and identity, then calls back', async () => {
    const core = accountCore(personal);
    const onSignOut = await mount();
    fireEvent.click(section().getByRole('button', { name: 'Sign out' }));
    await waitFor(() => expect(onSignOut).toHaveBeenCalledTimes(1));
    expect(core).toEqual({ identity: null, token: null });
    const order = fakeCore.invoke.mock.calls.map(([name]) => name);
    expect(order.indexOf('clear_auth_token')).toBeLessThan(order.indexOf('clear_account_identity'));
  });
});
