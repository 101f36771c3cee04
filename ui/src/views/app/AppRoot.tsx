// The main window's root. It owns the view state (first-run guide, sign-in, then the main views
// inside the frame) and what outlives any one view: sign-in, the speech models, the chat
// context, the live session's notes and the microphone flag. It holds the one recording
// controller, pauses background research while a meeting is in focus, and decides what closing
// the window does while a meeting runs.
import { AnimatePresence, motion } from 'framer-motion';
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { useAudioDeviceSelection } from '../../hooks/useAudioDeviceSelection';
import { useConnectionStatus } from '../../hooks/useConnectionStatus';
import { errorText, useRecordingController } from '../../hooks/useRecordingController';
import { useMediaQuery } from '../../hooks/useMediaQuery';
import { useWindowEvent } from '../../hooks/useWindowEvent';
import { invoke, listen, onCloseRequested } from '../../ipc';
import type { MeetingNote, ModelInfo } from '../../ipc-types';
import { installZoomKeys } from '../../theme/zoom';
import { markOnboardingComplete, signedOutView, viewAfterSignIn } from '../onboarding/firstRun';
import { LiveMeetingView } from '../recording/LiveMeetingView';
import { AppFrame, MAIN_CONTENT_ID } from './AppFrame';
import { ArchiveView, type ArchiveTab } from './ArchiveView';
import { HardwareWarning, MeetingAlertBanner, UpdatePill } from './RootChrome';
import { useRootServices } from './rootServices';
import {
  chatContextAfter, chooseActiveModel, DEFAULT_SPEECH_MODEL, GENERAL_CHAT, meetingInFocus, NARROW_WINDOW_QUERY, navigationOutcome,
  type ChatContext, type NavParams, type ViewName,
} from './rootRules';
import { FirstRunGuide } from '../onboarding/FirstRunGuide';
import { SignInScreen } from '../onboarding/SignInScreen';
import { MeetingsView } from '../meetings/MeetingsView';
import { NotesLoading } from '../notes/NotesLoading';
import { SettingsPage } from '../settings/SettingsPage';
import { ActivityFeed } from '../activity/ActivityFeed';
import { ChatSidePanel } from '../chat/ChatSidePanel';
import { PrepEditor } from '../prep/PrepEditor';
import { logFailed } from '../../logFailed';
import { syncPageMarks } from '../../pageMarks';
import { meetingTitle } from '../../text';
import { QUIT_NOTICE_MS, quitNotice } from '../../transcript/health';

// The notebook's editor is large: its code loads when the notes view is first opened.
const NotesHome = lazy(() => import('../notes/NotesHome').then((m) => ({ default: m.NotesHome })));

// A meeting in focus pauses background research for this long; the next focus change renews it.
const kMeetingFocusTtlMs = 600_000;
const kViewSpring = { type: 'spring', stiffness: 300, damping: 25 } as const;
// Run after a meeting ends, without waiting, each for its own part of the after-meeting notes.
const kAfterStopCommands = [
  'extract_meeting_knowledge_now',
  'generate_insights',
  'embed_session',
  'run_notes_ingest_for_meeting',
] as const;

