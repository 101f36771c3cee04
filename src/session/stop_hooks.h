// What the end of a recording hands to other parts of the program: the stop-tail rescue, the
// final-flush token filter and the token commit that the audio loop's stop path offers its
// last audio to, and the work a session stop starts for the finished meeting. Filled by the
// start-up (or a test) before the state is shared; read-only afterwards. Empty: the step is
// skipped and one line says so (the filter alone passes every token on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace qv {
class EventSink;
}
namespace qv::diarization {
enum class WriteSource : std::uint8_t;
}
namespace qv::transcription {
class TranscriptionEngine;
struct TokenTiming;
}  // namespace qv::transcription

namespace qv::session {

struct AppState;

struct TailRescueResult {
    bool handled = false;   // the tail is stored; the stop path skips its own final flush
    std::size_t rows = 0;
};

struct StopHooks {
    // Re-decodes the end of the buffered system audio and stores what it trusts.
    std::function<TailRescueResult(AppState&, EventSink* app, std::string_view session_id,
                                   transcription::TranscriptionEngine&)>
        tail_rescue;
    // The tokens of a final flush (decoded over [a, t]) fit to be stored.
    std::function<std::vector<transcription::TokenTiming>(std::span<const transcription::TokenTiming>, double a,
                                                          double t)>
        final_flush_filter;
    // Stores a committed block of system tokens as pending rows; answers the rows it became
    // (0: nothing stored). `lane_label` only names the caller in log lines.
    std::function<std::size_t(AppState&, EventSink* app, std::string_view session_id,
                              std::vector<transcription::TokenTiming> tokens, diarization::WriteSource,
                              std::string_view lane_label)>
        commit_tokens;

    // The hand-over of a stopped session. `final_repass` gets the speaker-embedding model found
    // and the session's people-link sender as it was before the stop let go of it.
    std::function<void(AppState&, const std::string& session_id, const std::filesystem::path& embedding_model,
                       Sender<std::pair<std::int32_t, std::string>> people_links)>
        final_repass;
    // Starts the push of the finished meeting to the workspace, not awaited.
    std::function<void(AppState&, const std::string& session_id)> meeting_sync;
};

}  // namespace qv::session
