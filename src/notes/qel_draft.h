// The page-editor controller's draft: it never edits the page while it works. It reads the
// page's editor document once into a flat list of blocks, the model buffers block ops that name
// blocks by anchor phrases copied from their text, and the draft is only ever the replay of those
// ops on a copy of the list. The finished state becomes the pass's proposal here too.
//
//   auto blocks = qel_controller::page_blocks(document_json);        // b1, b2, ... in page order
//   auto draft = qel_controller::render_draft_markdown(blocks, pad.draft_ops);
//   auto proposal = qel_controller::assemble_from_block_ops(request, blocks, pad);
//
// Anchors: trimmed, lower-cased (full Unicode) and stripped of trailing "…" / "..."; the first
// block whose lower-cased text contains the anchor wins, even when a later one equals it; an
// anchor longer than 80 characters that matches nowhere is tried once more by its first 80.
// "APPEND" (any case) as the place of an insert or move means the end of the page, "PAGE" (any
// case) as the anchor of replace_substring every block; elsewhere both are ordinary phrases.
//
// Rendering skips, silently, every op whose anchor matches nothing in the copy as the earlier
// ops left it: the controller reports bad anchors when it checks an op before buffering it.
// Blocks come out as their plain text joined by blank lines; markers ("#", "-") appear only
// where an op wrote them.
//
// Thread rule: pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "notes/qel_controller.h"
#include "notes/qel_loop.h"

namespace qv::notes::qel_controller {

// Appends the plain text of `node` and its descendants, depth first: each non-empty "text" as it
// stands, a line break before each child of a "list" unless `out` is empty or ends with one, and
// after a "listitem" unless `out` ends with one. Nothing else separates siblings.
void collect_lexical_text(const nlohmann::json& node, std::string& out);

// The top-level nodes of the document's root ("root", or the value itself when it has none) as
// blocks: kind "heading_<tag>" (h2 without one), "list_<listType>" (bullet without one), the
// node's type, or "block"; text trimmed; nodes without text skipped, ids kept consecutive. Text
// that is not JSON gives no blocks.
std::vector<Block> page_blocks(std::string_view document_json);

std::string normalize_anchor(std::string_view anchor);
const Block* find_block(const std::vector<Block>& blocks, std::string_view anchor);
std::optional<std::size_t> index_of_block_matching(const std::vector<Block>& blocks, std::string_view anchor);

// The same lookups over blocks that do not change, their texts lower-cased once: a run checks
// many anchors against one page. Holds a reference to `blocks`, which must outlive it.
class BlockLookup {
public:
    explicit BlockLookup(const std::vector<Block>& blocks);
    const std::vector<Block>& blocks() const { return *blocks_; }
    const Block* find(std::string_view anchor) const;

private:
    const std::vector<Block>* blocks_;
    std::vector<std::string> lowered_;
};

// "APPEND" as the place of an insert or a move; "PAGE" as the anchor of replace_substring.
bool is_append_anchor(std::string_view anchor);
bool is_page_anchor(std::string_view anchor);

// Past `n` characters, the first `n` and "…"; whitespace left alone.
std::string trim_to_chars(std::string_view text, std::size_t n);

// The blocks as the ops leave them; blocks that an insert or a split made get ids past the end.
std::vector<Block> apply_block_ops(const std::vector<Block>& blocks, const std::vector<BlockOp>& ops);
// Their texts joined by blank lines.
std::string render_draft_markdown(const std::vector<Block>& blocks, const std::vector<BlockOp>& ops);

// The proposal of a finished controller run: the rendered draft (untrimmed) with its nodes, the
// draft checks, the concerns of the last verify, a quality benchmark and the payload of 22 keys
// that carries the controller's whole state. A question the model asked the user opens the
// concerns as "Qel asks: <question>", since the proposal is the only place the user sees it.
// Never fails.
qel_loop::BuiltQelProposal assemble_from_block_ops(std::string_view user_prompt, const std::vector<Block>& blocks,
                                                   const Scratchpad& pad);

}  // namespace qv::notes::qel_controller
