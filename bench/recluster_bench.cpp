// The first half of the final re-clustering over a two-hour meeting of four synthetic speakers:
// about 14,400 1 s and 7,200 2 s window embeddings of 256 values, computed once before timing,
// and about 2,000 rows. What is timed is everything after the extraction: pooling, the join, the
// support core and its windowed clustering and merges, the label table, the identity passes and
// the intro repair (the copy of the cached windows the seam hands over is included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "repass/recluster_frame.h"
#include "support/log_capture.h"
#include "support/synthetic_speakers.h"

namespace {

using namespace qv;

struct TwoHours {
    test::SyntheticMeeting meeting{4, 7200.0, 11, 256, 0.02f, 1.5, 4.6};
    diarization::DenseEmbeddings one_s, two_s;

    TwoHours() {
        one_s = *meeting.dense(16000, 8000);
        two_s = *meeting.dense(32000, 16000);
    }
};

TwoHours& two_hours() {
    static TwoHours m;
    return m;
}

void BM_FirstHalfTwoHours(benchmark::State& state) {
    auto& m = two_hours();
    repass::DenseExtract cached = [&](std::span<const float>, std::size_t window, std::size_t,
                                      diarization::DenseWindowLabel) -> Result<diarization::DenseEmbeddings> {
        return window == 16000 ? m.one_s : m.two_s;
    };
    repass::ReclusterOptions options;
    options.switches = repass::ClusteringSwitches{};
    test::LogCapture quiet(true);
    std::size_t labelled = 0, k = 0;
    for (auto _ : state) {
        auto first = repass::run_first_half(cached, m.meeting.silence(), m.meeting.rows, 300.0, options);
        if (!first) return state.SkipWithError(first.error().message().c_str());
        labelled = 0;
        std::vector<bool> seen;
        for (const auto& l : first->labels) {
            if (!l) continue;
            ++labelled;
            if (*l >= seen.size()) seen.resize(*l + 1);
            seen[*l] = true;
        }
        k = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true));
        benchmark::DoNotOptimize(first->labels.data());
    }
    if (labelled == 0) return state.SkipWithError("labelled nothing");
    state.counters["speakers_found"] = static_cast<double>(k);
    state.counters["labelled"] = static_cast<double>(labelled);
    state.counters["rows"] = static_cast<double>(m.meeting.rows.size());
    state.counters["windows"] = static_cast<double>(m.one_s.embeddings.size() + m.two_s.embeddings.size());
}
BENCHMARK(BM_FirstHalfTwoHours)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
