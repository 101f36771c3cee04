#include "session/session_start.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audio/capture_permissions.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/runtime.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "diarization/live/identity_aggregator.h"
#include "diarization/oracle.h"
#include "diarization/streaming/diarization_thread.h"
#include "diarization/streaming/voice_store.h"
#include "llm/llm_priority.h"
#include "meeting/card_state.h"
#include "memory/user_profile.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/capture_thread.h"
#include "session/live_extract_probe.h"
#include "session/session_stop.h"
#include "speaker/attribution_trace.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;

// A step whose part is not built yet is skipped; the first start that skips it says so.
void start_not_in_build(std::string_view what) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> said;
    std::lock_guard lock(mutex);
    if (said.insert(std::string(what)).second) qv::log("[session] {} is not in this build; skipped", what);
}

std::string start_debug(const fs::path& path) { return fmt::format("{:?}", path.string()); }

// The "title" of a meeting prep, when it exists and has one.
std::optional<std::string> start_prep_title(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return std::nullopt;
    auto title = prep->find("title");
    if (title == prep->end() || !title->is_string()) return std::nullopt;
    return title->get<std::string>();
}

// Links the prep to the session and marks it live. The start goes on whatever fails here: a
// prep that cannot be linked stays as it was.
void start_link_prep(db::Database& db, std::string_view prep_id, std::string_view session_id) {
    log_if_failed(db::update_meeting_prep_field(db, prep_id, "session_id", session_id),
                  "[session] Linking prep to session");
    log_if_failed(db::update_meeting_prep_field(db, prep_id, "status", "live"), "[session] Marking prep live");
}

