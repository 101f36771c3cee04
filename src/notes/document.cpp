/*
 * Converts note blocks and markdown into a JSON document tree, and reads plain text and checklist
 * lines back out of such a tree. On the way in, lines become headings, lists, tables and
 * paragraphs, all put together by one builder that needs its members in key order. On the way out,
 * a streaming reader fills a light view of the document; text it refuses is parsed into a full
 * tree instead. The collecting walks and the page checks therefore exist twice, and a change to
 * one has to be made in its twin, or the result would depend on which reader took the text. No
 * state outlives a call.
 */
#include "notes/document.h"

#include <cassert>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/unicode.h"
#include "notes/quality.h"
#include "notes/records.h"

namespace qv::notes::document {
namespace {

using Json = nlohmann::json;

// The mark stands at index 3 in each prefix, and document_check_item relies on that: a space there
// means open, either letter means done.
constexpr std::string_view kCheckPrefixes[] = {"- [ ] ", "- [x] ", "- [X] "};
constexpr std::string_view kBulletPrefixes[] = {"- ", "* ", "+ "};
// Each prefix ends in a space, so "## x" does not match "# " and the order of the entries decides
// nothing. "#### x" matches none of them and ends as a paragraph.
constexpr std::pair<std::string_view, std::string_view> kHeadingPrefixes[] = {
    {"### ", "h3"}, {"## ", "h2"}, {"# ", "h1"}};

// A node built member by member, straight into its storage: the members must come in byte
// order of their keys, which is the order they are written in. (Building from arrays of
// members first cost as much again in temporaries.)
class DocumentObject {
public:
    // `members` only reserves room. A wrong count costs a reallocation or some spare space, not a
    // wrong document.
    explicit DocumentObject(std::size_t members) : node_(Node::value_t::object) { object().reserve(members); }

    template <class V>
    DocumentObject& add(std::string_view key, V&& value) {
        // Comparing with the last key is enough, since each earlier one passed the same test. It
        // also catches a repeated key, which emplace_back would store twice because it does no
        // lookup. In a build with NDEBUG the check is gone and a misplaced member is written where
        // it was added.
        assert((object().empty() || object().back().first < key) && "members come in byte order");
        object().emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<V>(value)));
        return *this;
    }
    // "children", "direction" and "format", which every element carries in that order.
    DocumentObject& head(Node children) {
        // A member that sorts before "children", such as a list item's "checked", has to be added
        // before this call.
        return add("children", std::move(children)).add("direction", nullptr).add("format", "");
    }
    // Moves the node out, so the builder is used up afterwards.
    Node done() { return std::move(node_); }

private:
    Node::object_t& object() { return node_.get_ref<Node::object_t&>(); }
    Node node_;
};

Node document_one(Node child) {
    // The array type is named and the child pushed because a braced list of one value,
    // `Node{child}`, may be taken by the JSON library as a copy of the child.
    Node list(Node::value_t::array);
    list.push_back(std::move(child));
    return list;
}

// An element with no members of its own (paragraph, table, root).
Node document_element(std::string_view type, Node children) {
    return DocumentObject(6).head(std::move(children)).add("indent", 0).add("type", type).add("version", 1).done();
}

// The "root" member of a stored document, or the whole value when it has none.
const Json& document_root(const Json& doc) {
    // Either way the result refers into `doc`, which must outlive it.
    if (!doc.is_object()) return doc;
    auto root = doc.find("root");
    return root != doc.end() ? *root : doc;
}

// What the readers look at of a stored document, read in one pass without building its JSON
// tree (for a long page the tree cost more than the rest of a save): every value in a node's
// place (the document itself, its "root", each element of a "children" list) with the members
// the readers ask for. Everything else is only checked as JSON. As in the tree, a repeated key
// counts with its last value.
struct ViewMember {
    // `present` without `text` means that the member exists with another type. The page check
    // refuses that, while the text collectors pass over it.
    bool present = false;
    bool text = false;   // a string, and `value` holds it
    std::string value;
    bool is(std::string_view want) const { return text && value == want; }
};

struct ViewNode {
    bool object = false;
    ViewMember type, list_type, text;
    bool checked = false;   // "checked" is the boolean true
    // Differs from children_list only when "children" is there but is no array. The page check
    // needs that difference to tell a leaf from a malformed node.
    bool has_children = false;
    bool children_list = false;   // "children" is an array; `children` holds its elements
    // Indices and not pointers, because `nodes` grows during the read and may move its elements.
    std::vector<std::uint32_t> children;
};

