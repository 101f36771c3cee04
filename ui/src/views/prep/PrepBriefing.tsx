// The "Briefing & Knowledge" tab of the prep editor: the briefing cut into sections the user can
// pin, remove, deepen or rephrase, the stored facts around the meeting, and a box that sends a
// correction to the prep chat. The core makes every change; the view reloads to show it.
import {
  ChevronDown, ChevronRight, EyeOff, Languages, Layers, Loader2, Pin, Plus, RotateCw, Search, Sparkles, Trash2, X,
} from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { RichInline, RichText } from '../../components/RichText';
import { usePolling } from '../../hooks/usePolling';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { ignored } from '../../ignored';
import { counted } from '../../text';
import { FailureNote } from '../../components/FailureNote';
import { useActionFailure } from '../../hooks/useActionFailure';
import { invoke, listen } from '../../ipc';
import type { GeneratedNotes, KnowledgeEntity, KnowledgeItem, PrepKnowledge } from '../../ipc-types';
import { capitalised } from '../../text';
import {
  cutSections, factHashText, factPreview, hasBriefing, isHidden, isPinned, sectionHash, shownTitle,
  type BriefingSection,
} from './briefingModel';
import { PREP_TEXT, REPHRASE_STYLES } from './prepText';
import { PrepDocuments } from './PrepDocuments';
import { rememberTypedAddresses } from '../../typedAddresses';

const kReloadMs = 60_000;
const kGenerateReloadMs = 4_000;
const kGenerateLimitMs = 30_000;
const kAfterChatMs = 3_000;
const kAddToBriefingGenerateMs = 2_000;
const kAddToBriefingReloadMs = 5_000;
const kFactUndoMs = 4_000;
const kPreviewChars = 100;
const kKnowledgeKeys = ['people', 'companies', 'topics'] as const;

const kSourcePill: Record<string, string> = {
  'you said': 'bg-[var(--accent-muted)] text-[var(--accent-text)]',
  'from meeting': 'bg-[var(--info-muted)] text-[var(--info-text)]',
  researched: 'bg-[var(--purple-muted)] text-[var(--purple-text)]',
};
const kNeutralPill = 'bg-[var(--bg-raised)] text-[var(--text-secondary)]';

const factKey = (entity: KnowledgeEntity, item: KnowledgeItem) => `${entity.entity_key}\u0000${item.id}`;

