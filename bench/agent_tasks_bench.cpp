// The activity view and the task responses on a queue of 10,000 tasks (8,000 pending research
// jobs over 400 entities, 1,000 done, 600 review questions, a tenth of them research confusion,
// 400 running) and 10,000 archived ones: the snapshot the page polls every 10 s (target under
// 50 ms) and a reply's cost up to its model request, the task's look-up and the request's texts
// (target under 5 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/task_activity.h"
#include "agent/task_response.h"
#include "core/log.h"
#include "db/database.h"
#include "support/temp_dir.h"

namespace {

// Builds a task store on first use and times three calls into the agent code over it. Queue's
// constructor fills the live and the archive table in a single transaction, then sets the id of
// the task to answer. queue() hands the same object to each benchmark before its timed loop, so
// the inserts stay out of the figures. The snapshot's expected count and the answered id both
// follow from the constructor's row formula, so a change to that formula must be carried to them.
struct Queue {
    // Must stay above db: members are built in this order, db opens inside this folder, and on
    // destruction db goes first.
    qv::test::TempDir dir{"agent-tasks-bench"};
    qv::db::Database db;
    std::string answered;

    Queue() : db(open(dir.path())) {
        qv::set_log_to_stderr(false);
        auto done = db.transaction([&]() -> qv::Status {
            for (const char* table : {"agent_tasks", "agent_tasks_archive"}) {
                // A table name cannot be a bound parameter, so it is formatted into the text and
                // each table gets its own statement.
                auto st = db.prepare(fmt::format(
                    "INSERT INTO {} (id, task_type, description, priority, status, context, result, created_at, "
                    "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now', ?8), ?9)",
                    table));
                if (!st) return std::unexpected(st.error());
                const bool archive = std::string_view(table) == "agent_tasks_archive";
                for (int i = 0; i < 10'000; ++i) {
                    // Each kind gets 10,000 / 25 = 400 live rows. Since 25 divides 400, the live
                    // rows of one entity all share a kind: entity_022 comes from i = 22, 422, 822
                    // and so on, each of kind 22.
                    const int kind = i % 25;   // 0..19 pending, 20..21 done, 22..23 review, 24 running
                    std::string status = archive ? (i % 3 ? "done" : "skipped")
                                         : kind < 20 ? "pending"
                                         : kind < 22 ? "done"
                                         : kind < 24 ? "needs_approval"
                                                     : "in_progress";
                    std::string type = status == "needs_approval" ? "user_review" : "research";
                    std::string entity = fmt::format("entity_{:03}", i % 400);
                    std::string description = fmt::format("Research {} pricing and team", entity);
                    std::optional<std::string> result;
                    // Of kinds 22 and 23, only i = 23, 73, 123 and so on leave 3 when divided by
                    // 10. Archived rows never have this status.
                    if (status == "needs_approval" && i % 10 == 3) result = "This is too vague to research";
                    if (status == "done") result = "Found 3 facts";
                    // SQLite refuses new bindings on a statement that has been stepped and not
                    // reset.
                    st->reset();
                    st->bind_all({fmt::format("{}-{}", archive ? "a" : "t", i), type, description, 1 + i % 5, status,
                                  nlohmann::json{{"entity", entity}, {"depth", 0}}.dump(), result,
                                  fmt::format("-{} minutes", i),
                                  status == "done" || status == "skipped" ? std::optional<std::string>("2025-01-01 00:00:00")
                                                                          : std::nullopt});
                    if (auto r = st->run(); !r) return std::unexpected(r.error());
                }
            }
            return {};
        });
        if (!done) throw std::runtime_error(done.error().message());
        // For i = 22 the kind is 22, so the row waits for approval, and 22 % 10 is 2, so its
        // result stays null.
        answered = "t-22";   // a review question
    }
    static qv::db::Database open(const std::filesystem::path& dir) {
        auto db = qv::db::Database::open(dir);
        if (!db) throw std::runtime_error(db.error().message());
        return std::move(*db);
    }
};

Queue& queue() {
    static Queue q;
    return q;
}

void BM_ActivitySnapshot(benchmark::State& state) {
    auto& q = queue();
    auto first = qv::agent::activity_snapshot(q.db);
    // 8,400 is the 8,000 pending plus the 400 in-progress live rows. A different count means the
    // timing would be for another queue.
    if (!first || (*first)["pending"] != 8400) return state.SkipWithError("the queue is not as built");
    for (auto _ : state) benchmark::DoNotOptimize(qv::agent::activity_snapshot(q.db));
    state.counters["groups"] = static_cast<double>((*first)["groups"].size());
}
BENCHMARK(BM_ActivitySnapshot)->Unit(benchmark::kMillisecond);

void BM_OlderActivityPage(benchmark::State& state) {
    auto& q = queue();
    for (auto _ : state) {
        auto page = qv::agent::older_activity(q.db, 5'000, 30);
        // An empty page would be quick to read and give a flattering time. SkipWithError does not
        // end a range-for loop by itself, so the return is needed.
        if (!page || page->empty()) return state.SkipWithError("read nothing");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_OlderActivityPage)->Unit(benchmark::kMillisecond);

void BM_RespondUntilModelRequest(benchmark::State& state) {
    auto& q = queue();
    for (auto _ : state) {
        // Looked up again in every iteration, because the look-up is part of the cost being
        // measured.
        auto task = qv::agent::find_answered_task(q.db, q.answered);
        if (!task) return state.SkipWithError(task.error().message().c_str());
        benchmark::DoNotOptimize(qv::agent::task_response_request(*task, "It's handled, we signed last week."));
    }
}
BENCHMARK(BM_RespondUntilModelRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
