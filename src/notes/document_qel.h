// The inline Qel proposal: a one-off request at a place in a page, answered as one reviewable
// "document_edit" proposal instead of a work block. Filing returns a placeholder at once
// ("researching", title "Qel is working"); a job on the blocking pool runs one pass and turns it
// into "pending" with the pass's payload, or "failed" with the error text in user_visible_diff.
//
//   auto filed = document::create_note_qel_proposal_job_data(db, page_id, anchor, prompt);
//   document::spawn_qel_proposal_job(runtime, data_dir, host.engine.slot(), filed->id, page_id, doc, prompt, typed);
//
// A decision the user made while the pass ran prevails: the job only finishes a proposal still
// "researching". A lost quality record is logged and the proposal still finishes; a finishing
// write that fails marks it "failed" rather than leaving it "researching" for ever.
//
// Thread rule: filing on the caller's thread; the job on a blocking-pool thread with its own
// Database, nobody waiting for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "notes/qel_work_pass.h"
#include "notes/records.h"

namespace qv {
class Runtime;
}
namespace qv::llm {
struct EngineSlot;
}

namespace qv::notes::document {

inline constexpr std::string_view kInlineWorkingRationale = "Qel is preparing a reviewable inline proposal.";
inline constexpr std::string_view kInlineFailedRationale = "Qel could not finish this proposal.";
inline constexpr std::string_view kInlineReviewText = "Review this inline rich proposal before changing the note.";

Result<NoteProposal> create_note_qel_proposal_job_data(db::Database& db, std::string_view page_id,
                                                       const nlohmann::json& anchor, std::string_view prompt);

// `pass` is qel_loop::build_note_qel_proposal_with_work when empty. `typed` is what the user
// typed for it (qel_loop::PassOptions::user_words); the prompt the page composes around it also
// holds the note's text, which is nobody's words.
Status complete_note_qel_proposal_data(db::Database& db, const llm::SharedLlmEngine& engine,
                                       std::string_view proposal_id, std::string_view page_id,
                                       std::string_view document_json, std::string_view prompt,
                                       const qel_work::PassSteps::Pass& pass = {}, std::string_view typed = {});

// Quality score ÷ 10, kept within 0.65 … 0.92.
double inline_confidence(double quality_score);

void spawn_qel_proposal_job(Runtime& runtime, std::filesystem::path data_dir, std::shared_ptr<llm::EngineSlot> slot,
                            std::string proposal_id, std::string page_id, std::string document_json,
                            std::string prompt, std::string typed);

}  // namespace qv::notes::document