export function PrepBriefing({ prepId }: { prepId: string }) {
  const [notes, setNotes] = useState<GeneratedNotes | null>(null);
  const [knowledge, setKnowledge] = useState<PrepKnowledge | null>(null);
  const [loading, setLoading] = useState(true);
  const [generating, setGenerating] = useState(false);
  const [update, setUpdate] = useState('');
  const [updating, setUpdating] = useState(false);
  const [knowledgeOpen, setKnowledgeOpen] = useState(false);
  const [rephraseFor, setRephraseFor] = useState<number | null>(null);
  const [action, setAction] = useState<string | null>(null);
  const [term, setTerm] = useState<{ term: string; x: number; y: number } | null>(null);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  // Pending fact deletions by item: their timers outlive the view, so a deletion still completes.
  const deletions = useRef(new Map<string, number>());
  const mounted = useRef(true);
  const knowledgeLoad = useRef<Promise<unknown>>(Promise.resolve());
  const timers = useRef(new Set<number>());
  const generateRun = useRef<(() => void) | null>(null);

  const load = useCallback(async () => {
    try {
      const answer = await invoke('get_generated_notes', { prepId });
      if (mounted.current) setNotes(answer);
    } catch (err) {
      console.error('Failed to load notes:', err);
    }
    if (!mounted.current) return;
    setLoading(false);
    knowledgeLoad.current = invoke('get_prep_knowledge', { prepId })
      .then((answer) => {
        if (mounted.current) setKnowledge(answer);
      })
      .catch(ignored('get_prep_knowledge'));
  }, [prepId]);

  // The timer, the core's event and the chat's window event; held back while a deletion waits,
  // so a fact the user may still take back is not shown gone or restored by a reload.
  const autoLoad = () => (deletions.current.size === 0 ? load() : undefined);
  const autoLoadRef = useRef(autoLoad);
  autoLoadRef.current = autoLoad;
  usePolling(autoLoad, kReloadMs);
  useWindowEvent('briefing-changed', () => void autoLoad());
  useEffect(() => listen('notes-updated', () => void autoLoadRef.current()), []);

  useEffect(() => {
    mounted.current = true;
    const pendingTimers = timers.current;
    return () => {
      mounted.current = false;
      for (const t of pendingTimers) window.clearTimeout(t);
      pendingTimers.clear();
      generateRun.current?.();
    };
  }, []);

  const later = (fn: () => void, ms: number) => {
    const t = window.setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
  };

  // Why the user's last request on the briefing was refused, shown over it until the next one.
  const failure = useActionFailure();
  const refused = (action: string) => (err: unknown) => {
    ignored(action)(err);
    if (mounted.current) failure.show(err);
  };

  const generate = async () => {
    setGenerating(true);
    failure.clear();
    try {
      await invoke('generate_notes_now', { prepId });
    } catch (err) {
      refused('generate_notes_now')(err);
      setGenerating(false);
      return;
    }
    if (!mounted.current) return;
    generateRun.current?.();
    const every = window.setInterval(() => void load(), kGenerateReloadMs);
    const limit = window.setTimeout(() => stop(), kGenerateLimitMs);
    const off = listen('notes-updated', () => {
      void load();
      stop();
    });
    function stop() {
      window.clearInterval(every);
      window.clearTimeout(limit);
      off();
      if (generateRun.current === stop) generateRun.current = null;
      if (mounted.current) setGenerating(false);
    }
    generateRun.current = stop;
  };

  // A request to the prep chat; `then` runs after the answer (failures are ignored).
  const chat = async (message: string, then?: () => void) => {
    failure.clear();
    try {
      await invoke('chat_prep', { prepId, message, history: '' });
    } catch (err) {
      refused('chat_prep')(err);
      return;
    }
    then?.();
  };

  const sectionChat = async (key: string, message: string) => {
    setAction(key);
    await chat(message, () => later(() => void load(), kAfterChatMs));
    if (mounted.current) setAction((current) => (current === key ? null : current));
  };

  const pin = async (section: BriefingSection) => {
    await invoke('pin_notes_section', {
      prepId, sectionHash: sectionHash(section.content), contentPreview: section.content.slice(0, kPreviewChars),
    }).catch(refused('pin_notes_section'));
    void load();
  };

  const remove = async (section: BriefingSection) => {
    try {
      await invoke('remove_briefing_section', { prepId, sectionTitle: section.title });
    } catch (err) {
      ignored('remove_briefing_section')(err);
      // Hidden by its title instead: the section goes if the core honours that.
      await invoke('dismiss_notes_section', {
        prepId, sectionHash: sectionHash(section.title), contentPreview: section.title.slice(0, kPreviewChars),
      }).catch(refused('dismiss_notes_section'));
    }
    void load();
  };

  const addToBriefing = (entity: KnowledgeEntity, item: KnowledgeItem) =>
    chat(PREP_TEXT.addToBriefing(entity.entity, item.attribute, item.value), () => {
      // Asked for by the user: the briefing is rebuilt even when the view has closed meanwhile.
      window.setTimeout(() => {
        void invoke('generate_notes_now', { prepId })
          .catch(refused('generate_notes_now'))
          .then(() => {
            if (mounted.current) later(() => void load(), kAddToBriefingReloadMs);
          });
      }, kAddToBriefingGenerateMs);
    });

  const notRelevant = async (entity: KnowledgeEntity, item: KnowledgeItem) => {
    await invoke('dismiss_notes_section', {
      prepId, sectionHash: sectionHash(factHashText(entity, item)), contentPreview: factPreview(entity, item),
    }).catch(refused('dismiss_notes_section'));
    void load();
  };

  const markPending = (key: string, on: boolean) =>
    setPending((set) => {
      const next = new Set(set);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });

  const deleteFact = (entity: KnowledgeEntity, item: KnowledgeItem) => {
    const key = factKey(entity, item);
    if (deletions.current.has(key)) return;
    const timer = window.setTimeout(async () => {
      await invoke('remove_fact', { factId: item.id }).catch(refused('remove_fact'));
      if (mounted.current) {
        await load();
        await knowledgeLoad.current;
      }
      deletions.current.delete(key);
      if (mounted.current) markPending(key, false);
    }, kFactUndoMs);
    deletions.current.set(key, timer);
    markPending(key, true);
  };

  const undoDelete = (key: string) => {
    window.clearTimeout(deletions.current.get(key));
    deletions.current.delete(key);
    markPending(key, false);
  };

  const sendUpdate = async () => {
    const message = update.trim();
    if (message === '' || updating) return;
    rememberTypedAddresses(message);
    setUpdating(true);
    try {
      await invoke('chat_prep', { prepId, message, history: '' });
      setUpdate('');
      later(() => void load(), kAfterChatMs);
    } catch (err) {
      console.error('Failed to update notes:', err);
      if (mounted.current) failure.show(err);
    } finally {
      if (mounted.current) setUpdating(false);
    }
  };

  const onTermHover = (hovered?: string, e?: MouseEvent) =>
    setTerm(hovered && e ? { term: hovered, x: e.clientX, y: e.clientY } : null);

  if (loading) {
    return (
      <div role="status" aria-label="Loading briefing" className="flex h-full items-center justify-center p-10">
        <Loader2 size={20} className="animate-spin text-[var(--text-tertiary)]" />
      </div>
    );
  }

  if (!hasBriefing(notes)) {
    return (
      <div className="mx-auto flex max-w-[672px] flex-col items-center gap-3 px-6 py-16 text-center">
        <h2 className="t-h2">{PREP_TEXT.noBriefing}</h2>
        <p className="max-w-md text-sm text-[var(--text-secondary)]">{PREP_TEXT.noBriefingLine}</p>
        <button type="button" disabled={generating} onClick={() => void generate()}
          className="flex items-center gap-1.5 rounded-lg bg-[var(--accent)] px-4 py-2 text-sm text-white disabled:opacity-70">
          {generating ? <Loader2 size={14} className="animate-spin" /> : <Sparkles size={14} />}
          {generating ? 'Generating...' : 'Generate Briefing'}
        </button>
        <FailureNote text={failure.text} />
        <div className="w-full text-left">
          <PrepDocuments prepId={prepId} />
        </div>
      </div>
    );
  }

  const sections = cutSections(notes?.notes);
  const tooltips = notes?.tooltips ?? {};
  const pinned = notes?.pinned ?? [];
  const dismissed = notes?.dismissed ?? [];
  const showKnowledge = knowledge !== null && (knowledge.has_content === true || (knowledge.total_items ?? 0) > 0);

  return (
    <div className="mx-auto flex max-w-[672px] flex-col gap-4 px-6 py-6">
      <div className="flex items-center justify-between gap-3">
        <span className="text-xs text-[var(--text-tertiary)]">{PREP_TEXT.autoUpdates}</span>
        <button type="button" disabled={generating} onClick={() => void generate()}
          className="flex items-center gap-1.5 rounded-md px-2 py-1 text-xs text-[var(--text-secondary)] hover:bg-[var(--bg-raised)]">
          <RotateCw size={13} className={generating ? 'animate-spin' : undefined} />
          {generating ? 'Regenerating...' : 'Regenerate'}
        </button>
      </div>
      <FailureNote text={failure.text} />
      {sections.map((section, i) => (
        <SectionCard key={`${i}:${section.title}`} section={section} pinned={isPinned(section, pinned)}
          running={action === `deepen-${i}` ? 'deepen' : action === `rephrase-${i}` ? 'rephrase' : null}
          tooltips={tooltips} onTermHover={onTermHover}
          rephraseOpen={rephraseFor === i}
          onToggleRephrase={(open) => setRephraseFor(open ? i : null)}
          onDeepen={() => void sectionChat(`deepen-${i}`, PREP_TEXT.deepen(section.title))}
          onRephrase={(style) => {
            setRephraseFor(null);
            void sectionChat(`rephrase-${i}`, PREP_TEXT.rephrase(section.title, style));
          }}
          onPin={() => void pin(section)}
          onRemove={() => void remove(section)} />
      ))}
      {term && (
        <div role="tooltip" className="glass-panel pointer-events-none fixed z-50 max-w-[280px] rounded-lg px-3 py-2 text-xs"
          style={{ left: term.x, top: term.y - 40 }}>
          <div className="font-semibold text-[var(--text-primary)]">{term.term}</div>
          <div className="text-[var(--text-secondary)]">{tooltips[term.term.toLowerCase()]}</div>
        </div>
      )}
      <PrepDocuments prepId={prepId} />
      {showKnowledge && knowledge && (
        <KnowledgePanel knowledge={knowledge} dismissed={dismissed} open={knowledgeOpen} pending={pending}
          onToggle={() => setKnowledgeOpen((o) => !o)}
          onAdd={(e, item) => void addToBriefing(e, item)}
          onDigDeeper={(e, item) => void chat(PREP_TEXT.digDeeper(e.entity, item.attribute, item.value))}
          onNotRelevant={(e, item) => void notRelevant(e, item)}
          onDelete={deleteFact}
          onUndo={undoDelete} />
      )}
      <div className="flex flex-col gap-1.5">
        <div className="flex gap-2">
          <input aria-label="Update" className="glass-input flex-1 rounded-lg px-3 py-2 text-sm" placeholder={PREP_TEXT.updatePlaceholder}
            value={update} onChange={(e) => setUpdate(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void sendUpdate();
            }} />
          <button type="button" disabled={update.trim() === '' || updating} onClick={() => void sendUpdate()}
            className="rounded-lg bg-[var(--accent)] px-3 text-sm text-white disabled:opacity-50">
            {updating ? 'Updating...' : 'Update'}
          </button>
        </div>
        <p className="text-[11px] text-[var(--text-tertiary)]">
          e.g., "Revenue is $4.2M not $3M" or "Add that the interview is on Tuesday"
        </p>
      </div>
    </div>
  );
}

