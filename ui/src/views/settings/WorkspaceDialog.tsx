// Connecting the signed-in account to a workspace: a work address, the code the service mails
// to it, then the identity the service answered. The dialog stores nothing itself: "Done" hands
// the identity to the account section.
import { X } from 'lucide-react';
import { useState } from 'react';
import { sendWorkspaceCode, verifyWorkspaceCode } from '../../account/accountService';
import { friendlyErrorMessage } from '../../account/friendlyError';
import type { AccountIdentity } from '../../ipc-types';

type Step = 'email' | 'code' | 'done';

export function codeFailureFallback(err: unknown): string {
  const message = err instanceof Error ? err.message : String(err);
  return /workspace/i.test(message)
    ? "We couldn't find a workspace for this email. Ask your admin to set one up."
    : "That code didn't work. Check the digits and try again.";
}

const kButton = 'rounded-md px-3 py-1.5 text-sm disabled:opacity-50';
const kPrimary = `${kButton} bg-[var(--accent)] text-[var(--text-inverse)]`;

function StepButtons({ back, onBack, submit, disabled }: { back: string; onBack: () => void; submit: string; disabled: boolean }) {
  return (
    <div className="flex justify-end gap-2">
      <button type="button" onClick={onBack} className={`glass-button ${kButton}`}>
        {back}
      </button>
      <button type="submit" disabled={disabled} className={kPrimary}>
        {submit}
      </button>
    </div>
  );
}

export function WorkspaceDialog({ onCancel, onDone }: { onCancel: () => void; onDone: (identity: AccountIdentity) => void }) {
  const [step, setStep] = useState<Step>('email');
  const [address, setAddress] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [identity, setIdentity] = useState<AccountIdentity | null>(null);

  const send = async () => {
    const email = address.trim();
    if (!email) return;
    setBusy(true);
    setError(null);
    setInfo(null);
    try {
      const reply = await sendWorkspaceCode(email);
      if (reply.status === 'requested') {
        setInfo(reply.message || "We'll send a code once your admin approves this email for the workspace.");
      } else {
        setStep('code');
      }
    } catch (err) {
      setError(friendlyErrorMessage(err, "We couldn't send the code. Check your internet and try again."));
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    const email = address.trim();
    const digits = code.trim();
    if (!email || !digits) return;
    setBusy(true);
    setError(null);
    setInfo(null);
    try {
      const reply = await verifyWorkspaceCode(email, digits);
      setIdentity({
        mode: 'corporate',
        email: reply.email ?? email,
        orgId: reply.org_id ?? null,
        orgName: reply.org_name ?? null,
      });
      setStep('done');
    } catch (err) {
      setError(friendlyErrorMessage(err, codeFailureFallback(err)));
    } finally {
      setBusy(false);
    }
  };

  const back = () => {
    setStep('email');
    setCode('');
    setError(null);
    setInfo(null);
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="workspace-dialog-title"
        className="glass-card relative flex w-[440px] flex-col gap-3 bg-[var(--bg-surface)] p-6"
      >
        <button type="button" aria-label="Cancel" onClick={onCancel} className="absolute right-3 top-3 p-1">
          <X size={16} aria-hidden />
        </button>
        <h2 id="workspace-dialog-title" className="text-lg font-semibold">
          Connect Qel to your Quorvane workspace
        </h2>
        <p className="text-sm text-[var(--text-secondary)]">
          Connect Qel to your Quorvane workspace. Your meetings will sync to your workspace so your team can build on them.
        </p>
        <p className="text-xs text-[var(--text-tertiary)]">You can disconnect anytime from settings.</p>

        {step === 'email' && (
          <form
            className="flex flex-col gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void send();
            }}
          >
            <h3 className="text-sm font-medium">Use your work email</h3>
            <p className="text-xs text-[var(--text-secondary)]">
              Enter the work email your admin approved for this Quorvane workspace.
            </p>
            <label className="flex flex-col gap-1 text-xs">
              Work email
              <input
                type="email"
                autoFocus
                value={address}
                placeholder="you@yourcompany.com"
                onChange={(e) => {
                  setAddress(e.target.value);
                  setError(null);
                  setInfo(null);
                }}
                className="glass-input rounded-md px-2 py-1.5 text-sm"
              />
            </label>
            <StepButtons back="Cancel" onBack={onCancel} submit={busy ? 'Sending...' : 'Send code'} disabled={busy || address.trim() === ''} />
          </form>
        )}

        {step === 'code' && (
          <form
            className="flex flex-col gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void verify();
            }}
          >
            <h3 className="text-sm font-medium">Check your work email for a code</h3>
            <p className="text-xs text-[var(--text-secondary)]">{`We sent a 6-digit code to ${address.trim()}. Enter it below.`}</p>
            <label className="flex flex-col gap-1 text-xs">
              6-digit code
              <input
                type="text"
                autoFocus
                maxLength={8}
                value={code}
                placeholder="Enter the code from your email"
                onChange={(e) => setCode(e.target.value)}
                className="glass-input rounded-md px-2 py-1.5 text-center text-sm tracking-widest"
              />
            </label>
            <StepButtons back="Back" onBack={back} submit={busy ? 'Connecting...' : 'Connect workspace'} disabled={busy} />
          </form>
        )}

        {step === 'done' && identity && (
          <div className="flex flex-col gap-2">
            <h3 className="text-sm font-medium">Workspace connected</h3>
            <p className="text-xs text-[var(--text-secondary)]">
              {`Qel is now connected to ${identity.orgName || 'Quorvane'}. Meetings will sync to your team's workspace.`}
            </p>
            <div className="flex justify-end">
              <button type="button" onClick={() => onDone(identity)} className={kPrimary}>
                Done
              </button>
            </div>
          </div>
        )}

        {info && <p role="status" className="text-xs text-[var(--text-secondary)]">{info}</p>}
        {error && <p role="alert" className="text-xs text-[var(--danger-text)]">{error}</p>}
      </div>
    </div>
  );
}