struct DocumentView {
    std::vector<ViewNode> nodes;   // nodes[0] is the document value
    std::optional<std::uint32_t> root;   // the node of the document's "root" member
    // The document's distinct keys (a page document has one).
    std::vector<std::string> top_keys;

    // Without a "root" member the walk starts at the document value itself, the same choice
    // document_root makes for the tree.
    const ViewNode& start() const { return nodes[root ? *root : 0]; }
};

// Takes the JSON events in text order. frames_ mirrors the objects and arrays now open, and slot_
// says what the last key read in a node stands for. From these two, each value is given a node,
// put into a member, or skipped.
class DocumentViewReader {
public:
    explicit DocumentViewReader(DocumentView& view) : view_(view) {}

    void null() { scalar(); }
    void boolean(bool b) {
        // slot_ starts as Skip, so the second test, which needs an open frame, is reached only
        // after a key has been read.
        if (slot_ == Slot::Checked && frames_.back().role == Role::Node) {
            view_.nodes[frames_.back().node].checked = b;
            slot_ = Slot::Skip;
            return;
        }
        scalar();
    }
    void number_integer(std::int64_t) { scalar(); }
    void number_unsigned(std::uint64_t) { scalar(); }
    void number_float(double) { scalar(); }
    void string(std::string& s) {
        // A string that is no member can still stand in a node's place: for "children": ["x"]
        // scalar() adds a node whose `object` stays false, which the page check then refuses.
        if (auto* m = member()) {
            m->present = true;
            m->text = true;
            m->value = std::move(s);
            return;
        }
        scalar();
    }
    void key(std::string& k) {
        const Frame& f = frames_.back();
        // Skip frames carry node 0 as filler. Without this return, the keys of a skipped object
        // would be added to top_keys as if they were the document's own.
        if (f.role != Role::Node) return;
        if (f.node == 0 && std::find(view_.top_keys.begin(), view_.top_keys.end(), k) == view_.top_keys.end())
            view_.top_keys.push_back(k);
        const std::string_view name(k);
        // "root" has a meaning only in the document object; deeper down it is an ordinary key
        // whose value is skipped.
        slot_ = name == "text"       ? Slot::Text
                : name == "type"     ? Slot::Type
                : name == "listType" ? Slot::ListType
                : name == "checked"  ? Slot::Checked
                : name == "children" ? Slot::Children
                : name == "root" && f.node == 0 ? Slot::Root
                                                : Slot::Skip;
    }
    void start_object() {
        // An object in a node's place opens a Node frame and any other a Skip frame. Skipped
        // values need a frame too, because each closing event pops one.
        if (auto node = new_node()) {
            view_.nodes[*node].object = true;
            frames_.push_back({Role::Node, *node});
            return;
        }
        value_not_kept();
        frames_.push_back({Role::Skip, 0});
    }
    void start_array() {
        if (slot_ == Slot::Children && frames_.back().role == Role::Node) {
            const auto node = frames_.back().node;
            auto& n = view_.nodes[node];
            n.has_children = true;
            n.children_list = true;
            // A repeated "children" starts over. The nodes of the earlier list stay in
            // view_.nodes, but this node no longer points to them.
            n.children.clear();
            frames_.push_back({Role::Children, node});
            return;
        }
        // An array where a node belongs, for instance a document that is just [], gets a node with
        // `object` false, and its contents are skipped.
        if (new_node()) {
            frames_.push_back({Role::Skip, 0});
            return;
        }
        value_not_kept();
        frames_.push_back({Role::Skip, 0});
    }
    void end_object() { frames_.pop_back(); }
    void end_array() { frames_.pop_back(); }

private:
    enum class Role : std::uint8_t { Node, Children, Skip };
    enum class Slot : std::uint8_t { Text, Type, ListType, Checked, Children, Root, Skip };
    struct Frame {
        Role role;
        std::uint32_t node;
    };

