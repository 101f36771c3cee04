/*
 * Turns what the database holds about a meeting into prompt text, asks the model for a summary,
 * and gates the start of a pass. The context and speaker lines are plain strings, which
 * pass_summary takes as its input. A failed lookup or request ends as an empty string, so callers
 * cannot tell it from a missing value; pass_model_ready reports its failure as a Status.
 */
#include "repass/pass_context.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/prompts.h"

namespace qv::repass {
namespace {

void context_line(std::string& out, const nlohmann::json& prep, const char* key, std::string_view label) {
    auto it = prep.find(key);
    // An absent, non-string or empty value adds nothing, so the prompt never shows a bare label; a
    // value of blanks alone still gets its line.
    if (it == prep.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    out += fmt::format("{}: {}\n", label, it->get_ref<const std::string&>());
}

}  // namespace

std::string pass_meeting_context(db::Database& db, std::string_view session_id, bool with_topics) {
    std::string out;
    // A prep object settles the answer even when it yields no line: the result is then "" and the
    // session's title is not tried.
    if (auto prep = db::get_meeting_prep_by_session(db, session_id); prep && prep->is_object()) {
        if (auto title = prep->find("title"); title != prep->end() && title->is_string())
            out += fmt::format("Meeting: {}\n", title->get_ref<const std::string&>());
        context_line(out, *prep, "people", "Participants");
        context_line(out, *prep, "goal", "Goal");
        if (with_topics) context_line(out, *prep, "topics", "Topics");
        return out;
    }
    auto sessions = db::list_sessions(db);
    if (!sessions) return out;
    for (const auto& s : *sessions)
        if (s.id == session_id) return fmt::format("Meeting: {}\n", s.title.value_or("Untitled"));
    return out;
}

std::string pass_speaker_lines(std::span<const db::TranscriptSegment> segments) {
    std::string out;
    for (const auto& s : segments) {
        // Each row adds at least ": ", so `out` is empty only before the first row, even if that
        // row has no speaker or text.
        if (!out.empty()) out += '\n';
        out += s.speaker;
        out += ": ";
        out += s.text;
    }
    return out;
}

std::string pass_summary(const llm::SharedLlmEngine& engine, std::string_view transcript, std::string_view context,
                         std::string_view continuation) {
    std::string input;
    // The limit counts bytes: 4000 go in whole, 4001 are cut and marked with `continuation`, which
    // comes on top of the limit.
    if (transcript.size() > kSummaryInputBytes) {
        input = std::string(truncate_utf8(transcript, kSummaryInputBytes));
        input += continuation;
    } else {
        input = std::string(transcript);
    }
    const auto prompt = meeting::prompts::summarize_meeting(input, context);
    auto reply = engine.simple_chat(prompt.system, prompt.user, 500, 0.2f);
    return reply ? std::move(*reply) : std::string();
}

std::optional<std::string_view> pass_blocked(std::string_view tag) {
    if (!llm::llm_priority::background_blocked()) return std::nullopt;
    const auto reason = llm::llm_priority::blocked_reason();
    log("{} Skipping — {}", tag, reason);
    return reason;
}

Status pass_model_ready(const llm::LlmHost& host) {
    if (host.engine.is_ready()) return {};
    return llm::ensure_llm_ready(host);
}

}  // namespace qv::repass
