#include "agent/assistant_chat.h"

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "agent/agent_loop.h"
#include "agent/outside_content.h"
#include "agent/prep_deep.h"
#include "agent/prep_routing.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/highlights.h"
#include "db/knowledge.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "llm/context_budget.h"
#include "memory/fact_store.h"
#include "memory/prep_documents.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// The general chat's overview is orientation only; the model asks a tool for more. Dates are
// the first ten characters of the stored start time, YYYY-MM-DD.
constexpr std::size_t kOverviewMeetings = 5;
constexpr std::size_t kOverviewPreps = 3;
constexpr std::size_t kDatePart = 10;

// The meeting's opening lines and five short note previews leave the prompt room for insights
// and the message; the agent reads more through its tools.
constexpr std::size_t kTranscriptCap = 4000;
// The excerpt is the end of that opening; a larger one takes from the room the insights share.
constexpr std::size_t kExcerptBytes = 3000;
// More notes or longer previews take from the room the insights and the message share.
constexpr std::size_t kMeetingNotes = 5;
constexpr std::size_t kNotePreviewBytes = 200;

// The streamed chat has no tools, so one prompt carries it all, cut to kStreamContextBytes to keep
// the reply quick; short words (the, we, Q3) rank no facts. The facts come last and are cut first.
// Ten recent meetings, each with its insights or else its first ten rows; more meetings mostly
// land past the cut and push the knowledge and facts out.
constexpr std::size_t kStreamMeetings = 10;
constexpr std::size_t kStreamRows = 10;
// Cut so that one meeting's long insights cannot fill the context alone.
constexpr std::size_t kStreamInsightBytes = 200;
// Newest first; more entries push the facts, which follow them, past the cut.
constexpr std::int64_t kStreamKnowledge = 30;
// Only the first eight such words rank facts, so a long message keeps the ranking on its opening.
constexpr std::size_t kStreamTermBytes = 4;
constexpr std::size_t kStreamTerms = 8;
// Generous on purpose: the final cut to kStreamContextBytes decides how many facts stay.
constexpr std::size_t kStreamFactsBudget = 60000;
// Some 2000 tokens: larger makes the model read longer before the first word streams,
// smaller drops the facts first.
constexpr std::size_t kStreamContextBytes = 8000;

std::string text_member(const json& row, const char* key, std::string_view fallback) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

Result<std::string> chat_loop(const llm::SharedLlmEngine& engine, db::Database& db, AgentMode mode,
                              std::string_view text, std::string_view history, std::string_view message) {
    const ToolContext ctx{.user_words = std::string(message)};
    return agent_loop_v2_with_context(engine, db, std::nullopt, mode, ctx, std::nullopt, text, history,
                                      kChatIterations, std::nullopt);
}

// A routing error counts as no route: the chat still answers.
std::optional<prep_routing::PrepRoute> route_of(const llm::SharedLlmEngine& engine, db::Database& db,
                                                std::string_view text) {
    auto route = prep_routing::resolve_existing_prep(engine, db, text);
    if (!route) return std::nullopt;
    return *route;
}

std::string note_line(const db::MeetingNote& note) {
    std::string_view label = note.tags.find("meeting-notes") != std::string::npos ? "[comprehensive]" : "[individual]";
    std::string preview = note.text.size() <= kNotePreviewBytes
                              ? note.text
                              : std::string(truncate_utf8(note.text, kNotePreviewBytes)) + "...";
    return fmt::format("{} (id:{}) {}", label, note.id, preview);
}

}  // namespace

std::string routed_instruction(std::string_view title, std::string_view message) {
    return fmt::format(
        "[General chat routed into meeting prep '{}'. The user expects useful work to be saved to this meeting's "
        "briefing/prep, not merely answered in chat. Use get_briefing first, then add_to_briefing or update_briefing "
        "for any durable preparation material. Research deeply when needed, avoid placeholders, and confirm what "
        "changed.]\n\nUser: {}",
        wrap_outside_content(title, "the prep's title"), message);
}

