/*
 * Turns a page's document JSON into numbered text blocks, replays buffered block ops on a copy of
 * them, and packs the result into a proposal. An op names its block by a phrase, which is
 * normalised and searched for in the lower-cased block texts; the first block that holds it wins.
 * Each render starts again from the page's blocks and applies the ops in their buffered order, so
 * the caller's blocks stay unchanged and a later op sees what earlier ones did. The assembly
 * renders once and derives the format check, the benchmark and the payload nodes from that same
 * markdown.
 */
#include "notes/qel_draft.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"
#include "notes/document.h"
#include "notes/qel_contract.h"

namespace qv::notes::qel_controller {
namespace {

using Json = nlohmann::json;

// A long anchor the model copied with a slip near its end still finds its block by its start.
constexpr std::size_t kAnchorPrefixChars = 80;
// One character but three bytes in UTF-8, so code that cuts it off must use its size().
// trim_to_chars appends it and normalize_anchor strips it, which lets a shortened text still serve
// as an anchor.
constexpr std::string_view kEllipsis = "…";

// The first lower-cased text holding `needle`, already normalised.
std::optional<std::size_t> first_containing(const std::vector<std::string>& lowered, std::string_view needle) {
    // Every string contains the empty string, so without this test a blank anchor would select the
    // first block.
    if (needle.empty()) return std::nullopt;
    auto scan = [&](std::string_view n) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < lowered.size(); ++i)
            if (lowered[i].find(n) != std::string::npos) return i;
        return std::nullopt;
    };
    // The whole needle is tried on all blocks before the prefix is, so a full match in a late
    // block beats a prefix match in an early one. A 95-character anchor with a slip at character
    // 90 fails here and is found by its first 80; one of 80 or fewer has no second try.
    if (auto i = scan(needle)) return i;
    if (utf8_length(needle) > kAnchorPrefixChars) return scan(take_utf8_chars(needle, kAnchorPrefixChars));
    return std::nullopt;
}

// Index i here belongs to block i. The folding must be the one normalize_anchor uses, or anchors
// stop matching.
std::vector<std::string> lowered_texts(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    out.reserve(blocks.size());
    for (const auto& b : blocks) out.push_back(to_lower_full(b.text));
    return out;
}

// The view points into the node, so it is valid only while the node lives unchanged. A non-object,
// a missing key and a value of another type all give an empty view.
std::string_view string_member(const Json& node, const char* key) {
    if (!node.is_object()) return {};
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// A heading with tag "h3" gives "heading_h3" and one without a tag "heading_h2"; a list without a
// listType gives "list_bullet". A node without a type becomes "block".
std::string block_kind(const Json& node) {
    const auto type = string_member(node, "type");
    if (type == "heading") {
        auto tag = node.find("tag");
        return "heading_" + (tag != node.end() && tag->is_string() ? tag->get<std::string>() : std::string("h2"));
    }
    if (type == "list") {
        auto list_type = node.find("listType");
        return "list_" +
               (list_type != node.end() && list_type->is_string() ? list_type->get<std::string>() : std::string("bullet"));
    }
    return type.empty() ? std::string("block") : std::string(type);
}

// The marker must not be empty, since every string ends with the empty one and the loop would not
// finish. Trimming after each cut exposes a marker that stood before a space, so "plan ... ..."
// shrinks to "plan".
void strip_trailing(std::string& s, std::string_view marker) {
    while (s.ends_with(marker)) {
        s.resize(s.size() - marker.size());
        s.resize(trim_end_unicode(s).size());
    }
}

// The working copy of a render: the blocks and their lower-cased texts, kept in step.
class Draft {
public:
    explicit Draft(const std::vector<Block>& blocks) : blocks_(blocks), lowered_(lowered_texts(blocks)) {}

    std::optional<std::size_t> match(std::string_view anchor) const {
        return first_containing(lowered_, normalize_anchor(anchor));
    }
    // Where an insert or move lands: after the match, or at the end.
    std::size_t place_after(const std::optional<std::string>& anchor) const {
        // The append word is tested before any matching, so a block that happens to contain
        // "append" is not taken for the target.
        if (!anchor || trim_unicode(*anchor).empty() || is_append_anchor(*anchor)) return blocks_.size();
        auto at = match(*anchor);
        // An anchor that finds nothing also means the end, so inserted or moved text is kept
        // rather than dropped.
        return at ? *at + 1 : blocks_.size();
    }
    std::size_t size() const { return blocks_.size(); }
    // Use this for the kind only: a text changed through the reference would leave lowered_ stale,
    // and set_text exists to update both.
    Block& at(std::size_t i) { return blocks_[i]; }
    const std::string& text(std::size_t i) const { return blocks_[i].text; }

    void set_text(std::size_t i, std::string text) {
        // Lower-casing has to come before the move on the next line, which empties the source.
        lowered_[i] = to_lower_full(text);
        blocks_[i].text = std::move(text);
    }
    void insert(std::size_t at, Block b) {
        lowered_.insert(lowered_.begin() + static_cast<std::ptrdiff_t>(at), to_lower_full(b.text));
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(b));
    }
    // Blocks after the removed one move down by one, so indexes held by the caller have to be
    // adjusted or looked up again.
    Block take(std::size_t at) {
        Block b = std::move(blocks_[at]);
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(at));
        lowered_.erase(lowered_.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    }
    std::string next_id() const { return fmt::format("b{}", blocks_.size() + 1); }

    std::vector<Block> release() && { return std::move(blocks_); }

private:
    std::vector<Block> blocks_;
    std::vector<std::string> lowered_;
};

