// The page events of live text that is decoded but not committed yet ("transcript:provisional")
// and of a lane that falls behind ("transcript:lag"). Serialise and hand to the shell's sink.
// Thread rule: callable from any thread (the sink's rule).
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {
class EventSink;
}

namespace qv::transcription {

// Emits nothing for a text of only white space; leading white space is dropped, trailing kept.
void emit_transcript_provisional(EventSink& sink, std::string_view session_id, std::string_view source,
                                 std::string_view speaker, bool has_cluster, std::int32_t cluster_id,
                                 double start_s, double end_s, std::string_view text);
// `lag_s`: the lane's audio waiting for the live decode; `skipped`: the lane skipped some of it.
void emit_transcription_lag(EventSink& sink, std::string_view session_id, std::string_view source, double lag_s,
                            bool skipped);

}  // namespace qv::transcription
