/*
 * Answers a lens request in two stages: stored rows are read in score order and filtered in
 * memory, and note blocks are turned into fresh items when no row survives. The lens name is
 * normalised once, so the query, the gates and the fallback's choice of blocks all work with the
 * same word. A candidate that misses a gate is dropped silently, while a database error ends the
 * call. An empty list is therefore a valid success.
 */
#include "notes/lenses.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "notes/qel_lens_items.h"
#include "notes/qel_work.h"
#include "notes/quality.h"
#include "notes/store.h"
#include "notes/store_rows.h"

namespace qv::notes::lenses {
namespace {

using Json = nlohmann::json;

// Whether a stored item is still fit to show.
bool lenses_stored_fit(std::string_view lens, const NoteLensItem& item) {
    // Title and summary are tested separately for placeholders, so one weak field is enough to
    // hide the row.
    if (!qel_work::lens_item_has_context(lens, item.title, item.summary, item.item)) return false;
    if (quality::is_placeholder_or_low_value(item.title) || quality::is_placeholder_or_low_value(item.summary))
        return false;
    // The benchmark is run anew on the stored fields; the row's saved score orders the list but
    // has no say in whether the row is shown.
    return quality::benchmark_lens_parts(lens, item.title, item.summary, item.status, item.item, item.source_refs)
               .status == meeting::grounding::QualityStatus::Ready;
}

Result<std::vector<NoteLensItem>> lenses_stored(db::Database& db, const std::optional<std::string>& page_id,
                                                std::string_view lens) {
    // Built once, on the first call. Lens items are tied to a scope through their page, hence the
    // join. The page id takes ?3 here, which moves the limit to ?4; the bound values must keep
    // each statement's own order.
    static const std::string by_page = fmt::format(
        "SELECT {} FROM note_lens_items l JOIN note_pages p ON p.id = l.page_id WHERE p.local_scope = ?1 "
        "AND l.lens = ?2 AND l.page_id = ?3 ORDER BY l.score DESC, l.updated_at DESC LIMIT ?4",
        qel_work::kLensItemColumns);
    static const std::string all_pages = fmt::format(
        "SELECT {} FROM note_lens_items l JOIN note_pages p ON p.id = l.page_id WHERE p.local_scope = ?1 "
        "AND l.lens = ?2 ORDER BY l.score DESC, l.updated_at DESC LIMIT ?3",
        qel_work::kLensItemColumns);
    // One hold of the lock covers both the scope lookup and the query that depends on it.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    if (page_id) return store::read_list(db, by_page, {*scope, lens, *page_id, kPageLensLimit}, qel_work::row_lens_item);
    return store::read_list(db, all_pages, {*scope, lens, kNotebookLensLimit}, qel_work::row_lens_item);
}

}  // namespace

// The match is exact, so "Actions" becomes "topics". The result is either the caller's own view or
// a literal, so it must not outlive the argument.
std::string_view lens_name(std::string_view lens) {
    if (lens == "actions" || lens == "decisions" || lens == "meetings") return lens;
    return "topics";
}

std::string derived_lens_title(std::string_view content) {
    for (auto line : split(content, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Trimming comes before the marker loops, which match at the very start: "  - [ ] - [x]
        // Call" is trimmed, loses "- [ ] ", then "- [x] ", and leaves "Call".
        auto title = trim_unicode(line);
        if (title.empty()) continue;
        while (title.starts_with("- [ ] ")) title.remove_prefix(6);
        while (title.starts_with("- [x] ")) title.remove_prefix(6);
        return std::string(take_utf8_chars(title, kDerivedTitleChars));
    }
    return "Note item";
}

void push_if_quality_ready(std::vector<NoteLensItem>& items, std::string_view lens, const NoteBlock& block,
                           std::optional<std::string_view> title, std::string_view status) {
    const std::string chosen = title ? std::string(*title) : derived_lens_title(block.content);
    // The gate's own benchmark is the item's: one run per candidate.
    auto candidate = quality::lens_candidate(block, lens, chosen, status);
    if (!candidate) return;
    // The score is brought from a 0 to 100 scale to a fraction and then floored: 82 gives 0.82,
    // while 40 gives 0.40 and is raised to 0.55.
    items.push_back(NoteLensItem{
        .id = fmt::format("fallback-{}-{}", lens, new_uuid_v4()),
        .page_id = block.page_id,
        .lens = std::string(lens),
        .title = chosen,
        .summary = std::move(candidate->summary),
        .status = std::string(status),
        .anchor = Json{{"anchor_text", take_utf8_chars(block.content, kAnchorTextChars)}, {"block_id", block.id}},
        .source_refs = std::move(candidate->source_refs),
        .item = std::move(candidate->item),
        .score = std::max(candidate->benchmark.score / 100.0, kFallbackScoreFloor),
        .created_at = block.created_at,
        .updated_at = block.updated_at});
}

Result<std::vector<NoteLensItem>> get_note_lenses_data(db::Database& db, const std::optional<std::string>& page_id,
                                                       std::string_view lens, const Json& /*filters*/) {
    // The stored query reads note_lens_items, so the schema step has to succeed first.
    if (auto schema = qel_work::ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    const auto name = lens_name(lens);
    auto stored = lenses_stored(db, page_id, name);
    if (!stored) return std::unexpected(stored.error());
    // The SQL limit was applied before this filter: if 80 rows are read and 75 fail, 5 are
    // returned.
    std::erase_if(*stored, [&](const NoteLensItem& item) { return !lenses_stored_fit(name, item); });
    // One surviving row is enough to skip the fallback, so stored and derived items never mix in a
    // result.
    if (!stored->empty()) return stored;

    auto blocks = store::load_blocks(db, page_id, std::nullopt, kFallbackBlockLimit);
    if (!blocks) return std::unexpected(blocks.error());
    const auto status = quality::lens_fallback_status(name);
    std::vector<NoteLensItem> items;
    // Items keep the order in which the blocks were loaded; unlike stored rows, they are not
    // sorted by score.
    for (const auto& block : *blocks) {
        if (name == "topics") {
            auto it = block.semantic.is_object() ? block.semantic.find("topics") : block.semantic.end();
            if (it == block.semantic.end() || !it->is_array()) continue;
            // One block can offer several items: ["Budget", " ", 3] offers just "Budget". Names
            // are not merged across blocks, so two blocks tagged "Budget" can give two items.
            for (const auto& topic : *it)
                if (topic.is_string() && !trim_unicode(topic.get_ref<const std::string&>()).empty())
                    push_if_quality_ready(items, name, block, topic.get_ref<const std::string&>(), status);
        } else if ((name == "actions" && block.kind == "action") || (name == "decisions" && block.kind == "decision") ||
                   name == "meetings") {
            // Without a title, one is derived from the block's content. The meetings lens offers
            // blocks of every kind and leaves the choice to the quality gate.
            push_if_quality_ready(items, name, block, std::nullopt, status);
        }
    }
    return items;
}

}  // namespace qv::notes::lenses
