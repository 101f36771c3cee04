/*
 * Lets the note agent read and search notes through installed hooks, and stage an edit for the
 * user to review. The reading handlers check their input first, take a copy of the shared hooks,
 * call the store and turn its answer into plain text for the model; a store error goes back as it
 * came. The edit handler calls no hook: it tidies the model's arguments into a PendingNoteEdit and
 * puts that in the slot the call context points to.
 */
#include "agent/note_tools.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "core/text.h"

namespace qv::agent {
namespace {

// inspect_open_note is a map for choosing the block to edit, so each block shows only its start.
// The loop still cuts any result past 4000 bytes, which leaves room for about ten such entries.
// Past some ten entries the loop's cut drops the rest anyway; the limit keeps a huge note from
// being loaded whole for that.
constexpr std::size_t kInspectBlockLimit = 200;
constexpr std::size_t kInspectChars = 280;
// read_note gives the text itself, so a block keeps far more than a map entry does.
constexpr std::size_t kReadNoteChars = 2000;
// Search hits are candidates to open with read_note; the model may ask for up to kMaxSearchLimit.
constexpr std::size_t kExcerptChars = 280;
// Five hits with their excerpts stay well inside the loop's 4000-byte cut; at the maximum the
// last hits may lose their tail.
constexpr std::uint64_t kDefaultSearchLimit = 5;
constexpr std::uint64_t kMaxSearchLimit = 15;

std::mutex g_hooks_mutex;
NoteStoreHooks g_hooks;

// Hands out a copy, so the lock is already released when a hook runs. A slow search cannot hold up
// set_note_store_hooks, and a handler keeps the set it started with even if the hooks are replaced
// meanwhile.
NoteStoreHooks note_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

auto not_available() { return fail("notes store not available"); }

std::string trimmed_arg(const nlohmann::json& args, std::string_view key) {
    return std::string(trim(arg_text(args, key)));
}

}  // namespace

void set_note_store_hooks(NoteStoreHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

namespace tools {

ToolResult inspect_open_note(const ToolCall& call) {
    // The page comes from the run's context and not from the arguments, so the model cannot point
    // this tool at another note.
    if (!call.ctx.open_page_id || call.ctx.open_page_id->empty())
        return fail("inspect_open_note is only valid inside a Note agent session");
    const std::string& page_id = *call.ctx.open_page_id;
    auto hooks = note_hooks();
    if (!hooks.load_blocks || !hooks.get_note_page_data) return not_available();
    auto blocks = hooks.load_blocks(call.db, page_id, kInspectBlockLimit);
    if (!blocks) return std::unexpected(blocks.error());
    // Returning here also skips the page read below, which would stamp the note as opened; that
    // read is needed only for the title.
    if (blocks->empty()) return std::string("The open note is empty — no blocks to inspect.");
    auto page = hooks.get_note_page_data(call.db, page_id);
    if (!page) return std::unexpected(page.error());
    std::vector<std::string> texts;
    texts.reserve(blocks->size());
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const auto& b = (*blocks)[i];
        // The cut counts characters while the test for the ellipsis compares bytes. That works
        // because the shown text is a prefix: 280 characters come back whole and unmarked, 281
        // lose one and get the mark.
        auto shown = take_utf8_chars(b.content, kInspectChars);
        texts.push_back(fmt::format("  position {}\n    block_id: {}\n    kind: {}\n    content: {}{}", i, b.id, b.kind,
                                    shown, shown.size() < b.content.size() ? " …" : ""));
    }
    return fmt::format("Note title: {}\nBlock count: {}\nBlocks:\n{}", page->title, blocks->size(),
                       join(texts, "\n\n"));
}

ToolResult read_note(const ToolCall& call) {
    std::string page_id = trimmed_arg(call.args, "page_id");
    if (page_id.empty()) return fail("page_id is required");
    auto hooks = note_hooks();
    if (!hooks.get_note_page_data) return not_available();
    auto page = hooks.get_note_page_data(call.db, page_id);
    if (!page) return std::unexpected(page.error());
    if (page->blocks.empty()) return fmt::format("Title: {}\n(empty note)", page->title);
    std::vector<std::string> texts;
    texts.reserve(page->blocks.size());
    for (const auto& b : page->blocks)
        texts.push_back(fmt::format("[{}]\n{}", b.kind, take_utf8_chars(b.content, kReadNoteChars)));
    return fmt::format("Title: {}\n\n{}", page->title, join(texts, "\n\n"));
}

ToolResult search_notes(const ToolCall& call) {
    std::string query = trimmed_arg(call.args, "query");
    if (query.empty()) return fail("query is required");
    // Out-of-range requests are pulled in rather than refused: 0 becomes 1, 40 becomes 15, and no
    // usable count gives 5.
    auto limit = std::clamp<std::uint64_t>(arg_count(call.args, "limit").value_or(kDefaultSearchLimit), 1,
                                           kMaxSearchLimit);
    auto hooks = note_hooks();
    if (!hooks.search_notes_semantic_data) return not_available();
    auto hits = hooks.search_notes_semantic_data(call.db, call.llm, query, static_cast<std::size_t>(limit));
    if (!hits) return std::unexpected(hits.error());
    if (hits->empty()) return std::string("No notes matched that query.");
    std::vector<std::string> lines;
    lines.reserve(hits->size());
    for (const auto& h : *hits)
        lines.push_back(fmt::format("- page_id: {}\n  title: {}\n  kind: {}\n  excerpt: {}", h.page_id,
                                    h.title.value_or(""), h.kind, take_utf8_chars(h.excerpt, kExcerptChars)));
    return join(lines, "\n");
}

ToolResult propose_note_edit(const ToolCall& call) {
    // The slot exists only when the run supplies one, and it is dereferenced at the end, so this
    // check must stay first.
    if (!call.ctx.pending_note_edit) return fail("propose_note_edit is only valid inside a Note agent session");
    const auto& args = call.args;
    PendingNoteEdit edit;
    // Case does not matter, so "Replace" is accepted; a missing or unknown kind such as "delete"
    // is staged as "add".
    edit.edit_kind = to_lower_ascii(arg_opt_text(args, "edit_kind").value_or("add"));
    if (edit.edit_kind != "add" && edit.edit_kind != "replace" && edit.edit_kind != "remove") edit.edit_kind = "add";
    edit.markdown = trimmed_arg(args, "markdown");
    edit.target_summary = trimmed_arg(args, "target_summary");
    edit.title = trimmed_arg(args, "title");
    if (edit.title.empty()) edit.title = "Qel proposal";
    edit.rationale = trimmed_arg(args, "rationale");
    if (edit.rationale.empty()) edit.rationale = "Qel drafted a note update.";
    // Whatever JSON the model gave is kept as compact text. The replace handler substitutes
    // invalid UTF-8, where the default one would throw.
    if (args.is_object())
        if (auto it = args.find("sources"); it != args.end())
            edit.sources_json = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Only a JSON true blocks the proposal; the string "true" or the number 1 counts as false.
    if (args.is_object())
        if (auto it = args.find("blocked"); it != args.end()) edit.blocked = it->is_boolean() && it->get<bool>();
    if (auto blocker = trimmed_arg(args, "blocker"); !blocker.empty()) edit.blocker = std::move(blocker);
    // Entries that are not strings or are blank are dropped, so [" no date ", "", 3] leaves just
    // "no date".
    if (args.is_object())
        if (auto it = args.find("concerns"); it != args.end() && it->is_array())
            for (const auto& c : *it)
                if (c.is_string())
                    if (auto t = trim(c.get_ref<const std::string&>()); !t.empty()) edit.concerns.emplace_back(t);
    // Read before the move, since edit must not be relied on afterwards.
    const bool blocked = edit.blocked;
    call.ctx.pending_note_edit->set(std::move(edit));
    if (blocked) return std::string("Proposal staged as BLOCKED. Tell the user what evidence is missing — do not retry.");
    return std::string(
        "Proposal staged. The user will see your draft in the note review UI. Stop calling tools and respond with one "
        "short sentence describing what you proposed.");
}

}  // namespace tools
}  // namespace qv::agent
