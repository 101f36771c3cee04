/*
 * Writes one log line and hands back an empty optional, so the caller has no thread to keep or
 * join and the path goes unused.
 */
#include "diarization/tokens/cascade_worker.h"

#include "core/log.h"

namespace qv::diarization::cascade_worker {

std::optional<std::jthread> spawn_worker(const std::filesystem::path&) {
    qv::log("[cascade-worker] disabled — live cascade is a no-op until the regex-based text_cue is replaced with LLM "
            "verification. Final-repass on session stop produces clean boundaries via the Wave-7A confidence-weighted "
            "ensemble.");
    return std::nullopt;
}

}  // namespace qv::diarization::cascade_worker
