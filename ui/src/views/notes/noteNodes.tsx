// The two block nodes of a note page of our own: an attached file and a Qel work block. Both
// keep their data as plain fields (the stored JSON), never patch their element in place, and
// are drawn by a view component from that data.
import { DecoratorNode, type LexicalNode, type NodeKey, type SerializedLexicalNode } from 'lexical';
import type { JSX } from 'react';
import { NoteAssetView } from './NoteAssetView';
import { QelWorkBlock } from './QelWorkBlock';

export interface NoteAssetData {
  id: string;
  pageId: string;
  filePath: string;
  mimeType: string;
  originalName: string;
  sizeBytes?: number;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function assetData(json: Record<string, unknown>): NoteAssetData {
  const data: NoteAssetData = {
    id: text(json.id),
    pageId: text(json.pageId),
    filePath: text(json.filePath),
    mimeType: text(json.mimeType),
    originalName: text(json.originalName),
  };
  if (typeof json.sizeBytes === 'number') data.sizeBytes = json.sizeBytes;
  return data;
}

// A block of plain data, stored flat beside its type; drawn anew from the data, never patched.
abstract class DataBlockNode<T extends object> extends DecoratorNode<JSX.Element> {
  __data: T;

  constructor(data: T, key?: NodeKey) {
    super(key);
    this.__data = data;
  }

  protected abstract margin(): string;

  exportJSON(): SerializedLexicalNode & T {
    return { type: this.getType(), version: 1, ...this.__data };
  }

  createDOM(): HTMLElement {
    const div = document.createElement('div');
    div.style.margin = this.margin();
    return div;
  }

  updateDOM(): false {
    return false;
  }

  isInline(): false {
    return false;
  }
}

export class NoteAssetNode extends DataBlockNode<NoteAssetData> {
  static getType(): string {
    return 'note-asset';
  }

  static clone(node: NoteAssetNode): NoteAssetNode {
    return new NoteAssetNode(node.__data, node.__key);
  }

  static importJSON(json: Record<string, unknown>): NoteAssetNode {
    return new NoteAssetNode(assetData(json));
  }

  protected margin(): string {
    return '12px 0';
  }

  decorate(): JSX.Element {
    return <NoteAssetView data={this.__data} />;
  }
}

export function $createNoteAssetNode(data: NoteAssetData): NoteAssetNode {
  return new NoteAssetNode(data);
}

// ---- Qel work blocks ----

export interface QelBlockData {
  workId: string;
  proposalId?: string;
  pageId: string;
  mode: string;
  sourcePolicy: string;
  operation: string;
  targetNodeKeys?: string[];
  targetPreview?: string;
  // The editor session that made `targetNodeKeys`: keys name other nodes in any other session.
  targetSession?: string;
  status: string;
  prompt: string;
  title?: string;
  rationale?: string;
  markdown?: string;
  payload?: Record<string, unknown>;
  sources?: Record<string, unknown>[];
  criteria?: string[];
  workLog?: string[];
  liveFeed?: Record<string, unknown>[];
  lensItems?: Record<string, unknown>[];
  iterations?: Record<string, unknown>[];
  queuedFollowUps?: string[];
  activeRunId?: string;
  qualityScore?: number;
  verificationStatus?: string;
  error?: string;
}

export const QEL_FIELDS = [
  'workId', 'proposalId', 'pageId', 'mode', 'sourcePolicy', 'operation', 'targetNodeKeys', 'targetPreview', 'targetSession', 'status',
  'prompt', 'title', 'rationale', 'markdown', 'payload', 'sources', 'criteria', 'workLog', 'liveFeed', 'lensItems',
  'iterations', 'queuedFollowUps', 'activeRunId', 'qualityScore', 'verificationStatus', 'error',
] as const satisfies readonly (keyof QelBlockData)[];

// Exactly the block's fields; anything else a stored node carries is dropped.
export function qelData(json: Record<string, unknown>): QelBlockData {
  const data: Record<string, unknown> = {};
  for (const field of QEL_FIELDS) if (json[field] !== undefined) data[field] = json[field];
  return {
    ...data,
    workId: text(data.workId),
    pageId: text(data.pageId),
    mode: text(data.mode) || 'once',
    sourcePolicy: text(data.sourcePolicy) || 'local_first',
    operation: text(data.operation) || 'add',
    status: text(data.status) || 'prompt',
    prompt: text(data.prompt),
  } as QelBlockData;
}

export class QelProposalNode extends DataBlockNode<QelBlockData> {
  static getType(): string {
    return 'qel-proposal';
  }

  static clone(node: QelProposalNode): QelProposalNode {
    return new QelProposalNode(node.__data, node.__key);
  }

  static importJSON(json: Record<string, unknown>): QelProposalNode {
    return new QelProposalNode(qelData(json));
  }

  getData(): QelBlockData {
    return this.getLatest().__data;
  }

  // Whole, through the writable copy: views compare data by identity.
  setData(data: QelBlockData): void {
    this.getWritable().__data = data;
  }

  protected margin(): string {
    return '20px 0';
  }

  decorate(): JSX.Element {
    return <QelWorkBlock data={this.__data} nodeKey={this.getKey()} />;
  }
}

export function $createQelProposalNode(data: QelBlockData): QelProposalNode {
  return new QelProposalNode(data);
}

export function $isQelProposalNode(node: LexicalNode | null | undefined): node is QelProposalNode {
  return node instanceof QelProposalNode;
}
