/*
 * Writes each change of a question to the database first and announces it second, so a failed
 * write returns before the sink hears of it. Context and answer arrive as JSON values, are kept as
 * compact JSON text in the row and in UserQuestion, and become values again in the events.
 * from_row brings stored rows into the same text form that create builds in memory.
 */
#include "memory/user_question.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/state.h"

namespace qv::memory {

namespace {

// Compact JSON text, or `fallback` when the value cannot be written (text that is not UTF-8).
std::string question_json_text(const nlohmann::json& value, std::string_view fallback) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::string(fallback);
    }
}

// The value of stored JSON text re-written compactly; none when it does not parse.
std::optional<std::string> question_normalised_json(std::string_view text) {
    // Parsing into nlohmann::json also sorts object keys: {"b": 1, "a": 2} becomes {"a":2,"b":1}.
    // Questions whose stored texts differ only in spacing or key order therefore compare equal.
    auto v = parse_json(text);
    if (!v) return std::nullopt;
    return question_json_text(*v, "null");
}

// A failed emission is the sink's concern; one that cannot even be written is dropped.
void question_emit(EventSink& events, std::string_view event, const nlohmann::ordered_json& payload) {
    // Only the JSON library's exceptions stop here; the row is already written, so the caller
    // still reports success.
    try {
        events.emit(event, payload.dump());
    } catch (const nlohmann::json::exception&) {
    }
}

Error question_not_found(std::string_view id) {
    return Error(fmt::format("Question not found: {}", id), ErrorKind::NotFound);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const UserQuestion& q) {
    // Context and answer are held as JSON text. Assigned directly, {"seq":12} would reach the page
    // as a quoted string instead of an object, hence the parse; text that does not parse becomes
    // null.
    auto value_of = [](std::string_view text) {
        auto v = parse_ordered_json(text);
        return v ? std::move(*v) : nlohmann::ordered_json(nullptr);
    };
    j = nlohmann::ordered_json::object();
    j["id"] = q.id;
    j["session_id"] = q.session_id;
    j["kind"] = q.kind;
    j["prompt"] = q.prompt;
    j["context"] = value_of(q.context);
    j["status"] = q.status;
    j["answer"] = q.answer ? value_of(*q.answer) : nlohmann::ordered_json(nullptr);
    j["created_at"] = q.created_at;
    j["answered_at"] = q.answered_at ? nlohmann::ordered_json(*q.answered_at) : nlohmann::ordered_json(nullptr);
}

UserQuestion from_row(const db::UserQuestionRow& row) {
    UserQuestion q{.id = row.id,
                   .session_id = row.session_id,
                   .kind = row.kind,
                   .prompt = row.prompt,
                   .context = question_normalised_json(row.context).value_or("null"),
                   .status = row.status,
                   .answer = std::nullopt,
                   .created_at = row.created_at,
                   .answered_at = row.answered_at};
    // A stored JSON null stays present as the text "null", unlike a row without an answer; to_json
    // shows both as null.
    if (row.answer) q.answer = question_normalised_json(*row.answer);
    return q;
}

namespace user_question {

Result<UserQuestion> create(EventSink& events, db::Database& db, std::string_view session_id, std::string_view kind,
                            std::string_view prompt, const nlohmann::json& context) {
    std::string id = new_uuid_v4();
    // The same text goes into the row and into the returned question, so the two agree even when
    // the fallback is used.
    std::string context_text = question_json_text(context, "{}");
    if (auto r = db::create_user_question(db, id, session_id, kind, prompt, context_text); !r)
        return std::unexpected(r.error());
    // Built in memory, so the time is this process's clock in RFC 3339 form; the row keeps the
    // database's own text.
    std::string created_at = to_rfc3339_ms(std::chrono::system_clock::now());
    // Replaces the one-character UTC mark at the end: 09:30:00.000Z becomes 09:30:00.000+00:00.
    created_at.replace(created_at.size() - 1, 1, "+00:00");
    UserQuestion q{.id = std::move(id),
                   .session_id = std::string(session_id),
                   .kind = std::string(kind),
                   .prompt = std::string(prompt),
                   .context = std::move(context_text),
                   .status = "pending",
                   .answer = std::nullopt,
                   .created_at = std::move(created_at),
                   .answered_at = std::nullopt};
    question_emit(events, "user_question:created", q);
    qv::log("[user-question] created id={} kind={} session={}", q.id, q.kind, q.session_id);
    return q;
}

Status answer(EventSink& events, db::Database& db, std::string_view id, const nlohmann::json& answer) {
    auto updated = db::update_user_question(db, id, "answered", question_json_text(answer, "null"));
    if (!updated) return std::unexpected(updated.error());
    // Two layers of result: the outer one holds a database error, the inner false means that no
    // row has this id.
    if (!*updated) return std::unexpected(question_not_found(id));
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["answer"] = answer;
    payload["id"] = id;
    question_emit(events, "user_question:answered", payload);
    qv::log("[user-question] answered id={}", id);
    return {};
}

Status dismiss(EventSink& events, db::Database& db, std::string_view id) {
    auto updated = db::update_user_question(db, id, "dismissed", std::nullopt);
    if (!updated) return std::unexpected(updated.error());
    if (!*updated) return std::unexpected(question_not_found(id));
    // The inner pair makes this an object: the JSON library reads a brace list of two-item lists
    // that start with a string as keys and values.
    question_emit(events, "user_question:dismissed", nlohmann::ordered_json{{"id", id}});
    qv::log("[user-question] dismissed id={}", id);
    return {};
}

}  // namespace user_question

}  // namespace qv::memory
