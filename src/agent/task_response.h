// The user's answers to background tasks: a free-text reply to a question a task put to the
// user, read by the local model as one of four kinds and acted on, and the dismissal of
// everything queued about one entity.
//
//   auto task = agent::find_answered_task(db, id);           // "Task not found: <id>" when gone
//   ... the caller takes its model lane ...
//   auto text = agent::respond_to_task(db, engine, **task, "skip it, not relevant");
//
// Reply kinds and what they do to the answered task:
//   DISMISS  -> skipped; with an entity its pending and approval tasks are cancelled and its
//               researched facts ("web_research", "idle_research") forgotten
//   REDIRECT -> done; pending tasks on the entity dropped, research on the new focus queued
//   CONTEXT  -> done; the user's "entity.attribute = value" lines stored as facts, research
//               queued, review questions the new knowledge answers closed
//   DONE     -> done (anything else, an empty reply included)
// The final write is unconditional: a task another worker finished meanwhile is overwritten.
// Thread rule: any thread that may use the handle; the model call holds no database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::agent {

// The answered task as the reply reads it.
struct AnsweredTask {
    std::string id;
    std::string description;
    std::optional<std::string> prep_id;
    std::string entity;   // the context's "entity" string; "" when none
};

enum class ResponseKind { Done, Dismiss, Context, Redirect };

// The task, or "Task not found: <id>" (not found) when no row has the id.
Result<AnsweredTask> find_answered_task(db::Database& db, std::string_view task_id);

// The model request that classifies the reply.
struct ResponseRequest {
    std::string system;
    std::string user;
};
ResponseRequest task_response_request(const AnsweredTask& task, std::string_view response);
// By the reply's first word, any capitals: dismiss, context, redirect; anything else is Done.
ResponseKind response_kind(std::string_view reply);

// Classifies `response` with the model (the caller's lane; "LLM error: <cause>" when the call
// fails, and then nothing changed) and carries out its kind; the confirmation text for the page.
Result<std::string> respond_to_task(db::Database& db, const llm::SharedLlmEngine& engine, const AnsweredTask& task,
                                    std::string_view response);
// The part after the model: `reply` is the model's answer as it came.
Result<std::string> apply_task_response(db::Database& db, const AnsweredTask& task, std::string_view response,
                                        std::string_view reply);

// Skips every pending or approval task whose description holds the entity's key (its "_"
// matching any one character, so "acme_corp" also finds "Acme Corp") and deletes every fact of
// the key. "Entity is required" (invalid) when the name has no key, which would match all.
Result<std::string> dismiss_entity_tasks(db::Database& db, std::string_view entity);

}  // namespace qv::agent
