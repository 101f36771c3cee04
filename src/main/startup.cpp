#include "main/startup.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/switches.h"
#include "core/text.h"
#include "db/reconcile.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "db/telemetry.h"
#include "db/topics.h"
#include "diarization/diar_debug.h"
#include "diarization/live/utterance_report.h"
#include "diarization/oracle.h"
#include "diarization/streaming/plda.h"
#include "diarization/tokens/cascade_worker.h"
#include "diarization/tokens/centroid_op_report.h"
#include "integrations/meeting_alerts.h"
#include "integrations/secret_store.h"
#include "integrations/store.h"
#include "integrations/sync_client.h"
#include "integrations/sync_loop.h"
#include "integrations/tray.h"
#include "llm/server_process.h"
#include "session/app_state.h"
#include "session/decode_lanes.h"
#include "session/session_start.h"
#include "session/final_repass_runs.h"
#include "session/session_stop.h"
#include "main/app_idle_hooks.h"
#include "main/app_note_hooks.h"
#include "main/app_research_hooks.h"
#include "main/app_session_hooks.h"
#include "main/memory_watch.h"
#include "main/startup_guard.h"
#include "main/updater_driver.h"
#include "memory/account_secrets.h"
#include "memory/fact_store.h"
#include "shell/app_config.h"
#include "shell/autostart.h"
#include "shell/shell_switches.h"
#include "shell/updater.h"
#include "speaker/attribution_trace.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;

bool startup_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path startup_exe_dir() {
    auto exe = current_executable();
    return exe ? exe->parent_path() : fs::path();
}

std::optional<audio::Vad> startup_vad(const transcription::ModelManager& models,
                                      const audio::VadThresholds& thresholds) {
    if (auto path = models.find_model_file("silero_vad.onnx")) return audio::Vad::create(*path, thresholds);
    qv::log("[startup] silero_vad.onnx not found. VAD will use RMS fallback.");
    if (std::string_view(QV_SILERO_VAD_DOWNLOAD_URL).size() > 0)
        qv::log("[startup] Download from: {}", QV_SILERO_VAD_DOWNLOAD_URL);
    qv::log("[startup] Place in: resources/models/silero_vad.onnx");
    return std::nullopt;
}

std::optional<transcription::ForcedAligner> startup_forced_aligner(const transcription::ModelManager& models,
                                                                   bool given) {
    auto path = models.find_model_file("wav2vec2-base-960h-dual.onnx");
    if (!path) path = models.find_model_file("wav2vec2-base-960h.onnx");
    if (!path) {
        qv::log("[forced-align] wav2vec2-base-960h.onnx not found. Place in resources/models/ to enable. Falling back "
                "to whisper timestamps.");
        return std::nullopt;
    }
    auto aligner = transcription::ForcedAligner::load(*path);
    if (!aligner) {
        qv::log("[forced-align] model load failed: {}. Falling back to whisper timestamps.", aligner.error().describe());
        return std::nullopt;
    }
    qv::log("[forced-align] ENABLED ({})", session::switch_origin("QUORVANE_FORCED_ALIGN", given));
    return std::move(*aligner);
}

// The token matrix's PLDA normalizer; without both files, or when they do not load, the
// plda_whitened_emb column stays empty.
std::shared_ptr<const diarization::PldaNormalizer> startup_plda(const transcription::ModelManager& models) {
    auto xvec = models.find_model_file("xvec_transform.npz");
    auto plda = models.find_model_file("plda.npz");
    if (!xvec || !plda) {
        qv::log("[matrix] PLDA files not found — plda_whitened_emb column will stay NULL");
        return nullptr;
    }
    auto normalizer = diarization::PldaNormalizer::create(*xvec, *plda);
    if (!normalizer) {
        qv::log("[matrix] PLDA load failed — skipping plda_whitened_emb column: {}", normalizer.error().describe());
        return nullptr;
    }
    qv::log("[matrix] PLDA normalizer loaded for token matrix (phase 1L-1)");
    return std::make_shared<const diarization::PldaNormalizer>(std::move(*normalizer));
}

