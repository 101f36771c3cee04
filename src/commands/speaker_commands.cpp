/*
 * Carries out what the user says about speakers, in the stored rows and in the live session's
 * state, and asks the model for names on request. Pins follow the database write, so a failed
 * write pins nothing. A rename touches the live registry and current speaker just when its session
 * is the one recording, whereas set_current_speaker takes no session id and acts on the live
 * identity directly.
 */
#include "commands/speaker_commands.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "db/speakers.h"
#include "diarization/live/identity_aggregator.h"
#include "diarization/oracle.h"
#include "session/app_state.h"
#include "session/speaker_naming_jobs.h"
#include "speaker/attribution_trace.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using diarization::WriteOutcome;
using diarization::WriteSource;
namespace oracle = diarization::oracle;

// A pass the user asks for takes a little less certainty than the unasked live pass (0.85);
// lower links people to speakers on weaker guesses.
constexpr float kDefaultMinConfidence = 0.75f;
// The newest rows only: a few exchanges to find names in, and a quick call; more rows make the
// model's call slower.
constexpr std::uint64_t kDefaultMaxSegments = 12;

// One shape for every status, so the page finds the same three keys whether or not the model ran.
json resolve_answer(json resolved, std::size_t considered, std::string_view status) {
    return json{{"resolved", std::move(resolved)}, {"segments_considered", considered}, {"status", status}};
}

}  // namespace

Result<Json> rename_speaker(session::AppState& state, const Args& args) {
    const auto& sid = args.text("sessionId");
    const std::int32_t index = args.int32("speakerIndex");
    const auto& name = args.text("displayName");
    // Stored first, so that a failure here returns before the registry, the current speaker or a
    // segment row has been touched.
    if (auto stored = db::upsert_speaker(state.db, sid, index, name); !stored)
        return failf_as(stored.error(), "Failed to rename speaker: {}", stored.error().message());
    // The registry and the current speaker are the recording's: a stored meeting's index names
    // another voice, and its rename changes that meeting's rows alone.
    const bool recording_it = state.current_session_id.get() == sid;
    if (recording_it) {
        state.speaker_registry.set(index, name);
        log("[speaker] Mapped speaker index {} → '{}' (diarization will use this name)", index, name);
    }
    // Held across the row update, so the current speaker and the rows change together.
    return state.speaker_identity.update_current_speaker([&](diarization::CurrentSpeaker& current) -> Result<Json> {
        // The index must match too: renaming speaker 2 while speaker 3 talks changes the registry
        // and the rows but leaves the current speaker's name.
        if (recording_it && current.index == index) current.name = name;
        auto renamed = db::update_all_segments_speaker(state.db, sid, index, name);
        if (!renamed) return failf("Failed to update segments: {}", renamed.error().message());
        // The trace gets the number of rows the update reported, so renaming a speaker without
        // rows is recorded with a count of 0.
        speaker::attrib_trace::record_db_write_bulk(sid, index, WriteSource::user_rename, WriteOutcome::Applied,
                                                    "update_all_segments_speaker",
                                                    static_cast<std::uint64_t>(*renamed));
        log("[speaker] Updated {} existing segments with new name '{}'", *renamed, name);
        return Json();
    });
}

Result<Json> assign_segment_speaker(session::AppState& state, const Args& args) {
    const auto& sid = args.text("sessionId");
    const std::int32_t seq = args.int32("sequenceNumber");
    const auto& speaker = args.text("speaker");
    const std::int32_t index = args.int32("speakerIndex");
    auto outcome = oracle::route_update_segment_speaker(state.db, sid, seq, speaker, index, WriteSource::user_rename);
    if (!outcome) return failf("Failed to assign speaker: {}", outcome.error().message());
    // A correction that changed no row is not reported as done, and pins nothing.
    if (*outcome == WriteOutcome::SkippedNoEligibleRow)
        return std::unexpected(Error(fmt::format("No transcript row to assign: sequence {}, speaker index {}", seq, index),
                                     ErrorKind::NotFound));
    // The pin carries the session id with the sequence number, so it holds for this session's row
    // alone.
    state.pinned_segments.with([&](auto& pinned) { pinned.emplace(sid, seq); });
    log("[speaker] Manually assigned segment {} → {} (index={}), marked as override", seq, speaker, index);
    return Json();
}

