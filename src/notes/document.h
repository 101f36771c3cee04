// The page document: every note page is one rich-text editor state, stored as JSON text in
// `note_pages.document_json`, and the assistant offers changes to it as markdown plus the nodes
// built from that markdown. This module writes those nodes and reads stored documents back.
//
//   auto nodes = notes::document::markdown_to_fragment_nodes("## Plan\n- [ ] Call Ann");
//   // {"children":[...],"direction":null,"format":"","indent":0,"tag":"h2","type":"heading",...}
//   auto doc = notes::document::blocks_to_document_json(detail.blocks);   // {"root":{...}}
//   auto text = notes::document::document_plain_text(*page.document_json);
//
// Layout of a stored document: {"root": root}, every node an object whose element nodes hold
// their children in "children" (an array, in document order). Nodes written here:
//
//   root       children (block nodes), direction null, format "", indent 0, type "root", version 1
//   paragraph  children (one text node), direction, format, indent, type "paragraph", version
//   heading    as a paragraph, type "heading", tag "h1" | "h2" | "h3"
//   list       children (list items), ..., listType "bullet" | "number" | "check", start 1,
//              tag "ol" for a number list else "ul", type "list"
//   listitem   children (one text node), ..., value (1-based position), checked (check lists only)
//   table      children (table rows), ..., type "table"
//   tablerow   children (table cells), ..., height null, type "tablerow"
//   tablecell  backgroundColor null, children (one paragraph), colSpan 1, ..., headerState 1 in
//              the first row and 0 below, rowSpan 1, type "tablecell", width null
//   text       detail 0, format 0, mode "normal", style "", text, type "text", version 1
//
// Element nodes carry "format" as a string (alignment), text nodes as the number 0. Every key
// is always written, in ascending byte order, without whitespace. The builders return
// ordered_json values whose members are already in that order (one allocation per node instead
// of one per member, which keeps a long note quick to convert); a member added to one later
// goes at its end. Text nodes hold plain text: inline markdown (emphasis, code ticks, links)
// stays in the text as typed. The editor may store more (formatting, images, other node
// types): documents are kept as they come and the readers look only at "root", "children",
// "type", "listType", "checked" and "text".
//
// Readers never fail: text that is not JSON reads as an empty document, keys of the wrong JSON
// type are ignored. Builders accept every string.
//
// Thread rule: pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::notes {
struct NoteBlock;
}

namespace qv::notes::document {

using Node = nlohmann::ordered_json;

Node text_node(std::string_view text);
Node paragraph_node(std::string_view text);
// `tag` is "h1", "h2" or "h3".
Node heading_node(std::string_view tag, std::string_view text);

struct ListItem {
    std::string text;
    std::optional<bool> checked;   // written in check lists only; none writes false
};
// `list_type` is "bullet", "number" or "check".
Node list_node(std::string_view list_type, const std::vector<ListItem>& items);
// Rows are not padded: each row has the cells it was given.
Node table_node(const std::vector<std::vector<std::string>>& rows);

// The item text of a trimmed bullet line ("- ", "* " or "+ " then the text); none when the rest
// begins with "[" (a link line or a checkbox), so those stay paragraphs.
std::optional<std::string_view> bullet_item(std::string_view line);
// The item text of a trimmed ordered line: ASCII digits, "." or ")", a space, then the text.
std::optional<std::string_view> ordered_list_item(std::string_view line);

// The rows of the lines holding "|": separator lines (only "-", ":", "|" and white space) are
// left out; a row is the line trimmed, stripped of its outer "|"s and split at the others,
// each cell trimmed (empty cells kept).
std::vector<std::vector<std::string>> parse_table_rows(std::string_view text);

// Block nodes of the markdown, one per heading, paragraph line, list run or table; a blank
// line ends a run. Never empty: markdown that gives no node is one paragraph holding the
// markdown unchanged.
std::vector<Node> markdown_to_fragment_nodes(std::string_view markdown);

// The document text of a page made from its legacy blocks, in page order. Blank and
// placeholder blocks are skipped; an "action" block is one unchecked check item; a block with
// two or more table rows is a table, the block's other lines paragraphs before and after it;
// any other block is its markdown's nodes. No node at all gives one empty paragraph.
std::string blocks_to_document_json(const std::vector<NoteBlock>& blocks);

// The trimmed non-blank texts of the document, depth first in document order, one per line.
std::string document_plain_text(std::string_view document_text);

// What a save derives from a document: its plain text (as document_plain_text) and its
// checklist lines (as collect_checklists from the root).
struct DocumentText {
    std::string plain;
    std::vector<std::string> checklist_lines;
};

// What a save derives from `document_text`, with one parse, when it is a page document a save
// may store: a JSON object whose only key is "root", holding a node of type "root"; every node
// an object with a string "type", whose "children", where present, is a list of nodes and whose
// "text", where present, is a string; nested no deeper than parse_json reads. Other keys and
// node types are the editor's and pass. Otherwise fails (InvalidArgument) with "Not a page
// document: <what is wrong>".
Result<DocumentText> read_page_document(std::string_view document_text);

// The readers take documents as parsed (core/json_parse.h).

// Appends the trimmed non-blank "text" of the node and of its descendants, depth first.
void collect_text(const nlohmann::json& node, std::vector<std::string>& out);
// Appends "- [x] " or "- [ ] " and the item's texts joined by spaces for every list item at
// any depth inside a check list (nested lists of any type count). Start at the document's
// root node with `inside_check_list` false: only "children" are walked.
void collect_checklists(const nlohmann::json& node, bool inside_check_list, std::vector<std::string>& out);

}  // namespace qv::notes::document
