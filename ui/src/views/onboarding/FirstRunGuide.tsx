// The first-run guide: pick a look, three pages about Qel, then the two recording permissions.
// Its step lives only in memory; closing the window mid-way starts it again (at the
// permissions once a look is stored). The root decides where the final button leads.
import { Calendar, Check, CheckCircle2, FolderOpen, Mic, Users, Volume2, type LucideIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { AtmosphereScene } from '../../components/AtmosphereScene';
import { BrandMark } from '../../components/BrandMark';
import { PosterBackdrop } from '../../components/PosterBackdrop';
import { PresenceFigure } from '../../components/PresenceFigure';
import { CornerLabel, SketchRule } from '../../components/SketchPieces';
import { useTheme } from '../../components/ThemeProvider';
import { ATMOSPHERE_IDS, ATMOSPHERES, paletteFor, type AtmosphereId } from '../../theme/atmospheres';
import { applyAtmosphere, readAtmosphere, readReducedMotion, storeAtmosphere, storeReducedMotion } from '../../theme/theme';
import {
  MIC_PERMISSION_KEY, readPermission, requestMicrophone, requestSystemAudio, skipSystemAudio, SYSTEM_AUDIO_PERMISSION_KEY,
  type PermissionState,
} from './firstRun';
import { PRIMARY_BUTTON, QUIET_BUTTON } from './buttons';

export const GUIDE_STEPS = ['vibe', 'welcome', 'modes', 'workflow', 'permissions'] as const;
export type GuideStep = (typeof GUIDE_STEPS)[number];

// A stored look means the guide ran before: only the permissions are left to do.
export function firstGuideStep(): GuideStep {
  return readAtmosphere() !== null ? 'permissions' : 'vibe';
}

export function continueEnabled(mic: PermissionState, system: PermissionState): boolean {
  return mic === 'granted' && (system === 'granted' || system === 'skipped');
}

function Forward({ label, onClick, disabled }: { label: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" className={PRIMARY_BUTTON} onClick={onClick} disabled={disabled}>
      {`${label} →`}
    </button>
  );
}

function Back({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className={QUIET_BUTTON} onClick={onClick}>
      ← Back
    </button>
  );
}

function Progress({ step }: { step: GuideStep }) {
  const at = GUIDE_STEPS.indexOf(step);
  return (
    <div className="flex w-full gap-1.5" role="progressbar" aria-valuemin={1} aria-valuemax={GUIDE_STEPS.length} aria-valuenow={at + 1}>
      {GUIDE_STEPS.map((s, i) => (
        <div key={s} className="h-1 flex-1 rounded-full" style={{ background: i <= at ? 'var(--accent)' : 'var(--border-default)' }} />
      ))}
    </div>
  );
}

function Footer({ children }: { children: ReactNode }) {
  return <div className="mt-6 flex items-center justify-between gap-3">{children}</div>;
}

export function FirstRunGuide({ onComplete }: { onComplete: () => void }) {
  const [step, setStep] = useState<GuideStep>(firstGuideStep);
  let body: ReactNode;
  switch (step) {
    case 'vibe':
      body = <VibeStep onContinue={() => setStep('welcome')} />;
      break;
    case 'welcome':
      body = <WelcomeStep onBack={() => setStep('vibe')} onNext={() => setStep('modes')} />;
      break;
    case 'modes':
      body = <ModesStep onBack={() => setStep('welcome')} onNext={() => setStep('workflow')} />;
      break;
    case 'workflow':
      body = <WorkflowStep onBack={() => setStep('modes')} onNext={() => setStep('permissions')} />;
      break;
    case 'permissions':
      body = <PermissionsStep onBack={() => setStep('workflow')} onDone={onComplete} />;
      break;
  }
  return (
    <main aria-label="Welcome" className="min-h-screen overflow-y-auto bg-[var(--bg-base)] text-[var(--text-primary)]">
      <div className="mx-auto flex max-w-4xl flex-col gap-6 px-8 py-10">
        <Progress step={step} />
        {body}
      </div>
    </main>
  );
}

function VibeStep({ onContinue }: { onContinue: () => void }) {
  const { resolvedTheme } = useTheme();
  const [selected, setSelected] = useState<AtmosphereId>(() => readAtmosphere() ?? 'aurora');
  const [reduced, setReduced] = useState(readReducedMotion);
  useEffect(() => applyAtmosphere(selected, resolvedTheme), [selected, resolvedTheme]);
  const chosen = ATMOSPHERES[selected];
  return (
    <section aria-label="Choose your vibe" className="flex flex-col gap-4">
      <p className="t-caption">Step 1 · Choose your vibe</p>
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="t-h1">Pick a look and feel.</h1>
          <p className="text-[var(--text-secondary)]">This is how Qel looks while you work. You can switch any time in Settings.</p>
        </div>
        <button
          type="button"
          className={QUIET_BUTTON}
          onClick={() => {
            storeReducedMotion(!reduced);
            setReduced(!reduced);
          }}
        >
          {reduced ? '▷ Play motion' : '❙❙ Reduce motion'}
        </button>
      </div>
      <div className="grid grid-cols-2 gap-3 md:grid-cols-5">
        {ATMOSPHERE_IDS.map((id) => {
          const a = ATMOSPHERES[id];
          const p = paletteFor(id, resolvedTheme);
          const on = id === selected;
          return (
            <button
              key={id}
              type="button"
              aria-pressed={on}
              onClick={() => setSelected(id)}
              className="flex flex-col overflow-hidden rounded-xl text-left"
              style={{ background: p.paper2, boxShadow: on ? `0 0 0 2px ${p.accent}` : undefined }}
            >
              <div className="relative aspect-[8/5] w-full overflow-hidden">
                <AtmosphereScene id={id} paused={reduced} className="absolute inset-0 h-full w-full" />
                <div className="absolute inset-0" style={{ background: 'radial-gradient(ellipse at center, transparent 55%, rgba(0,0,0,0.35))' }} />
                <div className="absolute bottom-2 left-1/2 -translate-x-1/2">
                  <BrandMark size={32} color={p.ink1} ariaLabel="" />
                </div>
                {on && (
                  <span className="absolute right-2 top-2 grid h-6 w-6 place-items-center rounded-full text-xs" style={{ background: p.accent, color: p.paper1 }}>
                    ✓
                  </span>
                )}
              </div>
              <div className="flex flex-col gap-1 p-3">
                <span style={{ color: p.ink1 }}>{a.name}</span>
                <span className="text-[10px] uppercase tracking-wider" style={{ color: p.ink3, fontVariant: 'small-caps' }}>{p.label}</span>
                <span className="text-xs" style={{ color: p.ink2 }}>{a.tagline}</span>
                <span className="mt-1 flex overflow-hidden rounded" style={{ border: `1px solid ${p.paperEdge}` }}>
                  {[p.paper1, p.paper3, p.ink3, p.ink1, p.accent].map((c, i) => (
                    <span key={i} className="h-2 flex-1" style={{ background: c }} />
                  ))}
                </span>
              </div>
            </button>
          );
        })}
      </div>
      <Footer>
        <span className="flex items-center gap-3">
          <BrandMark size={28} color="var(--accent)" eyeColor="var(--bg-base)" ariaLabel="Qel mark" />
          <span>{chosen.name}</span>
          <span className="text-xs uppercase tracking-wider text-[var(--text-tertiary)]">{paletteFor(selected, resolvedTheme).label}</span>
        </span>
        <Forward
          label={`Continue with ${chosen.name}`}
          onClick={() => {
            storeAtmosphere(selected);
            applyAtmosphere(selected, resolvedTheme);
            onContinue();
          }}
        />
      </Footer>
    </section>
  );
}

function WelcomeStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  const installed = new Date().toLocaleDateString('en-US', { month: 'short', year: 'numeric' }).toLowerCase();
  return (
    <section aria-label="Welcome to Qel" className="flex flex-col gap-3">
      <div className="relative aspect-video min-h-[460px] w-full overflow-hidden rounded-xl">
        <PosterBackdrop mood="night">
          <CornerLabel position="tl">N · 64°08′</CornerLabel>
          <CornerLabel position="tr">{`02 / ${String(GUIDE_STEPS.length).padStart(2, '0')} · welcome`}</CornerLabel>
          <CornerLabel position="bl">{`installed · ${installed}`}</CornerLabel>
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-4 px-8 text-center">
            <PresenceFigure state="intro" size="hero" forceVisible decorative={false} label="Qel, your local AI companion" />
            <h1 className="t-poster" style={{ fontSize: 'clamp(48px, 8vw, 84px)', lineHeight: 0.95, color: '#f8f1de', textShadow: '0 4px 24px rgba(0,0,0,0.7)' }}>
              Leave it
              <br />
              working.
            </h1>
            <p className="max-w-xl font-serif italic" style={{ fontSize: 17, color: 'rgba(248,241,222,0.85)' }}>
              A local AI companion that prepares meetings, organizes notes, and keeps researching in the background.{' '}
              <span style={{ color: '#ff8a4a' }}>You'll be ready to go in under a minute.</span>
            </p>
            <Forward label="Begin" onClick={onNext} />
          </div>
        </PosterBackdrop>
      </div>
      <Footer>
        <Back onClick={onBack} />
        <span className="t-caption">Field Manual · Issue 01</span>
      </Footer>
    </section>
  );
}