bool start_exists(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

void start_drop_blank(std::optional<std::string>& value) {
    if (value && trim_unicode(*value).empty()) value.reset();
}

fs::path start_helpers_dir(const AppState& state) {
    if (state.hooks.helpers_dir) return *state.hooks.helpers_dir;
    std::optional<fs::path> exe;
    if (auto p = current_executable()) exe = *p;
    for (const auto& candidate : audio::helper_candidates("loopgrab", exe)) {
        std::error_code ec;
        if (fs::is_directory(candidate.parent_path(), ec)) return candidate.parent_path();
    }
    return "helpers";
}

// What the warm-up lends the model server's start: a copy, so it never reaches back into the
// state.
void start_llm_warmup(AppState& state) {
    state.runtime().post_blocking([host = state.llm_host] {
        if (auto ready = llm::ensure_llm_ready(host)) qv::log("[session] LLM ready — AI features active");
        else qv::log("[session] LLM init failed (recording continues without AI features): {}", ready.error().message());
    });
}

// The diarization models in the app's models folder (D1), then next to the program (D2).
struct DiarizationModels {
    fs::path d1, d2;
    std::optional<fs::path> segmentation, embedding;
    bool plda = false;
};

DiarizationModels start_find_diarization_models(const AppState& state) {
    DiarizationModels m;
    m.d1 = state.app_data_dir / "models";
    if (auto exe = current_executable()) m.d2 = exe->parent_path() / "resources" / "models";
    auto find = [&](std::initializer_list<const char*> names) -> std::optional<fs::path> {
        for (const char* name : names) {
            for (const auto& dir : {m.d1, m.d2})
                if (!dir.empty() && start_exists(dir / name)) return dir / name;
        }
        return std::nullopt;
    };
    m.segmentation = find({"segmentation-3.0.onnx"});
    m.plda = start_exists(m.d1 / "xvec_transform.npz") && start_exists(m.d1 / "plda.npz");
    m.embedding = m.plda ? find({"wespeaker-resnet34.onnx", "wespeaker_en_voxceleb_CAM++.onnx", "speaker-embedding.onnx"})
                         : find({"wespeaker_en_voxceleb_CAM++.onnx", "wespeaker-resnet34.onnx", "speaker-embedding.onnx"});
    return m;
}

// The stored voices become speakers 1, 2, ... of the diarizer and of the registry alike.
std::vector<diarization::SpeakerCentroid> start_seed_voices(AppState& state) {
    auto db = db::Database::open(state.app_data_dir);
    if (!db) {
        qv::log("[diarize] seed: voice-store db open failed: {}", db.error().describe());
        db = db::Database::open(state.app_data_dir);
        if (!db) return {};
    }
    const Clock& clock = state.hooks.clock ? *state.hooks.clock : SystemClock::instance();
    std::vector<diarization::SpeakerCentroid> seeds;
    for (auto& voice : diarization::VoiceStore(*db, clock).load_all()) {
        const auto k = static_cast<std::int32_t>(seeds.size() + 1);
        state.speaker_registry.set(k, voice.name);
        qv::log("[diarize] Seed voice #{}: {} (id={}, stale={})", k, voice.name, voice.people_id, voice.stale);
        seeds.push_back(std::move(voice.centroid));
    }
    return seeds;
}

// Starts the "diarization" thread when both models are found. Without them the setup's channel
// ends are dropped: the loop's receivers report disconnection and what is sent to the thread is
// dropped. Throws std::system_error when the thread cannot be created.
void start_diarization(AppState& state, diarization::DiarizationThreadSetup setup) {
    const auto m = start_find_diarization_models(state);
    if (!m.segmentation || !m.embedding) {
        qv::log("[session] Diarization models not found — speaker separation disabled");
        qv::log("[session]   Looked in: {} and {}", start_debug(m.d1), start_debug(m.d2));
        qv::log("[session]   DiarizationLM (text-based) will still run as fallback");
        return;
    }
    qv::log("[session] Diarization models found:");
    qv::log("[session]   Segmentation: {}", start_debug(*m.segmentation));
    qv::log("[session]   Embedding: {}", start_debug(*m.embedding));
    const auto started = setup.session_start.value_or(std::chrono::steady_clock::time_point());
    maybe_spawn_live_extract_probe(state.switches.live_extract_probe, state.workers,
                                   {.model_path = *m.embedding,
                                    .session_id = setup.session_id,
                                    .app_data_dir = state.app_data_dir,
                                    .session_start = started},
                                   state.hooks.clock);
    if (m.plda) qv::log("[session]   PLDA params found — VBx will be enabled");
    setup.segmentation_model = *m.segmentation;
    setup.embedding_model = *m.embedding;
    setup.xvec_transform = m.d1 / "xvec_transform.npz";
    setup.plda = m.d1 / "plda.npz";
    setup.vbx = m.plda;
    setup.stored_voices = start_seed_voices(state);
    state.workers.spawn("diarization", [setup = std::move(setup)](std::stop_token st) mutable {
        diarization::run_diarization_thread(std::move(setup), st);
    });
    qv::log("[session] Native diarization started (ONNX segmentation + speaker embedding)");
}

// Undoes what a start did from the recording flags on, when a later step fails.
void start_undo_recording(AppState& state) {
    if (auto hand_over = state.live_hand_over.get()) hand_over->end();
    state.capture_stop_tx.with([](auto& tx) { tx.reset(); });
    state.watchdog_stop_tx.with([](auto& tx) { tx.reset(); });
    state.writer_seal_tx.with([](auto& tx) { tx.reset(); });
    state.diarization_audio_tx.with([](auto& tx) { tx.reset(); });
    state.speaker_event_rx.set({});
    state.speaker_name_tx.with([](auto& tx) { tx.reset(); });
    state.is_recording.set(false);
    llm::llm_priority::RECORDING_ACTIVE.store(false, std::memory_order_release);
    state.llm_engine.adjust_priority(false);
    state.current_session_id.set(std::nullopt);
    if (auto* flag = state.meeting_active.load()) flag->set(false);
    // The aggregator this start made goes with it: its thread would otherwise run on until the
    // next start, or past the program's exit when the quit is what refused the start's threads.
    diarization::drop_identity_aggregator(state.speaker_identity);
}

void start_reset_session_state(AppState& state) {
    meeting::reset_card_pipeline_state();
    state.capture_counters->chunks_received.store(0);
    state.capture_counters->recoveries.store(0);
    state.token_gaps.with([](auto& v) { v.clear(); });
    state.pending_speaker_changes.with([](auto& v) { v.clear(); });
    state.speaker_identity.reset_for_session();

    diarization::start_identity_aggregator(
        state.speaker_identity,
        {.should_yield = [] { return llm::llm_priority::diarization_should_yield(); }, .clock = state.hooks.clock});
}

// What a start names must be there before anything changes: the meeting it continues exists,
// the one it resumes exists and is open. The highest stored sequence number of a resumed one.
Result<std::int32_t> start_check_named(AppState& state, const SessionStartRequest& req, const std::string& id) {
    if (req.continued_from) {
        if (auto there = db::require_session(state.db, *req.continued_from); !there)
            return failf_as(there.error(), "Failed to create continuation: {}", there.error().message());
        return 0;
    }
    if (req.existing_session_id) {
        auto info = db::get_session_info(state.db, id);
        if (!info) return failf("Failed to load session: {}", info.error().message());
        if (!*info) return fail(fmt::format("Session {} not found", id), ErrorKind::NotFound);
        if ((*info)->ended_at) return fail("Session is already ended; continue it instead");
        return db::max_segment_sequence(state.db, id).value_or(0);
    }
    return 0;
}

// The session row of this recording; the highest stored sequence number of a resumed one.
Result<std::int32_t> start_session_row(AppState& state, const SessionStartRequest& req, const std::string& id,
                                       const std::optional<std::string>& title) {
    if (req.continued_from) {
        if (auto made = db::create_continued_session(state.db, *req.continued_from, id); !made)
            return failf_as(made.error(), "Failed to create continuation: {}", made.error().message());
        return 0;
    }
    if (req.existing_session_id) return start_check_named(state, req, id);
    if (auto made = db::create_session(state.db, id, title); !made)
        return failf("Failed to create session: {}", made.error().message());
    return 0;
}

// A start that finds the meeting it asks for recording joins it and changes nothing of it: its
// microphone stays as the user set it, its title stays. The joining start's prep is linked when
// the meeting has none (a prep opened for the meeting that records); another prep is refused.
std::string start_join(AppState& state, const SessionStartRequest& req, const std::string& current) {
    if (req.title) qv::log("[session] The joining start's title is not applied; session {} keeps its own", current);
    if (!req.prep_id) return current;
    if (auto linked = db::get_meeting_prep_by_session(state.db, current)) {
        auto it = linked->find("id");
        if (it != linked->end() && it->is_string() && it->get<std::string>() != *req.prep_id) {
            qv::log("[session] Prep {} not linked: session {} has prep {} already", *req.prep_id, current,
                    it->get<std::string>());
            return current;
        }
    }
    start_link_prep(state.db, *req.prep_id, current);
    qv::log("[session] Linked prep {} to session {}", *req.prep_id, current);
    return current;
}

// Loads the transcription engine unless one is loaded already.
Status start_engine(AppState& state) {
    return state.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& slot) -> Status {
        if (slot) return {};
        auto model = choose_whisper_model(state.model_manager, state.switches.whisper_model,
                                          db::get_setting(state.db, db::kActiveModelSetting));
        if (!model) return std::unexpected(model.error());
        auto engine = state.hooks.load_engine ? state.hooks.load_engine(*model)
                                              : transcription::TranscriptionEngine::load(model->string());
        if (!engine) return failf("Failed to load transcription engine: {}", engine.error().message());
        slot.emplace(std::move(*engine));
        return {};
    });
}

}  // namespace

