// The one renderer of model-written text: blocks from `parseRichText`, inline markup from
// `parseInline`, drawn with the page's own elements only. Links open outside the page (the
// link opener picks up `target="_blank"`), and one whose address the user did not type asks
// first, showing the whole address: its label and address are the model's, and the address can
// carry what the model read. Every other piece of markup becomes text.
import { Fragment, useMemo, useState, type MouseEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { userTypedAddress } from '../typedAddresses';
import { parseInline, parseRichText, type InlineToken, type RichBlock } from './richText';

export type TermHover = (term?: string, event?: MouseEvent) => void;

interface InlineOptions {
  termTooltips?: Record<string, string>;
  onTermHover?: TermHover;
}

function renderTokens(tokens: InlineToken[], opts: InlineOptions): ReactNode[] {
  return tokens.map((t, n) => {
    switch (t.kind) {
      case 'text':
        return t.text;
      case 'code':
        return (
          <code key={n} className="rounded bg-[var(--overlay-faint,var(--bg-raised))] px-1 font-mono text-[0.9em] text-[var(--accent-text,var(--accent))]">
            {t.text}
          </code>
        );
      case 'bold':
        return (
          <strong key={n} className="font-semibold text-[var(--text-primary)]">
            {renderTokens(t.children, opts)}
          </strong>
        );
      case 'strike':
        return <s key={n}>{renderTokens(t.children, opts)}</s>;
      case 'em':
        return <em key={n}>{renderTokens(t.children, opts)}</em>;
      case 'link':
        return t.href === null ? <Fragment key={n}>{t.label}</Fragment> : <ModelLink key={n} label={t.label} href={t.href} />;
      case 'term': {
        const known = opts.termTooltips?.[t.term.toLowerCase()] !== undefined;
        if (!known) return <Fragment key={n}>[{t.term}]</Fragment>;
        return (
          <span
            key={n}
            className="cursor-help border-b border-dashed border-[var(--accent)]"
            onMouseEnter={(e) => opts.onTermHover?.(t.term, e)}
            onMouseLeave={() => opts.onTermHover?.()}
          >
            {t.term}
          </span>
        );
      }
    }
  });
}

const kLinkClass = 'text-[var(--accent)] underline decoration-[var(--accent)]/30 underline-offset-2';

// A link whose label and address another wrote (the model, a page): it opens at once only when
// the user typed that address, and otherwise shows the whole address first.
export function ModelLink({ label, href, className = kLinkClass, title }: { label: string; href: string; className?: string; title?: string }) {
  const [asking, setAsking] = useState(false);
  // The page's link opener passes over a click whose default was prevented.
  const ask = (e: MouseEvent) => {
    if (userTypedAddress(href)) return;
    e.preventDefault();
    setAsking(true);
  };
  return (
    <>
      <a href={href} target="_blank" rel="noreferrer" onClick={ask} onAuxClick={ask} className={className} title={title}>
        {label}
      </a>
      {asking && createPortal(<OpenAddress href={href} onClose={() => setAsking(false)} />, document.body)}
    </>
  );
}

function OpenAddress({ href, onClose }: { href: string; onClose: () => void }) {
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Open this address?"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
      }}
    >
      <div className="glass-card w-full max-w-lg rounded-lg bg-[var(--bg-raised)] p-4 text-sm">
        <p className="font-semibold text-[var(--text-primary)]">Open this address?</p>
        <p className="mt-1 text-xs text-[var(--text-secondary)]">Qel wrote this link. Opening it sends the whole address to its site:</p>
        <code data-role="address" className="mt-2 block max-h-40 overflow-y-auto break-all rounded bg-[var(--overlay-faint,var(--bg-raised))] p-2 font-mono text-xs">
          {href}
        </code>
        <div className="mt-3 flex justify-end gap-2">
          <button type="button" autoFocus onClick={onClose} className="rounded-md border border-[var(--border-default)] px-3 py-1 text-xs">
            Cancel
          </button>
          <a href={href} target="_blank" rel="noreferrer" onClick={() => window.setTimeout(onClose)} className="rounded-md bg-[var(--accent)] px-3 py-1 text-xs text-white">
            Open
          </a>
        </div>
      </div>
    </div>
  );
}

export interface RichInlineProps {
  text: string;
  className?: string;
}

export function RichInline({ text, className }: RichInlineProps) {
  return <span className={className}>{renderTokens(parseInline(text), {})}</span>;
}

export interface RichTextProps extends InlineOptions {
  text?: string | null;
  className?: string;
  compact?: boolean;
  size?: 'xs' | 'sm' | 'base';
}

const kSizeClass = { xs: 'text-xs', sm: 'text-sm', base: 'text-base' } as const;
const kHeadingClass = { 1: 'mt-3 text-lg', 2: 'mt-2 text-base', 3: 'mt-2 text-sm' } as const;
const kChip = 'rounded-full bg-[var(--accent-muted)] px-2 py-0.5 text-[11px] text-[var(--accent)]';

