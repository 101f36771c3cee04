/*
 * Implements the agent's tools that create meeting preps, edit their briefings, read their
 * uploaded documents and group meetings into streams. Each tool takes its values from the call's
 * JSON arguments, hands them to the db or prep_documents functions and passes their errors back as
 * its result. Briefing writes go through edit_briefing, which reads and writes in one transaction.
 * Proposals and their later approval both find a section with replace_briefing_section, so they
 * match titles by one rule. Replacing or removing a section and merging streams end in
 * file_proposal; run_action in review_actions.cpp carries out the stored action once the user
 * approves.
 */
#include "agent/prep_tools.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/review_actions.h"
#include "agent/tool_args.h"
#include "agent/tool_proposals.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "memory/prep_documents.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// Three bytes in UTF-8, which is why the header check cuts off kTriangle.size() bytes and not one.
constexpr std::string_view kTriangle = "\u25B8";
// A bold line is a header only when short: "**x**" is the shortest title; past 64 bytes it is
// emphasised prose.
constexpr std::size_t kBoldMinBytes = 5;
// The limit counts the four asterisks too, so at most 60 bytes are left for the title, and a
// letter outside ASCII takes at least two of them.
constexpr std::size_t kBoldMaxBytes = 64;
// The loop keeps document results whole, so this is their only bound: "full" takes most of a 32k
// window, the default half of it. Larger budgets leave too little room for the prompt and answer.
constexpr std::uint64_t kFullBudgetTokens = 24000;
constexpr std::uint64_t kDefaultBudgetTokens = 12000;
constexpr std::string_view kNoDocuments = "No documents uploaded for this meeting prep.";

// A header whose title is empty names no section, so it never matches.
bool title_matches(std::string_view title, std::string_view wanted_lower) {
    if (title.empty()) return false;
    // Either text may contain the other: "risks" finds the title "Key Risks", and "open risks and
    // asks" finds "Risks". Only the title is lowered here, so the caller must pass `wanted_lower`
    // already lowered.
    std::string lower = to_lower_utf8(title);
    return lower.find(wanted_lower) != std::string::npos || wanted_lower.find(lower) != std::string::npos;
}

// The prep's briefing ("" when it has none), or "Prep not found".
Result<std::string> read_briefing(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return fail("Prep not found", ErrorKind::NotFound);
    return arg_text(*prep, "generated_notes");
}

// Must name the same field as read_briefing, or an edit would start from a text other than the one
// it replaces.
Status write_briefing(db::Database& db, std::string_view prep_id, std::string_view text) {
    return db::update_meeting_prep_field(db, prep_id, "generated_notes", text);
}

// Reads the briefing, lets `edit` answer, and writes what it left in `text`, all in one
// transaction so two edits at once cannot lose each other's work.
template <class Edit>
ToolResult edit_briefing(db::Database& db, std::string_view prep_id, Edit&& edit) {
    // Immediate mode takes SQLite's write lock before the read, so no other writer can change the
    // briefing between the read and the write below.
    return db.transaction(
        [&]() -> ToolResult {
            auto briefing = read_briefing(db, prep_id);
            if (!briefing) return std::unexpected(briefing.error());
            // Nothing is written while this stays unset, yet the answer is still returned;
            // update_briefing uses that to look without changing. An empty string is different: it
            // is written and clears the briefing.
            std::optional<std::string> text;
            std::string answer = edit(*briefing, text);
            if (text) {
                if (auto st = write_briefing(db, prep_id, *text); !st) return std::unexpected(st.error());
            }
            return answer;
        },
        db::TxMode::Immediate);
}

// The prep a briefing tool may change: the one named, unless the run is another prep's chat.
Result<std::string> own_prep(const ToolCall& call, std::string prep_id) {
    // An empty id passes through, so that the calling tool can answer with its own message about
    // the required arguments. Without a prep in the context, the run may name whichever prep it
    // wants.
    if (call.ctx.prep_id && !prep_id.empty() && prep_id != *call.ctx.prep_id)
        return failf("This chat works on its own prep ({}) only; prep {} is not changed from here.", *call.ctx.prep_id,
                     prep_id);
    return prep_id;
}

