// The agent's tools over the fact store: thinking aloud, searching and reading entities and
// people, storing, deleting and merging facts, statistics and domain upkeep. Each is a
// ToolHandler (tool_exec.h) named after its tool.
//
// Entity names from the model go through memory::normalize_entity; get_entity and
// get_person_history then follow an alias to its canonical name, the writers do not. Texts for
// the model show keys with spaces for underscores.
#pragma once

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
// writes it (locked for the user's and the agent's own facts; a locked fact stays unless the
// write is locked too), adds its context and stream, and closes the review questions it answers.
ToolResult store_fact(const ToolCall& call);
// Removes the facts of exactly that entity and attribute.
ToolResult delete_fact(const ToolCall& call);
ToolResult merge_entities(const ToolCall& call);
ToolResult rebuild_domains(const ToolCall& call);
ToolResult run_maintenance(const ToolCall& call);
ToolResult summarize_topic(const ToolCall& call);
ToolResult get_stats(const ToolCall& call);

}  // namespace qv::agent::tools