// The block keeps its id and kind; without a match the op does nothing.
void apply(Draft& d, const ReplaceOp& op) {
    if (auto i = d.match(op.anchor)) d.set_text(*i, std::string(trim_unicode(op.markdown)));
}

void apply(Draft& d, const ReplaceSubstringOp& op) {
    // An empty find is contained in every text, so it must stop here.
    if (op.find.empty()) return;
    auto replace_in = [&](std::size_t i) {
        if (d.text(i).find(op.find) != std::string::npos) d.set_text(i, replace_all(d.text(i), op.find, op.replace_with));
    };
    // Tested first, so that the word PAGE means the whole draft and not the first block containing
    // "page".
    if (is_page_anchor(op.anchor)) {
        for (std::size_t i = 0; i < d.size(); ++i) replace_in(i);
    } else if (auto i = d.match(op.anchor)) {
        replace_in(*i);
    }
}

void apply(Draft& d, const InsertOp& op) {
    // The kind is "paragraph" whatever the markdown holds; the render reads only the text.
    d.insert(d.place_after(op.after_anchor), Block{d.next_id(), "paragraph", std::string(trim_unicode(op.markdown))});
}

void apply(Draft& d, const RemoveOp& op) {
    if (auto i = d.match(op.anchor)) d.take(*i);
}

void apply(Draft& d, const MoveOp& op) {
    auto from = d.match(op.src_anchor);
    if (!from) return;
    // The block is taken out before the destination is looked up, so it cannot be its own
    // destination and the index already fits the shorter list. Moving A after C in A, B, C leaves
    // B, C, finds C at 1 and inserts at 2, giving B, C, A.
    auto moved = d.take(*from);
    d.insert(d.place_after(op.after_anchor), std::move(moved));
}

void apply(Draft& d, const MergeOp& op) {
    if (op.anchors.size() < 2) return;
    std::vector<std::size_t> positions;
    // All anchors are resolved before anything is removed. Two anchors that find the same block
    // count once, so a merge may end up with fewer than two positions and do nothing.
    for (const auto& a : op.anchors)
        if (auto i = d.match(a); i && std::find(positions.begin(), positions.end(), *i) == positions.end())
            positions.push_back(*i);
    if (positions.size() < 2) return;
    auto target = positions.front();
    std::vector<std::size_t> absorbed(positions.begin() + 1, positions.end());
    // Removing from the highest index down keeps the remaining indexes valid. For positions 2, 0,
    // 3 the target is 2: taking 3 leaves it alone, and taking 0 moves it to 1.
    std::sort(absorbed.begin(), absorbed.end(), std::greater<>());
    std::vector<std::string> kept;
    for (auto i : absorbed) {
        auto b = d.take(i);
        // A block above the target shifts it up by one.
        if (i < target) --target;
        if (auto t = trim_unicode(b.text); !t.empty()) kept.emplace_back(t);
    }
    // Blank absorbed blocks are already gone at this point; the target's text simply stays as it
    // was.
    if (kept.empty()) return;
    d.set_text(target, std::string(trim_end_unicode(d.text(target))) + "\n\n" + join(kept, "\n\n"));
}