std::string general_chat_text(db::Database& db, std::string_view message) {
    std::vector<std::string> sections;
    if (auto sessions = db::list_sessions(db); sessions && !sessions->empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < sessions->size() && i < kOverviewMeetings; ++i) {
            const auto& s = (*sessions)[i];
            lines.push_back(fmt::format("- {} ({})", s.title.value_or("Untitled"),
                                        truncate_utf8(s.started_at, kDatePart)));
        }
        sections.push_back("Recent meetings:\n" + join(lines, "\n"));
    }
    if (auto streams = db::list_streams(db); streams && !streams->empty()) {
        std::vector<std::string> lines;
        for (const auto& s : *streams) {
            auto count = s.find("session_count");
            std::int64_t n = count != s.end() && count->is_number_integer() ? count->get<std::int64_t>() : 0;
            lines.push_back(fmt::format("- {} ({} meetings)", text_member(s, "name", "?"), n));
        }
        sections.push_back("Meeting streams:\n" + join(lines, "\n"));
    }
    if (auto preps = db::get_pending_preps(db); preps && !preps->empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < preps->size() && i < kOverviewPreps; ++i)
            lines.push_back(fmt::format("- {}", text_member((*preps)[i], "title", "Untitled")));
        sections.push_back("Upcoming preps:\n" + join(lines, "\n"));
    }
    if (sections.empty()) return std::string(message);
    // Meeting and prep titles are often calendar entries' titles, which others wrote.
    return fmt::format("[Overview: {}]\n\nUser: {}",
                       wrap_outside_content(join(sections, "\n\n"), "meeting titles, streams and preps"), message);
}

std::string meeting_chat_title(db::Database& db, std::string_view session_id) {
    auto sessions = db::list_sessions(db);
    if (!sessions) return "Meeting";
    for (const auto& s : *sessions)
        if (s.id == session_id) return s.title.value_or("Meeting");
    return "Meeting";
}

std::string meeting_chat_text(db::Database& db, std::string_view session_id, std::string_view title,
                              std::string_view message) {
    std::string excerpt;
    if (auto text = db::get_transcript_text(db, session_id, kTranscriptCap))
        excerpt = text->size() <= kExcerptBytes ? *text : std::string(utf8_tail(*text, kExcerptBytes));

    std::vector<std::string> insight_lines;
    if (auto insights = db::get_insights(db, session_id))
        for (const auto& i : *insights) insight_lines.push_back(fmt::format("[{}] {}", i.type, i.content));
    std::vector<std::string> note_lines;
    if (auto notes = db::get_notes(db, session_id))
        for (std::size_t i = 0; i < notes->size() && i < kMeetingNotes; ++i)
            note_lines.push_back(note_line((*notes)[i]));

    // Everyone in the meeting wrote this, by speaking or typing: none of it is the user's request.
    return fmt::format(
        "[Context: User is reviewing meeting '{}'. Transcript excerpt:\n{}\n\nInsights:\n{}\n\nMeeting Notes:\n{}]\n\n"
        "User: {}",
        wrap_outside_content(title, "the meeting's title"), wrap_outside_content(excerpt, "the meeting's transcript"),
        wrap_outside_content(insight_lines.empty() ? "none extracted yet" : join(insight_lines, "\n"),
                             "the meeting's insights"),
        wrap_outside_content(note_lines.empty() ? "No notes yet" : join(note_lines, "\n"), "the meeting's notes"),
        message);
}

Result<std::string> run_general_chat(const llm::SharedLlmEngine& engine, db::Database& db, std::string_view message,
                                     std::string_view history) {
    if (auto route = route_of(engine, db, message))
        return agent_loop_prep_deep(engine, db, route->prep_id, routed_instruction(route->title, message), history,
                                    message);
    return chat_loop(engine, db, AgentMode::General, general_chat_text(db, message), history, message);
}

