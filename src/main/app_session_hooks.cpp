#include "main/app_session_hooks.h"

#include <nlohmann/json.hpp>

#include "core/log_failure.h"
#include "db/preps.h"
#include "integrations/meeting_sync.h"
#include "memory/user_profile.h"
#include "session/app_state.h"
#include "session/identity_projection.h"
#include "session/live_gap_repair.h"
#include "session/stop_tail_rescue.h"
#include "session/token_feature_rows.h"
#include "session/token_identity.h"
#include "session/turn_token_commit.h"
#include "speaker/attribution_trace.h"
#include "transcription/full_decode_absorption_authority.h"
#include "transcription/full_decode_gap_spans.h"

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

}  // namespace

session::SessionHooks app_session_hooks() {
    using session::AppState;
    session::SessionHooks hooks;
    hooks.user_display_label = [](db::Database& db) { return memory::UserProfile::load(db).display_label(); };
    hooks.prep_title = app_prep_title;
    hooks.link_prep = app_link_prep;
    // A trace that cannot open leaves the session untraced; the session does not fail for it.
    hooks.begin_attribution_trace = [](std::string_view id) { (void)speaker::attrib_trace::begin_session(id); };
    hooks.end_attribution_trace = [] { speaker::attrib_trace::end_session(); };
    hooks.stop.commit_tokens = session::commit_turn_stream_committed_tokens;
    hooks.stop.tail_rescue = [](AppState& state, EventSink* app, std::string_view id,
                                transcription::TranscriptionEngine& engine) {
        auto outcome = session::commit_turn_stream_stop_tail_rescue(state, app, id, engine);
        return session::TailRescueResult{.handled = outcome.handled, .rows = outcome.rows};
    };
    hooks.stop.final_flush_filter = session::filter_turn_stream_final_flush_tokens;
    hooks.live_rows.token_identity = session::classify_live_system_row;
    hooks.live_rows.token_features = session::write_live_token_features;
    hooks.live_rows.identity_projection = session::run_live_identity_em_projection;
    hooks.live_rows.gap_repair = [](AppState& state, EventSink* app, std::string_view id,
                                    transcription::TranscriptionEngine& engine) {
        return session::run_live_gap_repair(
            state, app, id, engine,
            {transcription::build_full_decode_gap_spans, transcription::absorbed_row_delete_is_authorized});
    };
    hooks.stop.meeting_sync = [](AppState& state, const std::string& id) {
        integrations::meeting_sync::start_sync_on_stop(
            {.db = &state.db, .events = &state.events(), .runtime = &state.runtime()}, id);
    };
    return hooks;
}

}  // namespace qv::main
