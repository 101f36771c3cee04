/*
 * Turns an executed tool call into the small JSON object that a listener shows as progress.
 * emit_progress_for_tool returns at once without a listener; otherwise progress_for_tool has
 * progress_label choose the title and detail by the tool's name. Nothing is kept between calls.
 */
#include "agent/progress.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "core/text.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// The argument members a `think` call may carry its thought in, most likely first.
constexpr std::array<const char*, 5> kThoughtKeys = {"thought", "description", "reasoning", "text", "plan"};

// A missing or empty value gives an empty detail, not a pair of bare quotes.
std::string progress_quoted(const json& args, std::string_view key) {
    auto value = arg_text(args, key);
    return value.empty() ? std::string() : fmt::format("\"{}\"", value);
}

// Cuts by UTF-8 characters, not bytes, so a letter is never split.
std::string progress_first_chars(const json& args, std::string_view key, std::size_t chars) {
    return std::string(take_utf8_chars(arg_text(args, key), chars));
}

// `length` matters only for a note edit without a title: the kind "append" with 812 gives "append
// (812 chars)", and with the title "Budget" it gives "append — Budget".
std::pair<std::string, std::string> progress_label(std::string_view tool, const json& args, std::size_t length) {
    if (tool == "think") {
        // The first member that holds text wins, cut to 180 characters; with none of them the
        // label stands alone.
        for (const char* key : kThoughtKeys)
            if (auto thought = arg_opt_text(args, key))
                return {"Thinking", std::string(take_utf8_chars(*thought, 180))};
        return {"Thinking", ""};
    }
    if (tool == "read_note") return {"Reading another note", progress_first_chars(args, "page_id", 40)};
    if (tool == "read_page") return {"Reading a page", arg_text(args, "url")};
    if (tool == "get_entity") return {"Pulling entity facts", arg_text(args, "name")};
    if (tool == "web_search") return {"Searching the web", progress_quoted(args, "query")};
    if (tool == "search_facts") return {"Searching facts", progress_quoted(args, "query")};
    if (tool == "search_notes") return {"Searching other notes", progress_quoted(args, "query")};
    if (tool == "market_quote") return {"Fetching market quote", arg_text(args, "symbol")};
    if (tool == "list_meetings") return {"Listing recent meetings", ""};
    if (tool == "get_commitments") return {"Checking commitments", arg_text(args, "status")};
    if (tool == "inspect_open_note") return {"Inspecting open note", "Block-by-block structure"};
    if (tool == "propose_note_edit") {
        auto kind = arg_text(args, "edit_kind");
        auto title = arg_text(args, "title");
        return {"Staging proposal", title.empty() ? fmt::format("{} ({} chars)", kind, length)
                                                  : fmt::format("{} — {}", kind, title)};
    }
    if (tool == "get_person_history") return {"Person history", arg_text(args, "name")};
    if (tool == "get_meeting_summary") return {"Reading meeting summary", progress_first_chars(args, "session_id", 40)};
    // A tool without a label of its own still shows up under its name, so a new tool works before
    // it is added above.
    return {fmt::format("Tool: {}", tool), ""};
}

}  // namespace

json progress_for_tool(std::string_view tool_name, const json& arguments, std::size_t result_length) {
    auto [title, summary] = progress_label(tool_name, arguments, result_length);
    return {{"summary", std::move(summary)}, {"title", std::move(title)}, {"tool_name", tool_name}};
}

void emit_progress_for_tool(const ToolContext& ctx, std::string_view tool_name, const json& arguments,
                            std::size_t result_length) {
    // Checked before the object is built, so a run without a listener does no formatting.
    if (!ctx.progress) return;
    ctx.progress(progress_for_tool(tool_name, arguments, result_length));
}

}  // namespace qv::agent
