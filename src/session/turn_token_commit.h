// The token commit of the system turn stream: a block of committed tokens becomes one pending
// system row through the one door (live_commit.h), which bounds and stores it. The stop path's
// final flush and the stop-tail rescue store their tokens through it.
//
// Thread rule: the audio loop's thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "diarization/oracle.h"
#include "transcription/segment.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;

using transcription::TokenTiming;

// One pending system row from the committed tokens, stored with events and workspace sync.
// Answers how many bounded rows the row should make (the cut without boundary hints, at least
// 1), or 0 when the tokens have no usable span or only blank text and nothing was stored.
// `lane_label` only names the caller in log lines.
std::size_t commit_turn_stream_committed_tokens(AppState& state, EventSink* app, std::string_view session_id,
                                                std::vector<TokenTiming> tokens,
                                                diarization::WriteSource write_source,
                                                std::string_view lane_label);

}  // namespace qv::session