void apply(Draft& d, const SplitOp& op) {
    const auto phrase = trim_unicode(op.at_phrase);
    if (phrase.empty()) return;
    auto i = d.match(op.anchor);
    if (!i) return;
    const std::string text = d.text(*i);
    // The phrase is matched with its case, unlike the anchor, and the first occurrence decides the
    // cut.
    const auto cut = text.find(phrase);
    if (cut == std::string::npos) return;
    const auto head = trim_end_unicode(std::string_view(text).substr(0, cut));
    // A phrase at the very start would leave an empty first half, so the block stays whole.
    if (head.empty()) return;
    // The tail inherits the kind and starts with the phrase: "Intro. Risks are high" cut at
    // "Risks" gives "Intro." and "Risks are high".
    Block tail{d.next_id(), d.at(*i).kind, std::string(trim_start_unicode(std::string_view(text).substr(cut)))};
    d.set_text(*i, std::string(head));
    d.insert(*i + 1, std::move(tail));
}

void apply(Draft& d, const SetHeadingLevelOp& op) {
    auto i = d.match(op.anchor);
    if (!i) return;
    std::string_view rest = d.text(*i);
    // A text made only of # signs gives npos, which min turns into the full length, as
    // remove_prefix must not go past the end.
    rest.remove_prefix(std::min(rest.find_first_not_of('#'), rest.size()));
    const auto level = std::clamp<int>(op.level, 1, 6);
    // "## Goals" at level 3 becomes "### Goals", and level 9 is clamped to 6. The new string is
    // complete before set_text replaces the text that rest points into.
    d.set_text(*i, std::string(static_cast<std::size_t>(level), '#') + " " + std::string(trim_start_unicode(rest)));
    d.at(*i).kind = "heading";
}

// The concerns of the proposal, in the order the user should read them.
std::vector<std::string> proposal_concerns(const Scratchpad& pad, const std::vector<std::string>& fit_notes) {
    std::vector<std::string> concerns;
    if (pad.clarification_question) concerns.push_back("Qel asks: " + *pad.clarification_question);
    if (const auto& v = pad.verify) {
        for (auto& line : open_step_lines(v->per_step)) concerns.push_back(std::move(line));
        concerns.insert(concerns.end(), v->concerns.begin(), v->concerns.end());
        if (!v->missing_facts.empty()) concerns.push_back("draft never used facts: " + join(v->missing_facts, ","));
        for (const auto& f : v->failures) concerns.push_back(fmt::format("{} failed: {}", f.dimension, trim_note(f.why)));
    }
    // Compared by exact text with everything listed so far, so a fit note that verify already
    // raised appears once.
    for (const auto& note : fit_notes)
        if (std::find(concerns.begin(), concerns.end(), note) == concerns.end()) concerns.push_back(note);
    return concerns;
}

template <class T>
Json json_list(const std::vector<T>& items) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Json a = Json::array();
    for (const auto& i : items) a.push_back(Json(to_json(i)));
    return a;
}

// Counterpart of json_list for types whose to_json is a member and not a free function.
template <class T>
Json member_list(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(Json(i.to_json()));
    return a;
}

}  // namespace

// Walks the tree depth first and appends to out. A list holding items "a" and "b" gives "a",
// newline, "b", newline. The checks for an existing newline look at the end of out, so nested
// lists do not produce blank lines.
void collect_lexical_text(const Json& node, std::string& out) {
    if (!node.is_object()) return;
    if (auto text = string_member(node, "text"); !text.empty()) out += text;
    const auto type = string_member(node, "type");
    if (auto children = node.find("children"); children != node.end() && children->is_array())
        for (const auto& child : *children) {
            // Separates a nested list from the text of the item it sits in.
            if (type == "list" && !out.empty() && !out.ends_with('\n')) out += '\n';
            collect_lexical_text(child, out);
        }
    if (type == "listitem" && !out.ends_with('\n')) out += '\n';
}