    // The member the next value fills, when it is one the readers use.
    ViewMember* member() {
        // The role is tested before the slot, because inside a "children" array slot_ may still
        // hold the last key of an element that has closed.
        if (frames_.empty() || frames_.back().role != Role::Node) return nullptr;
        auto& n = view_.nodes[frames_.back().node];
        switch (slot_) {
            case Slot::Text: return &n.text;
            case Slot::Type: return &n.type;
            case Slot::ListType: return &n.list_type;
            default: return nullptr;
        }
    }

    // A value in a node's place gets a node: the document, its "root", a child.
    std::optional<std::uint32_t> new_node() {
        const auto index = static_cast<std::uint32_t>(view_.nodes.size());
        // With no frame open the value is the document itself. It arrives first and so gets index
        // 0, which key() and start() rely on.
        if (!frames_.empty()) {
            const Frame& f = frames_.back();
            // The parent is linked as each value arrives, so children keep the order of the text.
            // A second "root" simply overwrites the index of the first.
            if (f.role == Role::Children) view_.nodes[f.node].children.push_back(index);
            else if (f.role == Role::Node && slot_ == Slot::Root) view_.root = index;
            else return std::nullopt;
        }
        view_.nodes.emplace_back();
        return index;
    }

    // A value of another type than the member wants: the member is there but not text, a
    // "checked" is not true, a "children" is no list.
    void value_not_kept() {
        if (auto* m = member()) {
            m->present = true;
            m->text = false;
            m->value.clear();
            return;
        }
        if (frames_.empty() || frames_.back().role != Role::Node) return;
        auto& n = view_.nodes[frames_.back().node];
        if (slot_ == Slot::Checked) n.checked = false;
        // The elements are cleared as well, so a list followed by a repeated "children" of another
        // type leaves nothing for the collectors to walk.
        if (slot_ == Slot::Children) {
            n.has_children = true;
            n.children_list = false;
            n.children.clear();
        }
    }

    void scalar() {
        // Node position comes first: a null or number among "children" must leave a node behind,
        // or the page check could not see it.
        if (new_node()) return;
        value_not_kept();
    }

    DocumentView& view_;
    std::vector<Frame> frames_;
    // Means something only while the innermost frame is a Node. There a key comes before each
    // value and sets it afresh, so a value left over from a closed inner object does no harm.
    Slot slot_ = Slot::Skip;
};

// Fails where the text is not JSON the fast reader reads: the caller then asks parse_json,
// which decides (a byte-order mark and the like) and is otherwise refused as well.
bool read_document_view(std::string_view text, DocumentView& view) {
    // After a failure the view may be partly filled, so it may be used only when this returns
    // true. The depth limit passed to the reader also bounds the recursion of the walks below.
    DocumentViewReader reader(view);
    return read_json(text, reader, kJsonMaxDepth);
}

// A node's own text comes before that of its children, so the pieces appear in document order.
// collect_text has to visit and trim in the same way.
void view_collect_text(const DocumentView& view, const ViewNode& node, std::vector<std::string>& out) {
    if (!node.object) return;
    if (node.text.text)
        if (auto t = trim_unicode(node.text.value); !t.empty()) out.emplace_back(t);
    if (node.children_list)
        for (auto child : node.children) view_collect_text(view, view.nodes[child], out);
}

void view_collect_checklists(const DocumentView& view, const ViewNode& node, bool inside_check_list,
                             std::vector<std::string>& out) {
    if (!node.object) return;
    // Once set, the flag is handed down and not cleared, so the items of a bullet list nested
    // inside a check list count as checklist lines too.
    const bool inside = inside_check_list || (node.type.is("list") && node.list_type.is("check"));
    if (inside && node.type.is("listitem")) {
        std::vector<std::string> texts;
        view_collect_text(view, node, texts);
        // An unchecked item with the texts "Call" and "Ann" gives "- [ ] Call Ann"; an item
        // without text gives no line.
        if (!texts.empty()) out.push_back((node.checked ? "- [x] " : "- [ ] ") + join(texts, " "));
    }
    if (node.children_list)
        for (auto child : node.children) view_collect_checklists(view, view.nodes[child], inside, out);
}

bool document_has_pipe(std::string_view line) { return line.find('|') != std::string_view::npos; }

bool document_is_separator(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        char32_t c = 0;
        // Moves by code point because the whitespace test covers Unicode spaces of several bytes.
        // "|---|:-:|" passes, and so does "| |", since bars and blanks alone also count as a
        // separator.
        i += code_point_at(line, i, c);
        if (c != '-' && c != ':' && c != '|' && !is_unicode_whitespace(c)) return false;
    }
    return true;
}