Result<Json> reassign_speaker_bulk(session::AppState& state, const Args& args) {
    const auto& sid = args.text("sessionId");
    const std::int32_t old_index = args.int32("oldSpeakerIndex");
    const auto& speaker = args.text("newSpeaker");
    const std::int32_t new_index = args.int32("newSpeakerIndex");
    // No rows to move of a meeting that is not there is no success.
    if (auto known = db::require_session(state.db, sid); !known)
        return failf_as(known.error(), "Failed to reassign speaker: {}", known.error().message());
    // The result is the list of sequence numbers moved, not a bare count, because each must be
    // pinned below. Moving rows 4, 7 and 9 pins three pairs and returns 3; a known session without
    // matching rows pins nothing and returns 0.
    auto moved = oracle::route_reassign_all_speaker_segments(state.db, sid, old_index, speaker, new_index,
                                                             WriteSource::user_rename);
    if (!moved) return failf("Failed to reassign speaker: {}", moved.error().message());
    state.pinned_segments.with([&](auto& pinned) {
        for (std::int32_t seq : *moved) pinned.emplace(sid, seq);
    });
    log("[speaker] Bulk reassigned {} segments from index {} → {} (index={})", moved->size(), old_index, speaker,
        new_index);
    return Json(moved->size());
}

Result<Json> set_current_speaker(session::AppState& state, const Args& args) {
    const auto& name = args.text("name");
    const std::int32_t index = args.int32("speakerIndex");
    // Refused before the identity is touched, so the former current speaker stays.
    if (index == 0)
        return fail("The microphone lane is reserved for your voice and cannot be used for system audio.",
                    ErrorKind::InvalidArgument);
    state.speaker_identity.set_current_speaker({name, index});
    log("[speaker] Current speaker set to: {} (index={})", name, index);
    // With the switch off the change ends here; with it on, the same name and index also go to the
    // aggregator, timed by the hook clock if one is set and by the system clock otherwise.
    if (!state.switches.identity.wave11) return Json();
    // The aggregator's refusal is only logged: the page's current speaker is set either way.
    diarization::apply_user_correction(state.speaker_identity,
                                       state.hooks.clock ? *state.hooks.clock : SystemClock::instance(), name, index);
    return Json();
}

Result<Json> resolve_speaker_names(session::AppState& state, const Args& args) {
    const auto& sid = args.text("sessionId");
    const auto min_arg = args.opt_number("minConfidence");
    // A value from the page is taken as it is, with no clamping here; the default fills in only
    // when the argument is absent.
    const float min_confidence = min_arg ? static_cast<float>(*min_arg) : kDefaultMinConfidence;
    const std::uint64_t max_segments = args.opt_uint64("maxSegments").value_or(kDefaultMaxSegments);

    // Checked before any database work. A model that is not ready is an ordinary answer with a
    // status, not an error.
    if (!state.llm_engine.is_ready()) return resolve_answer(json::array(), 0, "llm_not_ready");
    auto people_db = db::Database::open(state.app_data_dir);
    if (!people_db) return failf("db open: {}", people_db.error().message());
    auto rows = db::get_segments(state.db, sid);
    if (!rows) return failf("get_segments: {}", rows.error().message());

    const auto kept = session::resolver_rows(*rows, max_segments);
    // Covers a session without rows as well as one whose rows were all left out; the model is not
    // asked.
    if (kept.empty()) return resolve_answer(json::array(), 0, "empty");

    auto names = session::resolve_session_names(state, std::make_shared<db::Database>(std::move(*people_db)), sid,
                                                kept, min_confidence);
    if (!names) return failf("resolve_names: {}", names.error().message());
    json resolved = json::array();
    bool any_new = false;
    for (const auto& n : *names) {
        // One newly applied name is enough. Two names with applied false and true give "resolved";
        // two with false give "no_new_names", though both are still listed.
        any_new = any_new || n.applied;
        resolved.push_back({{"confidence", static_cast<double>(n.confidence)},
                            {"is_new_linkage", n.applied},
                            {"name", n.name},
                            {"person_id", n.people_id},
                            {"speaker_index", n.speaker_index}});
    }
    return resolve_answer(std::move(resolved), kept.size(), any_new ? "resolved" : "no_new_names");
}

}  // namespace qv::commands
