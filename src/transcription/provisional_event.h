// The page events of live text that is decoded but not committed yet ("transcript:provisional"),
// of a lane that falls behind ("transcript:lag") and of the disk that stops or starts again
// taking the recording ("audio:saving"). Serialise and hand to the shell's sink.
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
// `saved` false from the first chunk that could not be saved, with its `error`; true again once
// one is. `unsaved_s`: the seconds not saved so far in this recording.
void emit_audio_saving(EventSink& sink, std::string_view session_id, bool saved, std::string_view error,
                       double unsaved_s);

}  // namespace qv::transcription
