// The request text of one Qel work pass: besides this run's request it restates the work's
// standing purpose, the text the work is anchored to, the target contract an earlier controller
// run stored for the work, and a corrective strategy when the last draft was flagged
// (notes/qel_contract.h).
//
//   auto text = qel_work_prompt::build_work_prompt(db, work, request);
//
// Layout, parts joined by a blank line, each present only when it has something to say; the
// note's text and the stored contract are others' words, each one marked outside-content block
// (agent/outside_content.h):
//   Block's original purpose: [<prompt>]         (when it is not the request itself; the page
//                                                  composes it with the note's text)
//   Anchor target preview: [<target preview>]
//   Request: <request>                           (always, also when empty)
//   [Target intent: <intent>
//    The output will be measured against these criteria:\n- <criterion>\n...
//    Topics/entities the output must address: <anchor> · <anchor>]
//   Prior attempt flagged (<label>). Strategy for this attempt: <strategy>
//
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meeting/grounding/target_contract.h"

namespace qv::db {
class Database;
}

namespace qv::notes::qel_work {
struct NoteQelWork;
}

namespace qv::notes::qel_work_prompt {

// Never fails: a contract that cannot be read leaves its lines out.
std::string build_work_prompt(db::Database& db, const qel_work::NoteQelWork& work, std::string_view request);

// The request of a pass as the model reads it: the words the user typed, as they typed them; a
// request composed around them (the page adds the note's text at the anchor, a follow-up is
// merged by the model with the draft) follows them marked as outside content. Without typed
// words the request is ours and stands as it is.
std::string request_with_typed_words(std::string_view request, std::string_view typed);

// The contract stored in the work's scratchpad row; none for no row, no table or column, NULL,
// JSON null, text that is not JSON or a value that holds no contract.
std::optional<meeting::grounding::TargetContract> persisted_target_contract(db::Database& db,
                                                                            std::string_view work_id);

}  // namespace qv::notes::qel_work_prompt