void document_append_row(std::string_view line, std::vector<std::vector<std::string>>& rows) {
    // A line without a bar is passed over and does not end the table, so rows on both sides of it
    // land in the same list.
    if (!document_has_pipe(line)) return;
    auto t = trim_unicode(line);
    if (document_is_separator(t)) return;
    while (t.starts_with('|')) t.remove_prefix(1);
    while (t.ends_with('|')) t.remove_suffix(1);
    // The outer bars are gone by now, otherwise a row would begin and end with an empty cell: "| a
    // | b |" gives "a" and "b".
    std::vector<std::string> row;
    for (auto cell : split(t, '|')) row.emplace_back(trim_unicode(cell));
    rows.push_back(std::move(row));
}

std::optional<std::string_view> document_check_item(std::string_view t, bool& checked) {
    for (auto prefix : kCheckPrefixes) {
        if (!t.starts_with(prefix)) continue;
        checked = prefix[3] != ' ';
        return trim_unicode(t.substr(prefix.size()));
    }
    return std::nullopt;
}

// The run of lines from `i` whose trimmed forms `item` maps, as one list node; `i` ends past it.
template <class Item>
Node document_list_run(std::string_view list_type, const std::vector<std::string_view>& lines, std::size_t& i,
                       Item&& item) {
    // The caller has already matched line `i` with the same rule as `item`, so at least one line
    // is consumed. An `item` that refused that line would leave `i` in place, and
    // markdown_to_fragment_nodes would loop forever.
    std::vector<ListItem> items;
    for (; i < lines.size(); ++i) {
        auto t = trim_unicode(lines[i]);
        bool checked = false;
        auto text = item(t, checked);
        // A blank line matches no list rule and so ends the run; items after it start a new list.
        if (!text) break;
        items.push_back(ListItem{.text = std::string(*text),
                                 .checked = list_type == "check" ? std::optional<bool>(checked) : std::nullopt});
    }
    return list_node(list_type, items);
}

// A legacy block of table rows among other lines: the lines before the first "|" line, the
// table, then every other line after it, so none of the block's text is lost.
void document_table_block(std::string_view content, const std::vector<std::vector<std::string>>& rows,
                          Node& children) {
    auto lines = split_lines(content);
    // `rows` comes from the whole content, so all its rows go into one table. The lines "Costs",
    // "|a|b|", "note", "|1|2|" give the paragraph "Costs", a table of two rows, then the paragraph
    // "note".
    std::size_t first = 0;
    while (first < lines.size() && !document_has_pipe(lines[first])) ++first;
    for (std::size_t i = 0; i < first; ++i)
        if (auto t = trim_unicode(lines[i]); !t.empty()) children.push_back(paragraph_node(t));
    children.push_back(table_node(rows));
    for (std::size_t i = first; i < lines.size(); ++i)
        if (auto t = trim_unicode(lines[i]); !t.empty() && !document_has_pipe(lines[i]))
            children.push_back(paragraph_node(t));
}

}  // namespace

Node text_node(std::string_view text) {
    return DocumentObject(7)
        .add("detail", 0)
        .add("format", 0)
        .add("mode", "normal")
        .add("style", "")
        .add("text", text)
        .add("type", "text")
        .add("version", 1)
        .done();
}

Node paragraph_node(std::string_view text) { return document_element("paragraph", document_one(text_node(text))); }

Node heading_node(std::string_view tag, std::string_view text) {
    return DocumentObject(7)
        .head(document_one(text_node(text)))
        .add("indent", 0)
        .add("tag", tag)
        .add("type", "heading")
        .add("version", 1)
        .done();
}

