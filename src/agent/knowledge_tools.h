// The agent's tools over the fact store: thinking aloud, searching and reading entities and
// people, storing, deleting and merging facts, statistics and domain upkeep. Each is a
// ToolHandler (tool_exec.h) named after its tool.
//
// Entity names from the model go through memory::normalize_entity; get_entity and
// get_person_history then follow an alias to its canonical name, the writers do not. Texts for
// the model show keys with spaces for underscores.
#pragma once

#include <string>
#include <string_view>

#include "agent/tool_exec.h"

namespace qv::agent::tools {

// Logs the thought ("[agent] THINK: ...") and tells the model to go on and act.
ToolResult think(const ToolCall& call);
// Up to 50 matching facts as indented JSON.
ToolResult search_facts(const ToolCall& call);
// The entity's fact tree (5000 bytes at most) and its relationships.
ToolResult get_entity(const ToolCall& call);
// The person's facts, the commitments naming them and up to 10 meetings whose title does.
ToolResult get_person_history(const ToolCall& call);
// Rates the fact's confidence with the model (a rule by source when the reply is no number),
// writes it unlocked under the model's source ("agent" when it gave none or claimed to be the
// user: it never speaks for them), so a fact the user locked stays; adds its context and
// stream, and closes the review questions it answers.
ToolResult store_fact(const ToolCall& call);
// Files the removal of exactly that entity and attribute for the user's approval (nothing to
// remove: "Deleted 0 fact(s) ...").
ToolResult delete_fact(const ToolCall& call);
// Files the merge for the user's approval.
ToolResult merge_entities(const ToolCall& call);
ToolResult rebuild_domains(const ToolCall& call);
ToolResult run_maintenance(const ToolCall& call);
ToolResult summarize_topic(const ToolCall& call);
ToolResult get_stats(const ToolCall& call);

}  // namespace qv::agent::tools

namespace qv::agent {

// What an approved delete or merge does; the delete fails with "Fact not found: e.a" when
// nothing of that entity and attribute is left.
Result<std::string> delete_fact_now(db::Database& db, std::string_view entity, std::string_view attribute);
Result<std::string> merge_entities_now(db::Database& db, std::string_view source, std::string_view target);

}  // namespace qv::agent
