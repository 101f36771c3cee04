/*
 * Turns a user's free-text answer to a background agent's question into changes to the task queue
 * and the fact store. The task row is loaded first, then a prompt built from it goes to the model,
 * and the first word of the reply picks one of four outcomes: dismiss, store facts, redirect the
 * research or simply close. Applying a reply is separate from asking for it, so the database is
 * untouched until the model has answered. Follow-up steps such as cancelling related work or
 * queuing research are logged when they fail, while a failure to close the answered task is
 * returned to the caller. Dropping everything about one entity is a separate path that needs
 * neither a task nor the model.
 */
#include "agent/task_response.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/review_actions.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// The parsers below depend on this wording: response_kind matches the keywords, redirect looks for
// "new_focus:", and fact_line splits on the dot and on " = " with its spaces. Change them
// together.
constexpr std::string_view kResponseSystem =
    "You are interpreting a user's response to a question from a background agent.\n\n"
    "Determine what the user wants and reply with EXACTLY ONE of:\n\n"
    "DISMISS\n(user says skip, not relevant, doesn't matter, not needed — stop working on this)\n\n"
    "CONTEXT\n(user provides info like a name, company, role, or detail)\n"
    "Then on following lines: entity_name.attribute = value (one per line)\n\n"
    "REDIRECT\nnew_focus: what to research instead\n\n"
    "DONE\n(user says it's handled, already taken care of, complete)\n\n"
    "Only extract information the user ACTUALLY provided. Don't add your own knowledge.";
// A verdict word and perhaps a few fact lines; the budget is generous only so a long answer full of
// facts is not cut. Near-zero temperature: the reply is parsed, and facts must be the user's own.
constexpr std::uint32_t kResponseMaxTokens = 2000;
constexpr float kResponseTemperature = 0.1f;

// Entity keys use underscores while the task descriptions built here use spaces, so "acme_corp"
// becomes "acme corp". Matching against descriptions therefore goes through this label.
std::string entity_label(std::string_view entity) { return replace_all(entity, "_", " "); }

