// The local model's help with single note blocks, which never changes a note behind the user's
// back: free text is stored as typed and only labelled (kind, topics, rationale), and a
// requested change to a block is filed as a reviewable "enrich_block" proposal that changes the
// block only when the user accepts it (store::accept_note_proposal_data).
//
//   auto block = notes::compose::add_smart_note_block_data(db, &engine, page_id, "Call Ann");
//   auto filed = notes::compose::propose_note_block_edit_data(db, engine, block->id, "Make it an action");
//   // {"proposal_id": "..."}
//
// The model is asked without the database lock held; each write holds it for its own
// statements only.
//
// Thread rule: no thread of its own; each operation runs on its caller's thread with the
// caller's own Database and blocks on the model's reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::notes::compose {

// Rationale of a smart block the model did not label.
inline constexpr std::string_view kFreeTextRationale = "Added from free text.";
// Topics a model's label keeps.
inline constexpr std::size_t kMaxTopics = 5;

// The model's topics trimmed, blank ones dropped, the first kMaxTopics kept.
std::vector<std::string> clean_topics(const std::vector<std::string>& topics);

// Adds `content`, unchanged, as a user block at the end of the page, labelled by the model's
// "classify_note" call when `llm` is given and ready (kind "text", no topics and
// kFreeTextRationale otherwise, or when the call fails); text that looks like a placeholder is
// stored unlabelled whatever the model said. A page block whose trimmed text equals the
// trimmed content is returned instead, with nothing asked or written. For a page that is not
// in the active scope nothing is written and the answer is "created block not found", as it
// is for a block written beyond the page's first 500.
Result<NoteBlock> add_smart_note_block_data(db::Database& db, const llm::SharedLlmEngine* llm,
                                            std::string_view page_id, std::string_view content);

// Asks the model for a replacement of the block (found by id in the active scope) following
// `instruction`, and files it as a pending "enrich_block" proposal with a "proposal_created"
// activity row. Replies {"proposal_id": id}. Fails with "Local AI is not ready.", "note block
// not found", the model call's own error, "invalid edit JSON", "edit proposal had no content"
// or "AI produced a placeholder edit; ignored.", filing nothing; a failed activity write is
// returned with the proposal filed.
Result<nlohmann::json> propose_note_block_edit_data(db::Database& db, const llm::SharedLlmEngine& llm,
                                                    std::string_view block_id, std::string_view instruction);

}  // namespace qv::notes::compose
