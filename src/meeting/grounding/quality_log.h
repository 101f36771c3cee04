// The quality log: a durable record of every quality-benchmark result background work
// produces (table `ai_quality_benchmarks`, append-only, created on first use), and the close
// of an agent task by the verdict of its benchmark.
//
// Task status on close: ready -> "done" (completed_at stamped, blocked_reason NULL);
// needs_more_work -> "needs_more_work" and blocked -> "blocked" (completed_at left as it was,
// blocked_reason the benchmark's summary).
//
// The benchmark row and the task update are two statements, not one transaction: a failed
// update leaves the row. Each step takes the handle's lock for its statement or batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/database.h"
#include "meeting/grounding/quality_benchmark.h"

namespace qv::meeting::grounding {

// The table and its indexes, and the six quality columns of `agent_tasks` that are missing.
// Unlike the schema builder's own steps, a failing ALTER is an error.
Status ensure_quality_benchmark_schema(db::Database& db);

// One new row; the artifact type, status and score come from the result.
Status record_quality_benchmark(db::Database& db, std::string_view owner_type, std::string_view owner_id,
                                std::optional<std::string_view> artifact_id, const QualityBenchmarkResult& result);

// Records the benchmark for ("agent_task", task id), then closes the task with it. An id that
// matches no task is not an error (the row is still recorded).
Status finish_task_with_quality(db::Database& db, std::string_view task_id, std::string_view result_text,
                                std::int32_t facts_affected, const QualityBenchmarkResult& quality);

}  // namespace qv::meeting::grounding
