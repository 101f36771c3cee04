#include "main/app_session_hooks.h"

#include <nlohmann/json.hpp>

#include "core/log_failure.h"
#include "db/preps.h"
#include "integrations/meeting_sync.h"
#include "memory/user_profile.h"
#include "repass/ensemble_window.h"
#include "repass/final_profile_names.h"
#include "repass/final_repass.h"
#include "repass/final_repass_progress.h"
#include "repass/session_driver.h"
#include "session/app_state.h"
#include "session/identity_projection.h"
#include "session/live_gap_rescue.h"
#include "session/stop_tail_rescue.h"
#include "session/token_feature_rows.h"
#include "session/token_identity.h"
#include "session/turn_token_commit.h"
#include "speaker/attribution_trace.h"

namespace qv::main {
namespace {

std::optional<std::string> app_prep_title(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return std::nullopt;
    auto title = prep->find("title");
    if (title == prep->end() || !title->is_string()) return std::nullopt;
    return title->get<std::string>();
}

// The start goes on whatever fails here: a prep that cannot be linked stays as it was.
void app_link_prep(db::Database& db, std::string_view prep_id, std::string_view session_id) {
    log_if_failed(db::update_meeting_prep_field(db, prep_id, "session_id", session_id),
                  "[session] Linking prep to session");
    log_if_failed(db::update_meeting_prep_field(db, prep_id, "status", "live"), "[session] Marking prep live");
}

// The final re-pass of a stopped session: the worker, its supervisor and, after a re-pass that
// ended well, the name resolution, all on the state's workers (joined at the program's exit).
// A thread that cannot start is let go: the re-pass is an improvement, not a duty.
void app_start_final_repass(session::AppState& state, const std::string& id, const std::filesystem::path& model,
                            speaker::PeopleLinkSender people_links) {
    session::AppState* s = &state;
    auto progress = std::make_shared<repass::FinalRepassProgress>(id);
    auto [done_tx, done_rx] = make_channel<repass::FinalRepassDone>(1);
    repass::ProfileNaming naming{state.app_data_dir,
                                 &state.db,
                                 &state.speaker_registry,
                                 std::move(people_links),
                                 &state.events(),
                                 [s] { return s->llm_engine.is_ready(); },
                                 [s] { return std::make_unique<speaker::LlmProfileNameExtractor>(s->llm_engine); }};
    try {
        state.workers.spawn("final-repass-worker", [s, id, model, progress, naming = std::move(naming),
                                                    tx = std::move(done_tx)](std::stop_token stop) mutable {
            repass::SessionDriverServices services;
            services.whisper_model = repass::full_decode_reconcile_model_path(s->app_data_dir);
            services.stop = stop;
            services.cluster = repass::ensemble_window_clustering([s] { return s->llm_engine.url(); });
            services.on_full_decode_progress = [s, id](const repass::FullDecodeProgress& p) {
                repass::emit_full_decode_progress(&s->events(), id, p);
            };
            repass::FinalRepassWorkerInputs in{
                id, s->app_data_dir, model, &s->events(),
                [&services](const std::string& sid, transcription::AudioBufferManager& buffers, db::Database& db,
                            const std::filesystem::path& embedding) {
                    return repass::run_for_session(sid, buffers, db, embedding, services);
                },
                [s, id, &naming] {
                    try {
                        s->workers.spawn("final-profile-name-resolver", [naming, id](std::stop_token) {
                            repass::run_final_profile_name_resolver(naming, id);
                        });
                    } catch (const std::system_error&) {
                    }
                }};
            repass::run_final_repass_worker(in, progress, std::move(tx));
        });
        state.workers.spawn("final-repass-supervisor",
                            [s, progress, rx = std::move(done_rx)](std::stop_token stop) mutable {
                                repass::run_final_repass_supervisor(progress, rx, &s->events(), {.stop = stop});
                            });
    } catch (const std::system_error&) {
    }
}

}  // namespace

session::SessionHooks app_session_hooks() {
    using session::AppState;
    session::SessionHooks hooks;
    hooks.user_display_label = [](db::Database& db) { return memory::UserProfile::load(db).display_label(); };
    hooks.prep_title = app_prep_title;
    hooks.link_prep = app_link_prep;
    // A trace that cannot open leaves the session untraced; the session does not fail for it.
    hooks.begin_attribution_trace = [](std::string_view id) {
        log_if_failed(speaker::attrib_trace::begin_session(id), "[attrib] Opening the attribution trace");
    };
    hooks.end_attribution_trace = [] { speaker::attrib_trace::end_session(); };
    hooks.stop.commit_tokens = session::commit_turn_stream_committed_tokens;
    hooks.stop.tail_rescue = [](AppState& state, EventSink* app, std::string_view id,
                                transcription::TranscriptionEngine& engine) {
        auto outcome = session::commit_turn_stream_stop_tail_rescue(state, app, id, engine,
                                                                    state.switches.tail_rescue_window_secs);
        return session::TailRescueResult{.handled = outcome.handled, .rows = outcome.rows};
    };
    hooks.stop.final_flush_filter = session::filter_turn_stream_final_flush_tokens;
    hooks.live_rows.token_identity = session::classify_live_system_row;
    hooks.live_rows.token_features = session::write_live_token_features;
    hooks.live_rows.identity_projection = session::run_live_identity_em_projection;
    hooks.live_rows.gap_repair = [](AppState& state, EventSink* app, std::string_view id,
                                    transcription::TranscriptionEngine& engine) {
        return session::live_gap_repair_turn(state, app, id, engine, session::GapSpanServices::full_decode());
    };
    hooks.stop.final_repass = app_start_final_repass;
    hooks.stop.meeting_sync = [](AppState& state, const std::string& id) {
        integrations::meeting_sync::start_sync_on_stop(
            {.db = &state.db, .events = &state.events(), .runtime = &state.runtime()}, id);
    };
    return hooks;
}

}  // namespace qv::main
