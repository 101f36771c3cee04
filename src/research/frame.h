// The meeting frame of a prep and the research candidates drawn from it. The frame is a small
// contract the local model writes once per prep (what would help the user walk in sharper, as
// numbered objectives), stored as JSON text in the prep's `research_plan` and reused from then
// on; candidates are research angles, each tied to one objective. When the model is away or
// answers badly, both come from fixed rules over the prep's title, people and topics, so
// research always has something to work with.
//
//   auto frame = ensure_meeting_frame(db, engine, *prep);          // stored frame, or a new one
//   auto angles = derive_research_candidates(db, engine, *prep, *frame, 6);
//
// The prep is the object db::get_meeting_prep returns; a key whose value is not a string counts
// as missing. Thread rule: the caller's thread, Database and engine; two callers building a
// frame for one prep both go on with their own, and the later store wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

struct PrepObjective {
    std::string id;          // "obj_1", "obj_2", ...
    std::string objective;
    std::vector<std::string> useful_outputs;
    std::vector<std::string> evidence_needed;
    std::int32_t priority = 2;   // 1 is the most important
    bool operator==(const PrepObjective&) const = default;
};

// The stored JSON keys are the field names, in this order.
struct MeetingFrame {
    std::int32_t version = 1;
    std::string working_hypothesis;
    double confidence = 0.65;   // 0..1
    std::vector<std::string> assumptions;
    std::vector<PrepObjective> objectives;
    std::vector<std::string> desired_outputs;
    std::vector<std::string> unresolved_uncertainties;
    std::optional<std::string> steering_message;
    std::int32_t quality_target = 85;
    bool operator==(const MeetingFrame&) const = default;
};

// One research angle. `entity` is in entity-key form (memory/entity_key.h).
struct ResearchCandidate {
    std::string semantic_key;   // from [objective_id, entity, topic, query]
    std::string objective_id;
    std::string entity;
    std::string topic;
    std::string query;
    std::string expected_use;
    bool operator==(const ResearchCandidate&) const = default;
};

// The prep's member `key` when it is a string, else "".
std::string prep_string(const nlohmann::json& prep, std::string_view key);
// The contents of the "user" messages of a stored chat (a JSON array of {role, content}), in
// order; none for text that is not an array. Messages whose content is not a string are left out.
std::vector<std::string> chat_user_messages(std::string_view chat_json);

// Reads a frame from its object form (or the positional array form, nine values; five for an
// objective). Unknown keys are ignored; a required field missing (`working_hypothesis`, an
// objective's `id` or `objective`), a field given twice or of the wrong type (integers must be
// whole JSON numbers within 32 bits) makes the whole frame unreadable.
Result<MeetingFrame> read_meeting_frame(std::string_view json_text);
// Two-space pretty JSON, keys in field order, `steering_message` null when absent. Never fails:
// bytes that are not UTF-8 are written as U+FFFD.
std::string meeting_frame_json(const MeetingFrame& frame);

// The prep's stored frame when it reads and has objectives (returned as it is); otherwise one
// the model writes from the prep and local context (or the rule-built one), normalised, stored
// in `research_plan` when the prep has an id, and returned.
Result<MeetingFrame> ensure_meeting_frame(db::Database& db, const llm::SharedLlmEngine& engine,
                                          const nlohmann::json& prep);
// The rule-built frame: one objective for the meeting, one for the people ("obj_2") and one for
// the topics ("obj_3") when those are given.
MeetingFrame fallback_frame(std::string_view title, std::string_view people, std::string_view topics,
                            std::string_view goal);

// At most `max` candidates: the model's, or the rule-built ones when it gives none usable.
// Model and store failures are absorbed.
Result<std::vector<ResearchCandidate>> derive_research_candidates(db::Database& db,
                                                                  const llm::SharedLlmEngine& engine,
                                                                  const nlohmann::json& prep,
                                                                  const MeetingFrame& frame, std::size_t max);
// The key is built on the entity as given; the stored entity is its entity key.
ResearchCandidate make_candidate(std::string_view objective_id, std::string_view entity, std::string_view topic,
                                 std::string_view query, std::string_view expected_use);

}  // namespace qv::research
