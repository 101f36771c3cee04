/*
 * Runs one tool call of the model by looking its name up in a fixed table of handler functions. A
 * call passes three gates in turn before its handler starts: the note toolkit when the context
 * carries a pending-edit slot, the table itself, and the names offered in this turn. A refusal is
 * an ordinary failure whose text tells the model what it may use instead. Nothing here changes
 * between calls, so parallel calls of a turn share just what the caller passes in.
 */
#include "agent/tool_exec.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/knowledge_audit.h"
#include "agent/knowledge_tools.h"
#include "agent/market_quote.h"
#include "agent/meeting_tools.h"
#include "agent/note_tools.h"
#include "agent/prep_tools.h"
#include "agent/review_actions.h"
#include "agent/tool_catalogue.h"
#include "agent/web_tools.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"

namespace qv::agent {
namespace {

// Every tool that runs, by its catalogue name. Tools of the catalogue without a row here are
// not built yet and answer "Unknown tool: <name>".
constexpr std::array<std::pair<std::string_view, ToolHandler>, 49> kHandlers = {{
    {"think", tools::think},
    {"search_facts", tools::search_facts},
    {"get_entity", tools::get_entity},
    {"get_person_history", tools::get_person_history},
    {"store_fact", tools::store_fact},
    {"delete_fact", tools::delete_fact},
    {"merge_entities", tools::merge_entities},
    {"rebuild_domains", tools::rebuild_domains},
    {"run_maintenance", tools::run_maintenance},
    {"summarize_topic", tools::summarize_topic},
    {"get_stats", tools::get_stats},
    {"approve_review", tools::approve_review},
    {"dismiss_review", tools::dismiss_review},
    {"list_meetings", tools::list_meetings},
    {"get_meeting_summary", tools::get_meeting_summary},
    {"compare_meetings", tools::compare_meetings},
    {"get_commitments", tools::get_commitments},
    {"create_commitment", tools::create_commitment},
    {"resolve_commitment", tools::resolve_commitment},
    {"add_note", tools::add_note},
    {"update_note", tools::update_note},
    {"get_meeting_notes", tools::get_meeting_notes},
    {"update_meeting_notes", tools::update_meeting_notes},
    {"rename_speaker", tools::rename_speaker},
    {"edit_transcript_segment", tools::edit_transcript_segment},
    {"archive_meeting", tools::archive_meeting},
    {"list_archived_meetings", tools::list_archived_meetings},
    {"unarchive_meeting", tools::unarchive_meeting},
    {"create_prep", tools::create_prep},
    {"generate_briefing", tools::generate_briefing},
    {"get_briefing", tools::get_briefing},
    {"add_to_briefing", tools::add_to_briefing},
    {"update_briefing", tools::update_briefing},
    {"remove_from_briefing", tools::remove_from_briefing},
    {"get_uploaded_documents", tools::get_uploaded_documents},
    {"create_stream", tools::create_stream},
    {"add_to_stream", tools::add_to_stream},
    {"move_meeting", tools::move_meeting},
    {"list_streams", tools::list_streams},
    {"merge_streams", tools::merge_streams},
    {"audit_knowledge", tools::audit_knowledge},
    {"web_search", tools::web_search},
    {"read_page", tools::read_page},
    {"parallel_research", tools::parallel_research},
    {"inspect_open_note", tools::inspect_open_note},
    {"read_note", tools::read_note},
    {"search_notes", tools::search_notes},
    {"propose_note_edit", tools::propose_note_edit},
    {"market_quote", tools::market_quote},
}};

// A format string with one placeholder, the refused name; a literal brace added to the text would
// have to be doubled.
constexpr std::string_view kNoteToolkitRefusal =
    "'{}' isn't part of the Note workspace toolkit. If you want to record an action item, deadline, or "
    "commitment, include it inline in your propose_note_edit markdown (e.g. as a checklist or a \"## Next steps\" "
    "section). If you need facts about an entity, use get_entity; for free-form lookup, use search_facts or "
    "search_notes. Available Note tools: think, search_facts, get_entity, search_notes, read_note, list_meetings, "
    "get_meeting_summary, get_person_history, web_search, read_page, propose_note_edit.";

// Compares contents and not pointers, so a name parsed from the model's answer matches a literal
// of the catalogue.
bool in_list(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Two names give "think, read_note"; an empty list gives "none", so the refusal still reads as a
// sentence.
std::string offered_list(std::span<const std::string_view> offered) {
    std::string out;
    for (auto n : offered) out += (out.empty() ? "" : ", ") + std::string(n);
    return out.empty() ? "none" : out;
}

}  // namespace

// `offered` must be the list sent with this turn's request: it decides what runs, while the table
// merely says what exists.
ToolResult execute_tool(db::Database& db, const llm::SharedLlmEngine& llm, const ToolContext& ctx,
                        std::span<const std::string_view> offered, std::string_view name,
                        const nlohmann::json& args) {
    // Logged ahead of the gates, so refused and unknown calls leave a trace too. The cut counts
    // characters, not bytes, and so does not split a multi-byte one.
    log("[agent-tool] Executing: {}({})", name, take_utf8_chars(dump_json(args), 100));
    // Comes before the table lookup: in a note run an invented name gets the toolkit text rather
    // than "Unknown tool". A name that passes must still be among `offered` below.
    if (ctx.pending_note_edit && !in_list(tool_names(AgentMode::Note), name))
        return fail(fmt::format(fmt::runtime(kNoteToolkitRefusal), name));
    auto row = std::find_if(kHandlers.begin(), kHandlers.end(), [&](const auto& r) { return r.first == name; });
    // Tested before `offered`, so the model can tell a name that does not exist from a tool that
    // exists but is closed to it in this turn.
    if (row == kHandlers.end()) return failf("Unknown tool: {}", name);
    if (!in_list(offered, name)) {
        log("[agent-tool] Refused {}: not offered in this turn", name);
        return failf("'{}' is not available here. Use only the tools offered in this turn: {}.", name,
                     offered_list(offered));
    }
    try {
        // ToolCall holds references alone, so a handler must not keep it, or anything it points
        // to, past its return. A wrong type met inside nlohmann::json throws a std::exception and
        // ends in the catch below.
        return row->second(ToolCall{db, llm, ctx, args});
    } catch (const std::exception& e) {
        // Model input must never take the run down; the model sees what went wrong.
        return failf("{}: {}", name, e.what());
    }
}

}  // namespace qv::agent
