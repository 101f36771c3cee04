// Command names and their argument and result types, as the core spells them. Commands not
// listed yet take any arguments and return unknown; views add their entries as they come.

export interface Commands {
  get_current_session_id: { args: Record<string, never>; result: string | null };
  get_sessions: { args: Record<string, never>; result: unknown[] };
  'plugin:shell|open': { args: { path: string }; result: null };
}

export type CommandName = keyof Commands | (string & {});
export type CommandArgs<K> = K extends keyof Commands ? Commands[K]['args'] : Record<string, unknown>;
export type CommandResult<K> = K extends keyof Commands ? Commands[K]['result'] : unknown;
