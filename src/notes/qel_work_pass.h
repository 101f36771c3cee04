// One pass of a Qel work and everything written around it: the run row, the work's proposal,
// feed, criteria, sources, lens items, status and next refresh, the quality record and the
// activity entry. Also the follow-up that turns a user's message into the next pass's request.
//
//   auto work = qel_work::create_note_qel_work_job_data(db, page, anchor, prompt, "living", "local_first");
//   auto done = qel_work::complete_note_qel_work_data(db, engine, work->id, document_json, prompt);
//   auto [next, request] = *qel_work::send_note_qel_followup_data(db, engine, work->id, "also cover Q3");
//
// Outcomes: "ready" (once, standing) or "live" (living) with run_count + 1; a failed pass goes
// through qel_run_state (run "failed", the work's failure status) and its error is returned. A
// work paused before the pass starts gets no run; one paused while it ran stays "paused" with
// the pass's proposal and feed written. A failed quality record is logged and the pass goes on;
// a failed lens extraction keeps the work's earlier lens items.
//
// Thread rule: blocks the calling thread for the whole pass (a blocking-pool or idle-worker
// thread) with the caller's own Database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "notes/qel_loop.h"
#include "notes/qel_followup_merge.h"
#include "notes/qel_work.h"
#include "notes/records.h"

namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::notes::qel_work {

inline constexpr std::string_view kEmptyFollowup = "Follow-up message is empty.";

// The pass itself and the lens extraction, replaceable so the bookkeeping can be driven alone.
struct PassSteps {
    using Pass = std::function<Result<qel_loop::BuiltQelProposal>(
        const llm::SharedLlmEngine&, db::Database&, std::string_view page_id, const std::optional<std::string>& work_id,
        std::string_view document_json, std::string_view prompt)>;
    using Lens = std::function<Result<std::vector<NoteLensItem>>(
        const llm::SharedLlmEngine&, std::string_view page_id, std::string_view document_json,
        const qel_loop::BuiltQelProposal&)>;
    Pass pass;   // qel_loop::build_note_qel_proposal_with_work when empty
    Lens lens;   // extract_lens_items when empty
};

// `typed` is what the user typed for this pass (qel_loop::PassOptions::user_words): empty for a
// pass nobody asked for.
Status complete_note_qel_work_data(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id,
                                   std::string_view document_json, std::string_view request,
                                   const PassSteps& steps = {}, std::string_view typed = {});

// qel_followup_merge::merge_followup_into_request when empty.
using FollowupMerge = std::function<qel_followup_merge::MergeDecision(
    const llm::SharedLlmEngine&, const NoteQelWork&, std::string_view message, const std::optional<std::string>& draft)>;

// A follow-up in two steps, so the page need not wait for the model: queue (the "Follow-up
// queued" entry, status "working"; "Follow-up message is empty." for a blank message), then
// fold (the merge, its feed entry, the prompt for "enhance", the pending proposal cleared),
// which returns the next pass's request. send_ runs both.
Result<NoteQelWork> queue_note_qel_followup_data(db::Database& db, std::string_view work_id, std::string_view message);
Result<std::string> fold_note_qel_followup_data(db::Database& db, const llm::SharedLlmEngine& engine,
                                                std::string_view work_id, std::string_view message,
                                                const FollowupMerge& merge = {});
// The work after the follow-up (status "working") and the request for the next pass.
Result<std::pair<NoteQelWork, std::string>> send_note_qel_followup_data(db::Database& db,
                                                                        const llm::SharedLlmEngine& engine,
                                                                        std::string_view work_id,
                                                                        std::string_view message,
                                                                        const FollowupMerge& merge = {});

}  // namespace qv::notes::qel_work