function Block({ block, compact, opts }: { block: RichBlock; compact: boolean; opts: InlineOptions }) {
  const inline = (text: string) => renderTokens(parseInline(text), opts);
  switch (block.kind) {
    case 'blank':
      return <div aria-hidden className={compact ? 'h-1' : 'h-2'} />;
    case 'heading':
      return (
        <div role="heading" aria-level={block.level} className={`${kHeadingClass[block.level]} font-semibold text-[var(--text-primary)]`}>
          {inline(block.text)}
        </div>
      );
    case 'paragraph':
      return <p>{inline(block.text)}</p>;
    case 'quote':
      return <blockquote className="border-l-2 border-[var(--accent)]/40 pl-3 italic">{inline(block.text)}</blockquote>;
    case 'code':
      return (
        <pre className="overflow-x-auto rounded bg-[var(--overlay-faint,var(--bg-raised))] p-2 font-mono text-[11px]">
          <code>{block.text}</code>
        </pre>
      );
    case 'table': {
      const [head, ...body] = block.hasHeader ? block.rows : [null, ...block.rows];
      return (
        <div className="overflow-x-auto rounded-md border border-[var(--border-default)]">
          <table className={compact ? 'w-full text-[11px]' : 'w-full text-xs'}>
            {head && (
              <thead className="bg-[var(--bg-raised)] font-semibold">
                <tr>{head.map((cell, c) => <th key={c} className="px-2 py-1 text-left">{inline(cell)}</th>)}</tr>
              </thead>
            )}
            <tbody>
              {body.map((row, r) => (
                <tr key={r}>{row!.map((cell, c) => <td key={c} className="px-2 py-1">{inline(cell)}</td>)}</tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    }
    case 'list': {
      const List = block.ordered ? 'ol' : 'ul';
      return (
        <List className="space-y-0.5">
          {block.items.map((item, n) => {
            const marker =
              item.checked !== undefined ? (item.checked ? '☑' : '☐') : block.ordered ? `${item.number ?? n + 1}.` : '•';
            return (
              <li key={n} className="flex gap-1">
                <span aria-hidden className="min-w-[18px] shrink-0 text-[var(--text-tertiary)]">{marker}</span>
                <span>{inline(item.text)}</span>
              </li>
            );
          })}
        </List>
      );
    }
    case 'timeline':
    case 'flow':
      return (
        <div className="flex flex-wrap items-center gap-1" data-rich={block.kind}>
          {block.items.map((item, n) => (
            <Fragment key={n}>
              {n > 0 && <span aria-hidden className="text-[var(--text-tertiary)]">→</span>}
              <span className={kChip}>{inline(item)}</span>
            </Fragment>
          ))}
        </div>
      );
    case 'compare':
      return (
        <div className="grid grid-cols-1 gap-2 sm:grid-cols-2" data-rich="compare">
          {block.items.map((item, n) => (
            <div key={n} className="rounded-md border border-[var(--border-default)] p-2">{inline(item)}</div>
          ))}
        </div>
      );
    case 'rank':
      return (
        <ol className="space-y-0.5" data-rich="rank">
          {block.items.map((item, n) => (
            <li key={n} className="flex gap-1">
              <span aria-hidden className="min-w-[18px] shrink-0 text-[var(--text-tertiary)]">{n + 1}.</span>
              <span>{inline(item)}</span>
            </li>
          ))}
        </ol>
      );
    case 'proscons':
      return (
        <div className="grid grid-cols-1 gap-2 sm:grid-cols-2" data-rich="proscons">
          <div className="rounded-md border border-[var(--accent)] p-2" aria-label="Pros">
            <div className="t-caption text-[var(--accent)]">Pros</div>
            {block.pros.map((item, n) => <div key={n}>+ {inline(item)}</div>)}
          </div>
          <div className="rounded-md border border-[var(--danger)] p-2" aria-label="Cons">
            <div className="t-caption text-[var(--danger)]">Cons</div>
            {block.cons.map((item, n) => <div key={n}>- {inline(item)}</div>)}
          </div>
        </div>
      );
  }
}

export function RichText({ text, className, compact = false, size = 'sm', termTooltips, onTermHover }: RichTextProps) {
  const blocks = useMemo(() => parseRichText(text), [text]);
  if (blocks.length === 0) return null;
  const opts = { termTooltips, onTermHover };
  return (
    <div className={`${compact ? 'space-y-1' : 'space-y-2'} ${kSizeClass[size]} leading-relaxed${className ? ` ${className}` : ''}`}>
      {blocks.map((block, n) => <Block key={n} block={block} compact={compact} opts={opts} />)}
    </div>
  );
}