interface SectionCardProps {
  section: BriefingSection;
  pinned: boolean;
  running: 'deepen' | 'rephrase' | null;
  tooltips: Record<string, string>;
  onTermHover: (term?: string, e?: MouseEvent) => void;
  rephraseOpen: boolean;
  onToggleRephrase: (open: boolean) => void;
  onDeepen: () => void;
  onRephrase: (style: string) => void;
  onPin: () => void;
  onRemove: () => void;
}

const kIconButton = 'rounded-md p-1 text-[var(--text-tertiary)] hover:bg-[var(--bg-raised)] hover:text-[var(--text-primary)]';

function SectionCard(props: SectionCardProps) {
  const { section, pinned, running } = props;
  const tint = pinned ? 'accent' : section.isVisualAid ? 'info' : null;
  const tintClass =
    tint === 'accent' ? 'border-[var(--accent)] bg-[var(--accent-muted)]' : tint === 'info' ? 'border-[var(--info)] bg-[var(--info-muted)]' : '';
  return (
    <article aria-label={shownTitle(section)} data-tint={tint ?? undefined} className={`glass-card group rounded-xl border p-4 ${tintClass}`}>
      <div className="flex items-start gap-2">
        <h3 className="min-w-0 flex-1 text-sm font-semibold text-[var(--text-primary)]">
          {section.isVisualAid && <span className="mr-1.5 text-[var(--info)]">◆</span>}
          <RichInline text={shownTitle(section)} />
          {pinned && <span className="ml-2 text-[10px] font-normal uppercase text-[var(--accent-text)]">pinned</span>}
        </h3>
        <div className="flex gap-0.5 opacity-0 transition-opacity focus-within:opacity-100 group-hover:opacity-100">
          <button type="button" className={kIconButton} title="Add more depth — research and expand this section" onClick={props.onDeepen}>
            <Layers size={14} />
          </button>
          <RephraseMenu open={props.rephraseOpen} onToggle={props.onToggleRephrase} onChoose={props.onRephrase} />
          <button type="button" className={kIconButton} title="Pin — keep this section through regenerations" onClick={props.onPin}>
            <Pin size={14} />
          </button>
          <button type="button" className={kIconButton} title="Remove this section" onClick={props.onRemove}>
            <X size={14} />
          </button>
        </div>
      </div>
      {running && (
        <div role="status" className="mt-2 flex items-center gap-2 text-xs text-[var(--text-secondary)]">
          <Loader2 size={12} className="animate-spin" />
          {running === 'deepen' ? 'Researching and expanding...' : 'Rephrasing...'}
        </div>
      )}
      <RichText className="mt-2" text={section.content} size="sm" termTooltips={props.tooltips} onTermHover={props.onTermHover} />
    </article>
  );
}