void startup_log_switches(const StartupSwitches& s) {
    if (s.cooccurrence_detector)
        qv::log("[cooccur] ENABLED (30+ signal co-occurrence detector; K_families=4, max_z=10). Set "
                "QUORVANE_COOCCURRENCE_DETECTOR=0 to disable.");
    else qv::log("[cooccur] DISABLED");
    if (s.pending_cluster)
        qv::log("[pcm] ENABLED (iter7 deferred-centroid spawn). Segments commit with speaker_index=-1 and are relabeled "
                "via db::relabel_segments_speaker as boundaries resolve partitions. Unset QUORVANE_PENDING_CLUSTER to "
                "disable.");
}

// The page signs in against the account service itself; without its address no code can be
// sent and the main views stay closed, which the page alone could only report as a network
// failure.
void startup_log_account_service() {
    if (!trim(shell::account_service_base()).empty()) return;
    qv::log("[account] No account service address: sign-in cannot send or check codes, so the main views stay "
            "closed. Set QEL_API_BASE to the service's base URL and restart.");
}

void startup_log_late_switches(const StartupSwitches& switches, const fs::path& app_dir) {
    const auto& s = switches.session;
    if (s.identity.wave11_drives && !s.identity.wave11)
        qv::log("[wave11] WARNING: QUORVANE_WAVE11_DRIVES set but QUORVANE_WAVE11 not — drives flag ignored");
    else if (s.identity.wave11_drives)
        qv::log("[wave11] DRIVES output — Wave 11 authoritative for segments.speaker_index + diarization_history");
    // The provisional buffer's scratch folder (in the private data folder, not /tmp) is made by
    // its first write.
    if (s.prov_buffer && switches.prov_buffer_given)
        qv::log("[prov-buffer] AUTHORITATIVE (QUORVANE_PROV_BUFFER set) — DB system-audio rows come from "
                "ProvisionalBuffer.finalize; tick-commit skipped for idx != 0");
    else if (s.prov_buffer)
        qv::log("[prov-buffer] AUTHORITATIVE (on by default; QUORVANE_PROV_BUFFER=0 turns it off) — DB system-audio "
                "rows come from ProvisionalBuffer.finalize; tick-commit skipped for idx != 0");
    if (s.live_emit)
        qv::log("[live-emit] ENABLED — buffer's pending text streams via transcript:provisional per tick + {} file "
                "fallback",
                session::live_text_file_path(app_dir).string());
    qv::log("[coordinator] mode={} ({})", s.coordinator_mode, coordinator_mode_label(s.coordinator_mode));
}

// The live boundary detectors the switches allow, empty; their start-up lines are written with
// the switches.
void startup_build_detectors(AppState& state, const StartupSwitches& s) {
    namespace diar = diarization;
    diar::LiveSpeakerIdentity::BoundaryDetectors detectors;
    if (s.cp_detector) detectors.change_point.emplace(s.cp_batch);
    if (s.cp_faithful) detectors.faithful.emplace();
    if (s.cooccurrence_detector) detectors.cooccurrence.emplace();
    if (s.pending_cluster) detectors.pending_cluster.emplace();
    state.speaker_identity.install_boundary_detectors(std::move(detectors));
}

// A model server a crashed run of this data folder left is stopped, and the key folders such
// runs left are removed; anything else on the port is left alone (our server then starts on
// another port).
void startup_free_model_port() {
    auto freed = llm::free_server_port(llm::kServerPort);
    if (freed && *freed > 0) qv::log("[startup] Killed stale LLM server(s) on port {}", llm::kServerPort);
    else if (!freed) qv::log("[startup] {}; leaving it alone", freed.error().message());
}

