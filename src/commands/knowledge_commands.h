// The knowledge side of memory: get_knowledge_summary, search_knowledge, rebuild_domains,
// run_idle_intelligence, and the two commands kept for semantic search over meetings,
// search_semantic and embed_session. Semantic search is not provided: search_semantic always
// answers an error (the page falls back to its plain session search) and embed_session
// computes nothing, saying so in its log line.
#pragma once

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

Result<Json> get_knowledge_summary(db::Database& db, const Args& args);   // the 50 newest
Result<Json> search_knowledge(db::Database& db, const Args& args);       // at most 20, newest first
Result<Json> rebuild_domains(const ModelServices& model, const Args& args);   // the number rebuilt
// Refused while the research gate is closed: four zeros, `skipped` and the gate's reason.
Result<Json> run_idle_intelligence(const ModelServices& model, const Args& args);
Result<Json> search_semantic(const llm::LlmHost& host, const Args& args);
Result<Json> embed_session(const ModelServices& model, const Args& args);   // 0

}  // namespace qv::commands
