// The briefing of a meeting prep (its `generated_notes`), written and kept current by two idle
// jobs: "generate_notes" writes it from the memory's facts about the meeting, the prep's scored
// evidence, the prep chat's requests and the notes the user pinned or dismissed, checks it
// against the prep's quality target and rewrites it once when it falls short, then defines the
// [bracketed] terms for tooltips; "refine_notes" asks whether new facts improve the briefing and
// takes the model's full new version when they do. The quality steps are synthesis.h.
//
// A briefing that comes back blank is never saved over the one the user has: the job ends with
// its (failing) benchmark and the prep keeps its briefing.
//
// Both are JobHandlers of the dispatch table (idle_jobs.h). Thread rule: the idle cycle's thread
// and Database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

// Per fact-store entity that the title names (the whole spoken name, or one of its words of 4
// bytes or more, case-insensitive): "\n[name]\n" and its first 10 facts as "  attribute = value"
// lines. "" for an empty title; no overall limit, callers cut it.
std::string build_meeting_knowledge_summary(db::Database& db, std::string_view meeting_title);

// The prep's quality target: its frame's, clamped to 75..95; 85 without a readable frame.
std::int32_t prep_quality_target(const nlohmann::json& prep);

Status exec_generate_notes(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_refine_notes(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);

}  // namespace qv::research