// The tray's clicks: its background start looks at the state and starts a session of it.
integrations::tray::TrayApp startup_tray_app(AppState& state, integrations::tray::TrayHost* host, Runtime& runtime) {
    integrations::alerts::BackgroundStart start{
        .start_in_progress = [&state] { return state.session_start_in_progress.get(); },
        .has_current_session = [&state] { return state.current_session_id.get().has_value(); },
        .is_recording = [&state] { return state.is_recording.get(); },
        .start_session =
            [&state](std::optional<std::string> title, std::optional<std::string> prep_id, std::optional<bool> muted) {
                return session::start_session(state, {.title = std::move(title),
                                                      .prep_id = std::move(prep_id),
                                                      .mic_muted = muted});
            }};
    return {.host = host,
            .events = &state.events(),
            .app_data_dir = state.app_data_dir,
            .background_start = std::move(start),
            .runtime = &runtime};
}

// The attribution trace hears every label write of the arbiter, every centroid operation and
// every system row the live speaker identity classified.
void startup_install_attribution_trace() {
    diarization::set_write_reporter(speaker::attrib_trace::record_write_report);
    diarization::set_centroid_op_reporter(speaker::attrib_trace::record_centroid_op);
    diarization::set_utterance_reporter(speaker::attrib_trace::record_utterance);
}

// One run of `fn` on the blocking pool after a delay.
auto startup_after_on_blocking(Runtime& runtime) {
    return [&runtime](std::chrono::milliseconds delay, std::function<void()> fn) {
        return runtime.after(delay, [&runtime, fn = std::move(fn)] { runtime.post_blocking(fn); });
    };
}

}  // namespace

void reconcile_crashed_sessions(AppState& state) {
    const auto current = state.current_session_id.get();
    auto sessions = db::sessions_with_open_topics(state.db);
    if (!sessions) {
        qv::log("[topic-coverage] startup reconciliation scan failed: {}", sessions.error().describe());
        return;
    }
    std::uint64_t reconciled = 0;
    for (const auto& id : *sessions) {
        if (current && *current == id) continue;
        // The cursor makes this once per session: a session that still has open topics after
        // it was reconciled is not reconciled again at every start.
        if (auto done = db::get_live_cursor(state.db, id, kReconciledAtStartup); done && *done) continue;
        auto last_seq = db::max_segment_sequence(state.db, id);
        auto end_time = db::max_segment_end_time(state.db, id);
        const bool known = last_seq && end_time;
        auto report = db::reconcile_session_at_stop(state.db, id, known ? *last_seq : 0, known ? *end_time : 0.0);
        const auto short_id = truncate_utf8(id, 8);
        if (!report) {
            qv::log("[topic-coverage] startup reconcile error for {}: {}", short_id, report.error().describe());
            continue;
        }
        log_if_failed(db::set_live_cursor(state.db, id, kReconciledAtStartup, 1),
                      fmt::format("[topic-coverage] startup reconcile cursor for {}", short_id));
        ++reconciled;
        if (!report->clean())
            qv::log("[topic-coverage] startup reconcile {} NOT clean — open={} gaps={} orphaned={}", short_id,
                    report->open_topics, report->gaps.size(), report->orphaned_notes);
    }
    if (reconciled > 0) qv::log("[topic-coverage] startup reconciliation: {} crashed session(s) reconciled", reconciled);
}

App::App() = default;
App::~App() {
    sync_worker.cancel();
    alert_worker.cancel();
    control_task.cancel();
    startup_guard.cancel();
}

bool started_in_background(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--background") != args.end();
}