// The reply's lines after the keyword line.
std::vector<std::string_view> data_lines(std::string_view reply) {
    // The lines are views into `reply`, which must outlive them. Whatever shares the keyword's
    // line is dropped with it, so a one-line "CONTEXT acme.city = Paris" yields no facts.
    auto lines = split_lines(reply);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

// Queues a follow-up job tied to the answered task through parent_task_id and to the same prep.
// The "entity" in `context` is also what the activity view groups the job by.
Status queue_research(db::Database& db, const AnsweredTask& task, std::string description, const json& context) {
    auto id = db::add_agent_task(db, {.task_type = "research",
                                      .description = std::move(description),
                                      .priority = 1,
                                      .prep_id = task.prep_id,
                                      .parent_task_id = task.id,
                                      .context = context.dump()});
    if (!id) return std::unexpected(id.error());
    return {};
}

// Open work whose description holds `text` literally (ASCII case ignored).
Result<int> cancel_matching(db::Database& db, std::string_view statuses, std::string_view text,
                            std::string_view result) {
    // `statuses` is pasted into the SQL as it stands, so callers pass only fixed, quoted literals;
    // the text and the result are bound. The returned count is what dismiss reports to the user.
    return db.execute(fmt::format("UPDATE agent_tasks SET status = 'skipped', result = ?2 WHERE status IN ({}) "
                                  "AND description LIKE '%' || ?1 || '%' ESCAPE '\\'",
                                  statuses),
                      {escape_like(text), result});
}

// Closes the answered task first and stops if that fails. The sweep that follows is best effort.
Result<std::string> dismiss(db::Database& db, const AnsweredTask& task) {
    if (auto st = db::skip_task(db, task.id, "User dismissed"); !st) return std::unexpected(st.error());
    // Needed before the sweep: an empty label would give the pattern '%%', which matches the
    // description of every waiting task.
    if (task.entity.empty()) return std::string("Dismissed.");
    const std::string label = entity_label(task.entity);
    auto guard = db.lock();
    auto cancelled = cancel_matching(db, "'pending', 'needs_approval'", label, "Cancelled — user dismissed this entity");
    log_if_failed(cancelled, "[agent] Cancelling a dismissed entity's tasks");
    // Only facts the agent found by research go. What the user supplied is stored by context()
    // under the source "user" and stays.
    log_if_failed(db.execute("DELETE FROM facts WHERE entity = ?1 AND source IN ('web_research', 'idle_research')",
                             {task.entity}),
                  "[agent] Forgetting a dismissed entity's research");
    return fmt::format("Dismissed. Cancelled {} related tasks and cleaned up research for '{}'.",
                       cancelled.value_or(0), label);
}

// Points the research at a new subject. Work still pending on the old one is cancelled, but
// questions awaiting approval are left alone.
Result<std::string> redirect(db::Database& db, const AnsweredTask& task, std::string_view response,
                             std::string_view reply) {
    // The user's own words are the fallback focus when the reply has no "new_focus:" line.
    std::string focus(response);
    for (auto line : data_lines(reply)) {
        auto t = trim(line);
        // Only this spelling: the prompt asks for it.
        if (t.starts_with("new_focus:")) {
            // 10 is the length of "new_focus:", so "new_focus: solar panels" gives "solar panels".
            // The first such line wins.
            focus = std::string(trim(t.substr(10)));
            break;
        }
    }
    const std::string label = entity_label(task.entity);
    if (!task.entity.empty()) {
        auto guard = db.conn_for_embeddings();
        // Must run before the new job is queued: that job's description ends with "user redirected
        // from '<label>'", so the same pattern would match it too.
        log_if_failed(cancel_matching(db, "'pending'", label, "Redirected by user"),
                      "[agent] Dropping work on a redirected entity");
    }
    log_if_failed(queue_research(db, task, fmt::format("Research '{}' — user redirected from '{}'", focus, label),
                                 {{"depth", 0}, {"entity", memory::normalize_entity(focus)}, {"topic", focus}}),
                  "[agent] Queuing redirected research");
    if (auto st = db::complete_task(db, task.id, fmt::format("Redirected to '{}'", focus), 0); !st)
        return std::unexpected(st.error());
    return fmt::format("Redirected research to '{}'.", focus);
}

// One "entity.attribute = value" line as a fact; none when the line is not one.
struct UserFact {
    std::string entity;
    std::string attribute;
    std::string value;
};
// Splits at the first " = " and then at the first dot to its left, so the value may itself contain
// dots or equals signs. For example, "acme.Head Office = 5.2 km" gives the attribute "head_office"
// and the value "5.2 km". Lines of any other shape are skipped, not reported as errors.
std::optional<UserFact> fact_line(std::string_view line) {
    auto t = trim(line);
    auto eq = t.find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = trim(t.substr(eq + 3));
    auto lhs = t.substr(0, eq);
    auto dot = lhs.find('.');
    if (value.empty() || dot == std::string_view::npos) return std::nullopt;
    std::string entity = memory::normalize_entity(lhs.substr(0, dot));
    if (entity.empty()) return std::nullopt;
    return UserFact{std::move(entity), replace_all(to_lower_utf8(trim(lhs.substr(dot + 1))), " ", "_"),
                    std::string(value)};
}

// Stores the facts the model extracted from the answer, queues research that carries the answer
// along, and closes the task with the number of facts stored.
Result<std::string> context(db::Database& db, const AnsweredTask& task, std::string_view response,
                            std::string_view reply) {
    const auto lines = data_lines(reply);
    memory::LocalFactStore facts(db);
    std::int32_t stored = 0;
    for (auto line : lines) {
        auto fact = fact_line(line);
        if (!fact) continue;
        // The source "user" keeps these facts out of the research cleanup in dismiss(). One failed
        // write is logged and the remaining lines are still tried.
        auto written = facts.upsert_with_confidence(fact->entity, fact->attribute, fact->value, false, "user",
                                                    std::nullopt, 1.0);
        // Only what the store took counts: a locked fact keeps its value.
        if (log_if_failed(written, "[agent] Storing a fact the user gave") && !written->starts_with(memory::kLockedPrefix))
            ++stored;
    }

    // The task's own entity comes first. Without one, the first reply line holding a dot names the
    // subject by the text before that dot, whether or not fact_line accepted the line.
    std::string research = task.entity;
    if (research.empty()) {
        for (auto line : lines) {
            if (auto dot = line.find('.'); dot != std::string_view::npos) {
                research = memory::normalize_entity(line.substr(0, dot));
                break;
            }
        }
    }
    if (!research.empty()) {
        const std::string label = entity_label(research);
        // The description carries only a shortened answer; the full text travels in "topic" and
        // "user_context".
        log_if_failed(queue_research(db, task,
                                     fmt::format("Research '{}' — user clarified: {}", label, truncate_utf8(response, 150)),
                                     {{"depth", 0},
                                      {"entity", research},
                                      {"topic", fmt::format("{} {}", label, response)},
                                      {"user_context", response}}),
                      "[agent] Queuing research with the user's context");
    }
    if (auto st = db::complete_task(
            db, task.id, fmt::format("User provided context: stored {} facts. Researching with new info.", stored),
            stored);
        !st)
        return std::unexpected(st.error());
    // Runs after the answered task is closed, so that task keeps the result with its fact count
    // instead of being picked up as one more open review about this entity.
    if (!research.empty()) auto_resolve_reviews_for_entity(db, research);
    return fmt::format("Stored {} facts from your input. Researching with the new context.", stored);
}

}  // namespace

