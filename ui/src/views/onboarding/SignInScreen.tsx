// The sign-in screen: an e-mail address, then the six-digit code the account service sent to
// it, as a personal account or with a workspace work address. Its fields live in memory only.
import { useState, type FormEvent } from 'react';
import { friendlyErrorMessage } from '../../account/friendlyError';
import { requestCode, verifyAndSignIn, type AccountKind } from '../../account/signIn';
import { BrandMark } from '../../components/BrandMark';
import { PRIMARY_BUTTON, QUIET_BUTTON } from './buttons';

const kInput = 'glass-input w-full rounded-lg px-3 py-2 text-[var(--text-primary)]';

export function SignInScreen({ onComplete }: { onComplete: () => void }) {
  const [kind, setKind] = useState<AccountKind>('personal');
  const [step, setStep] = useState<'email' | 'code'>('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The address a code was sent to from this screen: "I already have a code" sends nothing.
  const [sentTo, setSentTo] = useState<string | null>(null);
  const address = email.trim();

  const clearTexts = () => {
    setError(null);
    setInfo(null);
  };

  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    if (address === '' || busy) return;
    setBusy(true);
    clearTexts();
    try {
      const outcome = await requestCode(kind, address);
      if (outcome.next === 'code') {
        setSentTo(address);
        setStep('code');
      } else setInfo(outcome.info);
    } catch (err) {
      setError(friendlyErrorMessage(err, "We couldn't send the code. Check your internet and try again."));
    } finally {
      setBusy(false);
    }
  };

  const verify = async (e?: FormEvent) => {
    e?.preventDefault();
    const typed = code.trim();
    if (typed === '' || busy) return;
    setBusy(true);
    clearTexts();
    let done = false;
    try {
      await verifyAndSignIn(kind, address, typed);
      done = true;
    } catch (err) {
      setError(friendlyErrorMessage(err, "That code didn't work. Check the digits and try again."));
    } finally {
      setBusy(false);
    }
    if (done) onComplete();
  };

  const switchKind = () => {
    setKind(kind === 'personal' ? 'corporate' : 'personal');
    setStep('email');
    setEmail('');
    setCode('');
    setSentTo(null);
    clearTexts();
  };

  const texts = (
    <>
      {error && <p role="alert" className="text-sm text-[var(--danger-text)]">{error}</p>}
      {info && <p role="status" className="text-sm text-[var(--text-secondary)]">{info}</p>}
    </>
  );

  return (
    <main aria-label="Sign in" className="grid min-h-screen place-items-center bg-[var(--bg-base)] text-[var(--text-primary)]">
      <div className="flex w-full max-w-sm flex-col items-center gap-4 px-6">
        <BrandMark size={40} color="var(--accent)" ariaLabel="Qel" />
        <p className="t-caption">{`Step ${step === 'email' ? 1 : 2} of 2`}</p>
        <h1 className="t-h1 text-center">{step === 'email' ? 'Sign in to Qel' : 'Check your email for a code'}</h1>
        <p className="text-center text-sm text-[var(--text-secondary)]">
          {step === 'code'
            ? sentTo === address
              ? `We sent a 6-digit code to ${address}. Enter it below.`
              : `Enter the 6-digit code you already have for ${address}.`
            : kind === 'personal'
              ? "Sign in with your email — we'll send you a code. You can connect a Quorvane workspace later."
              : 'Sign in with your work email — your admin must have approved this address.'}
        </p>
        {step === 'email' ? (
          <form className="flex w-full flex-col gap-3" onSubmit={(e) => void send(e)}>
            <label className="flex flex-col gap-1 text-sm">
              Email address
              <input
                type="email"
                autoFocus
                className={kInput}
                placeholder="you@company.com"
                value={email}
                onChange={(e) => {
                  setEmail(e.target.value);
                  clearTexts();
                }}
              />
            </label>
            {texts}
            <button type="submit" className={PRIMARY_BUTTON} disabled={busy || address === ''}>
              {busy ? 'Sending...' : 'Send code'}
            </button>
            <button type="button" className={QUIET_BUTTON} disabled={busy || address === ''} onClick={() => { clearTexts(); setStep('code'); }}>
              I already have a code
            </button>
            <button type="button" className={QUIET_BUTTON} onClick={switchKind}>
              {kind === 'personal' ? 'I have a Quorvane work email' : 'Use a personal email instead'}
            </button>
          </form>
        ) : (
          <form className="flex w-full flex-col gap-3" onSubmit={(e) => void verify(e)}>
            <label className="flex flex-col gap-1 text-sm">
              6-digit code
              <input
                type="text"
                inputMode="numeric"
                autoComplete="one-time-code"
                autoFocus
                maxLength={8}
                className={`${kInput} text-center tracking-[0.4em]`}
                placeholder="Enter the code from your email"
                value={code}
                onChange={(e) => setCode(e.target.value)}
              />
            </label>
            {texts}
            <button type="submit" className={PRIMARY_BUTTON} disabled={busy || code.trim() === ''}>
              {busy ? 'Signing in...' : 'Sign in'}
            </button>
            <button
              type="button"
              className={QUIET_BUTTON}
              onClick={() => {
                setStep('email');
                setCode('');
                clearTexts();
              }}
            >
              Use a different email
            </button>
          </form>
        )}
        <p className="text-xs text-[var(--text-tertiary)]">Sign in to start using Qel on this computer.</p>
      </div>
    </main>
  );
}