Node list_node(std::string_view list_type, const std::vector<ListItem>& items) {
    const bool check = list_type == "check";
    Node children(Node::value_t::array);
    children.get_ref<Node::array_t&>().reserve(items.size());
    // Items are numbered from 1 in "value", in step with "start", whatever number the source line
    // had: a list that opens with "5. a" stores 1 for it.
    for (std::size_t i = 0; i < items.size(); ++i) {
        DocumentObject item(8);
        // An item with no `checked` value is stored as open. Other list types get no such member
        // at all.
        if (check) item.add("checked", items[i].checked.value_or(false));
        children.push_back(item.head(document_one(text_node(items[i].text)))
                               .add("indent", 0)
                               .add("type", "listitem")
                               .add("value", i + 1)
                               .add("version", 1)
                               .done());
    }
    // Check lists share the "ul" tag with bullets, so "listType" is what tells them apart when the
    // checklist lines are collected.
    return DocumentObject(9)
        .head(std::move(children))
        .add("indent", 0)
        .add("listType", list_type)
        .add("start", 1)
        .add("tag", list_type == "number" ? "ol" : "ul")
        .add("type", "list")
        .add("version", 1)
        .done();
}

Node table_node(const std::vector<std::vector<std::string>>& rows) {
    Node table_rows(Node::value_t::array);
    table_rows.get_ref<Node::array_t&>().reserve(rows.size());
    // The first row is marked as the header, whether or not the text had a line of dashes below
    // it.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Node cells(Node::value_t::array);
        cells.get_ref<Node::array_t&>().reserve(rows[r].size());
        // head() cannot be used for a cell, because "colSpan" sorts between "children" and
        // "direction". The cell's text sits in a paragraph of its own.
        for (const auto& text : rows[r])
            cells.push_back(DocumentObject(11)
                                .add("backgroundColor", nullptr)
                                .add("children", document_one(paragraph_node(text)))
                                .add("colSpan", 1)
                                .add("direction", nullptr)
                                .add("format", "")
                                .add("headerState", r == 0 ? 1 : 0)
                                .add("indent", 0)
                                .add("rowSpan", 1)
                                .add("type", "tablecell")
                                .add("version", 1)
                                .add("width", nullptr)
                                .done());
        table_rows.push_back(DocumentObject(7)
                                 .head(std::move(cells))
                                 .add("height", nullptr)
                                 .add("indent", 0)
                                 .add("type", "tablerow")
                                 .add("version", 1)
                                 .done());
    }
    return document_element("table", std::move(table_rows));
}

// Expects a line without leading spaces, as the callers here pass it; an indented bullet matches
// no prefix.
std::optional<std::string_view> bullet_item(std::string_view line) {
    for (auto prefix : kBulletPrefixes) {
        if (!line.starts_with(prefix)) continue;
        auto rest = trim_unicode(line.substr(prefix.size()));
        // Text that opens with a bracket is refused, so "- [ ]" with nothing after it ends as a
        // paragraph and not as a bullet reading "[ ]".
        if (rest.starts_with('[')) return std::nullopt;
        return rest;
    }
    return std::nullopt;
}

std::optional<std::string_view> ordered_list_item(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // The size test protects the two reads on the next line, as the mark and the space must both
    // exist. "12) Buy" has two digits, the mark at 2, the space at 3 and yields "Buy"; "2024.5"
    // fails for want of the space.
    if (digits == 0 || digits + 2 > line.size()) return std::nullopt;
    if ((line[digits] != '.' && line[digits] != ')') || line[digits + 1] != ' ') return std::nullopt;
    return trim_unicode(line.substr(digits + 2));
}

std::vector<std::vector<std::string>> parse_table_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    // Separators and lines without a bar add no row, so the size of the result counts header and
    // data rows only.
    for (auto line : split_lines(text)) document_append_row(line, rows);
    return rows;
}