// Loads what the other functions need from the task row. A context that is absent, unparsable, not
// an object or without a string "entity" is no error: the entity stays empty, and later steps
// treat that as no known subject. A failed query and a missing row give different error kinds.
Result<AnsweredTask> find_answered_task(db::Database& db, std::string_view task_id) {
    auto row = db.query_one("SELECT description, context, prep_id FROM agent_tasks WHERE id = ?1", {task_id},
                            [&](const db::Statement& r) -> Result<AnsweredTask> {
                                auto c = r.get<std::optional<std::string>>(1);
                                auto prep = r.get<std::optional<std::string>>(2);
                                if (!c || !prep) return std::unexpected(!c ? c.error() : prep.error());
                                AnsweredTask task{.id = std::string(task_id),
                                                  .description = r.text(0),
                                                  .prep_id = std::move(*prep)};
                                // Two levels of optional: the column may be null, and its text may
                                // still not parse.
                                if (*c) {
                                    auto parsed = parse_json(**c);
                                    if (parsed && parsed->is_object()) {
                                        auto it = parsed->find("entity");
                                        if (it != parsed->end() && it->is_string()) task.entity = it->get<std::string>();
                                    }
                                }
                                return task;
                            });
    if (!row) return failf("Task not found: {}", row.error().message());
    if (!*row) return fail(fmt::format("Task not found: {}", task_id), ErrorKind::NotFound);
    return std::move(**row);
}

// Builds the prompt without sending it. An empty entity is shown to the model as "unknown", but
// the task itself keeps the empty string.
ResponseRequest task_response_request(const AnsweredTask& task, std::string_view response) {
    return {std::string(kResponseSystem),
            fmt::format("Agent asked: {}\nUser replied: {}\nEntity being discussed: {}", task.description, response,
                        task.entity.empty() ? std::string_view("unknown") : std::string_view(task.entity))};
}

// Matches by prefix after trimming and lowercasing, so "Dismissed." still counts as Dismiss.
// Everything else, "DONE" and an empty reply included, becomes Done.
ResponseKind response_kind(std::string_view reply) {
    const std::string r = to_lower_ascii(trim(reply));
    if (r.starts_with("dismiss")) return ResponseKind::Dismiss;
    if (r.starts_with("context")) return ResponseKind::Context;
    if (r.starts_with("redirect")) return ResponseKind::Redirect;
    return ResponseKind::Done;
}

// A failed model call returns before any write, so the task stays as it was and can be answered
// again.
Result<std::string> respond_to_task(db::Database& db, const llm::SharedLlmEngine& engine, const AnsweredTask& task,
                                    std::string_view response) {
    const auto request = task_response_request(task, response);
    auto reply = engine.simple_chat(request.system, request.user, kResponseMaxTokens, kResponseTemperature);
    if (!reply) return failf("LLM error: {}", reply.error().message());
    return apply_task_response(db, task, response, *reply);
}

// Each of the three handlers closes the task itself; only Done falls out of the switch to be
// closed here. `response` is the user's text and `reply` the model's verdict on it.
Result<std::string> apply_task_response(db::Database& db, const AnsweredTask& task, std::string_view response,
                                        std::string_view reply) {
    switch (response_kind(reply)) {
        case ResponseKind::Dismiss: return dismiss(db, task);
        case ResponseKind::Redirect: return redirect(db, task, response, reply);
        case ResponseKind::Context: return context(db, task, response, reply);
        case ResponseKind::Done: break;
    }
    if (auto st = db::complete_task(db, task.id, fmt::format("Resolved: {}", truncate_utf8(response, 100)), 0); !st)
        return std::unexpected(st.error());
    return std::string("Done — task closed.");
}

// Unlike dismiss(), this removes all facts of the entity whatever their source, including those
// the user gave.
Result<std::string> dismiss_entity_tasks(db::Database& db, std::string_view entity) {
    const std::string key = memory::normalize_entity(entity);
    // An empty key would turn the pattern below into '%%' and skip all waiting tasks, so it is
    // refused up front.
    if (key.empty()) return fail("Entity is required", ErrorKind::InvalidArgument);
    auto guard = db.lock();
    // The key holds only letters, digits and "_"; its "_" stays a one-character wildcard so the
    // spaced and underscored spellings of the name both match.
    auto skipped = db.execute(
        "UPDATE agent_tasks SET status = 'skipped', result = 'User dismissed this entity' "
        "WHERE status IN ('pending', 'needs_approval') AND description LIKE '%' || ?1 || '%'",
        {key});
    log_if_failed(skipped, "[agent] Skipping a dismissed entity's tasks");
    auto removed = db.execute("DELETE FROM facts WHERE entity = ?1", {key});
    log_if_failed(removed, "[agent] Removing a dismissed entity's facts");
    // A statement that failed has been logged and counts as 0 here. The message shows the name as
    // the caller spelled it, not the normalized key.
    return fmt::format("Dismissed '{}': {} tasks skipped, {} facts removed", entity, skipped.value_or(0),
                       removed.value_or(0));
}

}  // namespace qv::agent
