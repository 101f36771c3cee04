// The data of one stored meeting: its info, notes, highlights and the prep it was started from.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../ipc';
import type { MeetingNote, MeetingPrepRecord, SessionInfo } from '../../ipc-types';
import { logFailed } from '../../logFailed';

export interface MeetingDetail {
  loading: boolean;
  session: SessionInfo | null;
  notes: MeetingNote[];
  highlights: unknown[];
  prepBrief: MeetingPrepRecord | null;
  reload: () => void;
  updateNote: (noteId: string, text: string) => Promise<void>;
  deleteNote: (noteId: string) => Promise<void>;
  updateTitle: (title: string) => Promise<void>;
}

export function useMeetingDetail(sessionId: string): MeetingDetail {
  const [loading, setLoading] = useState(true);
  const [session, setSession] = useState<SessionInfo | null>(null);
  const [notes, setNotes] = useState<MeetingNote[]>([]);
  const [highlights, setHighlights] = useState<unknown[]>([]);
  const [prepBrief, setPrepBrief] = useState<MeetingPrepRecord | null>(null);
  const [generation, setGeneration] = useState(0);
  const current = useRef(sessionId);
  current.current = sessionId;

  useEffect(() => {
    let live = true;
    setLoading(true);
    void Promise.all([
      invoke('get_session_info', { sessionId }),
      invoke('get_meeting_notes', { sessionId }),
      invoke('get_session_highlights', { sessionId }),
      invoke('get_meeting_prep_by_session', { sessionId }).catch(logFailed('get_meeting_prep_by_session', null)),
    ])
      .then(([info, held, marks, prep]) => {
        if (!live) return;
        setSession(info ?? null);
        setNotes(held ?? []);
        setHighlights(marks ?? []);
        setPrepBrief(prep ?? null);
      })
      .catch((err) => {
        if (live) console.error('Failed to load meeting detail:', err);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [sessionId, generation]);

  const reload = useCallback(() => setGeneration((g) => g + 1), []);

  const updateNote = useCallback(async (noteId: string, text: string) => {
    try {
      await invoke('update_meeting_note', { noteId, text });
      setNotes((list) => list.map((n) => (n.id === noteId ? { ...n, text } : n)));
    } catch (err) {
      console.error('Failed to update note:', err);
      throw err;
    }
  }, []);

  const deleteNote = useCallback(async (noteId: string) => {
    try {
      await invoke('delete_meeting_note', { noteId });
      setNotes((list) => list.filter((n) => n.id !== noteId));
    } catch (err) {
      console.error('Failed to delete note:', err);
      throw err;
    }
  }, []);

  const updateTitle = useCallback(
    async (title: string) => {
      // A refusal reaches the caller, which shows it ("Failed to update title:").
      await invoke('update_session_title', { sessionId, title });
      if (current.current === sessionId) setSession((s) => (s ? { ...s, title } : s));
    },
    [sessionId],
  );

  return { loading, session, notes, highlights, prepBrief, reload, updateNote, deleteNote, updateTitle };
}