Result<std::string> run_meeting_chat(const llm::SharedLlmEngine& engine, db::Database& db,
                                     std::string_view session_id, std::string_view message,
                                     std::string_view history) {
    if (auto prep = db::get_meeting_prep_by_session(db, session_id)) {
        auto id = prep->find("id");
        if (id != prep->end() && id->is_string())
            return agent_loop_prep_deep(engine, db, id->get<std::string>(), message, history, message);
    }
    const std::string title = meeting_chat_title(db, session_id);
    if (auto route = route_of(engine, db,
                              fmt::format("Current meeting title: {}\nUser message: {}",
                                          wrap_outside_content(title, "the meeting's title"), message)))
        return agent_loop_prep_deep(engine, db, route->prep_id, routed_instruction(route->title, message), history,
                                    message);
    return chat_loop(engine, db, AgentMode::Meeting, meeting_chat_text(db, session_id, title, message), history,
                     message);
}

std::vector<std::string> stream_chat_terms(std::string_view message) {
    std::vector<std::string> terms;
    for (auto word : split_unicode_whitespace(message)) {
        if (terms.size() == kStreamTerms) break;
        if (word.size() >= kStreamTermBytes) terms.emplace_back(word);
    }
    return terms;
}

Result<std::string> stream_chat_prompt(db::Database& db, std::string_view message, std::string_view history) {
    auto sessions = db::list_sessions(db);
    if (!sessions) return failf("Failed to load sessions: {}", sessions.error().message());

    std::vector<std::string> sections;
    for (std::size_t k = 0; k < sessions->size() && k < kStreamMeetings; ++k) {
        const auto& s = (*sessions)[k];
        std::vector<std::string> lines;
        if (auto insights = db::get_insights(db, s.id))
            for (const auto& i : *insights)
                lines.push_back(fmt::format("  [{}] {}", i.type, truncate_utf8(i.content, kStreamInsightBytes)));
        if (lines.empty()) {
            if (auto rows = db::get_segments(db, s.id))
                for (std::size_t r = 0; r < rows->size() && r < kStreamRows; ++r)
                    lines.push_back(fmt::format("  {}: {}", (*rows)[r].speaker, (*rows)[r].text));
        }
        if (lines.empty()) continue;
        sections.push_back(
            fmt::format("## {} ({})\n{}", s.title.value_or("Untitled Meeting"), s.started_at, join(lines, "\n")));
    }
    std::string context = join(sections, "\n\n");

    if (auto knowledge = db::get_all_knowledge_summary(db, kStreamKnowledge); knowledge && !knowledge->empty()) {
        std::vector<std::string> lines;
        for (const auto& k : *knowledge) lines.push_back(fmt::format("[{}] {}: {}", k.type, k.entity, k.content));
        context += fmt::format("\n\n=== Accumulated Knowledge ===\n{}", join(lines, "\n"));
    }
    memory::LocalFactStore facts(db);
    if (auto ranked = facts.build_context_ranked(stream_chat_terms(message), kStreamFactsBudget);
        ranked && !ranked->text.empty())
        context += fmt::format("\n\n=== Relevant Facts ===\n{}", ranked->text);

    return fmt::format("=== Recent Meetings & Insights ===\n{}\n\n{}User: {}", truncate_utf8(context, kStreamContextBytes),
                       history, message);
}

std::string prep_chat_text(db::Database& db, const PrepChatBudget& budget, std::string_view prep_id,
                           std::string_view message, std::string_view history,
                           const std::optional<std::vector<std::string>>& document_ids) {
    auto window = llm::chat_document_budget(budget.config_path, message, history, budget.server_url);
    auto packed = memory::prep_documents::pack_context(db, prep_id, document_ids, window.document_budget, message);
    if (!packed || trim(packed->text).empty()) return std::string(message);
    return fmt::format(
        "{}\n\n{}\n\nCONTEXT BUDGET: active local context {} tokens ({}), document budget {} tokens, included ~{} "
        "tokens{}.",
        message, wrap_outside_content(packed->text, "the prep's documents"), window.n_ctx, window.source,
        packed->budget_tokens, packed->used_tokens,
        packed->truncated ? ", truncated to fit" : "");
}

}  // namespace qv::agent
