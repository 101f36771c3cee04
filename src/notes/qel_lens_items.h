// Lens items a Qel pass extracts: after a pass the model reads the page, the pass's output and
// its sources and proposes up to 16 entries for the topics, actions, decisions and meetings
// lenses; each must name a known lens, carry enough context and benchmark ready before it is
// kept. The kept items replace the work's earlier ones in `note_lens_items`.
//
//   auto items = qel_work::extract_lens_items(engine, page_id, document_json, markdown, refs);
//   if (items) qel_work::store_lens_items(db, work_id, page_id, *items);   // a failed call keeps the old ones
//
// Reading a proposed item: lens trimmed and exactly one of the four; title and summary strings,
// trimmed, not empty; the summary enriched with the item's context, why, evidence and source
// quote where it lacks them; the context gate (lens_item_has_context); anchor text, the item's
// own non-empty source list or the pass's, status as given or "active"; the lens benchmark
// ready; "quality_benchmark" added to an object item; score the model's number or the
// benchmark's score / 100. Items failing a gate are dropped without a log line.
//
// Thread rule: the caller's Database and engine on the caller's thread; the rest is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
class Statement;
}  // namespace qv::db

namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::notes::qel_work {

// Proposed items looked at per reply; later ones are never read.
inline constexpr std::size_t kMaxLensItems = 16;
// The columns row_lens_item reads, in its order, of `note_lens_items` aliased "l".
inline constexpr std::string_view kLensItemColumns =
    "l.id, l.page_id, l.lens, l.title, l.summary, l.status, l.anchor_json, l.source_refs_json, l.item_json, l.score, "
    "l.created_at, l.updated_at";

// The parameters of the "extract_lens_items" tool.
nlohmann::json lens_items_schema();
// The user prompt of the extraction: the page's plain text (6,000 characters), the output
// (5,000) and the sources as compact JSON (2,500), each cut with "...", then the rules.
std::string lens_items_prompt(std::string_view document_json, std::string_view output_markdown,
                              const nlohmann::json& source_refs);

// One forced "extract_lens_items" request (1,700 tokens, temperature 0) and the items that pass
// the gates, from the reply's first 16. An answer whose items all fail is an empty list; a
// failed call, or a reply without an "items" array, is an error, so the caller can keep the
// work's earlier items.
Result<std::vector<NoteLensItem>> extract_lens_items(const llm::SharedLlmEngine& engine, std::string_view page_id,
                                                     std::string_view document_json,
                                                     std::string_view output_markdown,
                                                     const nlohmann::json& source_refs);
// One proposed item (any JSON value) through the gates; none when it fails one.
std::optional<NoteLensItem> build_lens_item(const nlohmann::json& proposed, std::string_view page_id,
                                            const nlohmann::json& pass_source_refs);

// The trimmed summary, then "Context: ", "Why it matters: ", "Evidence: " and "Source quote: "
// lines for the item's strings of those keys whose trimmed text the summary does not already
// hold, joined by blank lines.
std::string enriched_lens_summary(std::string_view summary, const nlohmann::json& item);
// Whether an item says enough to stand alone: title and summary pass the placeholder gate; an
// action is no validation or prerequisite step; and the item has a detail (context, why,
// evidence, source quote, meeting, owner or due) or a summary of more than 23 (topics), 13
// (actions) or 17 (decisions, meetings) words. Unknown lenses never do.
bool lens_item_has_context(std::string_view lens, std::string_view title, std::string_view summary,
                           const nlohmann::json& item);

// Replaces the work's lens items with `items` in one immediate transaction: on an error nothing
// changed. Items other works extracted for the page stay.
Status store_lens_items(db::Database& db, std::string_view work_id, std::string_view page_id,
                        const std::vector<NoteLensItem>& items);
// One row of kLensItemColumns; a JSON column that does not parse reads as {}, [] or {}.
Result<NoteLensItem> row_lens_item(const db::Statement& row);

}  // namespace qv::notes::qel_work
