// Process-wide priority hints between the recorder and the background work that competes
// with it. Kept in core because both the audio analysis and the model engine read them and
// neither may depend on the other.
// Thread rule: atomics; the session start sets and the session stop clears the flag (release),
// readers load it with acquire ordering.
#pragma once

#include <atomic>

namespace qv::llm_priority {

// True while a recording session runs.
inline std::atomic<bool> RECORDING_ACTIVE{false};

}  // namespace qv::llm_priority