function RephraseMenu({ open, onToggle, onChoose }: { open: boolean; onToggle: (open: boolean) => void; onChoose: (style: string) => void }) {
  const [custom, setCustom] = useState('');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: globalThis.MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onToggle(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open, onToggle]);
  return (
    <div ref={box} className="relative">
      <button type="button" className={kIconButton} title="Rephrase — change language or tone" aria-expanded={open} onClick={() => onToggle(!open)}>
        <Languages size={14} />
      </button>
      {open && (
        <div role="menu" aria-label="Rephrase as" className="glass-panel absolute right-0 top-full z-20 mt-1 flex w-[220px] flex-col rounded-lg p-1">
          <div className="t-caption px-2 py-1">Rephrase as</div>
          {REPHRASE_STYLES.map((s) => (
            <button key={s.label} type="button" role="menuitem" onClick={() => onChoose(s.style)}
              className="rounded-md px-2 py-1.5 text-left text-sm hover:bg-[var(--bg-raised)]">
              {s.label}
            </button>
          ))}
          <input autoFocus aria-label="Custom style" placeholder="Custom style..." value={custom}
            className="glass-input mt-1 rounded-md px-2 py-1 text-sm"
            onChange={(e) => setCustom(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' || custom.trim() === '') return;
              const style = custom;
              setCustom('');
              onChoose(style);
            }} />
        </div>
      )}
    </div>
  );
}