Result<fs::path> choose_whisper_model(const transcription::ModelManager& models,
                                      const std::optional<std::string>& override_model,
                                      const std::optional<std::string>& active_model) {
    auto installed = [&](std::string_view name) -> std::optional<fs::path> {
        auto file = transcription::model_file_for_name(trim_unicode(name));
        return file ? models.find_model_file(*file) : std::nullopt;
    };
    if (const auto& raw = override_model) {
        if (auto path = installed(*raw)) {
            qv::log("[whisper] using approved QUORVANE_WHISPER_MODEL override: {}", path->string());
            return *path;
        }
        qv::log("[whisper] QUORVANE_WHISPER_MODEL={} is missing or not approved — using primary approved model", *raw);
    } else if (active_model) {
        // The model the settings page chose last, so the page and the engine agree after a restart.
        if (auto path = installed(*active_model)) {
            qv::log("[whisper] using the stored active model: {}", path->string());
            return *path;
        }
    }
    if (auto best = models.get_best_model()) return *best;
    return fail("No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.");
}

Result<std::string> start_page_session(AppState& state, SessionStartRequest req) {
    start_drop_blank(req.existing_session_id);
    start_drop_blank(req.continued_from);
    if (req.existing_session_id || req.continued_from) return start_session(state, std::move(req));
    auto adopted = state.control_starts.page_start(req);
    if (!adopted) return start_session(state, std::move(req));
    const bool recording = state.current_session_id.with(
        [&](const std::optional<std::string>& current) { return current == adopted && state.is_recording.get(); });
    if (!recording) return start_session(state, std::move(req));
    qv::log("[session] Session {} was started from the control folder before the page's start; adopting it", *adopted);
    return start_join(state, req, *adopted);
}

