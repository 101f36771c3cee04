// How good a meeting prep's briefing is against the prep's research: the evidence text built from
// its cards and ledger, a 0-100 score from the local model, the quality benchmark of the briefing
// with that score as its prior, and one sharper rewrite. The briefing jobs (briefing_jobs.h)
// call these after the model has written or refined a briefing.
//
//   auto evidence = build_briefing_context(db, prep_id);
//   auto bench = benchmark_brief_quality(engine, title, briefing, evidence, 85);
//   if (bench.below_target) if (auto better = rewrite_brief_for_quality(engine, title, briefing, evidence)) ...
//
// None of them fails: a model or store failure gives a fixed fallback (score min(target, 82),
// no rewrite, an empty section). This header carries the JSON library through the benchmark's
// records; only the briefing jobs and their tests include it.
//
// Thread rule: stateless; the caller's Database and engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meeting/grounding/quality_benchmark.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

// "Scored evidence cards:\n..." and "Research ledger:\n..." joined by a blank line, each only
// when its summary is not blank; "" with neither.
std::string build_briefing_context(db::Database& db, std::string_view prep_id);

// 45 without a model request for a briefing under 200 bytes trimmed; otherwise the first number
// of the model's reply clamped to 0..100, or min(target, 82) when there is none or the call fails.
std::int32_t score_brief_quality(const llm::SharedLlmEngine& engine, std::string_view title,
                                 std::string_view briefing, std::string_view evidence, std::int32_t target);

// The benchmark's input for a briefing: type "brief", the score as prior, the evidence (cut to
// 5000 bytes) as source context and, when there is any, one quote of it (900 bytes).
meeting::grounding::QualityBenchmarkInput brief_benchmark_input(std::string_view title, std::string_view briefing,
                                                                std::string_view evidence, std::int32_t score);

struct BriefBenchmark {
    meeting::grounding::QualityBenchmarkResult result;
    bool below_target = false;
};

// Two model requests (score, judgement); a result under the target gains a failed criterion and
// the work still required.
BriefBenchmark benchmark_brief_quality(const llm::SharedLlmEngine& engine, std::string_view title,
                                       std::string_view briefing, std::string_view evidence, std::int32_t target);

// One rewrite, kept only when longer than min(150, the old briefing's trimmed length); none
// without evidence (no request then) or when the call fails.
std::optional<std::string> rewrite_brief_for_quality(const llm::SharedLlmEngine& engine, std::string_view title,
                                                     std::string_view briefing, std::string_view evidence);

}  // namespace qv::research
