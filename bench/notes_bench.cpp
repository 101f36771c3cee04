#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "notes/quality.h"
#include "notes/store.h"
#include "support/temp_dir.h"

namespace {

// One page of `blocks` blocks with `sources` sources each, written in one transaction.
std::string notes_fill_page(qv::db::Database& db, int blocks, int sources) {
    auto page = qv::notes::store::create_note_page_data(db, "Quarterly planning", std::nullopt);
    if (!page) throw std::runtime_error(page.error().message());
    auto done = db.transaction([&]() -> qv::Status {
        for (int b = 0; b < blocks; ++b) {
            auto id = fmt::format("block-{:04}", b);
            auto r = db.execute(
                "INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, ai_context_json, sort_order) "
                "VALUES (?1, ?2, 'decision', ?3, '{\"topics\":[\"pricing\",\"launch\"]}', '{\"origin\":\"user\"}', ?4)",
                {id, page->id,
                 fmt::format("Decision {}: the launch moves to week {} after the pricing review with legal.", b, b % 52),
                 static_cast<double>(b + 1)});
            if (!r) return std::unexpected(r.error());
            for (int s = 0; s < sources; ++s) {
                auto src = db.execute(
                    "INSERT INTO note_sources (id, block_id, source_type, source_id, quote, speaker, timestamp_seconds, "
                    "segment_seq) VALUES (?1, ?2, 'meeting_note', ?3, ?4, 'Speaker 2', ?5, ?6)",
                    {fmt::format("{}-s{}", id, s), id, fmt::format("note-{}-{}", b, s),
                     fmt::format("We agreed to move the launch, point {}.", s), 12.5 * (b + s), b * 3 + s});
                if (!src) return std::unexpected(src.error());
            }
        }
        return {};
    });
    if (!done) throw std::runtime_error(done.error().message());
    return page->id;
}

void BM_GetNotePage(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const int blocks = static_cast<int>(state.range(0));
    const int sources = static_cast<int>(state.range(1));
    const auto page_id = notes_fill_page(*db, blocks, sources);
    // Each read is timed on its own as well, for the 95th percentile.
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto detail = qv::notes::store::get_note_page_data(*db, page_id);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!detail || static_cast<int>(detail->blocks.size()) != blocks ||
            static_cast<int>(detail->blocks.back().sources.size()) != sources)
            return state.SkipWithError("page read incomplete");
        benchmark::DoNotOptimize(detail);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["blocks"] = blocks;
}
BENCHMARK(BM_GetNotePage)->ArgNames({"blocks", "sources"})->Args({500, 3})->Unit(benchmark::kMillisecond);

// Texts as the gate meets them: mostly real note lines of varied length, some templates and
// filler, a few with non-ASCII letters.
std::vector<std::string> notes_gate_texts(int n) {
    const char* shapes[] = {
        "Follow up with legal about pricing for account {}",
        "Decision: ship release {} on Friday after the QA sign-off and the customer call",
        "[Owner] to confirm budget line {}",
        "Revenue TBD for region {}",
        "hahahaha {}",
        "Todo",
        "Kundenfeedback zur Preisgestaltung \u00fcberarbeiten, Punkt {}",
        "Risk {}: the vendor contract renews automatically unless we cancel by the end of the quarter, which "
        "would lock the old rate for another year.",
        "see [{}] and [2] for details",
        "  ",
    };
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) texts.push_back(fmt::format(fmt::runtime(shapes[i % std::size(shapes)]), i));
    return texts;
}

void BM_PlaceholderGate(benchmark::State& state) {
    const auto texts = notes_gate_texts(static_cast<int>(state.range(0)));
    int flagged = 0;
    for (auto _ : state) {
        flagged = 0;
        for (const auto& t : texts) flagged += qv::notes::quality::is_placeholder_or_low_value(t) ? 1 : 0;
        benchmark::DoNotOptimize(flagged);
    }
    if (flagged == 0) return state.SkipWithError("flagged nothing");
    state.counters["flagged"] = flagged;
}
BENCHMARK(BM_PlaceholderGate)->ArgNames({"texts"})->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
