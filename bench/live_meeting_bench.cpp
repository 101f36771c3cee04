// The two live-meeting paths a user waits on, on a grown store: a meeting of 2,000 rows, a full
// prep (briefing, talking points, prep conversation, packet, meeting frame), 10,000 memory facts,
// 50 knowledge domains and 40 open commitments.
//   - the fast answer end to end against a model-server double that answers at once, and the
//     same model request alone: the difference is the command's own share;
//   - the live chat's context as sent to the model.
// Single calls are repeated for a p95.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "meeting/briefing.h"
#include "meeting/fast_answer.h"
#include "meeting/live_chat.h"
#include "model_double.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace db = qv::db;

constexpr int kRows = 2000;
constexpr int kFacts = 10000;
constexpr int kDomains = 50;
constexpr int kCommitments = 40;
constexpr const char* kSession = "bench-session";

const char* const kWords[] = {"pricing", "renewal", "budget",  "roadmap", "security", "migration",
                              "contract", "hiring", "launch", "latency", "support",  "onboarding"};

constexpr const char* kAnswer =
    "ANSWER:\n- **Frame**: Usage-based\n- **Approach**: Seats plus volume\n- **Proof**: Acme pays 40k\n"
    "- **Close**: Offer a pilot\nFACTS:\n- List price is 40k\nWHY:\n- They asked about cost";

std::string repeat_to(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

struct LiveStore {
    qv::test::TempDir dir{"bench-live"};
    db::Database database = *db::Database::open(dir.path());

    LiveStore() {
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
            auto st = database.prepare(
                "INSERT INTO facts (id, entity, attribute, value, source, confidence, importance) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            if (!st) return std::unexpected(st.error());
            for (int i = 0; i < kFacts; ++i) {
                st->reset();
                st->bind_all({fmt::format("fact-{:05}", i), fmt::format("entity_{:04}", i / 10),
                              fmt::format("attribute {}", i % 10),
                              fmt::format("the {} plan for {} was agreed with the {} team", kWords[i % 12],
                                          kWords[(i / 12) % 12], kWords[(i / 7) % 12]),
                              "meeting", 0.2 + 0.8 * ((i * 37) % 100) / 100.0, 0.1 + 0.8 * ((i * 53) % 100) / 100.0});
                if (auto r = st->run(); !r) return std::unexpected(r.error());
            }
            for (int d = 0; d < kDomains; ++d) {
                const std::string entity = d == 0 ? "dana_reyes" : fmt::format("domain_{:02}", d);
                if (auto r = database.execute(
                        "INSERT INTO domain_index (id, entity, name, briefing_text, keywords) VALUES (?1, ?2, ?3, ?4, ?5)",
                        {"entity:" + entity, entity, fmt::format("Domain {}", d),
                         repeat_to(fmt::format("Domain {} knows the {} story. ", d, kWords[d % 12]), 600),
                         json::array({kWords[d % 12], kWords[(d + 5) % 12]}).dump()});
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
        (void)db::create_meeting_prep(database, "prep-1", "Acme renewal", "Dana Reyes, Lee Park", std::nullopt,
                                      "Close the renewal");
        for (const auto& [field, value] : std::vector<std::pair<const char*, std::string>>{
                 {"session_id", kSession},
                 {"generated_notes", repeat_to("Acme grew 30% last year and wants a usage-based renewal. ", 9000)},
                 {"talking_points", repeat_to("- Lead with the pilot results\n", 1500)},
                 {"prep_chat", repeat_to("User: what matters to Dana?\nAssistant: the budget cycle.\n", 5000)},
                 {"research_plan", repeat_to("Frame: renewal at risk on price. ", 1200)},
                 {"context_cache", packet.to_json()}})
            (void)db::update_meeting_prep_field(database, "prep-1", field, value);
    }

    // The last ten rows as the live view hands them on.
    std::string recent_text(int n) const {
        std::string out;
        for (int row = kRows - 9; row <= kRows; ++row)
            out += fmt::format("Speaker: Row {} covers the plan.\n", row);
        return out + fmt::format("Dana Reyes: What is your pricing model for option {}?", n);
    }
};

// Built once for every repetition: filling the store takes longer than the runs.
LiveStore& shared_store() {
    static LiveStore store;
    return store;
}

using qv::bench::DoubleEngine;
using qv::bench::p95;

}  // namespace

// Each call a new question (a repeat would stop at the key) and no active card before it (a
// repeated headline would stop at the store).
static void BM_FastAnswer(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d(kAnswer);
    const qv::meeting::FastAnswerServices services{.db = store.database, .engine = d.engine};
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)store.database.execute("UPDATE briefing_cards SET dismissed = 1");
        const std::string text = store.recent_text(++n);
        state.ResumeTiming();
        auto ids = qv::meeting::process_transcript_for_fast_answer(services, kSession, text);
        if (!ids || ids->size() != 1) return state.SkipWithError("no card was stored");
    }
    state.counters["prompt_bytes"] = static_cast<double>(d.srv.requests().back().body.size());
}
BENCHMARK(BM_FastAnswer)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// The fast answer's model request alone, as sent.
static void BM_FastAnswerRoundTripOnly(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    DoubleEngine d(kAnswer);
    // Asked once for every repetition: the same question again would stop at the key.
    static const json sent = [&] {
        (void)qv::meeting::process_transcript_for_fast_answer({.db = store.database, .engine = d.engine}, kSession,
                                                               store.recent_text(-1));
        for (const auto& r : d.srv.requests())
            if (r.method == "POST") return r.json();
        return json();
    }();
    if (!sent.is_object()) return state.SkipWithError("the fast answer sent nothing");
    const std::string system = sent["messages"][0]["content"], user = sent["messages"][1]["content"];
    for (auto _ : state) benchmark::DoNotOptimize(d.engine.simple_chat(system, user, 600, 0.2f));
}
BENCHMARK(BM_FastAnswerRoundTripOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

static void BM_LiveChatContext(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    LiveStore& store = shared_store();
    qv::Guarded<std::vector<qv::memory::ActiveDomain>> active;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto context = qv::meeting::live_chat_context(store.database, kSession,
                                                       "How should I answer the pricing and renewal budget question?",
                                                       active);
        if (!context) return state.SkipWithError(context.error().message().c_str());
        bytes = context->size();
    }
    state.counters["context_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveChatContext)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
