export declare const ACCOUNT_PATHS: {
  personalSend: string;
  personalVerify: string;
  workSend: string;
  workVerify: string;
  workspaceSend: string;
  workspaceVerify: string;
  workspaceLeave: string;
};

export interface DoubleAnswer {
  status?: number;
  body?: unknown;
  delayMs?: number;
}

export interface DoubleRequest {
  method: string;
  path: string;
  body: Record<string, unknown>;
  authorization: string | null;
  contentType: string | null;
  at: number;
}

export interface AccountDouble {
  url: string;
  requests: DoubleRequest[];
  script(path: string, ...answers: DoubleAnswer[]): void;
  reset(): void;
  close(): Promise<void>;
}

export declare function startAccountDouble(): Promise<AccountDouble>;
