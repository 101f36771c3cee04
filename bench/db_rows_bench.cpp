// Transcript reads while recording: the page polls new rows every 500 ms (target: p95 under
// 5 ms on a 5,000-row session), and opens a whole transcript at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "support/temp_dir.h"

namespace {

constexpr int kSessionRows = 5000;
constexpr int kOtherSessions = 20;   // history around it: 20 more sessions of the same size
constexpr std::string_view kRowText = "so the plan for next week is to finish the migration and then review the numbers";

struct RowsFixture {
    qv::test::TempDir dir{"db-rows-bench"};
    qv::db::Database db;
    std::int64_t last_id = 0;

    RowsFixture() : db(open(dir.path())) {
        qv::set_log_to_stderr(false);   // the sampled telemetry lines would flood the output
        auto done = db.transaction([&]() -> qv::Status {
            for (int s = 0; s <= kOtherSessions; ++s) {
                std::string id = s == 0 ? "poll-session" : "other-" + std::to_string(s);
                if (auto r = qv::db::create_session(db, id, "Weekly sync"); !r) return r;
                if (auto r = db.execute("INSERT INTO speakers (session_id, speaker_index, display_name) "
                                        "VALUES (?1, 2, 'Dana')",
                                        {id});
                    !r)
                    return std::unexpected(r.error());
            }
            // The history first, then the session being recorded, each session's rows together as
            // one recording at a time leaves them.
            for (int s = kOtherSessions; s >= 0; --s) {
                std::string session = s == 0 ? "poll-session" : "other-" + std::to_string(s);
                for (int i = 0; i < kSessionRows; ++i) {
                    bool mic = i % 3 == 0;
                    auto id = qv::db::insert_segment(db, {.session_id = session,
                                                          .sequence_number = i,
                                                          .speaker = mic ? "You" : "Speaker 2",
                                                          .speaker_index = mic ? 0 : 2,
                                                          .text = std::string(kRowText),
                                                          .start_time = i * 2.5,
                                                          .end_time = i * 2.5 + 2.4,
                                                          .audio_source = mic ? "microphone" : "system"});
                    if (!id) return std::unexpected(id.error());
                    last_id = *id;
                }
            }
            return db.execute_batch("UPDATE segments SET speaker_label_final = 'Speaker 2', span_status = 'clean' "
                                    "WHERE speaker_index = 2");
        });
        if (!done) throw std::runtime_error(done.error().message());
    }
    static qv::db::Database open(const std::filesystem::path& dir) {
        auto db = qv::db::Database::open(dir);
        if (!db) throw std::runtime_error(db.error().message());
        return std::move(*db);
    }
};

RowsFixture& rows_fixture() {
    static RowsFixture f;
    return f;
}

// Runs `read` once per iteration and reports the median and 95th percentile of single calls.
template <class F>
void rows_timed(benchmark::State& state, std::size_t want_rows, F&& read) {
    auto first = read();
    if (!first) return state.SkipWithError(first.error().message().c_str());
    if (first->size() != want_rows) return state.SkipWithError("unexpected row count");
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto rows = read();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(rows);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["rows"] = static_cast<double>(want_rows);
}

// The steady poll: a few rows newer than the page's cursor.
void BM_PollNewRows(benchmark::State& state) {
    auto& f = rows_fixture();
    std::int64_t cursor = f.last_id - 3;
    rows_timed(state, 3, [&] { return qv::db::get_segments_after(f.db, "poll-session", cursor); });
}
BENCHMARK(BM_PollNewRows)->Unit(benchmark::kMicrosecond);

// The first poll of an open transcript: every row after cursor 0.
void BM_PollFromStart(benchmark::State& state) {
    auto& f = rows_fixture();
    rows_timed(state, kSessionRows, [&] { return qv::db::get_segments_after(f.db, "poll-session", 0); });
}
BENCHMARK(BM_PollFromStart)->Unit(benchmark::kMillisecond);

// The recorder's read of the last few sequence numbers.
void BM_RowsSinceSequence(benchmark::State& state) {
    auto& f = rows_fixture();
    rows_timed(state, 3, [&] { return qv::db::get_segments_since(f.db, "poll-session", kSessionRows - 4); });
}
BENCHMARK(BM_RowsSinceSequence)->Unit(benchmark::kMicrosecond);

void BM_TailBytes(benchmark::State& state) {
    auto& f = rows_fixture();
    constexpr std::size_t budget = 12000;
    rows_timed(state, (budget + kRowText.size() - 1) / kRowText.size(),
               [&] { return qv::db::get_segments_tail_bytes(f.db, "poll-session", budget); });
}
BENCHMARK(BM_TailBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