// Each direct child of the root becomes at most one block. Unparsable JSON or a missing children
// array gives an empty vector, the same as a page without text.
std::vector<Block> page_blocks(std::string_view document_json) {
    auto doc = parse_json(document_json);
    if (!doc || !doc->is_object()) return {};
    const auto root_it = doc->find("root");
    // Accepts both a document with a "root" member and a bare root node.
    const Json& root = root_it != doc->end() ? *root_it : *doc;
    if (!root.is_object()) return {};
    auto children = root.find("children");
    if (children == root.end() || !children->is_array()) return {};
    std::vector<Block> blocks;
    for (const auto& child : *children) {
        std::string text;
        collect_lexical_text(child, text);
        auto trimmed = trim_unicode(text);
        if (trimmed.empty()) continue;
        // Ids count the kept blocks only: a paragraph, an empty node and a heading become b1 and
        // b2, so an id is not a position among the children.
        blocks.push_back({fmt::format("b{}", blocks.size() + 1), block_kind(child), std::string(trimmed)});
    }
    return blocks;
}

// The ellipsis is stripped on both sides of the dots pass because the two forms can be mixed:
// "Costs…..." loses the dots first and then the character. An anchor of nothing but an ellipsis
// ends up empty and matches no block.
std::string normalize_anchor(std::string_view anchor) {
    auto s = to_lower_full(trim_unicode(anchor));
    strip_trailing(s, kEllipsis);
    strip_trailing(s, "...");
    strip_trailing(s, kEllipsis);
    strip_trailing(s, " …");
    strip_trailing(s, " ...");
    return s;
}

// Lower-cases every block on each call; BlockLookup does that once for repeated lookups.
std::optional<std::size_t> index_of_block_matching(const std::vector<Block>& blocks, std::string_view anchor) {
    return first_containing(lowered_texts(blocks), normalize_anchor(anchor));
}

// The pointer goes into the caller's vector and is valid until that vector changes or dies.
const Block* find_block(const std::vector<Block>& blocks, std::string_view anchor) {
    auto i = index_of_block_matching(blocks, anchor);
    return i ? &blocks[*i] : nullptr;
}

// Keeps the address of the vector, not a copy: the blocks must outlive the lookup and stay
// unchanged, or the lowered texts no longer fit them.
BlockLookup::BlockLookup(const std::vector<Block>& blocks) : blocks_(&blocks), lowered_(lowered_texts(blocks)) {}

const Block* BlockLookup::find(std::string_view anchor) const {
    auto i = first_containing(lowered_, normalize_anchor(anchor));
    return i ? &(*blocks_)[*i] : nullptr;
}

// The whole trimmed anchor must be the word, in either case: " append " counts, "append here" does
// not.
bool is_append_anchor(std::string_view anchor) { return iequals_ascii(trim_unicode(anchor), "APPEND"); }
bool is_page_anchor(std::string_view anchor) { return iequals_ascii(trim_unicode(anchor), "PAGE"); }

// The ellipsis comes on top of n, so "abcdefg" with n = 5 gives "abcde…", six characters. Counting
// characters keeps a multi-byte one from being cut in half.
std::string trim_to_chars(std::string_view text, std::size_t n) {
    const auto head = take_utf8_chars(text, n);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + std::string(kEllipsis);
}

std::vector<Block> apply_block_ops(const std::vector<Block>& blocks, const std::vector<BlockOp>& ops) {
    Draft d(blocks);
    // Anchors are matched against the draft as the earlier ops left it: once a block reading
    // "Budget" is replaced by "Costs", only "Costs" finds it. A new op type needs its own apply
    // overload for this visit to compile.
    for (const auto& op : ops) std::visit([&](const auto& o) { apply(d, o); }, op);
    return std::move(d).release();
}

