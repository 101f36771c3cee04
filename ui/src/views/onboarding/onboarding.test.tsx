import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_PATHS, type AccountDouble } from '../../../e2e/support/accountDouble.mjs';
import { forgetAccountServiceBase, NO_SERVICE_MESSAGE } from '../../account/accountService';
import { useAccountDouble } from '../../testing/accountDouble';
import { fakeCore } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { requestMicrophone, requestSystemAudio } from './firstRun';
import { FirstRunGuide } from './FirstRunGuide';
import { SignInScreen } from './SignInScreen';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const press = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

// A core that keeps what sign-in hands it, in call order.
function recordingCore() {
  const order: string[] = [];
  fakeCore.install({
    activate_local_account: (a) => { order.push(`activate ${a.email}`); return 'scope'; },
    store_auth_token: (a) => { order.push(`token ${a.token}`); return null; },
    store_account_identity: (a) => { order.push(`identity ${JSON.stringify(a)}`); return null; },
  });
  return order;
}

describe('sign-in screen', () => {
  const accountService = useAccountDouble();
  let double: AccountDouble;
  beforeEach(() => {
    double = accountService();
    resetPage();
  });

  async function toCodeStep(address: string) {
    type('Email address', address);
    await act(async () => press('Send code'));
    await screen.findByText('Check your email for a code');
  }

  it('personal: activates the returned address, then the token, then the identity', async () => {
    const order = recordingCore();
    double.script(ACCOUNT_PATHS.personalVerify, { status: 200, body: { email: 'pat@example.com', token: 'T1' } });
    const done = vi.fn();
    render(<SignInScreen onComplete={done} />);
    await toCodeStep('  Pat@Example.com ');
    expect(screen.getByText('We sent a 6-digit code to Pat@Example.com. Enter it below.')).toBeTruthy();
    type('6-digit code', ' 123456 ');
    await act(async () => press('Sign in'));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(order).toEqual([
      'activate pat@example.com',
      'token T1',
      'identity {"mode":"personal","email":"pat@example.com","orgId":null,"orgName":null}',
    ]);
    expect(double.requests.map((r) => r.body)).toEqual([
      { email: 'Pat@Example.com', source: 'listener_app_personal' },
      { email: 'Pat@Example.com', code: '123456' },
    ]);
  });

  it.each([
    { name: 'with an org', org: { id: ' org-7 ', name: 'Acme' }, identity: { mode: 'corporate', email: 'ana@acme.test', orgId: 'org-7', orgName: 'Acme' } },
    { name: 'with an org without a name', org: { id: 'org-7' }, identity: { mode: 'corporate', email: 'ana@acme.test', orgId: 'org-7', orgName: null } },
    { name: 'without org.id', org: { id: '  ', name: 'Acme' }, identity: { mode: 'personal', email: 'ana@acme.test', orgId: null, orgName: null } },
    { name: 'without org', org: null, identity: { mode: 'personal', email: 'ana@acme.test', orgId: null, orgName: null } },
  ])('work address $name', async ({ org, identity }) => {
    const order = recordingCore();
    double.script(ACCOUNT_PATHS.workSend, { status: 202, body: { status: 'sent' } });
    double.script(ACCOUNT_PATHS.workVerify, { status: 200, body: { token: 'T2', org } });
    const done = vi.fn();
    render(<SignInScreen onComplete={done} />);
    press('I have a Quorvane work email');
    expect(screen.getByText('Sign in with your work email — your admin must have approved this address.')).toBeTruthy();
    await toCodeStep(' Ana@Acme.test ');
    type('6-digit code', '654321');
    await act(async () => press('Sign in'));
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(order).toEqual(['activate Ana@Acme.test', 'token T2', `identity ${JSON.stringify(identity)}`]);
    expect(double.requests[0].body).toEqual({ email: 'Ana@Acme.test', source: 'listener_app' });
  });

  it('a waitlist answer stays on the e-mail step with its note', async () => {
    double.script(ACCOUNT_PATHS.personalSend, { status: 200, body: { status: 'requested' } }, { status: 200, body: { status: 'requested', message: 'You are on the list.' } });
    render(<SignInScreen onComplete={() => {}} />);
    type('Email address', 'new@example.com');
    await act(async () => press('Send code'));
    expect(await screen.findByText("Thanks — we got your request. We'll email you when your account is ready.")).toBeTruthy();
    expect(screen.getByText('Sign in to Qel')).toBeTruthy();
    await act(async () => press('Send code'));
    expect(await screen.findByText('You are on the list.')).toBeTruthy();
  });

  it('a blank address sends nothing and leaves both buttons disabled', async () => {
    render(<SignInScreen onComplete={() => {}} />);
    type('Email address', '   ');
    expect((screen.getByRole('button', { name: 'Send code' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'I already have a code' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fireEvent.submit(screen.getByLabelText('Email address')));
    expect(double.requests).toHaveLength(0);
  });

  it.each([
    { name: 'a service sentence', answer: { status: 400, body: { error: 'Your code expired. Ask for a new one.' } }, shown: 'Your code expired. Ask for a new one.' },
    { name: 'a bare 500', answer: { status: 500 }, shown: "That code didn't work. Check the digits and try again." },
  ])('a failed verify shows $name and stays on the code step', async ({ answer, shown }) => {
    recordingCore();
    double.script(ACCOUNT_PATHS.personalVerify, answer);
    const done = vi.fn();
    render(<SignInScreen onComplete={done} />);
    await toCodeStep('pat@example.com');
    type('6-digit code', '1');
    await act(async () => press('Sign in'));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', shown);
    expect(screen.getByText('Check your email for a code')).toBeTruthy();
    expect(fakeCore.calls('activate_local_account')).toHaveLength(0);
    expect(done).not.toHaveBeenCalled();
  });

  it('a send failure shows the send fallback', async () => {
    double.script(ACCOUNT_PATHS.personalSend, { status: 503 });
    render(<SignInScreen onComplete={() => {}} />);
    type('Email address', 'pat@example.com');
    await act(async () => press('Send code'));
    expect((await screen.findByRole('alert')).textContent).toBe("We couldn't send the code. Check your internet and try again.");
  });

  it('a code the user already has is asked for without claiming one was sent', async () => {
    render(<SignInScreen onComplete={() => {}} />);
    type('Email address', 'pat@example.com');
    await act(async () => press('I already have a code'));
    expect(screen.getByText('Enter the 6-digit code you already have for pat@example.com.')).toBeTruthy();
    expect(screen.queryByText(/We sent/)).toBeNull();
    expect(double.requests).toHaveLength(0);
    // A code sent from this screen to the same address is named as sent.
    await act(async () => press('Use a different email'));
    await act(async () => press('Send code'));
    expect(await screen.findByText('We sent a 6-digit code to pat@example.com. Enter it below.')).toBeTruthy();
  });

  it('without an account service both steps say so instead of blaming the network', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.setPageSettings({ accountServiceBase: '' });
    forgetAccountServiceBase();
    render(<SignInScreen onComplete={() => {}} />);
    type('Email address', 'pat@example.com');
    await act(async () => press('Send code'));
    expect((await screen.findByRole('alert')).textContent).toBe(NO_SERVICE_MESSAGE);
    await act(async () => press('I already have a code'));
    type('6-digit code', '123456');
    await act(async () => press('Sign in'));
    expect((await screen.findByRole('alert')).textContent).toBe(NO_SERVICE_MESSAGE);
    expect(double.requests).toHaveLength(0);
  });

  it('a refused activation shows the verify fallback and stores nothing more', async () => {
    recordingCore();
    fakeCore.install({ activate_local_account: () => { throw new Error('keyring locked'); } });
    const done = vi.fn();
    render(<SignInScreen onComplete={done} />);
    await toCodeStep('pat@example.com');
    type('6-digit code', '123456');
    await act(async () => press('Sign in'));
    expect((await screen.findByRole('alert')).textContent).toBe("That code didn't work. Check the digits and try again.");
    expect(fakeCore.calls('store_auth_token')).toHaveLength(0);
    expect(done).not.toHaveBeenCalled();
  });

  it('a failed identity write is logged and sign-in completes', async () => {
    const order = recordingCore();
    fakeCore.install({ store_account_identity: () => { throw new Error('main window only'); } });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const done = vi.fn();
    render(<SignInScreen onComplete={done} />);
    await toCodeStep('pat@example.com');
    type('6-digit code', '123456');
    await act(async () => press('Sign in'));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(order).toHaveLength(2);
    expect(log.mock.calls.some((c) => c[0] === 'qel identity persist failed:')).toBe(true);
  });

  it('switching the kind clears the form; a different email keeps the address', async () => {
    render(<SignInScreen onComplete={() => {}} />);
    await toCodeStep('pat@example.com');
    type('6-digit code', '12');
    press('Use a different email');
    expect((screen.getByLabelText('Email address') as HTMLInputElement).value).toBe('pat@example.com');
    press('I have a Quorvane work email');
    expect((screen.getByLabelText('Email address') as HTMLInputElement).value).toBe('');
    press('Use a personal email instead');
    expect(screen.getByText("Sign in with your email — we'll send you a code. You can connect a Quorvane workspace later.")).toBeTruthy();
  });
});

describe('first-run guide', () => {
  beforeEach(() => {
    fakeCore.reset();
    resetPage();
    installMedia({});
  });

  it('walks from the look to the permissions, storing the look', async () => {
    render(<FirstRunGuide onComplete={() => {}} />);
    expect(screen.getByText('Step 1 · Choose your vibe')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { pressed: false, name: /Forest/ }));
    expect(document.documentElement.getAttribute('data-atmosphere')).toBe('forest');
    press('❙❙ Reduce motion');
    expect(localStorage.getItem('quorvane.atmosphere.reducedMotion')).toBe('1');
    expect(screen.getByRole('button', { name: '▷ Play motion' })).toBeTruthy();
    press(/^Continue with .* →$/);
    expect(localStorage.getItem('quorvane.atmosphere')).toBe('forest');
    press('Begin →');
    press('Continue →');
    press('Set permissions →');
    expect(screen.getByText('Just two permissions to start.')).toBeTruthy();
    press('← Back');
    expect(screen.getByText('Set it up once. Let it keep working.')).toBeTruthy();
  });

  it.each([
    { mic: 'granted', system: 'skipped', enabled: true },
    { mic: 'granted', system: 'granted', enabled: true },
    { mic: 'granted', system: 'denied', enabled: false },
    { mic: 'denied', system: 'granted', enabled: false },
    { mic: null, system: 'skipped', enabled: false },
  ])('opens at the permissions once a look is stored; mic $mic, system $system → continue $enabled', ({ mic, system, enabled }) => {
    localStorage.setItem('quorvane.atmosphere', 'ocean');
    if (mic) localStorage.setItem('quorvane.perms.mic', mic);
    localStorage.setItem('quorvane.perms.sysaudio', system);
    render(<FirstRunGuide onComplete={() => {}} />);
    expect(screen.getByText(/^Look set: /)).toBeTruthy();
    const go = screen.getByRole('button', { name: 'Continue to Qel sign-in →' }) as HTMLButtonElement;
    expect(go.disabled).toBe(!enabled);
  });

  it.each([
    { system: null, promise: true },
    { system: 'denied', promise: true },
    { system: 'granted', promise: false },
    { system: 'skipped', promise: false },
  ])('promises to ask for system audio only while there is something to ask: $system', ({ system, promise }) => {
    localStorage.setItem('quorvane.atmosphere', 'ocean');
    if (system) localStorage.setItem('quorvane.perms.sysaudio', system);
    render(<FirstRunGuide onComplete={() => {}} />);
    expect(screen.getByText(/^Hear the other side of the call/).textContent).toBe(
      `Hear the other side of the call without a meeting bot.${promise ? ' Qel will ask your system for this now.' : ''}`,
    );
  });

  it('asks for the microphone, skips system audio and finishes', async () => {
    localStorage.setItem('quorvane.atmosphere', 'ocean');
    fakeCore.install({ request_microphone_permission: () => ({ state: 'granted', message: '' }) });
    const done = vi.fn();
    render(<FirstRunGuide onComplete={done} />);
    await act(async () => press('Allow microphone'));
    expect(screen.getByText('Granted')).toBeTruthy();
    press('Skip');
    expect(localStorage.getItem('quorvane.perms.sysaudio')).toBe('skipped');
    expect(screen.getByText('Skipped')).toBeTruthy();
    expect(screen.queryByText('Open Settings')).toBeNull();
    press('Continue to Qel sign-in →');
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('shows a denied microphone as blocked with a retry', async () => {
    localStorage.setItem('quorvane.atmosphere', 'ocean');
    fakeCore.install({ request_microphone_permission: () => ({ state: 'denied' }) });
    render(<FirstRunGuide onComplete={() => {}} />);
    await act(async () => press('Allow microphone'));
    expect(screen.getByText('Blocked')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
  });
});

describe('permission requests', () => {
  beforeEach(() => {
    fakeCore.reset();
    resetPage();
  });

  it.each([
    { answer: { state: 'granted' }, want: 'granted' },
    { answer: { state: 'denied' }, want: 'denied' },
    { answer: { state: 'prompt' }, want: 'unknown' },
    { answer: null, want: 'unknown' },
  ])('microphone $answer → $want', async ({ answer, want }) => {
    fakeCore.install({ request_microphone_permission: () => answer });
    expect(await requestMicrophone()).toBe(want);
    expect(localStorage.getItem('quorvane.perms.mic')).toBe(want);
  });

  it('failed probes store "unknown" with their texts', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeCore.install({
      request_microphone_permission: () => { throw new Error('no sound server'); },
      request_system_audio_permission: () => { throw new Error('no sound server'); },
    });
    localStorage.setItem('quorvane.perms.mic', 'granted');
    expect(await requestMicrophone()).toBe('unknown');
    expect(localStorage.getItem('quorvane.perms.mic')).toBe('unknown');
    expect(await requestSystemAudio()).toEqual({
      state: 'unknown',
      message: "Qel couldn't ask your system for system-audio permission. You can try again or skip this step.",
    });
    expect(localStorage.getItem('quorvane.perms.sysaudio')).toBe('unknown');
  });

  it.each([
    { answer: { state: 'granted' }, message: 'System audio is ready.' },
    { answer: { state: 'granted', message: 'Monitor source found.' }, message: 'Monitor source found.' },
    { answer: { state: 'denied' }, message: "Qel couldn't confirm system-audio permission. You can keep going — Qel will still hear your microphone." },
  ])('system audio $answer.state says "$message"', async ({ answer, message }) => {
    fakeCore.install({ request_system_audio_permission: () => answer });
    expect((await requestSystemAudio()).message).toBe(message);
  });
});