Result<std::unique_ptr<App>> setup_app(SetupOptions options) {
    assert(options.events && "the composition root passes the shell's event sink");
    Runtime& runtime = options.runtime ? *options.runtime : Runtime::global();
    auto app = std::make_unique<App>();

    // Launch at sign-in is prepared, not switched on: the integration commands do that.
    if (auto autostart = shell::Autostart::install({"--background"}))
        app->autostart = std::make_unique<shell::Autostart>(std::move(*autostart));

    if (options.app_data_dir) app->app_data_dir = *options.app_data_dir;
    else if (auto dir = app_data_dir()) app->app_data_dir = *dir;
    else return fail("failed to get app data dir");
    log_if_failed(create_private_dir(app->app_data_dir), fmt::format("[startup] Creating {}", app->app_data_dir.string()));
    // A folder an older build made (or the user widened) would let other users read meetings.
    if (auto widened = restrict_dir_to_owner(app->app_data_dir); widened && *widened)
        qv::log("[startup] App data folder {} was open to other users (mode {:o}); now 0700",
                app->app_data_dir.string(), **widened);
    // The account's secrets live in the keyring, which the memory library reaches only here.
    memory::install_account_secrets(std::make_shared<integrations::ListenerSecrets>());
    // The notes library lies above the idle worker: its operations reach the worker only here.
    research::set_idle_notes_hooks(app_idle_notes_hooks());
    // The planner sits above the meeting library, whose new-prep task and prep-deep run call it.
    meeting::set_prep_research_planner(app_prep_research_planner());

    auto db = db::Database::open(app->app_data_dir);
    if (!db) return std::unexpected(db.error().context("Failed to initialize database"));

    if (auto cleaned = memory::LocalFactStore(*db).decay_and_compact(30, 500, 0.3); !cleaned)
        qv::log("[startup] Fact decay failed (non-fatal): {}", cleaned.error().describe());
    else if (*cleaned > 0)
        qv::log("[startup] Cleaned {} stale facts from FactStore", *cleaned);

    // The entry holds the data folder's instance lock by now, so no other program records into
    // this file: every open session is a recording that died (or a start that failed after
    // making its row), closed at once. The count is logged there; a failure is survivable.
    // Each is closed where its recording reached, its audio sealed for any later pass.
    transcription::AudioBufferManager buffers(app->app_data_dir);
    std::vector<std::string> with_audio;
    const auto kept_audio = [&](const std::string& id) {
        auto seconds = buffers.seal_abandoned_session(id);
        if (seconds) with_audio.push_back(id);
        return seconds;
    };
    if (auto closed = db::close_orphaned_sessions(*db, kept_audio); !closed)
        qv::log("[startup] Closing orphaned sessions failed: {}", closed.error().describe());
    else
        for (const auto& id : with_audio)
            log_if_failed(session::owe_final_repass(*db, id),
                          fmt::format("[startup] Marking the re-pass of {} owed", db::short_session_id(id)));
    // One program per data folder: an import still "running" here was cut short by the last one's end.
    if (auto closed = integrations::close_interrupted_runs(*db); !closed)
        qv::log("[startup] Closing interrupted import runs failed: {}", closed.error().describe());
    else if (*closed > 0)
        qv::log("[startup] Closed {} import runs an earlier start left running", *closed);

    startup_free_model_port();

    transcription::ModelManager models(app->app_data_dir);
    const fs::path bundled_models = startup_exe_dir() / "resources" / "models";
    fs::path llm_models_dir =
        startup_exists(bundled_models) ? bundled_models : app->app_data_dir / "llm-models";

    const StartupSwitches switches = options.switches ? std::move(*options.switches) : read_startup_switches();
    auto vad = startup_vad(models, switches.vad);
    diarization::diar_debug::open_log(app->app_data_dir, switches.diar_debug_log);
    std::optional<transcription::ForcedAligner> aligner;
    if (switches.forced_align) aligner = startup_forced_aligner(models, switches.forced_align_given);
    if (switches.session.identity.wave11 && switches.wave11_given)
        qv::log("[wave11] shadow mode ENABLED (QUORVANE_WAVE11 set) — parallel diarizer will run");
    else if (switches.session.identity.wave11)
        qv::log("[wave11] shadow mode ENABLED (on by default; QUORVANE_WAVE11=0 turns it off) — parallel diarizer will run");
    startup_log_switches(switches);
    auto plda_normalizer = startup_plda(models);
    startup_log_late_switches(switches, app->app_data_dir);

    app->state = std::make_unique<AppState>(AppState::Parts{
        .db = std::move(*db),
        .app_data_dir = app->app_data_dir,
        .llm_models_dir = std::move(llm_models_dir),
        .vad = std::move(vad),
        .forced_aligner = std::move(aligner),
        .switches = switches.session,
        .events = options.events,
        .runtime = &runtime,
        .hooks = app_session_hooks(),
        .plda_normalizer = std::move(plda_normalizer),
    });
    app->state->sync_client.set(std::make_shared<integrations::SyncClient>(integrations::realtime_url()));
    // Without a display there is no tray; the program runs without it and says nothing.
    if (auto tray = integrations::tray::setup_tray(startup_tray_app(*app->state, options.tray, runtime), app->state->db);
        !tray && tray.error().kind() != ErrorKind::Unavailable)
        qv::log("[tray] Setting up the tray failed: {}", tray.error().describe());
    startup_install_attribution_trace();
    agent::set_note_store_hooks(app_note_store_hooks());
    startup_build_detectors(*app->state, switches);

    app->sync_worker = integrations::spawn_worker(startup_after_on_blocking(runtime), options.events,
                                                  app->app_data_dir, app->state->llm_engine);
    shell::Tray* tray = options.tray ? options.tray->tray() : nullptr;
    app->alert_worker = integrations::alerts::spawn_worker(
        runtime, {.events = options.events, .refresh_tray = integrations::tray::tray_refresher(tray)},
        app->app_data_dir);

    // Headless, a browser is the window: there is no webview for the guard to look after.
    if (options.main_window != nullptr)
        app->startup_guard = schedule_main_webview_startup_guard(
            options.main_window, startup_after_on_blocking(runtime), switches.outside.dev_url);
    startup_log_account_service();

    app->background = started_in_background(options.args);

    const fs::path control_dir = app->app_data_dir / "control";
    log_if_failed(create_private_dir(control_dir), fmt::format("[startup] Creating {}", control_dir.string()));
    app->memory = std::make_unique<MemoryWatch>(*app->state);
    ControlWatcherOptions control_options;
    control_options.sessions = std::move(options.sessions);
    if (!control_options.sessions.start_session)
        control_options.sessions.start_session = [state = app->state.get()](const StartRequest& r) {
            return session::start_session(
                *state, {.title = r.title, .device_id = r.device_id, .prep_id = r.prep_id, .mic_muted = r.mic_muted});
        };
    if (!control_options.sessions.stop_session)
        control_options.sessions.stop_session = [state = app->state.get()] { return session::stop_session(*state); };
    control_options.schedule = [&runtime](std::chrono::milliseconds delay, std::function<void()> fn) {
        runtime.after(delay, [&runtime, fn = std::move(fn)] { runtime.post_blocking(fn); });
    };
    app->control = std::make_unique<ControlWatcher>(*app->state, *options.events, *app->memory, control_dir,
                                                    std::move(control_options));
    app->control_task = app->control->start(runtime);

    reconcile_crashed_sessions(*app->state);
    session::resume_interrupted_final_repasses(*app->state);

    // It starts nothing and says so itself.
    (void)diarization::cascade_worker::spawn_worker(app->app_data_dir / "listener.db");

    app->meeting_active = std::make_unique<MeetingActiveFlag>();
    app->state->meeting_active.store(app->meeting_active.get());

    UpdaterDriverOptions updater_options{.build_updater = std::move(options.build_updater),
                                         .schedule = startup_after_on_blocking(runtime)};
    if (!updater_options.build_updater)
        updater_options.build_updater = [] { return shell::build_updater(shell::app_config().updater); };
    app->updater = std::make_unique<UpdaterDriver>(app->meeting_active.get(), *options.events, std::move(updater_options));
    app->updater->start();
    qv::log("[updater] background driver spawned (60s boot delay)");
    return app;
}

}  // namespace qv::main
