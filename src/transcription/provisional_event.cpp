/*
 * Builds a JSON object for each of three page events and hands it to the sink as text. Seconds
 * pass through one filter for values JSON cannot hold, and all events leave through one sender. No
 * state is kept between calls, so when and how often to emit is the caller's choice.
 */
#include "transcription/provisional_event.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/code_points.h"
#include "core/events.h"

namespace qv::transcription {
namespace {

// JSON has no NaN or infinity; such a value goes out as null and its key stays in the payload.
nlohmann::ordered_json prov_event_number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

void prov_event_send(EventSink& sink, std::string_view event, const nlohmann::ordered_json& payload) {
    sink.emit(event, dump_json(payload));
}

}  // namespace

void emit_transcript_provisional(EventSink& sink, std::string_view session_id, std::string_view source,
                                 std::string_view speaker, bool has_cluster, std::int32_t cluster_id,
                                 double start_s, double end_s, std::string_view text) {
    // A view into `text`, not a copy; the emptiness test must follow the trim to catch white
    // space.
    std::string_view shown = trim_start_unicode(text);
    if (shown.empty()) return;
    nlohmann::ordered_json j;
    j["session_id"] = session_id;
    j["source"] = source;
    // The flag decides, not the number: -1 with `has_cluster` set is sent as -1, and null is sent
    // only without it.
    j["cluster_id"] = has_cluster ? nlohmann::ordered_json(cluster_id) : nlohmann::ordered_json(nullptr);
    j["speaker"] = speaker;
    j["text"] = shown;
    j["start_time_seconds"] = prov_event_number(start_s);
    j["end_time_seconds"] = prov_event_number(end_s);
    j["ts_end"] = prov_event_number(end_s);
    prov_event_send(sink, "transcript:provisional", j);
}

void emit_transcription_lag(EventSink& sink, std::string_view session_id, std::string_view source, double lag_s,
                            bool skipped) {
    nlohmann::ordered_json j;
    j["session_id"] = session_id;
    j["source"] = source;
    j["lag_seconds"] = prov_event_number(lag_s);
    j["skipped"] = skipped;
    prov_event_send(sink, "transcript:lag", j);
}

void emit_audio_saving(EventSink& sink, std::string_view session_id, bool saved, std::string_view error,
                       double unsaved_s) {
    nlohmann::ordered_json j;
    j["session_id"] = session_id;
    j["saved"] = saved;
    // The default-constructed value is null, so an `error` passed along with `saved` true is
    // dropped.
    j["error"] = saved ? nlohmann::ordered_json() : nlohmann::ordered_json(error);
    j["unsaved_seconds"] = prov_event_number(unsaved_s);
    prov_event_send(sink, "audio:saving", j);
}

}  // namespace qv::transcription
