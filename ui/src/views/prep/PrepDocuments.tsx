// The documents attached to a meeting prep, wherever the prep is shown: its Briefing & Knowledge
// tab and the stored meeting it became. Reloaded when a chat answer in the prep may have changed
// them ("briefing-changed") and when the core finishes indexing one ("prep:file-done").
import { FileText } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { invoke, listen } from '../../ipc';
import type { PrepDocument } from '../../ipc-types';
import { logFailed } from '../../logFailed';

// The line under a document's name: how much text Qel has of it, or why it has none.
export function documentLine(doc: PrepDocument): string {
  if (doc.error) return doc.error;
  const chars = doc.contentChars ?? 0;
  const size = `${chars.toLocaleString()} character${chars === 1 ? '' : 's'}`;
  return doc.status && doc.status !== 'ready' ? `${size} · ${doc.status}` : size;
}

export function PrepDocuments({ prepId, heading = 'Documents' }: { prepId: string; heading?: string }) {
  const [docs, setDocs] = useState<PrepDocument[]>([]);

  const load = useCallback(async () => {
    const list = await invoke('get_prep_document_status', { prepId });
    return Array.isArray(list) ? list : [];
  }, [prepId]);

  const reload = useCallback(() => {
    load().then(setDocs, logFailed('get_prep_document_status'));
  }, [load]);

  useEffect(() => {
    let live = true;
    setDocs([]);
    load().then((list) => live && setDocs(list), logFailed('get_prep_document_status'));
    const off = listen<{ prep_id?: string; prepId?: string }>('prep:file-done', (p) => {
      const id = p?.prep_id ?? p?.prepId;
      if (!id || id === prepId) reload();
    });
    return () => {
      live = false;
      off();
    };
  }, [load, reload, prepId]);

  useWindowEvent('briefing-changed', reload);

  if (docs.length === 0) return null;
  return (
    <section aria-label={heading} className="flex flex-col gap-2">
      <h3 className="t-caption">{heading}</h3>
      <ul className="flex flex-col gap-1.5">
        {docs.map((d) => (
          <li key={d.id} className="glass-card flex items-start gap-2 rounded-lg px-3 py-2">
            <FileText size={14} aria-hidden className="mt-0.5 shrink-0 text-[var(--text-tertiary)]" />
            <span className="min-w-0">
              <span className="block truncate text-sm text-[var(--text-primary)]" title={d.filename}>{d.filename}</span>
              <span className={'block text-xs ' + (d.error ? 'text-[var(--danger-text)]' : 'text-[var(--text-tertiary)]')}>
                {documentLine(d)}
              </span>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
