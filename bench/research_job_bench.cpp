// The research job's own cost: the fact-line writer over 200 lines into a real listener.db
// (target under 100 ms), and one whole research job for a prep with a model double that answers
// every call at once and a page reader that answers at once (target under 100 ms without the
// replies and page loads): strategist, search, page choice and read, verification, extraction,
// evidence, measurement and the continue-or-stop question.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "core/log.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/state.h"
#include "model_double.h"
#include "research/research_job.h"
#include "research/web_facts.h"
#include "support/temp_dir.h"

namespace research_job_bench {

qv::db::Database open_db(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().describe());
    return std::move(*db);
}

void must(const qv::Status& done) {
    if (!done) throw std::runtime_error(done.error().describe());
}

std::string fact_lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += fmt::format("- entity_{}.attribute_{} = value number {} with some words\n", i % 20, i, i);
    return text;
}

void BM_ParseAndStoreFacts(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"research-job-bench"};
    auto db = open_db(dir.path());
    const auto text = fact_lines(200);
    for (auto _ : state) {
        auto stored = qv::research::parse_and_store_facts_with_confidence(db, text, "", 0.75);
        if (stored.count != 200) state.SkipWithError("not every line was stored");
    }
}
BENCHMARK(BM_ParseAndStoreFacts)->Unit(benchmark::kMillisecond);

// Results with one link, whose page answers at once.
struct InstantWeb final : qv::agent::WebReader {
    qv::Result<qv::agent::PageText> read(const qv::agent::PageRead& request) override {
        if (request.url.find("/search?") != std::string::npos)
            return qv::agent::PageText{
                fmt::format("Acme Corp pricing {}\nhttps://docs.example/acme-pricing\n", std::string(200, 'r')), {}};
        return qv::agent::PageText{std::string(3000, 'p'), {}};
    }
};

void BM_ResearchJob(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"research-job-bench"};
    auto db = open_db(dir.path());
    qv::bench::DoubleEngine model("SEARCH: acme pricing\nacme_corp.list_price = $40 per seat");
    qv::agent::set_web_reader(std::make_shared<InstantWeb>());
    must(qv::db::set_setting(db, qv::agent::kSearchUrlSetting, "https://search.example/search"));
    must(qv::db::set_setting(db, qv::agent::kAllowPrivateHostsSetting, "on"));
    must(qv::db::create_meeting_prep(db, "p", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal"));
    for (auto _ : state) {
        auto id = qv::db::add_agent_task(db, {.task_type = "research", .description = "Research acme corp",
                                              .priority = 1, .prep_id = "p",
                                              .context = R"({"entity":"acme_corp","meeting_title":"Acme renewal"})"});
        if (!id || !qv::db::mark_task_in_progress(db, *id)) state.SkipWithError("queue");
        qv::db::AgentTask task{.id = *id, .prep_id = "p", .task_type = "research",
                               .context = R"({"entity":"acme_corp","meeting_title":"Acme renewal"})"};
        if (!qv::research::exec_research(db, model.engine, task)) state.SkipWithError("job failed");
    }
    qv::agent::set_web_reader(nullptr);
}
BENCHMARK(BM_ResearchJob)->Unit(benchmark::kMillisecond);

}  // namespace research_job_bench
