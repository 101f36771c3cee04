/*
 * Turns the records into JSON objects through to_json overloads, which nlohmann finds by the
 * record's namespace when a record or a container of them is converted. Keys come out in the order
 * of the assignments, because ordered_json keeps insertion order, so moving a line changes the
 * output.
 */
#include "db/records.h"

#include <nlohmann/json.hpp>

#include "db/json_values.h"

namespace qv::db {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

void to_json(Json& j, const SessionInfo& s) {
    // Replaces whatever `j` held, so no old keys survive.
    j = Json::object();
    j["id"] = s.id;
    j["title"] = detail::json_or_null<Json>(s.title);
    j["started_at"] = s.started_at;
    j["ended_at"] = detail::json_or_null<Json>(s.ended_at);
    j["total_segments"] = s.total_segments;
    // Tests for presence, not content: an empty stream_id that is set still gets its key.
    if (s.stream_id) j["stream_id"] = *s.stream_id;
}

void to_json(Json& j, const TranscriptSegment& s) {
    j = Json::object();
    j["id"] = s.id;
    j["sequence_number"] = s.sequence_number;
    j["speaker"] = s.speaker;
    j["speaker_index"] = s.speaker_index;
    j["audio_source"] = s.audio_source;
    j["text"] = s.text;
    // JSON has no form for NaN or infinity; a real 0.0 stays a number.
    j["start_time_seconds"] = detail::json_finite_or_null<Json>(s.start_time_seconds);
    j["end_time_seconds"] = detail::json_finite_or_null<Json>(s.end_time_seconds);
    j["confidence"] = detail::json_finite_or_null<Json>(s.confidence);
    j["is_final"] = s.is_final;
    // A stored 0 goes out as 0 and stays distinct from an absent value.
    j["split_index"] = detail::json_or_null<Json>(s.split_index);
    j["parent_segment_id"] = detail::json_or_null<Json>(s.parent_segment_id);
    j["span_status"] = detail::json_or_null<Json>(s.span_status);
    j["span_boundary_source"] = detail::json_or_null<Json>(s.span_boundary_source);
    j["span_confidence"] = detail::json_or_null<Json>(s.span_confidence);
    j["span_evidence_json"] = detail::json_or_null<Json>(s.span_evidence_json);
    j["speaker_identity_status"] = detail::json_or_null<Json>(s.speaker_identity_status);
}

void to_json(Json& j, const ModelInfo& m) {
    j = Json::object();
    j["name"] = m.name;
    j["display_name"] = m.display_name;
    j["size_mb"] = m.size_mb;
    j["is_downloaded"] = m.is_downloaded;
}

void to_json(Json& j, const AudioDevice& d) {
    j = Json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["is_default"] = d.is_default;
}

}  // namespace qv::db
