#include "db/records.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qv::db {

namespace {

using Json = nlohmann::ordered_json;

Json records_finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json records_or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const SessionInfo& s) {
    j = Json::object();
    j["id"] = s.id;
    j["title"] = records_or_null(s.title);
    j["started_at"] = s.started_at;
    j["ended_at"] = records_or_null(s.ended_at);
    j["total_segments"] = s.total_segments;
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
    j["start_time_seconds"] = records_finite_or_null(s.start_time_seconds);
    j["end_time_seconds"] = records_finite_or_null(s.end_time_seconds);
    j["confidence"] = records_finite_or_null(s.confidence);
    j["is_final"] = s.is_final;
    j["split_index"] = records_or_null(s.split_index);
    j["parent_segment_id"] = records_or_null(s.parent_segment_id);
    j["span_status"] = records_or_null(s.span_status);
    j["span_boundary_source"] = records_or_null(s.span_boundary_source);
    j["span_confidence"] = s.span_confidence ? records_finite_or_null(*s.span_confidence) : Json(nullptr);
    j["span_evidence_json"] = records_or_null(s.span_evidence_json);
    j["speaker_identity_status"] = records_or_null(s.speaker_identity_status);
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
