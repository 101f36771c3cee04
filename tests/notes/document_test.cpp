/*
 * Checks how note documents are built from Markdown and from older blocks, and how text and
 * checklist lines are read back out of them. Exact JSON strings pin down the stored form of the
 * nodes, while a short notation describes larger results where only structure and text matter. The
 * reader tests then compare the direct reading of a document with what its parsed tree gives,
 * including for damaged or oddly ordered input. Both the notation and the tree comparison depend
 * on helpers in the code under test, such as the node builders and the two collectors.
 */
#include "notes/document.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "notes/records.h"

namespace qv::notes::document {
namespace {

using Json = nlohmann::json;

// The stored forms, key by key, as the editor reads them.
std::string golden_text(std::string_view text) {
    // The text is pasted in as it is, so callers must pass text that needs no JSON escaping.
    // Doubled braces are how the format string writes a single one.
    return fmt::format(R"({{"detail":0,"format":0,"mode":"normal","style":"","text":"{}","type":"text","version":1}})",
                       text);
}
std::string golden_paragraph(std::string_view text) {
    return fmt::format(R"({{"children":[{}],"direction":null,"format":"","indent":0,"type":"paragraph","version":1}})",
                       golden_text(text));
}
// A cell does not hold its text directly but through a paragraph. The header argument is 1 for
// cells of the first row and 0 for the others.
std::string golden_cell(std::string_view text, int header) {
    return fmt::format(
        R"({{"backgroundColor":null,"children":[{}],"colSpan":1,"direction":null,"format":"","headerState":{},)"
        R"("indent":0,"rowSpan":1,"type":"tablecell","version":1,"width":null}})",
        golden_paragraph(text), header);
}
// Takes the cells already joined with commas, so a row of any width can be built from the same
// form.
std::string golden_row(const std::string& cells) {
    return fmt::format(
        R"({{"children":[{}],"direction":null,"format":"","height":null,"indent":0,"type":"tablerow","version":1}})",
        cells);
}

// Wraps the nodes in one array, so a missing or extra node shows in the comparison as well as a
// wrong one.
std::string dump(const std::vector<Node>& nodes) { return Node(nodes).dump(); }

// A short form of block nodes for the cases: p"x", h2"x", bullet(1"a" 2"b"), check([x]1"a"),
// table(a|b / c|d).
template <class J>
std::string shape(const J& n);
// A template, because the same notation is used for the nodes the builders return and for
// documents parsed back from text. The declaration of shape comes first since this function calls
// it for each node.
template <class J>
std::string shape_all(const std::vector<J>& nodes) {
    std::string out;
    for (const auto& n : nodes) out += (out.empty() ? "" : ", ") + shape(n);
    return out;
}
// Looks only at the first child, which is where the builders put the text of paragraphs, headings
// and list items. An element without children does not fit this helper.
template <class J>
std::string text_of(const J& element) {
    return element["children"][0]["text"].template get<std::string>();
}
// Turns a block node into the notation used by the cases. The list type is followed by its start
// number, so two bullets come out as bullet@1(1"a" 2"b"). A type it does not know is printed by
// name alone, which makes an unexpected node visible.
template <class J>
std::string shape(const J& n) {
    const auto type = n["type"].template get<std::string>();
    if (type == "paragraph") return fmt::format("p\"{}\"", text_of(n));
    if (type == "heading") return fmt::format("{}\"{}\"", n["tag"].template get<std::string>(), text_of(n));
    if (type == "list") {
        std::string items;
        for (const auto& item : n["children"]) {
            if (!items.empty()) items += " ";
            // Printed only when the key is present, so a bullet or numbered item that wrongly
            // carried a checked flag would show a box and fail the case.
            if (item.contains("checked")) items += item["checked"].template get<bool>() ? "[x]" : "[ ]";
            items += fmt::format("{}\"{}\"", item["value"].template get<int>(), text_of(item));
        }
        return fmt::format("{}@{}({})", n["listType"].template get<std::string>(), n["start"].template get<int>(), items);
    }
    if (type == "table") {
        std::string rows;
        for (const auto& row : n["children"]) {
            if (!rows.empty()) rows += " / ";
            std::string cells;
            for (const auto& cell : row["children"]) {
                if (!cells.empty()) cells += "|";
                // One step further down than the other elements: the cell's first child is the
                // paragraph, and the text is inside that.
                cells += text_of(cell["children"][0]);
            }
            rows += cells;
        }
        return fmt::format("table({})", rows);
    }
    return type;
}

// Whole strings are compared, so this fixes the order of the keys and not only their values. A key
// that is added, dropped or moved changes the stored form and fails here.
TEST(DocumentNodes, EveryKeyIsWrittenInByteOrder) {
    EXPECT_EQ(text_node("a").dump(), golden_text("a"));
    EXPECT_EQ(paragraph_node("").dump(), golden_paragraph(""));
    EXPECT_EQ(heading_node("h2", "Plan").dump(),
              fmt::format(R"({{"children":[{}],"direction":null,"format":"","indent":0,"tag":"h2","type":"heading",)"
                          R"("version":1}})",
                          golden_text("Plan")));
    // The checked part is passed as a ready fragment with its trailing comma, or as nothing,
    // because the key is absent altogether outside check lists. It stands before "children", where
    // byte order puts it.
    auto item = [](std::string_view text, int value, std::string_view checked) {
        return fmt::format(R"({{{}"children":[{}],"direction":null,"format":"","indent":0,"type":"listitem",)"
                           R"("value":{},"version":1}})",
                           checked, golden_text(text), value);
    };
    // An item with no flag becomes false in a check list, so each of its items carries a definite
    // state. Values count up from 1.
    EXPECT_EQ(list_node("check", {{"a", std::nullopt}, {"b", true}}).dump(),
              fmt::format(R"({{"children":[{},{}],"direction":null,"format":"","indent":0,"listType":"check",)"
                          R"("start":1,"tag":"ul","type":"list","version":1}})",
                          item("a", 1, R"("checked":false,)"), item("b", 2, R"("checked":true,)")));
    // The flag is given as true but does not appear in the output: a numbered list ignores it.
    EXPECT_EQ(list_node("number", {{"a", true}}).dump(),
              fmt::format(R"({{"children":[{}],"direction":null,"format":"","indent":0,"listType":"number",)"
                          R"("start":1,"tag":"ol","type":"list","version":1}})",
                          item("a", 1, "")));
}

// The separator line only marks the table and leaves no row behind, so three lines give two rows.
// The colons that ask for centring have no effect on the nodes.
TEST(DocumentNodes, AHeaderSeparatorAndRowMakeATableOfTwoRows) {
    auto nodes = markdown_to_fragment_nodes("| Name | Role |\n|---|:---:|\n| Ann | Lead |");
    const auto table = fmt::format(
        R"({{"children":[{},{}],"direction":null,"format":"","indent":0,"type":"table","version":1}})",
        golden_row(golden_cell("Name", 1) + "," + golden_cell("Role", 1)),
        golden_row(golden_cell("Ann", 0) + "," + golden_cell("Lead", 0)));
    EXPECT_EQ(dump(nodes), "[" + table + "]");
}

TEST(DocumentNodes, MarkdownBecomesBlockNodes) {
    struct Case {
        const char* name;
        std::string markdown;
        std::string want;
    };
    // Text is never dropped for failing a rule; it falls back to a paragraph. So "- [ ]" without
    // text, "1.c" without a space and a heading of four marks stay readable as written. A blank
    // line ends a run, so "3. c" opens a new list that starts at 1 again, as does the list that
    // began with 7. Rows keep their own width and are not padded. Items with a checkbox and plain
    // bullets go into separate lists. One expected value uses a longer raw-string delimiter
    // because it contains a bracket followed by a quote.
    const Case cases[] = {
        {"empty", "", R"(p"")"},
        {"blank_lines_kept_whole", "\n  \n\t\n", "p\"\n  \n\t\n\""},
        {"header_and_separator_only", "| a | b |\n| --- | --- |", R"(p"| a | b |", p"| --- | --- |")"},
        {"pipe_without_separator_after", " a | b \nnext", R"(p"a | b", p"next")"},
        {"separator_needs_three_dashes", "| a |\n| -- |\n| 1 |", R"(p"| a |", p"| -- |", p"| 1 |")"},
        {"table_then_text", "| a |\n| --- |\n| 1 |\n| 2 |\nAfter", R"(table(a / 1 / 2), p"After")"},
        {"ragged_rows_kept", "|a|b|c|\n|---|\n|1| |", "table(a|b|c / 1|)"},
        {"numbered_runs_split_by_blank", "1. a\n2. b\n\n3. c", R"(number@1(1"a" 2"b"), number@1(1"c"))"},
        {"numbers_with_parens", "7) a\n10. b\n1.c", R"(number@1(1"a" 2"b"), p"1.c")"},
        {"checks_then_bullets", "- [ ] a\n- [X] b\n- [x]  c \n- d",
         R"(check@1([ ]1"a" [x]2"b" [x]3"c"), bullet@1(1"d"))"},
        {"empty_checkbox", "  - [ ]  ", R"(p"- [ ]")"},
        {"bullets_of_three_marks", "* one\n+ two\n   - three", R"(bullet@1(1"one" 2"two" 3"three"))"},
        {"link_and_star_checkbox_lines", "- [link](x)\n* [ ] x", R"~(p"- [link](x)", p"* [ ] x")~"},
        {"repeated_heading_marks", "### ### Title", R"(h3"Title")"},
        {"heading_levels", "# One\n##  Two \n#### Four\n####x\n#x", R"(h1"One", h2"Two", p"#### Four", p"####x", p"#x")"},
        {"inline_markup_kept", "**Bold** and `code`", R"(p"**Bold** and `code`")"},
        {"crlf_lines", "a\r\nb\r\n", R"(p"a", p"b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape_all(markdown_to_fragment_nodes(c.markdown)), c.want);
    }
}

TEST(DocumentNodes, ListItemsAndTableRowsFollowTheirLineRules) {
    // The rules decide line by line. A bullet needs a space after its mark, and text that begins
    // with a checkbox is turned down here so that it can become a check item instead.
    EXPECT_EQ(bullet_item("- a "), "a");
    EXPECT_EQ(bullet_item("-a"), std::nullopt);
    EXPECT_EQ(bullet_item("-  [x] done"), std::nullopt);
    // The digits must open the line, the dot must follow them at once, and some text must come
    // after it; each refusal below breaks one of these.
    EXPECT_EQ(ordered_list_item("12. a"), "a");
    EXPECT_EQ(ordered_list_item("1 . a"), std::nullopt);
    EXPECT_EQ(ordered_list_item("a1. b"), std::nullopt);
    EXPECT_EQ(ordered_list_item("1."), std::nullopt);
    // The line without a pipe and the separator line give no row. In the second line both leading
    // pipes are taken off, so "a" comes first, and the empty fields after it are kept, three cells
    // in all. The last line shows that a wide space and a no-break space are trimmed too.
    EXPECT_EQ(parse_table_rows("no pipe\n|| a ||  |\n | :--: | -- |\n|\u3000x\u00a0|"),
              (std::vector<std::vector<std::string>>{{"a", "", ""}, {"x"}}));
}

// Sets only the two fields these tests vary and leaves the rest of the block at its defaults.
NoteBlock legacy(std::string kind, std::string content) {
    NoteBlock b;
    b.kind = std::move(kind);
    b.content = std::move(content);
    return b;
}

// Parses the finished document text and describes the root's children, so the cases test what
// would be stored and not the nodes on their way there.
std::string root_shape(const std::string& document) {
    auto root = Json::parse(document)["root"];
    std::vector<Json> children(root["children"].begin(), root["children"].end());
    return shape_all(children);
}

// A document needs at least one paragraph, so having nothing to show still gives an empty one.
TEST(LegacyBlocks, NoBlocksGiveOneEmptyParagraph) {
    const auto want = fmt::format(
        R"({{"root":{{"children":[{}],"direction":null,"format":"","indent":0,"type":"root","version":1}}}})",
        golden_paragraph(""));
    EXPECT_EQ(blocks_to_document_json({}), want);
    EXPECT_EQ(blocks_to_document_json({legacy("text", "  \n "), legacy("text", "TBD"), legacy("action", "Todo")}),
              want);
}

TEST(LegacyBlocks, EachBlockBecomesItsNodesInPageOrder) {
    struct Case {
        const char* name;
        std::vector<NoteBlock> blocks;
        std::string want;
    };
    // An action block is taken whole as one unchecked item: its text is trimmed, but the leading
    // dash stays, since it is not read as Markdown. In the other blocks two lines with pipes are
    // enough for a table, even without a separator, while a single one goes through the Markdown
    // rules. The table stands where its first row was, so in the last case "c | d" moves up to
    // join "a | b" and "middle line" follows.
    const Case cases[] = {
        {"action_is_one_unchecked_item", {legacy("action", "  - Call Ann about the contract\n")},
         R"(check@1([ ]1"- Call Ann about the contract"))"},
        {"two_pipe_lines_are_a_table", {legacy("text", "Owner | Task\nAnn | Contract")},
         "table(Owner|Task / Ann|Contract)"},
        {"one_pipe_line_is_markdown", {legacy("text", "Owner | Task")}, R"(p"Owner | Task")"},
        {"markdown_block", {legacy("decision", "## Launch plan\n- Ship on the 17th")},
         R"(h2"Launch plan", bullet@1(1"Ship on the 17th"))"},
        {"placeholder_skipped_between",
         {legacy("text", "Ship the release on Friday"), legacy("text", "[Owner]"), legacy("quote", "Keep the old rate")},
         R"(p"Ship the release on Friday", p"Keep the old rate")"},
        // The table's rows and every other line of the block, in their order.
        {"text_around_a_table",
         {legacy("table", "Pricing review\n| Plan | Price |\n|---|---|\n| Pro | 12 |\nAgreed on Monday")},
         R"(p"Pricing review", table(Plan|Price / Pro|12), p"Agreed on Monday")"},
        {"text_between_table_lines", {legacy("text", "a | b\nmiddle line\nc | d\n\nend line")},
         R"(table(a|b / c|d), p"middle line", p"end line")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(root_shape(blocks_to_document_json(c.blocks)), c.want);
    }
}

// Reading never fails: input that cannot be used gives an empty string.
TEST(DocumentReaders, PlainTextIsEveryTrimmedTextInOrder) {
    struct Case {
        const char* name;
        std::string document;
        std::string want;
    };
    // The case without a root key is read from the top object. A node's own text comes before that
    // of its children, so "y" precedes "z", and blanks round " x " are trimmed. A member of the
    // wrong type is passed over along with what is inside it, and a list at the top gives nothing.
    const Case cases[] = {
        {"not_json", "not json", ""},
        {"empty_document", blocks_to_document_json({}), ""},
        {"spaces_only", Json{{"root", {{"type", "root"}, {"children", Json::array({paragraph_node("   ")})}}}}.dump(), ""},
        {"built_document",
         blocks_to_document_json({legacy("text", "## Plan\n- a"), legacy("text", "| x | y |\n|---|---|\n| 1 | 2 |")}),
         "Plan\na\nx\ny\n1\n2"},
        {"no_root_key", R"({"children":[{"text":" x "},{"text":"y","children":[{"text":"z"}]}]})", "x\ny\nz"},
        {"wrong_types_ignored", R"({"root":{"text":5,"children":{"text":"hidden"}}})", ""},
        {"array_document", R"([{"text":"x"}])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(document_plain_text(c.document), c.want);
    }
}

TEST(DocumentReaders, ChecklistLinesCoverNestedItemsOfAnyListType) {
    // The extra members are merged in last, so a case can add a checked flag or give it an odd
    // type. A null nested list means the item holds only its text.
    auto item = [](std::string_view text, Json extra = Json::object(), Json nested = nullptr) {
        Json children = Json::array({text_node(text)});
        if (!nested.is_null()) children.push_back(nested);
        Json n = {{"type", "listitem"}, {"children", children}};
        n.update(extra);
        return n;
    };
    const Json nested_bullets = {{"type", "list"}, {"listType", "bullet"}, {"children", {item("b"), item("c")}}};
    // The first item holds a bullet list, which tests items of another list type inside a check
    // list. The bullet list at the end stands outside and must not be collected.
    const Json document = {
        {"root",
         {{"type", "root"},
          {"children",
           {{{"type", "list"},
             {"listType", "check"},
             {"children",
              {item("a", Json::object(), nested_bullets), item("done", {{"checked", true}}),
               item("string flag", {{"checked", "true"}}), item("  ")}}},
            {{"type", "list"}, {"listType", "bullet"}, {"children", Json::array({item("outside")})}}}}}}};
    std::vector<std::string> lines;
    collect_checklists(document["root"], false, lines);
    // The item "a" takes in the text of the list below it, joined with spaces, and that list's
    // items then get lines of their own. Only a real boolean counts as checked, so the string
    // "true" gives an open box. The item with only blanks gives no line.
    EXPECT_EQ(lines, (std::vector<std::string>{"- [ ] a b c", "- [ ] b", "- [ ] c", "- [x] done",
                                               "- [ ] string flag"}));

    std::vector<std::string> from_built;
    // Goes the full way round, from an action block to a document and back to a checklist line, so
    // the builder and the reader must agree on the form of a check item.
    collect_checklists(Json::parse(blocks_to_document_json({legacy("action", "Call Ann about the contract")}))["root"],
                       false, from_built);
    EXPECT_EQ(from_built, std::vector<std::string>{"- [ ] Call Ann about the contract"});
}

// The save reads a document in one pass without its tree; what it reads must be what the tree
// gives, whatever order, repeats or types the members come in.
TEST(DocumentReaders, OnePassReadingGivesWhatTheParsedTreeGives) {
    // A long page of 400 sections, each with a heading, two check items, a numbered step, a table
    // and a line with characters that need escaping.
    std::string big;
    {
        Json children = Json::array();
        for (int s = 0; s < 400; ++s)
            for (auto& n : markdown_to_fragment_nodes(fmt::format(
                     "## Part {0}\n- [ ] Ann sends the draft {0}\n- [x] Ben books\n1. step\n| a | b |\n|---|---|\n| {0} | c |\n"
                     "Caf\u00e9 \"quoted\" \\ line {0}",
                     s)))
                children.push_back(Json::parse(n.dump()));
        // This JSON type writes its keys in sorted order, so "children" precedes "type" and
        // "listType" in the text. A one-pass reader therefore meets the content of a list before
        // it knows what kind of list it is.
        big = Json{{"root", {{"children", children}, {"type", "root"}}}}.dump();
    }
    // Three hundred lists inside each other, each adding an object and an array, which takes the
    // text far past the depth the reader accepts.
    std::string deep = R"({"root":{"type":"root","children":[)";
    for (int i = 0; i < 300; ++i) deep += R"({"type":"list","listType":"check","children":[)";
    for (int i = 0; i < 300; ++i) deep += "]}";
    deep += "]}}";
    // The first cases stress reading: a type that comes after the children, repeated members and
    // members of other types. When a member is repeated the last one wins, so "one" followed by 7
    // leaves no text, and a second root replaces the first. The last cases stress the check for a
    // page document: wrong roots, and nodes that break a rule.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"type_after_children",
         R"({"root":{"children":[{"children":[{"children":[{"text":"a"}],"type":"listitem","checked":true}],"listType":"check","type":"list"}],"type":"root"}})"},
        {"repeated_members_keep_the_last",
         R"({"root":{"children":[{"type":"list","listType":"check","children":[{"type":"listitem","text":"one","text":7,"checked":true,"checked":"yes","children":[{"text":"x"}]},{"type":"listitem","checked":false,"checked":true,"children":"none","children":[{"text":"y"}]}]}]}})"},
        {"repeated_root", R"({"root":{"children":[{"text":"first"}]},"root":{"children":[{"text":"second"}]}})"},
        {"root_that_is_text", R"({"root":"hello","children":[{"text":"not read"}]})"},
        {"no_root_member", R"({"text":" top ","children":[{"text":"a"},5,"b",[{"text":"in array"}],{"text":"c"}]})"},
        {"members_of_other_types",
         R"({"root":{"children":[{"type":["list"],"listType":"check","children":[{"type":"listitem","text":"z"}]},{"type":"list","listType":"check","children":[{"type":"listitem","checked":[true],"text":{"text":"hidden"},"children":[{"text":"shown"}]}]}]}})"},
        {"nodes_under_other_keys_are_not_read",
         R"({"root":{"style":{"text":"hidden","children":[{"text":"hidden too"}]},"children":[{"text":"seen","extra":[{"text":"no"}]}]}})"},
        {"nested_lists_inside_a_check_list",
         R"({"root":{"children":[{"type":"list","listType":"check","children":[{"type":"listitem","children":[{"text":"a"},{"type":"list","listType":"number","children":[{"type":"listitem","children":[{"text":"b"}]},{"type":"listitem","checked":true,"children":[{"text":"  "}]}]}]}]}]}})"},
        {"escapes_and_blanks", R"({"root":{"children":[{"text":"\u00e9\t\"x\"\n"},{"text":" \u2003 "},{"text":"\ud83d\ude00"}]}})"},
        {"top_level_array", R"([{"text":"x"}])"},
        {"top_level_scalar", "42"},
        {"byte_order_mark", "\xEF\xBB\xBF" R"({"root":{"children":[{"text":"after a mark"}]}})"},
        {"not_json", R"({"root":{"children":[{"text":"cut")"},
        {"too_deep", deep},
        {"long_page", big},
        {"page", R"({"root":{"type":"root","children":[{"type":"list","listType":"check","children":[{"type":"listitem","checked":true,"text":"done"}]}]}})"},
        {"page_with_a_second_key", R"({"root":{"type":"root","children":[]},"x":1})"},
        {"page_with_root_repeated", R"({"root":{"type":"root","children":[]},"root":{"type":"root","children":[]}})"},
        {"root_of_another_type", R"({"root":{"type":"paragraph","children":[]}})"},
        {"root_without_children", R"({"root":{"type":"root","children":{}}})"},
        {"faults_in_two_children", R"({"root":{"type":"root","children":[{"type":"p","text":5},{"type":"p","children":1},{"text":"x"}]}})"},
        {"a_scalar_child", R"({"root":{"type":"root","children":[{"type":"p"},7]}})"},
        {"a_type_repeated_as_a_number", R"({"root":{"type":"root","children":[{"type":"p","type":3}]}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Both start empty and stay so when the tree cannot be parsed, which is also what the
        // direct reading must return for such text.
        std::string plain;
        std::vector<std::string> lines;
        // The tree's reading; a document nested past the parser's depth reads as empty.
        if (std::string_view(name) != "too_deep") {
            try {
                const Json doc = Json::parse(text);
                // The tests for an object and for the key come first because reading an absent key
                // of a constant JSON value is not allowed. Both branches refer to parts of doc, so
                // nothing is copied, and start is used only while doc lives.
                const Json& start = doc.is_object() && doc.contains("root") ? doc["root"] : doc;
                std::vector<std::string> texts;
                collect_text(start, texts);
                // Puts a line break before each text but the first, which is the separator
                // document_plain_text uses.
                for (std::size_t i = 0; i < texts.size(); ++i) plain += (i ? "\n" : "") + texts[i];
                collect_checklists(start, false, lines);
            } catch (const Json::exception&) {
            }
        }
        if (std::string_view(name) == "long_page") {
            // Two check items in each of 400 sections make 800 lines. A fixed number guards
            // against both readings being empty in the same way.
            EXPECT_EQ(lines.size(), 800u);
        }
        EXPECT_EQ(document_plain_text(text), plain);
        // A byte-order mark sends the save's reading through the tree: both ways must accept
        // the same documents with the same texts and refuse the others naming the same fault.
        const auto read = read_page_document(text);
        const auto tree = read_page_document("\xEF\xBB\xBF" + text);
        // Both of these go through the tree anyway; the mark would only move the error's column.
        if (std::string_view(name) == "byte_order_mark" || std::string_view(name) == "not_json") continue;
        // If only one way accepts the document, the message printed is from the one that refused
        // it, as the other has no error to read.
        ASSERT_EQ(read.has_value(), tree.has_value()) << (read ? tree.error().message() : read.error().message());
        if (read) {
            EXPECT_EQ(read->plain, tree->plain);
            EXPECT_EQ(read->checklist_lines, tree->checklist_lines);
        } else {
            // Equal refusals are not enough; the wording must match too. With faults in two
            // children, for instance, both ways must settle on the same one to report.
            EXPECT_EQ(read.error().message(), tree.error().message());
        }
    }
}

}  // namespace
}  // namespace qv::notes::document