interface KnowledgePanelProps {
  knowledge: PrepKnowledge;
  dismissed: string[];
  open: boolean;
  pending: ReadonlySet<string>;
  onToggle: () => void;
  onAdd: (entity: KnowledgeEntity, item: KnowledgeItem) => void;
  onDigDeeper: (entity: KnowledgeEntity, item: KnowledgeItem) => void;
  onNotRelevant: (entity: KnowledgeEntity, item: KnowledgeItem) => void;
  onDelete: (entity: KnowledgeEntity, item: KnowledgeItem) => void;
  onUndo: (key: string) => void;
}

function KnowledgePanel(props: KnowledgePanelProps) {
  const { knowledge, open } = props;
  return (
    <section aria-label="All Knowledge" className="flex flex-col gap-3">
      <button type="button" aria-expanded={open} onClick={props.onToggle}
        className="group flex items-center gap-2 rounded-md py-1 text-left text-sm">
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <span className="font-semibold text-[var(--text-primary)]">All Knowledge</span>
        <span className="text-xs text-[var(--text-tertiary)]">{counted(knowledge.total_items ?? 0, 'item')}</span>
        <span className="ml-auto hidden text-xs text-[var(--text-tertiary)] group-hover:inline">Click + to add to briefing</span>
      </button>
      {open &&
        kKnowledgeKeys.map((key) => {
          const entities = knowledge.sections?.[key] ?? [];
          if (entities.length === 0) return null;
          return (
            <div key={key} className="flex flex-col gap-2">
              <div className="t-caption">{key.toUpperCase()}</div>
              {entities.map((entity) => (
                <EntityCard key={entity.entity_key} entity={entity} {...props} />
              ))}
            </div>
          );
        })}
    </section>
  );
}

function EntityCard({ entity, dismissed, pending, onAdd, onDigDeeper, onNotRelevant, onDelete, onUndo }: KnowledgePanelProps & { entity: KnowledgeEntity }) {
  const items = entity.items.filter((item) => !isHidden(entity, item, dismissed));
  return (
    <div aria-label={entity.entity} role="group" className="glass-card rounded-xl p-3">
      <h4 className="mb-2 text-sm font-semibold text-[var(--text-primary)]">{capitalised(entity.entity)}</h4>
      <table className="w-full text-xs">
        <tbody>
          {items.map((item) => {
            const key = factKey(entity, item);
            if (pending.has(key)) {
              return (
                <tr key={key} className="bg-[var(--danger-muted)] opacity-70">
                  <td colSpan={4} className="px-2 py-1.5">
                    <span className="flex items-center gap-2 text-[var(--danger-text)]">
                      <Loader2 size={11} className="animate-spin" />Removing...
                      <button type="button" onClick={() => onUndo(key)} className="ml-auto rounded px-1.5 underline">Undo</button>
                    </span>
                  </td>
                </tr>
              );
            }
            return (
              <tr key={key} className="group/row border-t border-[var(--border-subtle)]">
                <td className="w-[96px] py-1">
                  <span className="flex gap-0.5 opacity-0 focus-within:opacity-100 group-hover/row:opacity-100">
                    <button type="button" className={kIconButton} title="Add to briefing" onClick={() => onAdd(entity, item)}>
                      <Plus size={12} />
                    </button>
                    <button type="button" className={kIconButton} title="Dig deeper — research related angles, news, and connections"
                      onClick={() => onDigDeeper(entity, item)}>
                      <Search size={12} />
                    </button>
                    <button type="button" className={kIconButton} title="Not relevant to this meeting" onClick={() => onNotRelevant(entity, item)}>
                      <EyeOff size={12} />
                    </button>
                    <button type="button" className={kIconButton} title="Delete permanently (4s to undo)" onClick={() => onDelete(entity, item)}>
                      <Trash2 size={12} />
                    </button>
                  </span>
                </td>
                <td className="py-1 pr-2 font-medium text-[var(--text-secondary)]">{capitalised(item.attribute)}</td>
                <td className="py-1 pr-2 text-[var(--text-primary)]">{item.value}</td>
                <td className="py-1 text-right">
                  <span className={`rounded-full px-2 py-0.5 text-[10px] ${kSourcePill[item.source] ?? kNeutralPill}`}>{item.source}</span>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
