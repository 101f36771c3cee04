// The live cards pass and meeting knowledge extraction on a grown store: a meeting of 2,000
// rows, 500 knowledge domains (the participants' among them), a full briefing packet and 40 open
// commitments. Each runs against a model-server double that answers at once; its requests alone
// are measured beside it, so the difference is the pass's own work. Single calls are repeated
// for a p95.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "meeting/briefing.h"
#include "meeting/live_cards.h"
#include "meeting/meeting_knowledge.h"
#include "model_double.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace db = qv::db;
namespace lanes = qv::llm::llm_priority;

constexpr int kRows = 2000;
constexpr int kDomains = 500;
constexpr int kCommitments = 40;
constexpr const char* kSession = "bench-cards";

const char* const kWords[] = {"pricing", "renewal", "budget",  "roadmap", "security", "migration",
                              "contract", "hiring", "launch", "latency", "support",  "onboarding"};

// One line without spaces: read as the knowledge reply and as the people reply, and skipped as
// a relationship line.
const std::string kKnowledgeReply =
    json{{"decisions", {{{"content", "Go-with-vendor-team"}, {"entity", "platform"}}}},
         {"facts", {{{"content", "Stack-moved-to-Rust"}, {"entity", "platform"}}}},
         {"numbers", {{{"content", "$200K-Q3-budget"}}}},
         {"commitments", {{{"owner", "Lee"}, {"description", "Send-the-contract"}}}},
         {"people", {{{"name", "Dana-Reyes"}, {"role", "CTO"}}}}}
        .dump();

std::string repeat_to(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

struct CardStore {
    qv::test::TempDir dir{"bench-cards"};
    db::Database database = *db::Database::open(dir.path());

    CardStore() {
        (void)db::create_session(database, kSession, "Acme renewal");
        (void)database.transaction([&]() -> qv::Status {
            for (int n = 1; n <= kRows; ++n) {
                auto id = db::insert_segment(
                    database, {.session_id = kSession,
                               .sequence_number = n,
                               .speaker = n % 2 ? "Dana Reyes" : "Lee Park",
                               .speaker_index = n % 2 ? 1 : 2,
                               .text = fmt::format("Row {} covers the {} plan and the {} budget for next year.", n,
                                                   kWords[n % 12], kWords[(n / 12) % 12]),
                               .start_time = 6.0 * n,
                               .end_time = 6.0 * n + 5.0,
                               .audio_source = "system"});
                if (!id) return std::unexpected(id.error());
            }
            for (int d = 0; d < kDomains; ++d) {
                const std::string entity = d == 0 ? "dana_reyes" : d == 1 ? "lee_park" : fmt::format("domain_{:03}", d);
                const json related = json::array({fmt::format("entity:domain_{:03}", (d * 7) % kDomains + 2)});
                if (auto r = database.execute(
                        "INSERT INTO domain_index (id, entity, name, briefing_text, keywords, related_domains) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        {"entity:" + entity, entity, fmt::format("Domain {}", d),
                         repeat_to(fmt::format("Domain {} knows the {} story. ", d, kWords[d % 12]), 600),
                         json::array({kWords[d % 12], kWords[(d + 5) % 12], fmt::format("term{}", d)}).dump(),
                         related.dump()});
                    !r)
                    return std::unexpected(r.error());
            }
            for (int c = 0; c < kCommitments; ++c)
                if (auto r = db::add_commitment_with_assignment(
                        database, {.id = fmt::format("c-{:02}", c),
                                   .session_id = std::string(kSession),
                                   .type = "action_item",
                                   .owner = c % 2 ? "Dana" : "Lee",
                                   .description = fmt::format("Follow up on the {} question", kWords[c % 12])});
                    !r)
                    return std::unexpected(r.error());
            return {};
        });

        qv::meeting::BriefingPacket packet;
        for (int i = 0; i < 40; ++i)
            packet.facts.push_back({.key = fmt::format("acme_corp.attribute_{}", i),
                                    .value = fmt::format("the {} figure is {}k", kWords[i % 12], 10 + i),
                                    .source = "crm"});
        for (int i = 0; i < 6; ++i)
            packet.people.push_back({.name = fmt::format("Person {}", i), .role = "Director", .likely_position = "open"});
        for (int i = 0; i < 8; ++i)
            packet.talking_points.push_back({.topic = kWords[i], .what_to_say = "Lead with the pilot results."});
        for (int i = 0; i < 12; ++i)
            packet.watch_for.push_back({.pattern = fmt::format("objection{}|concern{}", i, i), .card_type = "alert",
                                        .response = "Acknowledge and reframe."});
        for (int i = 0; i < 6; ++i) packet.strategies.push_back("Anchor on the pilot's results.");
        (void)db::create_meeting_prep(database, "prep-1", "Acme renewal", "Dana Reyes, Lee Park", "pricing, roadmap",
                                      "Close the renewal");
        (void)db::update_meeting_prep_field(database, "prep-1", "session_id", kSession);
        (void)db::update_meeting_prep_field(database, "prep-1", "context_cache", packet.to_json());
    }

    std::string recent_text(int n) const {
        std::string out;
        for (int row = kRows - 9; row <= kRows; ++row) out += fmt::format("Speaker: Row {} covers the plan.\n", row);
        return out + fmt::format("Dana Reyes: the budget and the roadmap, take {}.", n);
    }
};