// Used for the text of a proposal, so a prep that cannot be read or has no title is shown by its
// id instead of failing the call.
std::string prep_title(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    std::string title = prep ? arg_text(*prep, "title") : std::string();
    return title.empty() ? std::string(prep_id) : title;
}

}  // namespace

// Trimming comes first, so an indented header still counts, while a marker with nothing after it
// does not: "# " shrinks to "#", which is too short, and "## " to "##", which matches no marker.
std::optional<std::string> detect_briefing_header(std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.size() < 2) return std::nullopt;
    // The space after the triangle is part of the rule: "▸ Risks" gives "Risks", but "▸Risks" is
    // ordinary text.
    if (line.starts_with(kTriangle) && line.substr(kTriangle.size()).starts_with(' '))
        return std::string(trim(line.substr(kTriangle.size())));
    // Each marker ends in a space, so "## Risks" cannot be taken for "# " and "#### Risks" matches
    // none of the three.
    for (std::string_view marker : {"### ", "## ", "# "}) {
        if (line.starts_with(marker)) return std::string(trim(line.substr(marker.size())));
    }
    if (line.size() >= kBoldMinBytes && line.size() <= kBoldMaxBytes && line.starts_with("**") &&
        line.ends_with("**")) {
        // Drops two asterisks at each end: "**Risks**" has 9 bytes, so 5 bytes from offset 2 give
        // "Risks".
        std::string_view inner = line.substr(2, line.size() - 4);
        // A colon marks a label such as "**Due: Friday**", which stays part of its section. "**
        // **" gives an empty title: title_matches never picks it, but it still ends the section
        // before it.
        if (inner.find(':') == std::string_view::npos) return std::string(trim(inner));
    }
    return std::nullopt;
}

