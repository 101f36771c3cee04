// The Qel account section: who is signed in, personal or workspace mode, joining or leaving a
// workspace, and signing out. A token without an identity is a half-finished sign-in; the only
// way out offered is signing out.
import { Building2, Loader2, User } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { disconnectWorkspace } from '../../account/accountService';
import { friendlyErrorMessage } from '../../account/friendlyError';
import { getAccountIdentity, storeAccountIdentity } from '../../account/identity';
import { invoke } from '../../ipc';
import type { AccountIdentity } from '../../ipc-types';
import { WorkspaceDialog } from './WorkspaceDialog';
import { logFailed } from '../../logFailed';

type Action = 'none' | 'disconnect' | 'signout';

export function AccountSection({ onSignOut }: { onSignOut: () => void }) {
  const [identity, setIdentity] = useState<AccountIdentity | null>(null);
  const [hasToken, setHasToken] = useState(false);
  const [loading, setLoading] = useState(true);
  const [action, setAction] = useState<Action>('none');
  const [dialogOpen, setDialogOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    const found = await getAccountIdentity();
    let token = false;
    if (!found) token = Boolean(await invoke('get_auth_token').catch(logFailed('get_auth_token', null)));
    if (!live.current) return;
    setIdentity(found);
    setHasToken(token);
    setLoading(false);
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const connected = async (next: AccountIdentity) => {
    try {
      await storeAccountIdentity(next);
    } catch (err) {
      setError(friendlyErrorMessage(err, "Couldn't save the workspace connection. Try again."));
      return;
    }
    await load();
    setDialogOpen(false);
    setNotice(`Connected to ${next.orgName || next.email}. Your meetings will now sync to this workspace.`);
  };

  const disconnect = async () => {
    if (!identity) return;
    setAction('disconnect');
    setError(null);
    setNotice(null);
    try {
      await disconnectWorkspace();
      await storeAccountIdentity({ mode: 'personal', email: identity.email, orgId: null, orgName: null });
      await load();
      setNotice('Disconnected from workspace. Qel is back in personal mode.');
    } catch (err) {
      setError(friendlyErrorMessage(err, "Couldn't disconnect right now. Try again in a moment."));
    } finally {
      setAction('none');
    }
  };

  const signOut = async () => {
    setAction('signout');
    setError(null);
    setNotice(null);
    await invoke('clear_auth_token').catch(logFailed('clear_auth_token'));
    await invoke('clear_account_identity').catch(logFailed('clear_account_identity'));
    onSignOut();
    setAction('none');
  };

  const running = action !== 'none';
  const button = 'flex items-center gap-1.5 rounded-md px-3 py-1.5 text-sm disabled:opacity-50';
  const signOutButton = (
    <button type="button" disabled={running} onClick={() => void signOut()} className={`glass-button ${button}`}>
      {action === 'signout' && <Loader2 size={14} aria-hidden className="animate-spin" />}
      Sign out
    </button>
  );
  const texts = (
    <>
      {notice && <p role="status" className="text-sm text-[var(--accent-text)]">{notice}</p>}
      {error && <p role="alert" className="text-sm text-[var(--danger-text)]">{error}</p>}
    </>
  );

  let body;
  if (loading) {
    body = (
      <p className="flex items-center gap-2 text-sm text-[var(--text-secondary)]">
        <Loader2 size={14} aria-hidden className="animate-spin" />
        Loading your account…
      </p>
    );
  } else if (identity) {
    const workspace = identity.mode === 'corporate';
    body = (
      <>
        <p className="text-sm text-[var(--text-secondary)]">Your sign-in and workspace connection.</p>
        <span className="flex w-fit items-center gap-1 rounded-full bg-[var(--accent-muted)] px-2 py-0.5 text-xs">
          {workspace ? <Building2 size={12} aria-hidden /> : <User size={12} aria-hidden />}
          {workspace ? 'Workspace' : 'Personal'}
        </span>
        <dl className="flex flex-col gap-1 text-sm">
          <dt className="text-xs text-[var(--text-tertiary)]">Signed in as</dt>
          <dd>{identity.email}</dd>
          {workspace && (
            <>
              <dt className="text-xs text-[var(--text-tertiary)]">Workspace</dt>
              <dd>{identity.orgName || 'Quorvane workspace'}</dd>
            </>
          )}
        </dl>
        {texts}
        <div className="flex gap-2">
          {workspace ? (
            <button type="button" disabled={running} onClick={() => void disconnect()} className={`glass-button ${button}`}>
              {action === 'disconnect' && <Loader2 size={14} aria-hidden className="animate-spin" />}
              Disconnect workspace
            </button>
          ) : (
            <button
              type="button"
              disabled={running}
              onClick={() => setDialogOpen(true)}
              className={`${button} bg-[var(--accent)] text-[var(--text-inverse)]`}
            >
              Connect to a Quorvane workspace
            </button>
          )}
          {signOutButton}
        </div>
      </>
    );
  } else if (hasToken) {
    body = (
      <>
        <p className="text-sm text-[var(--text-secondary)]">
          Your account is in a partial state. Sign out and sign in again to fix it.
        </p>
        {error && <p role="alert" className="text-sm text-[var(--danger-text)]">{error}</p>}
        <div>{signOutButton}</div>
      </>
    );
  } else {
    body = (
      <>
        <p className="text-sm text-[var(--text-secondary)]">Sign in from the Qel home screen to get started.</p>
        {texts}
        <div>{signOutButton}</div>
      </>
    );
  }

  return (
    <section aria-label="Qel account" className="glass-card flex flex-col gap-3 p-4">
      <h2 className="text-lg font-semibold">Qel account</h2>
      {body}
      {dialogOpen && <WorkspaceDialog onCancel={() => setDialogOpen(false)} onDone={(next) => void connected(next)} />}
    </section>
  );
}
