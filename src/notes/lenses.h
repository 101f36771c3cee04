// The notes lenses: a page, or the whole notebook, seen through one sort of thing (topics,
// actions, decisions, meetings). Stored lens items (notes/qel_lens_items.h) are shown while
// they still pass the quality gates; when none does, items are built on the spot from the note
// blocks, each benchmarked, and never stored.
//
//   auto items = notes::lenses::get_note_lenses_data(db, page_id, "actions", nlohmann::json::object());
//
// A fallback item: id "fallback-<lens>-<uuid>" (new on every call), the block's page, the
// derived or topic title, the quality module's summary, item payload and source references, the
// lens's fallback status, anchor {anchor_text: the content's first 180 characters, block_id},
// score the benchmark's / 100 but at least 0.55, and the block's times.
//
// Thread rule: the caller's Database on the caller's thread; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::lenses {

inline constexpr std::int64_t kPageLensLimit = 80;
inline constexpr std::int64_t kNotebookLensLimit = 120;
// Blocks the fallback looks at: the page's first, or the scope's most recently updated.
inline constexpr std::int64_t kFallbackBlockLimit = 200;
inline constexpr std::size_t kDerivedTitleChars = 90;
inline constexpr std::size_t kAnchorTextChars = 180;
inline constexpr double kFallbackScoreFloor = 0.55;

// "topics", "actions", "decisions" or "meetings" as given; anything else is "topics".
std::string_view lens_name(std::string_view lens);

// The first non-blank line of the content, trimmed, without leading "- [ ] " and then "- [x] "
// markers, cut to 90 characters; "Note item" when every line is blank.
std::string derived_lens_title(std::string_view content);

// The lens's stored items of the page (at most 80) or of every page of the scope (at most 120),
// highest score first, then the most recently updated, that still pass the context gate, the
// placeholder gate and the benchmark; else fallback items from the page's first 200 blocks (or
// the scope's 200 most recently updated). `filters` is accepted and not read.
Result<std::vector<NoteLensItem>> get_note_lenses_data(db::Database& db, const std::optional<std::string>& page_id,
                                                       std::string_view lens, const nlohmann::json& filters);

// Appends the fallback item of one candidate when the block can feed the lens under the title
// (given, or derived from the block); otherwise leaves the list alone.
void push_if_quality_ready(std::vector<NoteLensItem>& items, std::string_view lens, const NoteBlock& block,
                           std::optional<std::string_view> title, std::string_view status);

}  // namespace qv::notes::lenses