Result<std::string> start_session(AppState& state, SessionStartRequest req) {
    start_drop_blank(req.existing_session_id);
    start_drop_blank(req.continued_from);
    // A start of a new meeting is the page's or the control folder's: when another start runs,
    // it waits for that one and joins the meeting it started rather than failing beside it.
    const bool new_meeting = !req.existing_session_id && !req.continued_from;
    auto guard = new_meeting ? SessionStartGuard::acquire_waiting(state, kStartWaitForAnother)
                             : SessionStartGuard::acquire(state);
    if (!guard) return std::unexpected(guard.error());
    // A stop that runs ends first: its meeting's row, its re-pass and its slots are all its own.
    std::lock_guard turn(state.session_turn);
    state.workers.reap();

    // The id names the session's audio folder: anything but a UUID is refused before anything
    // changes.
    if (req.existing_session_id && !is_uuid(*req.existing_session_id))
        return fail(fmt::format("Invalid session id: {}", *req.existing_session_id), ErrorKind::InvalidArgument);

    const std::string id = req.existing_session_id ? *req.existing_session_id : new_uuid_v4();

    std::optional<std::string> current;
    bool recording = false;
    state.current_session_id.with([&](const std::optional<std::string>& slot) {
        current = slot;
        if (slot) recording = state.is_recording.get();
    });
    if (current) {
        if (*current == id && recording) {
            qv::log("[session] Session {} is already active", *current);
            return start_join(state, req, *current);
        }
        // A second door to the meeting that records (the control folder and the page, a double
        // click): one meeting, the one already recording.
        if (new_meeting && recording && !state.is_paused.get()) {
            qv::log("[session] Session {} is recording; this start joins it", *current);
            return start_join(state, req, *current);
        }
        // A start that cannot begin ends nothing. (Its own session left open by a stop that could
        // not end its row is ended below, and then refused as ended.)
        if (*current != id)
            if (auto named = start_check_named(state, req, id); !named) return std::unexpected(named.error());
        // Anything else ends it as End does: its buffer sealed, its decode after the meeting started.
        qv::log("[session] Active session {} exists, ending it first", *current);
        log_if_failed(stop_session_in_turn(state), fmt::format("[session] Ending session {}", *current));
        state.current_session_id.with([&](std::optional<std::string>& slot) {
            if (slot != current) return;
            log_if_failed(db::end_session(state.db, *current), "[session] Ending session");
            slot.reset();
        });
    }

    const bool muted = req.mic_muted.value_or(true);
    state.mic_muted.set(muted);
    qv::log("[session] Starting with mic {}", muted ? "MUTED" : "UNMUTED");

    start_reset_session_state(state);

    // The model server warms while the engine loads. The engine comes before the session row: a
    // start that cannot transcribe must leave no row, which would stay open in the meeting lists.
    start_llm_warmup(state);
    if (auto engine = start_engine(state); !engine) return std::unexpected(engine.error());

    std::optional<std::string> title = req.title;
    if (!title && req.prep_id) title = start_prep_title(state.db, *req.prep_id);
    auto sequence_base = start_session_row(state, req, id, title);
    if (!sequence_base) return std::unexpected(sequence_base.error());
    state.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& slot) {
        if (slot) slot->set_sequence_number(*sequence_base);
    });

    state.speaker_registry.clear();
    state.speaker_registry.set(0, memory::UserProfile::load(state.db).display_label());
    // A trace that cannot open leaves the session untraced; the session does not fail for it.
    log_if_failed(speaker::attrib_trace::begin_session(id, {.app_data_dir = state.app_data_dir}),
                  "[attrib] Opening the attribution trace");
    diarization::oracle::begin_session(id);
    if (req.prep_id) {
        start_link_prep(state.db, *req.prep_id, id);
        qv::log("[session] Linked prep {} to session {}", *req.prep_id, id);
    }

    state.vad.with([](std::optional<audio::Vad>& vad) {
        if (!vad) return;
        vad->reset();
        qv::log("[vad] Reset VAD state for new session");
    });
    // Begun on this session, the manager is copied for the session's writer, its only user now:
    // a later start begins another session on the state's manager while this writer seals.
    auto buffering = state.audio_buffer_manager.with([&](auto& b) { return b.start_session(id); });
    if (!buffering) qv::log("[session] audio buffering not started for {}: {}", id, buffering.error().message());
    transcription::AudioBufferManager session_buffer = state.audio_buffer_manager.get();

    auto [capture_stop_tx, capture_stop_rx] = make_channel<std::monostate>();
    state.capture_stop_tx.set(std::move(capture_stop_tx));
    auto [writer_seal_tx, writer_seal_rx] = make_channel<std::monostate>();
    state.writer_seal_tx.set(std::move(writer_seal_tx));
    auto hand_over = std::make_shared<LiveHandOver>();
    auto progress = std::make_shared<LaneProgress>();
    state.live_hand_over.set(hand_over);
    state.lane_progress.set(progress);

    state.is_recording.set(true);
    llm::llm_priority::RECORDING_ACTIVE.store(true, std::memory_order_release);
    state.llm_engine.adjust_priority(true);
    state.is_paused.set(false);
    const Clock& clock = state.hooks.clock ? *state.hooks.clock : SystemClock::instance();
    state.recorded_time.set({.started = clock.steady_now()});
    state.current_session_id.set(id);
    if (auto* flag = state.meeting_active.load()) flag->set(true);

    // Capture -> the writer (to disk as captured) -> the loop.
    auto [audio_tx, writer_rx] = make_channel<AudioMessage>();
    auto [writer_tx, audio_rx] = make_channel<AudioMessage>();
    const fs::path helpers = start_helpers_dir(state);
    qv::log("[capture] helpers_dir resolved to: {}", start_debug(helpers));
    const fs::path loopgrab = helpers / "loopgrab";
    const fs::path hushwell = helpers / "hushwell";
    // Session time counts from here, before capture begins: the writer times chunks by it.
    const auto session_start = clock.steady_now();

    const char* spawning = "audio writer";
    try {
        state.workers.spawn("audio-writer", [&state, in = AudioWriterInputs{id, session_start, std::move(writer_rx),
                                                                          std::move(writer_tx), std::move(writer_seal_rx),
                                                                          std::move(session_buffer), progress}](
                                                std::stop_token st) mutable { run_audio_writer(state, std::move(in), st); });
        spawning = "capture";
        state.workers.spawn("session-capture",
                            [&state, in = CaptureThreadInputs{req.device_id, hushwell, loopgrab, audio_tx,
                                                             std::move(capture_stop_rx)}](std::stop_token st) mutable {
                                run_capture_thread(state, std::move(in), st);
                            });

        AudioLoopInputs loop_in{.session_id = id,
                                .session_start = session_start,
                                .audio = std::move(audio_rx),
                                .progress = progress,
                                .hand_over = hand_over};
        {
            auto [diar_tx, diar_rx] = make_channel<std::vector<float>>();
            auto [event_tx, event_rx] = make_channel<diarization::SpeakerEvent>();
            auto [name_tx, name_rx] = make_channel<diarization::PeopleLink>();
            auto [centroid_tx, centroid_rx] = make_channel<CentroidSnapshot>();
            auto [change_tx, change_rx] = make_channel<diarization::ChangePoint>();
            auto [frame_tx, frame_rx] = make_channel<std::vector<TimedPyannoteFrame>>();
            state.diarization_audio_tx.set(std::move(diar_tx));
            state.speaker_event_rx.set(std::move(event_rx));
            state.speaker_name_tx.set(std::move(name_tx));
            loop_in.centroids = std::move(centroid_rx);
            loop_in.change_points = std::move(change_rx);
            loop_in.frames = std::move(frame_rx);
            // The identity aggregator's two taps exist only while wave11 is on: an undrained
            // audio tap would hold about 230 MB per hour.
            std::optional<Sender<diarization::AudioTapChunk>> audio_tap;
            std::optional<Sender<diarization::IdentityTapItem>> identity_tap;
            if (state.switches.identity.wave11) {
                auto [tap_tx, tap_rx] = make_channel<diarization::AudioTapChunk>();
                auto [item_tx, item_rx] = make_channel<diarization::IdentityTapItem>();
                audio_tap = std::move(tap_tx);
                identity_tap = std::move(item_tx);
                loop_in.archive_audio = std::move(tap_rx);
                loop_in.utterances = std::move(item_rx);
            }
            spawning = "diarization";
            start_diarization(state, {.audio = std::move(diar_rx),
                                      .people_links = std::move(name_rx),
                                      .change_points = std::move(change_tx),
                                      .frames = std::move(frame_tx),
                                      .events = std::move(event_tx),
                                      .centroids = std::move(centroid_tx),
                                      .audio_tap = std::move(audio_tap),
                                      .identity_tap = std::move(identity_tap),
                                      .database_dir = state.app_data_dir,
                                      .session_id = id,
                                      .session_start = session_start,
                                      .embeddings = state.speaker_identity.embedding_history()});
        }

        spawning = "audio loop";
        auto loop_ended = [&state, id, hand_over] {
            hand_over->loop_gone();
            state.live_loop_session.with([&](std::optional<std::string>& running) {
                if (running == id) running.reset();
            });
        };
        state.live_loop_session.set(id);
        try {
            state.workers.spawn("audio-loop", [&state, loop_ended, in = std::move(loop_in)](std::stop_token st) mutable {
                run_audio_loop(state, std::move(in), st);
                loop_ended();
            });
        } catch (const std::system_error&) {
            loop_ended();
            throw;
        }

        state.sync_client.with([&](std::shared_ptr<WorkspaceSync>& client) {
            if (client) log_if_failed(client->start_session(req.title, std::nullopt), "[sync] Starting the workspace session");
            else start_not_in_build("the workspace sync client");
        });

        auto [watchdog_tx, watchdog_rx] = make_channel<std::monostate>();
        state.watchdog_stop_tx.set(std::move(watchdog_tx));
        audio::WatchdogConfig watchdog{.stop = std::move(watchdog_rx),
                                       .session_id = id,
                                       .system_helper = loopgrab,
                                       .mic_helper = hushwell,
                                       .counters = state.capture_counters,
                                       .system_sink = forward_lane(audio_tx, AudioSource::System, clock),
                                       .mic_sink = forward_lane(audio_tx, AudioSource::Microphone, clock)};
        spawning = "capture watchdog";
        state.workers.spawn("capture-watchdog",
                            [cfg = std::move(watchdog), hooks = std::make_shared<AppHooks>(state)](
                                std::stop_token st) mutable { audio::run_watchdog_loop(std::move(cfg), hooks, {}, st); });
    } catch (const std::system_error& e) {
        start_undo_recording(state);
        // The row this start made is closed, so no open meeting stays behind; a resumed one was
        // open before and stays so.
        if (!req.existing_session_id) log_if_failed(db::end_session(state.db, id), "[session] Ending session");
        return failf("Failed to spawn {} thread: {}", spawning, e.what());
    }
    return id;
}

bool recording_audio_saved(AppState& state) {
    if (!state.is_recording.get()) return true;
    const auto progress = state.lane_progress.get();
    return !progress || !progress->saving_behind.load(std::memory_order_relaxed);
}

}  // namespace qv::session