std::vector<Node> markdown_to_fragment_nodes(std::string_view markdown) {
    const auto lines = split_lines(markdown);
    std::vector<Node> nodes;
    std::size_t i = 0;
    // Each turn must move `i` by at least one line: the table and list branches set it past their
    // run, the others add one.
    while (i < lines.size()) {
        const auto t = trim_unicode(lines[i]);
        if (t.empty()) {
            ++i;
            continue;
        }
        if (document_has_pipe(t) && i + 1 < lines.size() && lines[i + 1].find("---") != std::string_view::npos) {
            // A separate index, so that a failed attempt leaves `i` on its line. A header with
            // only its dashes below gives one row, and both lines then fall through to the rules
            // further down.
            std::size_t end = i;
            std::vector<std::vector<std::string>> rows;
            for (; end < lines.size() && document_has_pipe(lines[end]); ++end) document_append_row(lines[end], rows);
            if (rows.size() >= 2) {
                nodes.push_back(table_node(rows));
                i = end;
                continue;
            }
        }
        bool heading = false;
        for (auto [prefix, tag] : kHeadingPrefixes) {
            if (!t.starts_with(prefix)) continue;
            // The prefix is removed as often as it repeats, so "# # Title" gives the heading
            // "Title".
            auto text = t;
            while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
            nodes.push_back(heading_node(tag, trim_unicode(text)));
            heading = true;
            break;
        }
        if (heading) {
            ++i;
            continue;
        }
        bool checked = false;
        if (document_check_item(t, checked)) {
            // No ++i follows, as document_list_run has already moved `i` to the first line after
            // the list.
            nodes.push_back(document_list_run("check", lines, i, document_check_item));
            continue;
        }
        if (ordered_list_item(t)) {
            // The lambda exists only to fit the mapper's signature; ordered items have no checked
            // state to report.
            nodes.push_back(document_list_run("number", lines, i,
                                              [](std::string_view l, bool&) { return ordered_list_item(l); }));
            continue;
        }
        if (bullet_item(t)) {
            nodes.push_back(
                document_list_run("bullet", lines, i, [](std::string_view l, bool&) { return bullet_item(l); }));
            continue;
        }
        nodes.push_back(paragraph_node(t));
        ++i;
    }
    // Input without a line of text still yields one paragraph holding it as it came, so the result
    // is never empty.
    if (nodes.empty()) nodes.push_back(paragraph_node(markdown));
    return nodes;
}

std::string blocks_to_document_json(const std::vector<NoteBlock>& blocks) {
    Node children(Node::value_t::array);
    for (const auto& block : blocks) {
        const auto content = trim_unicode(block.content);
        // Blank and placeholder blocks leave nothing in the document, not even an empty paragraph.
        if (content.empty() || quality::is_placeholder_or_low_value(content)) continue;
        if (block.kind == "action") {
            // The whole content becomes the text of a single open item, line breaks included;
            // markdown inside an action block is not interpreted.
            children.push_back(list_node("check", {ListItem{.text = std::string(content), .checked = false}}));
            continue;
        }
        // Tried before the markdown path because two rows are enough here, while that path also
        // asks for a "---" line right after the first one.
        if (auto rows = parse_table_rows(content); rows.size() >= 2) {
            document_table_block(content, rows, children);
            continue;
        }
        for (auto& node : markdown_to_fragment_nodes(content)) children.push_back(std::move(node));
    }
    // Reached when there were no blocks or none was kept; "children" then holds one blank
    // paragraph and is never an empty list.
    if (children.empty()) children.push_back(paragraph_node(""));
    return dump_json(DocumentObject(1).add("root", document_element("root", std::move(children))).done());
}

std::string document_plain_text(std::string_view document_text) {
    if (DocumentView view; read_document_view(document_text, view)) {
        std::vector<std::string> texts;
        view_collect_text(view, view.start(), texts);
        return join(texts, "\n");
    }
    auto parsed = parse_json(document_text);
    // Unreadable text gives an empty string, the same as a document without text. A caller that
    // must tell the two apart needs read_page_document.
    if (!parsed) return {};
    std::vector<std::string> texts;
    collect_text(document_root(*parsed), texts);
    return join(texts, "\n");
}

namespace {

// Why a page document a save may store is refused, checked on the view as read_page_document
// checks the tree: the same rules in the same order, so the same first fault is named.
std::optional<std::string_view> view_page_refusal(const DocumentView& view) {
    // nodes[0] exists because a successful read has seen a value. top_keys holds distinct keys, so
    // a document that writes "root" twice still counts as having one.
    if (!view.nodes[0].object || view.top_keys.size() != 1 || !view.root)
        return "it must be an object whose only key is \"root\"";
    const ViewNode& root = view.nodes[*view.root];
    if (!root.object || !root.type.is("root")) return "\"root\" is not a root node";
    if (!root.children_list) return "the root node has no \"children\" list";
    // The pointers stay valid because the view no longer grows. The child pushed last is examined
    // first, here and in the tree version, and that order decides which of several faults is
    // named.
    std::vector<const ViewNode*> pending{&root};
    while (!pending.empty()) {
        const ViewNode& node = *pending.back();
        pending.pop_back();
        if (!node.object) return "a child is not a node object";
        if (!node.type.text) return "a node has no \"type\" text";
        // A node without "text" is allowed, so its presence is tested before its type.
        if (node.text.present && !node.text.text) return "a node's \"text\" is not text";
        if (node.has_children) {
            if (!node.children_list) return "a node's \"children\" is not a list";
            for (auto child : node.children) pending.push_back(&view.nodes[child]);
        }
    }
    return std::nullopt;
}

}  // namespace

