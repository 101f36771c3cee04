/*
 * Builds a record of callbacks and pointers into the application state, hands it with a session id
 * to the meeting library, and turns the outcome into JSON. focused_diarization reports its early
 * exits as ordinary answers with a reason, while correct_and_attribute passes a failure on as an
 * error and otherwise answers a count.
 */
#include "commands/speaker_pass_commands.h"

#include <nlohmann/json.hpp>

#include "diarization/live/identity_aggregator.h"
#include "llm/call.h"
#include "llm/llm_priority.h"
#include "meeting/correct_and_attribute.h"
#include "meeting/focused_diarization.h"
#include "session/app_state.h"

namespace qv::commands {

Result<Json> focused_diarization(session::AppState& state, const Args& args) {
    const meeting::FocusedDiarizationApp app{
        .db = &state.db,
        .events = &state.events(),
        .pending = &state.pending_speaker_changes,
        .identity = &state.speaker_identity,
        .registry = &state.speaker_registry,
        .background_blocked = []() -> std::optional<std::string> {
            // No value lets the pass run; a reason stops it and reaches the page through the
            // Blocked outcome.
            if (!llm::llm_priority::background_blocked()) return std::nullopt;
            return std::string(llm::llm_priority::blocked_reason());
        },
        .model_ready = [&state] { return state.llm_engine.is_ready(); },
        .validate = [&state](const speaker::ChangeValidationInput& input) {
            return llm::call::invoke(speaker::ChangeValidationCall{}, input, state.llm_engine);
        },
        .record_signal = diarization::aggregator_turn_signal_recorder(state.speaker_identity),
    };
    const auto r = meeting::focused_diarization(app, args.text("sessionId"));
    using Outcome = meeting::FocusedDiarizationResult::Outcome;
    // An empty queue counts as processed, with 0 changes, whereas a block, an unready model or a
    // failed model call gives processed false. Done leaves the switch for the counts below.
    switch (r.outcome) {
        case Outcome::Blocked: return Json{{"processed", false}, {"changes", 0}, {"reason", r.blocked_reason}};
        case Outcome::NoPending: return Json{{"processed", true}, {"changes", 0}, {"reason", "no_pending_changes"}};
        case Outcome::NotReady: return Json{{"processed", false}, {"reason", "llm_not_ready"}};
        case Outcome::ModelFailed: return Json{{"processed", false}, {"reason", "llm_error"}};
        case Outcome::Done: break;
    }
    return Json{{"processed", true},
                {"committed", r.committed},
                {"splits", r.splits},
                {"rejected", r.rejected},
                {"uncertain", r.uncertain}};
}

Result<Json> correct_and_attribute(session::AppState& state, const Args& args) {
    // The record is rebuilt on each call, so the debounce is a pointer to one shared process-wide
    // object; a fresh one per call would remember nothing of earlier runs.
    const meeting::CorrectAttributeApp app{
        .db = &state.db,
        .events = &state.events(),
        .identity = &state.speaker_identity,
        .registry = &state.speaker_registry,
        .models_dir = state.app_data_dir / "models",
        .debounce = &meeting::CorrectionDebounce::process(),
        .model_ready = [&state] { return state.llm_engine.is_ready(); },
        .ask = [&state](std::string_view system, std::string_view user) {
            return state.llm_engine.simple_chat(system, user, 1500, 0.1f);
        },
    };
    auto count = meeting::correct_and_attribute(app, args.text("sessionId"));
    if (!count) return std::unexpected(count.error());
    return Json(*count);
}

}  // namespace qv::commands
