#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "db/database.h"
#include "support/temp_dir.h"

namespace {

// A listener.db with one long history: `rows` transcript rows over 100 sessions, both lanes,
// system rows carrying speaker labels, the way the recorder leaves them.
void bench_fill(qv::db::Database& db, int rows) {
    auto done = db.transaction([&]() -> qv::Status {
        for (int s = 0; s < 100; ++s) {
            if (auto r = db.execute("INSERT INTO sessions (id, title) VALUES (?1, ?2)",
                                    {"session-" + std::to_string(s), "Weekly sync " + std::to_string(s)});
                !r)
                return std::unexpected(r.error());
        }
        auto st = db.prepare(
            "INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, text, "
            "start_time, end_time, speaker_label_final, speaker_label_tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!st) return std::unexpected(st.error());
        for (int i = 0; i < rows; ++i) {
            bool mic = i % 3 == 0;
            st->reset();
            st->bind_all({"session-" + std::to_string(i % 100), i / 100, mic ? "You" : "Speaker 2", mic ? 0 : 2,
                          mic ? "microphone" : "system",
                          "so the plan for next week is to finish the migration and then review the numbers together",
                          i * 2.5, i * 2.5 + 2.4, mic ? std::optional<std::string>() : std::optional<std::string>("Dana"),
                          mic ? std::optional<std::string>() : std::optional<std::string>("final")});
            if (auto r = st->run(); !r) return std::unexpected(r.error());
        }
        return {};
    });
    if (!done) throw std::runtime_error(done.error().message());
}

// Every worker opens its own handle, and every open re-runs the schema build and backfills.
void BM_OpenExisting(benchmark::State& state) {
    qv::test::TempDir dir("db-bench");
    {
        auto db = qv::db::Database::open(dir.path());
        if (!db) return state.SkipWithError(db.error().message().c_str());
        bench_fill(*db, static_cast<int>(state.range(0)));
    }
    for (auto _ : state) {
        auto db = qv::db::Database::open(dir.path());
        if (!db) return state.SkipWithError(db.error().message().c_str());
        benchmark::DoNotOptimize(db);
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenExisting)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond);

// First run on a machine: every table and index created.
void BM_OpenNew(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<qv::test::TempDir>("db-bench");
        state.ResumeTiming();
        auto db = qv::db::Database::open(dir->path());
        if (!db) return state.SkipWithError(db.error().message().c_str());
        state.PauseTiming();
        db = qv::Result<qv::db::Database>(std::unexpected(qv::Error("closed")));
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenNew)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