const kModes = [
  { tag: 'PREP', colour: 'var(--info, #2563eb)', title: 'Walk in ready', text: 'Qel looks at upcoming meetings and pulls together useful background before the call starts.' },
  { tag: 'RECORD', colour: 'var(--accent)', title: 'A second pair of eyes', text: 'Qel writes down what was said and helps you spot what matters while you focus on the meeting.' },
  { tag: 'AFTER', colour: 'var(--warning, #d97706)', title: 'A cleaner record', text: 'Decisions, owners, open questions, and notes stay organized in your local notebook.' },
];

function ModesStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  return (
    <section aria-label="Before. During. After." className="flex flex-col gap-4">
      <p className="t-caption">Qel follows your meeting.</p>
      <h1 className="t-h1">Before. During. After.</h1>
      <SketchRule width={280} />
      <div className="grid gap-3 md:grid-cols-3">
        {kModes.map((m) => (
          <div key={m.tag} className="glass-card rounded-lg p-4" style={{ borderLeft: `3px solid ${m.colour}` }}>
            <p className="text-xs font-semibold tracking-wider" style={{ color: m.colour }}>{m.tag}</p>
            <h2 className="t-h3">{m.title}</h2>
            <p className="text-sm text-[var(--text-secondary)]">{m.text}</p>
          </div>
        ))}
      </div>
      <div className="flex items-center gap-3 rounded-lg border border-dashed border-[var(--border-default)] p-4">
        <span className="h-2 w-2 rounded-full bg-[var(--accent)] shadow-[0_0_8px_var(--accent)]" />
        <span className="t-caption">PRINCIPLE</span>
        <span>Qel runs on your computer. Background work doesn't cost extra.</span>
      </div>
      <Footer>
        <Back onClick={onBack} />
        <Forward label="Continue" onClick={onNext} />
      </Footer>
    </section>
  );
}

