// Document knowledge. The extraction pipeline over a 1 MB document against the model-server
// double, which answers every request at once with the same 20 fact lines: the time per chunk
// outside the model requests (the same number of bare requests to the double is measured and
// taken off, which a loaded machine makes noisy; the calling thread's CPU time per chunk is the
// steadier bound; target under 20 ms) and facts stored per second. The prep knowledge view over
// 10,000 facts of 2,000 entities for a prep naming no one, so title matching walks every entity
// (target under 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/preps.h"
#include "meeting/extraction.h"
#include "memory/prep_knowledge.h"
#include "model_double.h"
#include "support/temp_dir.h"

namespace {

qv::db::Database extraction_bench_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
}

// CPU time of the calling thread: the pipeline's own work plus the client side of its requests,
// without waiting for the double or the disk.
double extraction_bench_thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string extraction_bench_reply() {
    std::string out;
    for (int i = 0; i < 20; ++i) out += fmt::format("Vendor {}.contract value = ${},000 per year\n", i % 5, i);
    return out;
}

std::string extraction_bench_document(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += fmt::format("Paragraph {} says the renewal with vendor {} is priced per seat and due by March.\n\n", i,
                            i % 7);
    return text;
}

void BM_ExtractionPipeline1MB(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"bench-extraction"};
    auto db = extraction_bench_open(dir.path());
    qv::bench::DoubleEngine model(extraction_bench_reply());
    const auto text = extraction_bench_document(1 << 20);
    const qv::meeting::ExtractionPipeline pipeline(model.engine);
    double non_model_ms_per_chunk = 0;
    double thread_cpu_ms_per_chunk = 0;
    double facts_per_s = 0;
    for (auto _ : state) {
        const auto requests_before = model.srv.request_count();
        const auto cpu0 = extraction_bench_thread_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        auto result = pipeline.process_document(db, text, "docs/renewal.pdf", "prep-1");
        const auto t1 = std::chrono::steady_clock::now();
        const auto cpu1 = extraction_bench_thread_cpu_ms();
        if (!result) return state.SkipWithError(result.error().message().c_str());
        const auto requests = model.srv.request_count() - requests_before;
        // The same number of bare requests: the double's own cost.
        for (std::size_t i = 0; i < requests; ++i) (void)model.engine.simple_chat("s", "u", 10, 0.0f);
        const auto t2 = std::chrono::steady_clock::now();
        const double run_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double model_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
        non_model_ms_per_chunk = (run_ms - model_ms) / static_cast<double>(result->chunks_processed);
        thread_cpu_ms_per_chunk = (cpu1 - cpu0) / static_cast<double>(result->chunks_processed);
        facts_per_s = static_cast<double>(result->facts_stored) / (run_ms / 1000.0);
        state.SetIterationTime(run_ms / 1000.0);
    }
    state.counters["non_model_ms_per_chunk"] = non_model_ms_per_chunk;
    state.counters["thread_cpu_ms_per_chunk"] = thread_cpu_ms_per_chunk;
    state.counters["facts_per_s"] = facts_per_s;
}
BENCHMARK(BM_ExtractionPipeline1MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrepKnowledge10kFacts(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"bench-prep-knowledge"};
    auto db = extraction_bench_open(dir.path());
    {
        auto tx = db.begin_transaction();
        if (!tx) return state.SkipWithError("begin");
        for (int i = 0; i < 10000; ++i) {
            const int e = i % 2000;
            const auto entity = e % 3 == 0 ? fmt::format("acme_{}_corp", e) : fmt::format("person_{}_lee", e);
            (void)db.execute("INSERT INTO facts (id, entity, attribute, value, source) VALUES (?1, ?2, ?3, ?4, 'web')",
                             {qv::new_uuid_v4(), entity, fmt::format("attr_{}", i / 2000), "some value"});
        }
        if (!tx->commit()) return state.SkipWithError("commit");
    }
    const auto prep = qv::new_uuid_v4();
    // "lee" is in half the names: title matching reads those entities' facts.
    if (!qv::db::create_meeting_prep(db, prep, "Renewal with Lee and Acme", std::nullopt, std::nullopt, std::nullopt))
        return state.SkipWithError("prep");
    for (auto _ : state) {
        auto view = qv::memory::prep_knowledge::get_prep_knowledge(db, prep);
        if (!view) return state.SkipWithError(view.error().message().c_str());
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(BM_PrepKnowledge10kFacts)->Unit(benchmark::kMillisecond);

}  // namespace
