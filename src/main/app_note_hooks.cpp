/*
 * Lets the agent's note tools read the notebook by translating the notes library's records into
 * the agent's own plain text types. Each hook takes its database by argument, passes a library
 * error on unchanged, and otherwise copies the needed fields into a new value, so the result does
 * not depend on the library's records.
 */
#include "main/app_note_hooks.h"

#include "notes/records.h"
#include "notes/semantic.h"
#include "notes/store.h"

namespace qv::main {
namespace {

// Shared by load_blocks and get_note_page_data, so both show a block in the same way. The braces
// fill the target by position: id, kind, content.
agent::NoteBlockText block_text(const notes::NoteBlock& b) { return {b.id, b.kind, b.content}; }

}  // namespace

agent::NoteStoreHooks app_note_store_hooks() {
    agent::NoteStoreHooks hooks;
    hooks.load_blocks = [](db::Database& db, std::string_view page_id,
                           std::size_t limit) -> Result<std::vector<agent::NoteBlockText>> {
        // The library counts in signed 64-bit numbers, hence the cast. The third argument is left
        // unset here.
        auto blocks = notes::store::load_blocks(db, std::string(page_id), std::nullopt, static_cast<std::int64_t>(limit));
        if (!blocks) return std::unexpected(blocks.error());
        std::vector<agent::NoteBlockText> out;
        out.reserve(blocks->size());
        for (const auto& b : *blocks) out.push_back(block_text(b));
        return out;
    };
    hooks.get_note_page_data = [](db::Database& db, std::string_view page_id) -> Result<agent::NotePageText> {
        auto detail = notes::store::get_note_page_data(db, page_id);
        if (!detail) return std::unexpected(detail.error());
        agent::NotePageText page{.title = detail->page.title, .blocks = {}};
        page.blocks.reserve(detail->blocks.size());
        for (const auto& b : detail->blocks) page.blocks.push_back(block_text(b));
        return page;
    };
    hooks.search_notes_semantic_data = [](db::Database& db, const llm::SharedLlmEngine& llm, std::string_view query,
                                          std::size_t limit) -> Result<std::vector<agent::NoteSearchHit>> {
        auto found = notes::semantic::search_notes_semantic_data(db, llm, query, limit);
        if (!found) return std::unexpected(found.error());
        std::vector<agent::NoteSearchHit> out;
        out.reserve(found->size());
        for (const auto& r : *found) {
            // A result names its own title (a lens item's, a work's); a plain block has its page's.
            auto title = !r.title.empty() ? std::optional(r.title) : r.page_title;
            // A hit without a page gets an empty page_id, so a reader must test for empty before
            // using it to open a page.
            out.push_back({.page_id = r.page_id.value_or(""), .title = std::move(title), .kind = r.kind, .excerpt = r.text});
        }
        return out;
    };
    return hooks;
}

}  // namespace qv::main