const kWorkflow: { icon: LucideIcon; title: string; text: string }[] = [
  { icon: Calendar, title: 'Connect accounts once', text: 'Qel uses your local calendar to prepare meeting briefs before you join.' },
  { icon: Users, title: 'Bring people in', text: 'Qel uses your local contacts so it knows names and companies — no outside account needed.' },
  { icon: FolderOpen, title: 'Choose note folders', text: 'Pick where your notes live. Qel keeps everything organized in folders on your computer.' },
  { icon: CheckCircle2, title: 'Approve the useful work', text: "Qel suggests notes, action items, and decisions. You approve what's useful before anything changes." },
];

function WorkflowStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  return (
    <section aria-label="How to use Qel" className="flex flex-col gap-4">
      <PresenceFigure state="researching" size="large" forceVisible />
      <p className="t-caption">How to use Qel</p>
      <h1 className="t-h1">Set it up once. Let it keep working.</h1>
      <SketchRule width={320} />
      <div className="grid gap-3 md:grid-cols-2">
        {kWorkflow.map(({ icon: Icon, title, text }, i) => (
          <div key={title} className="glass-card flex gap-3 rounded-lg p-4">
            <Icon size={18} aria-hidden />
            <div>
              <p className="t-caption">{`Step ${i + 1}`}</p>
              <h2 className="t-h3">{title}</h2>
              <p className="text-sm text-[var(--text-secondary)]">{text}</p>
            </div>
          </div>
        ))}
      </div>
      <Footer>
        <Back onClick={onBack} />
        <Forward label="Set permissions" onClick={onNext} />
      </Footer>
    </section>
  );
}

function Pill({ state, required }: { state: PermissionState; required: boolean }) {
  if (state === 'granted') {
    return (
      <span className="inline-flex items-center gap-1 rounded-full bg-[var(--accent-muted)] px-2 py-0.5 text-xs text-[var(--accent-text)]">
        <Check size={12} aria-hidden />
        Granted
      </span>
    );
  }
  if (state === 'skipped') return <span className="rounded-full bg-[var(--bg-raised)] px-2 py-0.5 text-xs">Skipped</span>;
  if (state === 'denied') {
    return <span className="rounded-full bg-[var(--danger-muted)] px-2 py-0.5 text-xs text-[var(--danger-text)]">Blocked</span>;
  }
  return <span className="rounded-full bg-[var(--bg-raised)] px-2 py-0.5 text-xs">{required ? 'Needed' : 'Optional'}</span>;
}