// Walks the lines once and copies them, leaving out a matched section from its header up to the
// next header that is kept. With "# Risks\nold\n# Next\ncall" and the replacement "# Risks\nnew"
// for "risks", the result is "# Risks\nnew\n# Next\ncall"; without a replacement it is "#
// Next\ncall".
std::optional<std::string> replace_briefing_section(std::string_view briefing, std::string_view section_title,
                                                    std::optional<std::string_view> replacement) {
    std::string wanted = to_lower_utf8(section_title);
    std::string out;
    out.reserve(briefing.size() + (replacement ? replacement->size() : 0));
    bool first_line = true;
    // Puts the newline before each line but the first, so a final newline in the briefing is kept
    // and none is added. The flag is needed because `out` is still empty after a blank first line,
    // whose newline must not be lost.
    auto emit = [&](std::string_view line) {
        if (!first_line) out += '\n';
        out += line;
        first_line = false;
    };
    bool skipping = false;
    bool found = false;
    std::size_t pos = 0;
    // Leaves only after the line that has no newline behind it, so the last line is handled too,
    // even when it is empty.
    while (true) {
        std::size_t nl = briefing.find('\n', pos);
        std::string_view line = briefing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        auto title = detect_briefing_header(line);
        if (!title) {
            // `skipping` starts out false, so text before the first header is kept whatever is
            // replaced or removed.
            if (!skipping) emit(line);
        } else if ((!replacement || !found) && title_matches(*title, wanted)) {
            // A replacement takes the first match only: a second matching section keeps its own
            // text instead of becoming a copy of the new content.
            if (replacement) emit(*replacement);
            // Without a replacement `found` does not stop the matching, so each section whose
            // title matches is dropped, not just the first.
            found = skipping = true;
        } else {
            // Also reached by a second match during a replacement: its header ends the skipped
            // section and is copied as it stands.
            emit(line);
            skipping = false;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // None means that no title matched. Removing the only section gives an empty string instead,
    // which callers must treat as a success.
    if (!found) return std::nullopt;
    return out;
}

Result<std::string> edit_briefing_section_now(db::Database& db, std::string_view prep_id,
                                              std::string_view section_title,
                                              std::optional<std::string_view> replacement) {
    // Carried out of the callback because edit_briefing returns the callback's answer as a success
    // even when no section matched and nothing was written. The check after the transaction turns
    // that case into NotFound, which keeps the approved task waiting in run_action's caller.
    bool found = false;
    auto answer = edit_briefing(db, prep_id, [&](const std::string& old, std::optional<std::string>& text) {
        text = replace_briefing_section(old, section_title, replacement);
        found = text.has_value();
        return replacement ? fmt::format("Updated '{}' section — visible now.", section_title)
                           : fmt::format("Removed '{}' section from briefing.", section_title);
    });
    if (answer && !found)
        return fail(fmt::format("Section '{}' not found in briefing.", section_title), ErrorKind::NotFound);
    return answer;
}

namespace tools {

ToolResult create_prep(const ToolCall& call) {
    std::string title = arg_opt_text(call.args, "title").value_or("Meeting");
    auto people = arg_opt_text(call.args, "people");
    auto topics = arg_opt_text(call.args, "topics");
    // Made here and repeated in the answer, so the model can pass it as `prep_id` to the other
    // tools.
    std::string id = new_uuid_v4();
    if (auto st = db::create_meeting_prep(call.db, id, title, people, topics, std::nullopt); !st)
        return std::unexpected(st.error());
    return fmt::format("Created meeting prep: {} (id: {})", title, id);
}

ToolResult generate_briefing(const ToolCall& call) {
    auto own = own_prep(call, arg_text(call.args, "prep_id"));
    if (!own) return std::unexpected(own.error());
    const std::string& prep_id = *own;
    if (prep_id.empty()) return fail("prep_id is required");
    // A job for a prep that does not exist would be reported as queued work that never happens.
    if (!db::get_meeting_prep(call.db, prep_id)) return fail("Prep not found", ErrorKind::NotFound);
    auto task = db::add_agent_task(call.db, {.task_type = "generate_notes",
                                             .description = "Generate briefing (user requested)",
                                             .priority = 1,
                                             .prep_id = prep_id,
                                             .context = json{{"prep_id", prep_id}}.dump()});
    if (!task) return std::unexpected(task.error());
    return fmt::format(
        "Briefing regeneration queued as task {}. This is not complete yet; the background worker must generate "
        "the brief and pass the quality benchmark before it is marked done.",
        *task);
}

ToolResult get_briefing(const ToolCall& call) {
    // Reading is not bound by own_prep: a prep's chat may read another prep's briefing, though it
    // cannot edit it.
    std::string prep_id = arg_text(call.args, "prep_id");
    if (prep_id.empty()) return fail("prep_id is required");
    auto briefing = read_briefing(call.db, prep_id);
    if (!briefing) return std::unexpected(briefing.error());
    if (briefing->empty()) return std::string("Briefing is empty — no sections yet. Use add_to_briefing to create content.");
    return fmt::format("Current briefing ({} chars):\n\n{}", briefing->size(), *briefing);
}

ToolResult add_to_briefing(const ToolCall& call) {
    auto own = own_prep(call, arg_text(call.args, "prep_id"));
    if (!own) return std::unexpected(own.error());
    const std::string& prep_id = *own;
    std::string content = arg_text(call.args, "content");
    if (prep_id.empty() || content.empty()) return fail("prep_id and content are required");
    return edit_briefing(call.db, prep_id, [&](const std::string& old, std::optional<std::string>& text) {
        // The content goes in as given. If it does not begin with a header line, it becomes part
        // of the last section, and later edits of that section will cover it.
        text = old.empty() ? content : fmt::format("{}\n\n{}", trim(old), content);
        return std::string("Added to briefing — visible now.");
    });
}

ToolResult update_briefing(const ToolCall& call) {
    auto own = own_prep(call, arg_text(call.args, "prep_id"));
    if (!own) return std::unexpected(own.error());
    const std::string& prep_id = *own;
    std::string section = arg_text(call.args, "section_title");
    std::string content = arg_text(call.args, "new_content");
    if (prep_id.empty() || section.empty() || content.empty())
        return fail("prep_id, section_title, and new_content are required");
    // Set when the section exists. The callback then leaves `text` unset, so the transaction
    // changes nothing, and its empty answer is dropped in favour of the proposal filed below.
    bool replaces = false;
    auto answer = edit_briefing(call.db, prep_id, [&](const std::string& old, std::optional<std::string>& text) {
        if (old.empty()) {
            text = content;
            return std::string("Briefing was empty — created with new content.");
        }
        // Only a test for a match; the replaced text is thrown away. The approval builds it again
        // from the briefing as it is by then.
        if (replace_briefing_section(old, section, content)) {
            replaces = true;
            return std::string();
        }
        text = fmt::format("{}\n\n{}", old, content);
        return fmt::format("Section '{}' not found — appended as new section.", section);
    });
    if (!answer || !replaces) return answer;
    // The description shows at most 200 characters of the content, while the action stores all of
    // it. The action's name and members must stay in step with run_action, which reads them back
    // after approval.
    return file_proposal(call.db, "update_briefing",
                         fmt::format("Replace the section '{}' of the briefing of {} with: {}", section,
                                     prep_title(call.db, prep_id), take_utf8_chars(content, 200)),
                         {{"action", "update_briefing_section"}, {"new_content", content}, {"prep_id", prep_id},
                          {"section_title", section}},
                         {.prep_id = prep_id});
}

ToolResult remove_from_briefing(const ToolCall& call) {
    auto own = own_prep(call, arg_text(call.args, "prep_id"));
    if (!own) return std::unexpected(own.error());
    const std::string& prep_id = *own;
    std::string section = arg_text(call.args, "section_title");
    // An empty section title has to be refused: an empty text is contained in every title, so it
    // would match the first titled header.
    if (prep_id.empty() || section.empty()) return fail("prep_id and section_title are required");
    // A plain read without a transaction is enough, because this tool writes nothing to the
    // briefing and the approval looks for the section again.
    auto briefing = read_briefing(call.db, prep_id);
    if (!briefing) return std::unexpected(briefing.error());
    if (briefing->empty() || !replace_briefing_section(*briefing, section, std::nullopt))
        return fmt::format("Section '{}' not found in briefing.", section);
    return file_proposal(call.db, "remove_from_briefing",
                         fmt::format("Remove the section '{}' from the briefing of {}", section,
                                     prep_title(call.db, prep_id)),
                         {{"action", "remove_briefing_section"}, {"prep_id", prep_id}, {"section_title", section}},
                         {.prep_id = prep_id});
}

ToolResult get_uploaded_documents(const ToolCall& call) {
    std::string prep_id = arg_text(call.args, "prep_id");
    if (prep_id.empty()) return fail("prep_id is required");
    std::string mode = arg_opt_text(call.args, "mode").value_or("relevant");
    // The summary returns before the budget is worked out, so `budget_tokens`, `document_id` and
    // `query` have no effect on it.
    if (mode == "summary") {
        auto inventory = memory::prep_documents::document_inventory_context(call.db, prep_id);
        if (!inventory) return std::unexpected(inventory.error());
        if (trim(*inventory).empty()) return std::string(kNoDocuments);
        return std::move(*inventory);
    }
    // A budget in the call wins over the mode: "full" with 5000 packs within 5000, and "full"
    // alone within 24000. A mode other than "summary" or "full" gets the default.
    std::uint64_t budget =
        arg_count(call.args, "budget_tokens").value_or(mode == "full" ? kFullBudgetTokens : kDefaultBudgetTokens);
    std::optional<std::vector<std::string>> documents;
    // Left unset for a blank id, so the packing is narrowed to one document only when the call
    // names one.
    if (std::string doc = arg_text(call.args, "document_id"); !trim(doc).empty()) documents.emplace({doc});
    auto query = arg_opt_text(call.args, "query");
    auto packed = memory::prep_documents::pack_context(call.db, prep_id, documents, budget, query);
    if (!packed) return std::unexpected(packed.error());
    if (trim(packed->text).empty()) return std::string(kNoDocuments);
    return fmt::format("{}\n\n[document context: ~{} tokens used of {} budget{}]", packed->text, packed->used_tokens,
                       packed->budget_tokens, packed->truncated ? ", truncated" : "");
}

ToolResult create_stream(const ToolCall& call) {
    std::string name = arg_text(call.args, "name");
    if (name.empty()) return fail("Stream name is required");
    auto id = db::create_stream(call.db, name, arg_opt_text(call.args, "description"),
                                arg_opt_text(call.args, "stream_type"));
    if (!id) return std::unexpected(id.error());
    return fmt::format("Created stream '{}' (id: {})", name, *id);
}

namespace {

// The meeting into the stream named by `stream_key` (any case), made when none exists.
ToolResult put_in_stream(const ToolCall& call, std::string_view stream_key, std::string_view missing,
                         std::string_view done_verb) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string stream_name = arg_text(call.args, stream_key);
    if (session_id.empty() || stream_name.empty()) return fail(std::string(missing));
    // One transaction for both steps: if adding the meeting fails, a stream created just before is
    // undone too. Immediate mode also keeps another writer from creating the same name between the
    // lookup and the creation.
    return call.db.transaction(
        [&]() -> ToolResult {
            std::optional<std::string> stream = db::find_stream_by_name(call.db, stream_name);
            if (!stream) {
                auto made = db::create_stream(call.db, stream_name, std::nullopt, std::nullopt);
                if (!made) return std::unexpected(made.error());
                stream = std::move(*made);
            }
            if (auto st = db::add_session_to_stream(call.db, session_id, *stream); !st)
                return std::unexpected(st.error());
            return fmt::format("{} meeting to stream '{}'", done_verb, stream_name);
        },
        db::TxMode::Immediate);
}

}  // namespace

ToolResult add_to_stream(const ToolCall& call) {
    return put_in_stream(call, "stream_name", "session_id and stream_name are required", "Added");
}

ToolResult move_meeting(const ToolCall& call) {
    // Takes the same steps as add_to_stream; only the argument's name and the wording of the
    // answers differ.
    return put_in_stream(call, "target_stream", "session_id and target_stream are required", "Moved");
}

ToolResult list_streams(const ToolCall& call) {
    auto streams = db::list_streams(call.db);
    if (!streams) return std::unexpected(streams.error());
    if (streams->empty()) return std::string("No streams yet. Create one to group related meetings.");
    std::vector<std::string> lines;
    lines.reserve(streams->size());
    for (const auto& s : *streams) {
        auto name = arg_opt_text(s, "name");
        auto description = arg_opt_text(s, "description");
        lines.push_back(fmt::format("- {} ({} meetings) — {}", name.value_or("?"),
                                    arg_count(s, "session_count").value_or(0),
                                    description && !description->empty() ? *description : "no description"));
    }
    return join(lines, "\n");
}

ToolResult merge_streams(const ToolCall& call) {
    std::string keep = arg_text(call.args, "keep_stream");
    std::string merge = arg_text(call.args, "merge_stream");
    // Names are turned into ids now and the proposal stores the ids, so the approval acts on the
    // streams found here even if one is renamed meanwhile.
    auto keep_id = db::find_stream_by_name(call.db, keep);
    if (!keep_id) return failf("Stream '{}' not found", keep);
    auto merge_id = db::find_stream_by_name(call.db, merge);
    if (!merge_id) return failf("Stream '{}' not found", merge);
    // Compares ids, not names, because the lookup ignores case: "Acme" and "ACME" are different
    // texts but the same stream.
    if (*keep_id == *merge_id) return fail("Cannot merge a stream into itself");
    // A merge deletes the merged stream: the user decides.
    return file_proposal(call.db, "merge_streams",
                         fmt::format("Merge the stream '{}' into '{}' ('{}' is removed)", merge, keep, merge),
                         {{"action", "merge_streams"}, {"keep_id", *keep_id}, {"merge_id", *merge_id}});
}

}  // namespace tools
}  // namespace qv::agent