Result<DocumentText> read_page_document(std::string_view document_text) {
    auto refuse = [](std::string_view why) {
        return std::unexpected(Error(fmt::format("Not a page document: {}", why), ErrorKind::InvalidArgument));
    };
    // Handled ahead of both readers, so blank input gets its own message and not a parser's.
    if (trim_unicode(document_text).empty()) return refuse("it is empty");
    if (DocumentView view; read_document_view(document_text, view)) {
        // Once the fast reader has accepted the JSON this verdict is final; the tree below is
        // built only for text that it refused.
        if (auto why = view_page_refusal(view)) return refuse(*why);
        std::vector<std::string> texts;
        view_collect_text(view, view.start(), texts);
        DocumentText out{.plain = join(texts, "\n"), .checklist_lines = {}};
        view_collect_checklists(view, view.start(), false, out.checklist_lines);
        return out;
    }
    auto parsed = parse_json(document_text);
    if (!parsed) return refuse(parsed.error().message());
    if (!parsed->is_object() || parsed->size() != 1 || !parsed->contains("root"))
        return refuse("it must be an object whose only key is \"root\"");
    const Json& root = (*parsed)["root"];
    // value() throws on anything but an object, so that test has to come first. An absent "type"
    // gives null, which differs from "root" and is refused.
    if (!root.is_object() || root.value("type", Json()) != "root") return refuse("\"root\" is not a root node");
    if (auto children = root.find("children"); children == root.end() || !children->is_array())
        return refuse("the root node has no \"children\" list");
    // Depth is bounded by the parse; an explicit stack keeps the walk off the call stack anyway.
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json& node = *pending.back();
        pending.pop_back();
        if (!node.is_object()) return refuse("a child is not a node object");
        if (auto type = node.find("type"); type == node.end() || !type->is_string())
            return refuse("a node has no \"type\" text");
        if (auto text = node.find("text"); text != node.end() && !text->is_string())
            return refuse("a node's \"text\" is not text");
        if (auto children = node.find("children"); children != node.end()) {
            if (!children->is_array()) return refuse("a node's \"children\" is not a list");
            for (const auto& child : *children) pending.push_back(&child);
        }
    }
    std::vector<std::string> texts;
    collect_text(root, texts);
    DocumentText out{.plain = join(texts, "\n"), .checklist_lines = {}};
    collect_checklists(root, false, out.checklist_lines);
    return out;
}

// Goes down through "children" only, so a "text" held under another member is not collected.
void collect_text(const Json& node, std::vector<std::string>& out) {
    if (!node.is_object()) return;
    if (auto text = node.find("text"); text != node.end() && text->is_string())
        if (auto t = trim_unicode(text->get_ref<const std::string&>()); !t.empty()) out.emplace_back(t);
    if (auto children = node.find("children"); children != node.end() && children->is_array())
        for (const auto& child : *children) collect_text(child, out);
}

void collect_checklists(const Json& node, bool inside_check_list, std::vector<std::string>& out) {
    if (!node.is_object()) return;
    // Answers false for an absent member or one that is no string, and compares without copying
    // the text.
    auto is = [&](std::string_view key, std::string_view value) {
        auto it = node.find(key);
        return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == value;
    };
    const bool inside = inside_check_list || (is("type", "list") && is("listType", "check"));
    if (inside && is("type", "listitem")) {
        std::vector<std::string> texts;
        collect_text(node, texts);
        if (!texts.empty()) {
            auto checked = node.find("checked");
            // Only the boolean true counts as done. A "checked" of 1 or "true" leaves the item
            // open, as it does in the view.
            bool done = checked != node.end() && checked->is_boolean() && checked->get<bool>();
            out.push_back((done ? "- [x] " : "- [ ] ") + join(texts, " "));
        }
    }
    if (auto children = node.find("children"); children != node.end() && children->is_array())
        for (const auto& child : *children) collect_checklists(child, inside, out);
}

}  // namespace qv::notes::document
