// The idle worker's meeting housekeeping: one meeting audit over 10,000 sessions and 500 stale
// preps with chats, every one of which it flags and queues (target under 200 ms), and cutting a
// 50,000-byte transcript into chunks (target under 1 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "research/meeting_jobs.h"
#include "support/temp_dir.h"

namespace meeting_jobs_bench {

void must(const qv::Status& done) {
    if (!done) throw std::runtime_error(done.error().describe());
}

void exec(qv::db::Database& db, std::string_view sql) { must(db.execute_batch(sql)); }

// 1,000 empty, 100 left open, 1,000 old minimal and 7,900 ordinary sessions; 500 preps a week
// and a half old with a chat each.
void fill(qv::db::Database& db) {
    exec(db, R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
        INSERT INTO sessions (id, title, started_at, ended_at, total_segments)
        SELECT 's' || i, 'Meeting ' || i,
               CASE WHEN i <= 1100 THEN datetime('now', '-2 hours') ELSE datetime('now', '-100 days') END,
               CASE WHEN i BETWEEN 1001 AND 1100 THEN NULL ELSE datetime('now', '-1 hours') END,
               CASE WHEN i <= 1000 THEN 0 WHEN i <= 1100 THEN 20 WHEN i <= 2100 THEN 2 ELSE 12 END
        FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
        INSERT INTO meeting_prep (id, title, created_at, prep_chat)
        SELECT 'p' || i, 'Prep ' || i, datetime('now', '-10 days'),
               '[{"role":"user","content":"acme_corp.ceo = Dana Reyes"}]'
        FROM n;
    )sql");
}

void BM_MeetingAudit(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"meeting-jobs-bench"};
    auto opened = qv::db::Database::open(dir.path());
    if (!opened) throw std::runtime_error(opened.error().describe());
    auto& db = *opened;
    fill(db);
    for (auto _ : state) {
        state.PauseTiming();
        // Every run finds the same work: nothing queued, nothing archived, the hundred still open.
        exec(db, "DELETE FROM agent_tasks; UPDATE sessions SET archived = 0, title = 'Meeting ' || substr(id, 2), "
                 "ended_at = CASE WHEN CAST(substr(id, 2) AS INTEGER) BETWEEN 1001 AND 1100 THEN NULL "
                 "ELSE ended_at END;");
        auto id = qv::db::add_agent_task(db, {.task_type = "meeting_audit", .description = "audit"});
        if (!id) throw std::runtime_error(id.error().describe());
        auto claimed = qv::db::mark_task_in_progress(db, *id);
        if (!claimed || !*claimed) throw std::runtime_error("audit job not claimed");
        const qv::db::AgentTask task{.id = *id, .task_type = "meeting_audit", .description = "audit"};
        state.ResumeTiming();
        must(qv::research::exec_meeting_audit(db, task));
    }
}
BENCHMARK(BM_MeetingAudit)->Unit(benchmark::kMillisecond);

void BM_ChunkTranscript(benchmark::State& state) {
    std::string transcript;
    for (int i = 0; transcript.size() < 50000; ++i)
        transcript += fmt::format("Speaker {}: line {} of the meeting with a few ordinary words in it\n", i % 4, i);
    transcript.resize(50000);
    for (auto _ : state) benchmark::DoNotOptimize(qv::research::chunk_transcript(transcript));
}
BENCHMARK(BM_ChunkTranscript)->Unit(benchmark::kMicrosecond);

}  // namespace meeting_jobs_bench
