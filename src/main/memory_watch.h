// The memory watch: a report line of the resident set and the large in-memory collections of a
// recording every 10 s; when the resident set reaches 2500 MB it drops the in-memory copy of the
// identity aggregator's audio archive (its records on disk stay), empties those collections and
// removes old archived session audio, and between recordings the idle speech engine, at most
// once a minute; every 30 s it hands free heap memory back to the system and prints the counters
// of model calls and page events.
// It has no timer of its own: the control-folder watcher calls its two steps.
//
// The watermarks measure the resident set less the speech model's weights held in this
// process's memory (1.6 GB for the accepted models, on the CPU): those are the program's
// working memory for as long as it transcribes, which no shedding can give back, and counted in
// they would keep the warning on through every meeting. The report line says both.
//
// Thread rule: both steps run on the watcher's task, one at a time; they take one state lock
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/memory_usage.h"
#include "meeting/card_state.h"
#include "transcription/decode_context.h"

namespace qv {
class Clock;
}

namespace qv::session {
struct AppState;
}

namespace qv::main {

using session::AppState;

inline constexpr std::uint64_t kMemoryLabelAboveMb = 1500;
inline constexpr std::uint64_t kMemoryShedAtMb = 2500;
inline constexpr std::int64_t kMemoryShedCooldownS = 60;

struct MemoryWatchOptions {
    std::function<std::optional<std::uint64_t>()> rss_kb = read_rss_kb;
    std::function<std::uint64_t()> relieve = relieve_heap;
    // Active knowledge domains and triggered facts of the live-card pipeline.
    std::function<std::pair<std::uint64_t, std::uint64_t>()> card_counts = meeting::card_pipeline_counts;
    // The size of the speech models loaded into this process's memory.
    std::function<std::uint64_t()> model_bytes = transcription::loaded_cpu_model_bytes;
    const Clock* clock = nullptr;   // the system clock when null
};

class MemoryWatch {
public:
    explicit MemoryWatch(AppState& state, MemoryWatchOptions options = {});

    void log_memory_and_maybe_shed();
    void relieve_memory_and_log_counters();

    std::uint64_t shed_count() const { return fire_count_; }

private:
    void shed(std::uint64_t rss_mb, std::int64_t now);

    AppState& state_;
    MemoryWatchOptions options_;
    std::int64_t last_shed_at_unix_ = 0;   // 0: never
    std::uint64_t fire_count_ = 0;
};

}  // namespace qv::main
