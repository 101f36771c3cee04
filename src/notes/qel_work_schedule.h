// Qel works that run again without the user asking: living works are refreshed through agent
// tasks the idle worker queues and runs; standing works run on the cadence in their anchor.
//
//   auto queued = qel_work::queue_due_qel_work_tasks(db, 15);              // "notes_ai_block_refresh" tasks
//   auto due = qel_work::list_due_standing_work_ids(db, 4);                // the idle worker queues these
//   for (auto& id : *due) ...
//   qel_work::refresh_note_qel_work_for_standing(db, engine, id);          // one run, then the next time
//
// Cadences (anchor "cadence", trimmed, any case): "hourly"; "every:<N><m|h|d>" (N unsigned, one
// leading "+" allowed; a bad or zero N is 1); anything else, "daily" included, one day.
//
// A living work is queued when it is due (`next_run_after` passed or NULL, not paused or
// working) and no refresh task for it is open or finished since it fell due. A standing work is
// moved 30 minutes on before its pass, so a pass that keeps failing is retried at that pace
// instead of every idle cycle; a pass that ends moves it on by its cadence.
//
// Thread rule: the caller's Database on the caller's (idle worker's) thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "notes/qel_work_pass.h"

namespace qv::notes::qel_work {

inline constexpr std::string_view kRefreshTaskType = "notes_ai_block_refresh";
inline constexpr std::string_view kIdleRefreshRequest =
    "Refresh this always-updated Qel block. Original user request:\n{}\n\nLook for meaningful changes, deeper local "
    "context, unresolved gaps, and better organization. If nothing material changed, write a short live-feed update "
    "explaining what was checked.";

Result<std::int64_t> queue_due_qel_work_tasks(db::Database& db, std::size_t limit);
Result<std::vector<std::string>> list_due_standing_work_ids(db::Database& db, std::size_t limit);

// Both leave a work of another mode alone. A paused living work is left alone too; a paused
// standing work gets no pass but is still moved on by its cadence.
Status refresh_note_qel_work_for_idle(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id,
                                      const PassSteps& steps = {});
Status refresh_note_qel_work_for_standing(db::Database& db, const llm::SharedLlmEngine& engine,
                                          std::string_view work_id, const PassSteps& steps = {});

// The SQLite date modifier of the anchor's cadence, such as "+15 minutes" or "+1 day".
std::string cadence_modifier(const nlohmann::json& anchor);

}  // namespace qv::notes::qel_work
