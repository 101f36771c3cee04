// An attached file in a page: images as a figure, anything else as a link that opens outside
// the app's window.
import { FileText } from 'lucide-react';
import { assetUrl } from '../../ipc';
import { formatSize } from './editorModel';
import type { NoteAssetData } from './noteNodes';

export function NoteAssetView({ data }: { data: NoteAssetData }) {
  const url = assetUrl(data.filePath);
  if (data.mimeType.startsWith('image/')) {
    return (
      <figure className="m-0">
        <img src={url} alt={data.originalName} className="max-h-[460px] max-w-full object-contain" />
        <figcaption className="t-caption mt-1">{data.originalName}</figcaption>
      </figure>
    );
  }
  return (
    <a
      href={url}
      target="_blank"
      rel="noopener noreferrer"
      className="inline-flex max-w-full items-center gap-2 rounded-md border border-[var(--border-default)] px-3 py-2 no-underline"
    >
      <FileText size={16} aria-hidden />
      <span className="truncate">{data.originalName}</span>
      {typeof data.sizeBytes === 'number' ? <span className="t-caption">{formatSize(data.sizeBytes)}</span> : null}
    </a>
  );
}