function PermissionCard(props: {
  icon: LucideIcon;
  title: string;
  required: boolean;
  state: PermissionState;
  reason: string;
  detail?: string | null;
  denial: string;
  actions: ReactNode;
}) {
  const Icon = props.icon;
  return (
    <section aria-label={props.title} className="glass-card flex items-start gap-3 rounded-lg p-4">
      <Icon size={18} aria-hidden />
      <div className="flex flex-1 flex-col gap-1">
        <div className="flex items-center gap-2">
          <h2 className="t-h3">{props.title}</h2>
          <Pill state={props.state} required={props.required} />
        </div>
        <p className="text-sm text-[var(--text-secondary)]">{props.reason}</p>
        {props.detail && <p className="text-sm text-[var(--text-tertiary)]">{props.detail}</p>}
        {props.state === 'denied' && <p className="text-sm text-[var(--danger-text)]">{props.denial}</p>}
      </div>
      <div className="flex items-center gap-2">{props.actions}</div>
    </section>
  );
}

// The system-settings shortcut of the original platform is left out: on Linux there is no such
// page, and opening its address in this window would navigate the app away.
function PermissionsStep({ onBack, onDone }: { onBack: () => void; onDone: () => void }) {
  const [mic, setMic] = useState<PermissionState>(() => readPermission(MIC_PERMISSION_KEY));
  const [system, setSystem] = useState<PermissionState>(() => readPermission(SYSTEM_AUDIO_PERMISSION_KEY));
  const [detail, setDetail] = useState<string | null>(null);
  const [askingMic, setAskingMic] = useState(false);
  const [askingSystem, setAskingSystem] = useState(false);
  const look = readAtmosphere();

  const askMic = async () => {
    setAskingMic(true);
    setMic(await requestMicrophone());
    setAskingMic(false);
  };
  const askSystem = async () => {
    setAskingSystem(true);
    setDetail('Qel is now checking system audio on this computer.');
    const answer = await requestSystemAudio();
    setSystem(answer.state);
    setDetail(answer.message);
    setAskingSystem(false);
  };

  return (
    <section aria-label="Permissions" className="flex flex-col gap-4">
      {look && <p className="t-caption">{`Look set: ${ATMOSPHERES[look].name}`}</p>}
      <PresenceFigure state="permissions" size="large" forceVisible />
      <h1 className="t-h1">Just two permissions to start.</h1>
      <p className="text-[var(--text-secondary)]">Qel only asks for what recording needs right now.</p>
      <SketchRule width={220} />
      <p className="text-sm text-[var(--text-tertiary)]">
        Recording needs these two. Calendar and Contacts come later in Settings, when you connect your accounts.
      </p>
      <PermissionCard
        icon={Mic}
        title="Microphone"
        required
        state={mic}
        reason="Hear your voice during meetings."
        denial="Microphone is blocked. Open your system settings, choose Sound, then Input, and turn it on for Qel. Then come back and click Try again. Without a mic, Qel can't hear your side of the meeting."
        actions={
          mic !== 'granted' && (
            <button type="button" className={PRIMARY_BUTTON} disabled={askingMic} onClick={() => void askMic()}>
              {askingMic ? 'Asking...' : mic === 'denied' ? 'Try again' : 'Allow microphone'}
            </button>
          )
        }
      />
      <PermissionCard
        icon={Volume2}
        title="System audio"
        required={false}
        state={system}
        // The promise to ask holds only while there is something to ask for.
        reason={
          system === 'granted' || system === 'skipped'
            ? 'Hear the other side of the call without a meeting bot.'
            : 'Hear the other side of the call without a meeting bot. Qel will ask your system for this now.'
        }
        detail={detail}
        denial="System audio is blocked. Open your system settings, choose Sound, then Output, and turn it on for Qel. Then come back and click Ask again."
        actions={
          system !== 'granted' &&
          system !== 'skipped' && (
            <>
              <button
                type="button"
                className="text-sm underline"
                onClick={() => {
                  skipSystemAudio();
                  setSystem('skipped');
                  setDetail(null);
                }}
              >
                Skip
              </button>
              <button type="button" className={PRIMARY_BUTTON} disabled={askingSystem} onClick={() => void askSystem()}>
                {askingSystem ? 'Asking...' : system === 'denied' ? 'Ask again' : 'Allow system audio'}
              </button>
            </>
          )
        }
      />
      <Footer>
        <Back onClick={onBack} />
        <Forward label="Continue to Qel sign-in" onClick={onDone} disabled={!continueEnabled(mic, system)} />
      </Footer>
    </section>
  );
}
