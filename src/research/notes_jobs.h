// The idle worker's notes upkeep: four thin jobs that each read one id from the job's context,
// ask the notes assistant (idle_notes_hooks.h) for one operation and end the job.
//
//   notes_ingest_meeting    {"session_id"}  the meeting's notes filed as reviewable proposals
//   notes_ai_block_refresh  {"work_id"}     one refresh of a living work
//   standing_refresh        {"work_id"}     one pass of a standing work on its cadence
//   enhance_note_page       {"page_id"}?    a one-time work that looks for concepts a page names
//                                           but never explains; without a page, the page of the
//                                           scope opened last that was not enhanced in 24 hours
//
// A missing id skips the job ("missing session_id", "missing work_id"); any other failure,
// a failed progress write included, is the handler's error, which the cycle turns into the
// skip "error: <message>". Work done before the failed step (a created work, a pass) stays.
// An enhancement leaves an "enhanced" activity row, which keeps the page out of the selection
// for 24 hours; a page named in the context is enhanced regardless.
//
// Each is a JobHandler of the dispatch table (idle_jobs.h). Thread rule: the idle cycle's thread
// and Database.
#pragma once

#include <string_view>

#include "research/idle_jobs.h"

namespace qv::research {

// The request of the enhancement work, one line.
inline constexpr std::string_view kEnhancementPrompt =
    "Scan this page and propose in-place enhancements for any named concept, framework, step list, technique, or "
    "reference that is mentioned but not elaborated. Anchor each proposal to the existing block so the section "
    "updates where it lives. Skip anything whose canonical content you don't know — empty is better than invented.";

Status exec_notes_ingest_meeting(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_notes_ai_block_refresh(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_standing_refresh(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_enhance_note_page(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);

}  // namespace qv::research