export function AppRoot() {
  const controller = useRecordingController();
  const audioDevices = useAudioDeviceSelection();
  const connectionStatus = useConnectionStatus();
  // The chosen input for every start; the system default ("") goes to the core as null.
  const deviceId = audioDevices.selectedDeviceId || null;
  const [view, setViewValue] = useState<ViewName>(signedOutView);
  const [params, setParams] = useState<NavParams>({});
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [activeModel, setActiveModel] = useState<string | null>(null);
  const [chat, setChat] = useState<ChatContext>(GENERAL_CHAT);
  const [chatVisible, setChatVisible] = useState(true);
  // In a narrow window the chat folds away, as when hidden, and opens over the view's edge
  // instead of beside it: beside it the view was left too narrow to use.
  const narrow = useMediaQuery(NARROW_WINDOW_QUERY);
  const [narrowChatOpen, setNarrowChatOpen] = useState(false);
  const [sidePanelOpen, setSidePanelOpen] = useState(true);
  const [archiveTab, setArchiveTab] = useState<ArchiveTab>('calendar');
  const [notes, setNotes] = useState<MeetingNote[]>([]);
  const [priorNotes, setPriorNotes] = useState<MeetingNote[]>([]);
  const [micMuted, setMicMutedValue] = useState(false);
  const [signedIn, setSignedInValue] = useState(false);

  // Navigation and the mute toggle read these between renders.
  const viewRef = useRef(view);
  const signedInRef = useRef(false);
  const micMutedRef = useRef(false);
  const notesSession = useRef<string | null>(null);
  const setView = useCallback((v: ViewName) => {
    viewRef.current = v;
    setViewValue(v);
  }, []);
  const setSignedIn = useCallback((flag: boolean) => {
    signedInRef.current = flag;
    setSignedInValue(flag);
  }, []);
  const setMicMuted = useCallback((flag: boolean) => {
    micMutedRef.current = flag;
    setMicMutedValue(flag);
  }, []);
  const { sessionId, currentState, startSettled, stopSession, startSession, startContinuedSession, startExistingSession, showError } =
    controller;
  // The button shows what the core records: a start that joined a running meeting kept its mute.
  useEffect(() => {
    if (controller.coreMicMute) setMicMuted(controller.coreMicMute.muted);
  }, [controller.coreMicMute, setMicMuted]);

  useEffect(() => installZoomKeys(), []);
  useWindowEvent('chat:open', () => {
    setChatVisible(true);
    setNarrowChatOpen(true);
  });
  useEffect(() => {
    if (!narrow) setNarrowChatOpen(false);
  }, [narrow]);

  useEffect(() => {
    if (meetingInFocus(view, chat.type)) {
      invoke('pause_background_research', { reason: 'meeting_focus', ttlMs: kMeetingFocusTtlMs }).catch(logFailed('pause_background_research'));
    } else {
      invoke('resume_background_research', { reason: 'left_meeting_focus' }).catch(logFailed('resume_background_research'));
    }
    // Every change renews the pause; the context object itself is new on each navigation.
  }, [view, chat.type, chat.id]);

  const navigate = useCallback(
    (target: ViewName, next: NavParams = {}) => {
      const outcome = navigationOutcome({
        signedIn: signedInRef.current,
        current: viewRef.current,
        recordingState: currentState(),
        target,
      });
      if (outcome === 'refused') return;
      if (outcome === 'login') {
        setParams({});
        setView('login');
        return;
      }
      setParams(next);
      setView(target);
      const prepId = next.prepId;
      if (target === 'meeting-prep' && prepId) {
        invoke('get_meeting_prep', { id: prepId })
          .then((prep) => setChat({ type: 'prep', id: prepId, label: prep?.title || 'Meeting Prep' }))
          .catch(() => setChat({ type: 'prep', id: prepId, label: 'Meeting Prep' }));
        return;
      }
      const context = chatContextAfter(target);
      if (context) setChat(context);
    },
    [currentState, setView],
  );

  const startRecording = useCallback(
    async (prepId?: string, title?: string) => {
      navigate('recording', prepId ? { prepId } : {});
      await startSession(title ?? null, deviceId, prepId ?? null, micMutedRef.current);
    },
    [navigate, startSession, deviceId],
  );

  const services = useRootServices({
    signedIn,
    signedInNow: () => signedInRef.current,
    recordingState: currentState,
    view: () => viewRef.current,
    navigate,
    startRecording: (prepId, title) => void startRecording(prepId, title),
  });
  const { startModel } = services;

  // A fresh list (a file placed since the start): the chosen model stays while it is installed.
  const modelsChanged = useCallback((list: ModelInfo[]) => {
    setModels(list);
    setActiveModel((current) => chooseActiveModel(list, current));
  }, []);

  const afterSignIn = useCallback(async () => {
    try {
      const list = await invoke('list_models');
      setModels(list);
      const first = list.find((m) => m.is_downloaded);
      if (first) setActiveModel(first.name);
    } catch (err) {
      console.error('qel post-signin setup failed:', err);
    }
    startModel();
  }, [startModel]);

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const list = await invoke('list_models');
        if (!live) return;
        setModels(list);
        let answer: string | null = null;
        if (list.some((m) => m.is_downloaded)) {
          answer = await invoke('get_active_model').catch(() => DEFAULT_SPEECH_MODEL);
          if (!live) return;
        }
        setActiveModel(chooseActiveModel(list, answer));
      } catch {
        // the list stays as it was
      }
    })();
    void (async () => {
      // The view after the token depends on marks another window engine may have set.
      const [token] = await Promise.all([invoke('get_auth_token').catch(logFailed('get_auth_token', null)), syncPageMarks()]);
      if (!live) return;
      if (!token) {
        setSignedIn(false);
        setView(signedOutView());
        return;
      }
      setSignedIn(true);
      setView(viewAfterSignIn());
      invoke('install_update_on_relaunch', { token }).catch(logFailed('install_update_on_relaunch'));
      void afterSignIn();
    })();
    return () => {
      live = false;
    };
  }, [afterSignIn, setSignedIn, setView]);

  // A press while the page is still learning of a meeting already running goes to that meeting.
  const meetNow = useCallback(async () => {
    await startSettled();
    if (currentState() !== 'idle') navigate('recording');
    else void startRecording();
  }, [currentState, navigate, startRecording, startSettled]);

  const stop = useCallback(async () => {
    const sid = sessionId;
    // A stop the core refused leaves the meeting running: nothing of the after-meeting work.
    if (!(await stopSession()) || !sid) return;
    for (const command of kAfterStopCommands) invoke(command, { sessionId: sid }).catch(logFailed(command));
  }, [sessionId, stopSession]);

  const continueMeeting = useCallback(
    async (id: string) => {
      try {
        const info = await invoke('get_session_info', { sessionId: id });
        if (info?.ended_at) await startContinuedSession(id, deviceId, micMutedRef.current);
        else await startExistingSession(id, deviceId, micMutedRef.current);
        navigate('recording');
      } catch (err) {
        console.error('Failed to continue meeting:', err);
        throw err;
      }
    },
    [navigate, startContinuedSession, startExistingSession, deviceId],
  );

  const newMeetingInStream = useCallback(
    async (streamId: string) => {
      try {
        const id = await invoke('start_session_in_stream', { streamId });
        await startExistingSession(id, deviceId, micMutedRef.current);
        navigate('recording');
      } catch (err) {
        console.error('Failed to create meeting in stream:', err);
        throw err;
      }
    },
    [navigate, startExistingSession, deviceId],
  );

  // Without a prep to write, the idle live view is where a meeting starts.
  const newMeeting = useCallback(async () => {
    try {
      const prepId = await invoke('create_meeting_prep', { title: 'New Meeting' });
      navigate('meeting-prep', { prepId });
    } catch {
      navigate('recording');
    }
  }, [navigate]);

  const switchModel = useCallback(async (name: string) => {
    try {
      await invoke('switch_model', { modelName: name });
      setActiveModel(name);
    } catch (err) {
      console.error('Failed to switch model:', err);
      throw err;
    }
  }, []);

  // The chat about a meeting is headed by the meeting's name as every view gives it; opened from
  // a place that does not know the title, the panel reads it (an untitled meeting is "Untitled
  // meeting" here as in its header).
  const chatAboutMeeting = useCallback((id: string, title?: string) => {
    if (title) {
      setChat({ type: 'meeting', id, label: title });
      return;
    }
    setChat({ type: 'meeting', id, label: 'Meeting' });
    invoke('get_session_info', { sessionId: id }).then(
      (info) => setChat((chat) => (chat.type === 'meeting' && chat.id === id ? { ...chat, label: meetingTitle(info?.title) } : chat)),
      logFailed('get_session_info'),
    );
  }, []);

  const openSession = useCallback(
    (id: string, title?: string) => {
      chatAboutMeeting(id, title);
      navigate('meetings', { sessionId: id });
    },
    [navigate, chatAboutMeeting],
  );

  // The notebook's lists open a meeting by its id.
  useWindowEvent('meetings:open', (e) => {
    const id = (e as CustomEvent<{ sessionId?: unknown }>).detail?.sessionId;
    if (typeof id === 'string' && id !== '') openSession(id);
  });

  const selectSession = useCallback((id?: string, title?: string) => {
    if (id) chatAboutMeeting(id, title);
    else setChat(GENERAL_CHAT);
  }, [chatAboutMeeting]);

  const loadNotes = useCallback(async (sid: string) => {
    const [held, prior] = await Promise.all([
      invoke('get_meeting_notes', { sessionId: sid }).catch(() => [] as MeetingNote[]),
      invoke('get_prior_meeting_notes', { sessionId: sid }).catch(() => [] as MeetingNote[]),
    ]);
    if (notesSession.current !== sid) return;
    setNotes(held);
    setPriorNotes(prior);
  }, []);

  useEffect(() => {
    notesSession.current = sessionId;
    if (sessionId === null) {
      setNotes([]);
      setPriorNotes([]);
      return;
    }
    void loadNotes(sessionId);
    return listen('notes-updated', () => void loadNotes(sessionId));
  }, [sessionId, loadNotes]);

  const addNote = useCallback(
    async (text: string, seconds: number | null, tags?: string) => {
      const sid = sessionId;
      if (!sid) return;
      try {
        const id = await invoke('add_meeting_note', {
          sessionId: sid,
          text,
          timestampSeconds: seconds,
          linkedSegmentSeq: null,
          tags: tags ?? null,
        });
        if (notesSession.current !== sid) return;
        const note: MeetingNote = {
          id,
          session_id: sid,
          text,
          timestamp_seconds: seconds,
          linked_segment_seq: null,
          tags: tags ?? '[]',
          created_at: new Date().toISOString(),
        };
        setNotes((held) => [...held, note]);
      } catch (err) {
        console.error('Failed to add note:', err);
        throw err;
      }
    },
    [sessionId],
  );

  const deleteNote = useCallback(async (noteId: string) => {
    try {
      await invoke('delete_meeting_note', { noteId });
      setNotes((held) => held.filter((n) => n.id !== noteId));
    } catch (err) {
      console.error('Failed to delete note:', err);
      throw err;
    }
  }, []);

  // The flag flips at once; a refusal puts it back and says why, so the page never shows the
  // microphone muted while it records.
  const toggleMicMute = useCallback(async () => {
    const next = !micMutedRef.current;
    setMicMuted(next);
    try {
      await invoke('set_mic_muted', { muted: next });
    } catch (err) {
      if (micMutedRef.current === next) setMicMuted(!next);
      showError(errorText(err));
    }
  }, [setMicMuted, showError]);

  const signOut = useCallback(async () => {
    try {
      await invoke('clear_auth_token');
    } catch {
      return;
    }
    await invoke('clear_account_identity').catch(logFailed('clear_account_identity'));
    setSignedIn(false);
    setView(signedOutView());
  }, [setSignedIn, setView]);

  const guideDone = useCallback(() => {
    markOnboardingComplete();
    setView(signedInRef.current ? 'meetings' : 'login');
  }, [setView]);

  const signInDone = useCallback(() => {
    setSignedIn(true);
    setView(viewAfterSignIn());
    startModel();
  }, [setSignedIn, setView, startModel]);

  // A close while a meeting runs stops it first; the window goes only once the core has
  // stopped (a refused stop keeps it open with the error), or hides while background sync is on.
  // A close that ends the program while the meeting's full transcript is being made says first
  // that it is finished at the next start.
  const heldSession = useRef(sessionId);
  heldSession.current = sessionId;
  const [closingNotice, setClosingNotice] = useState<string | null>(null);
  const closeWindow = useCallback(async () => {
    // A close while the start is under way would otherwise read idle and leave it running.
    await startSettled();
    while (currentState() !== 'idle') {
      if (!(await stopSession())) return;
    }
    const sync = await invoke('get_background_sync_status').catch(logFailed('get_background_sync_status', null));
    const hide = sync?.enabled === true;
    const held = heldSession.current;
    if (!hide && held !== null) {
      const final = await invoke('get_final_transcript_state', { sessionId: held }).catch(
        logFailed('get_final_transcript_state', null),
      );
      const notice = quitNotice(final);
      if (notice !== null) {
        setClosingNotice(notice);
        await new Promise((resolve) => window.setTimeout(resolve, QUIT_NOTICE_MS));
      }
    }
    const command = hide ? 'plugin:window|hide' : 'plugin:window|destroy';
    await invoke(command).catch((err) => console.error(`[window] ${command} failed:`, err));
  }, [currentState, startSettled, stopSession]);

  useEffect(() => onCloseRequested(() => void closeWindow()), [closeWindow]);

  if (view === 'setup') return <FirstRunGuide onComplete={guideDone} />;
  if (view === 'login') return <SignInScreen onComplete={signInDone} />;

  const recording = controller.recordingState !== 'idle';
  const busy = recording || services.modelStatus === 'installing' || services.modelStatus === 'downloading';
  const alert = services.alert;
  const toSettings = () => navigate('settings');
  const toPrep = (prepId: string) => navigate('meeting-prep', { prepId });
  let content;
  switch (view) {
    case 'meetings':
      content = (
        <MeetingsView
          onNewMeeting={() => void newMeeting()}
          onPrepMeeting={toPrep}
          onSessionSelect={selectSession}
          onContinueMeeting={continueMeeting}
          onNewMeetingInStream={newMeetingInStream}
          onOpenSettings={toSettings}
          initialSessionId={params.sessionId}
        />
      );
      break;
    case 'archive':
      content = (
        <ArchiveView
          tab={archiveTab}
          onTabChange={setArchiveTab}
          onNewMeeting={() => void newMeeting()}
          onPrepMeeting={toPrep}
          onOpenSession={openSession}
          onOpenSettings={toSettings}
        />
      );
      break;
    case 'recording':
      content = (
        <LiveMeetingView
          recordingState={controller.recordingState}
          elapsedSeconds={controller.elapsedSeconds}
          sessionId={controller.sessionId}
          segments={controller.segments}
          provisional={controller.provisional}
          error={controller.error}
          audioSaved={controller.audioSaved}
          prepId={params.prepId}
          devices={audioDevices.devices}
          selectedDeviceId={audioDevices.selectedDeviceId}
          onSelectDevice={audioDevices.selectDevice}
          connectionStatus={connectionStatus}
          models={models}
          activeModel={activeModel}
          onSwitchModel={switchModel}
          micMuted={micMuted}
          onToggleMicMute={() => void toggleMicMute()}
          onStart={() => void startRecording(params.prepId)}
          onStop={() => void stop()}
          onPause={() => void controller.pauseSession()}
          onResume={() => void controller.resumeSession()}
          notes={notes}
          priorNotes={priorNotes}
          onAddNote={addNote}
          onDeleteNote={deleteNote}
          sidePanelOpen={sidePanelOpen}
          onToggleSidePanel={() => setSidePanelOpen((open) => !open)}
        />
      );
      break;
    case 'activity':
      content = <ActivityFeed />;
      break;
    case 'notes':
      content = (
        <Suspense fallback={<NotesLoading />}>
          <NotesHome onChatContextChange={(page) => setChat(page ? { type: 'notes', id: page.id, label: page.title || 'Notes' } : { type: 'notes', label: 'Notes' })} />
        </Suspense>
      );
      break;
    case 'meeting-prep':
      content = params.prepId ? (
        <PrepEditor
          prepId={params.prepId}
          onStartRecording={(prepId) => void startRecording(prepId)}
          onBack={() => navigate('meetings')}
        />
      ) : null;
      break;
    case 'settings':
      content = (
        <SettingsPage
          models={models}
          activeModel={activeModel}
          onSwitchModel={switchModel}
          onModelsChanged={modelsChanged}
          llmStatus={services.modelStatus}
          onBack={() => navigate('meetings')}
          onSignOut={() => void signOut()}
        />
      );
      break;
  }

  return (
    <AppFrame view={view} onNavigate={(v) => navigate(v)} onMeetNow={() => void meetNow()} isRecording={recording} isBusy={busy}>
      <UpdatePill />
      {alert && (
        <MeetingAlertBanner
          alert={alert}
          onStart={() => {
            services.clearAlert();
            void startRecording(alert.prep_id);
          }}
          onOpenBrief={() => {
            services.clearAlert();
            navigate('meeting-prep', { prepId: alert.prep_id });
          }}
          onDismiss={() => {
            services.clearAlert();
            invoke('dismiss_meeting_alert', { prepId: alert.prep_id, alertKind: alert.alert_kind }).catch(logFailed('dismiss_meeting_alert'));
          }}
        />
      )}
      <div className="relative flex h-full min-w-0 flex-1">
        {/* The limited-hardware card sits under the view, in the layout: over it, it covered
            the rail's Settings button and the foot of every view. */}
        <div className="flex h-full min-w-0 flex-1 flex-col">
          <AnimatePresence mode="wait">
            <motion.div
              key={view}
              data-view-area
              id={MAIN_CONTENT_ID}
              tabIndex={-1}
              className="flex min-h-0 min-w-0 flex-1 outline-none"
              initial={{ opacity: 0, y: 6 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -4 }}
              transition={kViewSpring}
            >
              {content}
            </motion.div>
          </AnimatePresence>
          <HardwareWarning show={services.lowSpec} onDismiss={services.dismissLowSpec} />
        </div>
        {closingNotice !== null && (
          <div role="alert" className="fixed inset-x-0 top-3 z-[2000] mx-auto w-fit max-w-[90vw] rounded-lg border border-[var(--warning)] bg-[var(--bg-raised)] px-4 py-2 text-sm text-[var(--text-primary)] shadow-lg">
            {closingNotice}
          </div>
        )}
        {view !== 'recording' && (
          <ChatSidePanel
            context={chat}
            visible={narrow ? narrowChatOpen : chatVisible}
            overlay={narrow}
            onToggle={() => (narrow ? setNarrowChatOpen((v) => !v) : setChatVisible((v) => !v))}
          />
        )}
      </div>
    </AppFrame>
  );
}