std::string render_draft_markdown(const std::vector<Block>& blocks, const std::vector<BlockOp>& ops) {
    const auto drafted = apply_block_ops(blocks, ops);
    std::size_t bytes = 0;
    for (const auto& b : drafted) bytes += b.text.size() + 2;
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < drafted.size(); ++i) {
        // The blank line keeps neighbouring blocks separate in the markdown, which is later parsed
        // back into nodes.
        if (i) out += "\n\n";
        out += drafted[i].text;
    }
    return out;
}

qel_loop::BuiltQelProposal assemble_from_block_ops(std::string_view user_prompt, const std::vector<Block>& blocks,
                                                   const Scratchpad& pad) {
    using meeting::grounding::ArtifactType;
    qel_loop::BuiltQelProposal out;
    out.markdown = render_draft_markdown(blocks, pad.draft_ops);
    const auto& verify = pad.verify;

    auto fit = qel_contract::validate_proposed_markdown(out.markdown, "replace");
    // The format check has to run first, as its notes join the concerns, and these in turn feed
    // the benchmark as missing information.
    const auto concerns = proposal_concerns(pad, fit.fit_notes);

    meeting::grounding::QualityBenchmarkInput input(ArtifactType::Note, out.markdown);
    input.title = "Page-editor controller draft";
    input.why_it_matters = std::string(user_prompt);
    input.seed_missing_information = concerns;
    out.benchmark = meeting::grounding::benchmark_artifact(input);

    // A verify score of 0 counts as no score, and the benchmark's is used. The result is divided
    // by ten, so 84 is stored as 8.4.
    const auto score = verify && verify->score != 0 ? verify->score : out.benchmark.score;
    out.quality_score = static_cast<double>(score) / 10.0;
    out.title = pad.plan.empty() ? std::string("Controller draft") : pad.plan.front().description;
    out.rationale = verify && !trim_unicode(verify->summary).empty()
                        ? verify->summary
                        : std::string("Assembled from grounded plan + executed block ops.");

    Json nodes = Json::array();
    for (auto& n : document::markdown_to_fragment_nodes(out.markdown)) nodes.push_back(Json(std::move(n)));
    // Stays null when no verify ran or its verdict is blank.
    Json verdict = nullptr;
    if (verify)
        if (auto v = trim_unicode(verify->verdict); !v.empty()) verdict = std::string(v);

    // A reference into the result, so the assignments below fill out directly.
    Json& p = out.payload;
    p["format"] = "lexical-fragment-v1";
    p["operation"] = "replace";
    p["edit_kind"] = "replace";
    p["markdown"] = out.markdown;
    p["nodes"] = std::move(nodes);
    p["sources"] = Json::array();
    p["target_summary"] = "Controller assembled from gathered facts + plan + verified ops";
    p["concerns"] = concerns;
    p["fit_notes"] = fit.fit_notes;
    p["regression_class"] =
        fit.regression_class ? Json(qel_contract::regression_class_word(*fit.regression_class)) : Json(nullptr);
    p["blocked"] = false;
    p["blocker"] = nullptr;
    p["used_research"] = false;
    p["quality_score"] = out.quality_score;
    // A run that ended without a verify is reported as failed, never as unknown.
    p["verification_status"] = verify ? verify->verification_status : std::string("failed");
    p["verify_verdict"] = std::move(verdict);
    // Without a target contract the criteria are an empty array, while target_contract itself is
    // null.
    p["criteria"] = pad.target_contract ? Json(pad.target_contract->success_criteria) : Json::array();
    p["criteria_fit"] = verify ? member_list(verify->criteria_fit) : Json::array();
    p["missed_anchors"] = verify ? Json(verify->missed_anchors) : Json::array();
    p["target_contract"] = pad.target_contract ? Json(pad.target_contract->as_json()) : Json(nullptr);
    p["progress_events"] = json_list(pad.notes);
    // The run's state beside the proposal. The braces become a JSON object only because every
    // entry is a pair that starts with a string; one entry of another shape would turn the whole
    // value into an array.
    p["controller"] = {{"facts", json_list(pad.facts)},
                       {"plan", json_list(pad.plan)},
                       {"draft_ops", json_list(pad.draft_ops)},
                       {"iter_count", pad.iter_count},
                       {"verify", verify ? Json(to_json(*verify)) : Json(nullptr)}};
    return out;
}

}  // namespace qv::notes::qel_controller
