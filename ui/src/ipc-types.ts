// Command names and their argument and result types, as the core spells them. Commands not
// listed yet take any arguments and return unknown; views add their entries as they come.

// The signed-in account as the core keeps it.
export interface AccountIdentity {
  mode: 'personal' | 'corporate';
  email: string;
  orgId: string | null;
  orgName: string | null;
}

export interface Commands {
  get_current_session_id: { args: Record<string, never>; result: string | null };
  get_sessions: { args: Record<string, never>; result: unknown[] };
  store_auth_token: { args: { token: string }; result: null };
  get_auth_token: { args: Record<string, never>; result: string };
  clear_auth_token: { args: Record<string, never>; result: null };
  activate_local_account: { args: { email: string }; result: string };
  store_account_identity: {
    args: { mode: string; email: string; orgId?: string | null; orgName?: string | null };
    result: null;
  };
  get_account_identity: { args: Record<string, never>; result: AccountIdentity | null };
  clear_account_identity: { args: Record<string, never>; result: null };
  connect_account: { args: { deviceId: string }; result: null };
  'plugin:shell|open': { args: { path: string }; result: null };
}

export type CommandName = keyof Commands | (string & {});
export type CommandArgs<K> = K extends keyof Commands ? Commands[K]['args'] : Record<string, unknown>;
export type CommandResult<K> = K extends keyof Commands ? Commands[K]['result'] : unknown;
