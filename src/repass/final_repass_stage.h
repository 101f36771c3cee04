// Where a session's final re-pass is, as the page is told it ("transcript:full_decode_progress").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {
class EventSink;
}

namespace qv::repass {

// What the re-pass does: from the meeting's end it waits its turn behind another meeting's
// re-pass (queued) and for the recording's last audio and rows (preparing); it decodes the
// whole recording, then slices of it again, then the microphone's stretches no live row holds,
// then assigns speakers. Each stage holds until the next one is reported.
enum class RepassStage { Whole, Slices, Microphone, Labeling, Queued, Preparing };
// "whole", "slices", "microphone", "labeling", "queued", "preparing"
std::string_view repass_stage_name(RepassStage stage);

// How far the decodes have come: the whole recording's, and the time all of them still need at
// the cost per window measured so far (none before the first window is done).
struct FullDecodeProgress {
    RepassStage stage = RepassStage::Whole;
    double decoded_s = 0.0;
    double audio_s = 0.0;
    std::optional<double> remaining_s;
};

// "transcript:full_decode_progress" {session_id, stage, decoded_seconds, audio_seconds,
// remaining_seconds (null without an estimate)}.
void emit_full_decode_progress(EventSink* events, const std::string& session_id, const FullDecodeProgress& progress);

}  // namespace qv::repass