CardStore& shared_store() {
    static CardStore store;
    return store;
}

using qv::bench::DoubleEngine;
using qv::bench::p95;

void free_live_lane() {
    lanes::LIVE_PRIORITY_UNTIL_MS = 0;
    lanes::USER_PRIORITY_UNTIL_MS = 0;
}

}  // namespace

// Every reply "none": the coaching request, the entity check and the commitment check.
static void BM_CardsPass(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    CardStore& store = shared_store();
    DoubleEngine d("none");
    const std::vector<std::string> speakers{"Dana Reyes", "Lee Park"};
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        free_live_lane();
        const std::string text = store.recent_text(++n);
        const std::size_t before = d.srv.request_count();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            qv::meeting::process_transcript_for_cards(store.database, d.engine, kSession, text, speakers));
        state.PauseTiming();
        if (d.srv.request_count() - before != 3) return state.SkipWithError("the pass did not ask three times");
        state.ResumeTiming();
    }
    for (const auto& r : d.srv.requests())
        if (r.method == "POST") {
            state.counters["coaching_prompt_bytes"] = static_cast<double>(r.body.size());
            break;
        }
}
BENCHMARK(BM_CardsPass)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// The pass's three requests alone, with the coaching prompt it sent.
static void BM_CardsRoundTripsOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    CardStore& store = shared_store();
    DoubleEngine d("none");
    free_live_lane();
    (void)qv::meeting::process_transcript_for_cards(store.database, d.engine, kSession, store.recent_text(-1),
                                                    {"Dana Reyes", "Lee Park"});
    json sent;
    for (const auto& r : d.srv.requests())
        if (r.method == "POST") {
            sent = r.json();
            break;
        }
    if (!sent.is_object()) return state.SkipWithError("the pass sent nothing");
    const std::string system = sent["messages"][0]["content"], user = sent["messages"][1]["content"];
    for (auto _ : state)
        for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(d.engine.simple_chat(system, user, 1500, 0.3f));
}
BENCHMARK(BM_CardsRoundTripsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// One reply for all three requests: an item of each kind and a person.
static void BM_KnowledgeExtraction(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    CardStore& store = shared_store();
    DoubleEngine d(kKnowledgeReply);
    qv::llm::LlmHost host;
    host.engine = d.engine;
    for (auto _ : state) {
        state.PauseTiming();
        free_live_lane();
        state.ResumeTiming();
        auto report = qv::meeting::extract_meeting_knowledge(store.database, host, kSession);
        if (!report || (*report)["status"] != "complete") return state.SkipWithError("no complete report");
    }
}
BENCHMARK(BM_KnowledgeExtraction)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

static void BM_KnowledgeRoundTripsOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    DoubleEngine d(kKnowledgeReply);
    const std::string transcript = repeat_to("Dana Reyes: Row 1 covers the pricing plan.\n", 6000);
    for (auto _ : state)
        for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(d.engine.simple_chat("extract", transcript, 2500, 0.2f));
}
BENCHMARK(BM_KnowledgeRoundTripsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
