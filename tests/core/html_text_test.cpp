// HTML as text, as the web reader and the document converters return it.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/html_depth.h"
#include "core/html_lean.h"
#include "core/html_style.h"
#include "core/html_text.h"

namespace qv {
namespace {

// Pins down the text that html_to_text gives for HTML pages, and the helpers it is built beside.
// Short pages are compared with a fixed text, while very long or very deep ones are checked at the
// start or the end. A third group has no fixed text: it runs the same page through the Lean and
// the Whole parse and asks for equal results, on page shapes written out by hand and on random tag
// soup. Media query matching, the depth count and the shortened page of html_lean also have direct
// tests. The tests share no changing state, so they can run in any order.
struct TextCase {
    // Becomes the test's name suffix through the lambda at the end of each instantiation.
    // GoogleTest accepts just letters, digits and underscores there, and two cases in one
    // instantiation must not share a name.
    const char* name;
    std::string html;
    // Compared whole, so blanks and line ends count: one newline between plain blocks, an empty
    // line around a paragraph, a tab between cells, and nothing before the first or after the last
    // word.
    std::string want;
};
// Two instantiations use this fixture, Dom and StyleAtDesktopWidth. Their prefixes keep the test
// names apart, so the same case name could appear in both.
class HtmlText : public ::testing::TestWithParam<TextCase> {};

// The parse is left to the function's default here; HtmlLeanText below is where the two parses are
// named and compared.
TEST_P(HtmlText, ShowsWhatInnerTextWould) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().want); }

// Margins merge rather than add up: in "paragraph_between_blocks" the paragraph puts one empty
// line on each side, giving "a\n\nb\n\nc". Hiding follows the cascade: .menu.open names two
// classes and so beats .menu, a later rule beats an equal earlier one, an inline style beats a
// sheet, and !important beats the inline style. A selector or query that cannot be decided leaves
// the text in. A closed details element gives its summary, or nothing when it has none.
INSTANTIATE_TEST_SUITE_P(
    Dom, HtmlText,
    ::testing::Values(
        TextCase{"paragraphs_blank_line", "<p>One</p><p>Two</p>", "One\n\nTwo"},
        TextCase{"blanks_collapse_across_inline", "<div>  Hello   <b>big</b>\n world </div>", "Hello big world"},
        TextCase{"non_text_left_out",
                 "<body><script>var a=1</script><style>p{}</style><noscript>no js</noscript><template>t</template>"
                 "<textarea>typed</textarea>Text",
                 "Text"},
        TextCase{"head_left_out", "<html><head><title>Title</title></head><body>body</body></html>", "body"},
        TextCase{"hidden_left_out", "<div hidden>h</div><span style=\"Display: None\">s</span>v", "v"},
        TextCase{"br_breaks", "a<br>b<br><br>c", "a\nb\n\nc"},
        TextCase{"pre_keeps_blanks", "<pre>a  b\n  c</pre>after", "a  b\n  c\nafter"},
        TextCase{"table_cells_tabs_rows_lines",
                 "<table><tr><td>a</td> <td>b</td></tr><tr><th>c</th></tr></table>", "a\tb\nc"},
        TextCase{"blocks_one_line_each", "<ul><li>one</li><li> two </li></ul><h1>T</h1>text", "one\ntwo\nT\ntext"},
        TextCase{"paragraph_between_blocks", "<div>a</div><p>b</p><div>c</div>", "a\n\nb\n\nc"},
        TextCase{"entities_decoded", "Fish &amp; chips &lt;3 &eacute;", "Fish & chips <3 \xC3\xA9"},
        TextCase{"blank_body", "<body> \n\t </body>", ""},
        TextCase{"unclosed_markup", "<div><p>open <b>bold", "open bold"},
        // What the page's own style sheet hides, as the cascade decides it.
        TextCase{"class_hidden_by_the_sheet",
                 "<style>.hide-me{display:none}</style><p>Shown</p><p class=\"note hide-me\">Hidden</p>", "Shown"},
        TextCase{"sheet_rules_by_tag_id_and_list",
                 "<style>/* c */ span.quiet, #gone { display : none } em{visibility:hidden}</style>"
                 "<p>a <span class=quiet>x</span><span>b</span> <em>y</em><b id=gone>z</b>c</p>",
                 "a b c"},
        TextCase{"more_specific_rule_shows_again",
                 "<style>.menu{display:none} .menu.open{display:block}</style>"
                 "<div class=\"menu open\">Open menu</div><div class=menu>Closed menu</div>",
                 "Open menu"},
        TextCase{"later_rule_and_inline_style_win",
                 "<style>.a{display:none} .a{display:inline} .b{display:none}</style>"
                 "<span class=a>later</span> <span class=b style=\"display:inline\">inline</span>",
                 "later inline"},
        TextCase{"important_beats_inline",
                 "<style>.b{display:none !important}</style><p>kept</p><p class=b style=\"display:block\">gone</p>",
                 "kept"},
        TextCase{"rules_it_cannot_decide_show_the_text",
                 "<style>@media print{.x{display:none}} div .y{display:none} .z:hover{display:none}</style>"
                 "<p class=x>print</p><div><p class=y>descendant</p></div><p class=z>hover</p>",
                 "print\n\ndescendant\n\nhover"},
        TextCase{"print_sheet_left_out", "<style media=print>.p{display:none}</style><p class=p>screen text</p>",
                 "screen text"},
        TextCase{"closed_details_show_their_summary",
                 "<details><summary>Question one</summary>Answer one</details>"
                 "<details open><summary>Question two</summary><p>Answer two</p></details>"
                 "<details><p>No summary body</p></details>",
                 "Question one\nQuestion two\n\nAnswer two"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a desktop browser window shows (1280 CSS pixels wide, a screen, not print), as Chromium's
// innerText of each page gives it at that width.
INSTANTIATE_TEST_SUITE_P(
    StyleAtDesktopWidth, HtmlText,
    ::testing::Values(
        TextCase{"tailwind_hidden_then_shown_from_md",
                 "<style>.hidden{display:none}@media (min-width: 768px){.md\\:block{display:block}}</style>"
                 "<p>start</p><div class=\"hidden md:block\">Tailwind desktop menu</div><div class=\"md:hidden\">x</div>",
                 "start\n\nTailwind desktop menu\nx"},
        TextCase{"tailwind_layer_and_range_query",
                 "<style>@layer utilities{.hidden{display:none}@media (width >= 48rem){.md\\:flex{display:flex}}}</style>"
                 "<p>start</p><nav class=\"hidden md:flex\">Range menu</nav>",
                 "start\n\nRange menu"},
        TextCase{"tailwind_mobile_only_hidden_from_md",
                 "<style>.block{display:block}@media (min-width: 768px){.md\\:hidden{display:none}}</style>"
                 "<p>start</p><div class=\"block md:hidden\">Mobile only</div>",
                 "start"},
        TextCase{"bootstrap_d_none_d_md_block",
                 "<style>.d-none{display:none!important}@media (min-width:768px){.d-md-block{display:block!important}}"
                 "</style><p>start</p><div class=\"d-none d-md-block\">Bootstrap desktop</div>",
                 "start\n\nBootstrap desktop"},
        TextCase{"bootstrap_d_lg_none",
                 "<style>.d-block{display:block!important}@media (min-width:992px){.d-lg-none{display:none!important}}"
                 "</style><p>start</p><div class=\"d-block d-lg-none\">Bootstrap mobile</div>",
                 "start"},
        TextCase{"bootstrap_collapse_not_show",
                 "<style>.collapse:not(.show){display:none}</style><div class=collapse>Folded panel</div>"
                 "<div class=\"collapse show\">Open panel</div>",
                 "Open panel"},
        TextCase{"escaped_class_and_narrow_query",
                 "<style>.sm\\:hidden{display:none}@media (max-width: 639px){.max-sm\\:hidden{display:none}}</style>"
                 "<p class=\"sm:hidden\">escaped hidden</p><p class=\"max-sm:hidden\">shown wide</p>",
                 "shown wide"},
        TextCase{"narrow_media_attribute_not_applied",
                 "<style media=\"screen and (max-width: 300px)\">.n{display:none}</style><p class=\"n\">shown on a desktop</p>",
                 "shown on a desktop"},
        TextCase{"wide_media_attribute_applied",
                 "<style media=\"screen and (min-width: 1000px)\">.w{display:none}</style><p>start</p>"
                 "<p class=\"w\">hidden on a desktop</p>",
                 "start"},
        TextCase{"print_and_not_print_blocks",
                 "<style>@media print{.p{display:none}} @media not print{.q{display:none}}</style>"
                 "<p class=\"p\">print hides</p><p class=\"q\">not print hides</p>",
                 "print hides"},
        TextCase{"visible_child_of_a_hidden_parent",
                 "<div style=\"visibility:hidden\">Parent hidden <span style=\"visibility:visible\">child shown</span></div>"
                 "<p>end</p>",
                 "child shown\n\nend"},
        TextCase{"visible_child_by_class",
                 "<style>.v{visibility:hidden}.s{visibility:visible}</style><div class=\"v\"><p>gone</p>"
                 "<p class=\"s\">Visible child</p></div><p>end</p>",
                 "Visible child\n\nend"},
        TextCase{"hidden_attribute_shown_by_an_attribute_rule",
                 "<style>[hidden]{display:block}</style><p hidden>Shown again by rule</p>", "Shown again by rule"},
        TextCase{"hidden_attribute_shown_by_a_class",
                 "<style>.open{display:block}</style><div hidden class=\"open\">Shown by class</div><div hidden>Still hidden</div>",
                 "Shown by class"},
        TextCase{"desktop_preferences",
                 "<style>@media (prefers-color-scheme: dark){.light-only{display:none}}"
                 "@media (orientation: portrait){.land{display:none}}</style>"
                 "<p class=\"light-only\">Light text</p><p class=\"land\">Landscape text</p>",
                 "Light text\n\nLandscape text"},
        // A rule it cannot evaluate that may show the element keeps its text: Chromium shows the
        // item only while the pointer is over the menu.
        TextCase{"rule_that_may_show_keeps_the_text",
                 "<style>.menu{display:none}.nav:hover .menu{display:block}.all .x{display:none}</style>"
                 "<div class=\"nav\">Nav<div class=\"menu\">Dropdown item</div></div><p class=x>kept</p>",
                 "Nav\nDropdown item\n\nkept"}),
    [](const auto& info) { return std::string(info.param.name); });

// Media queries as a desktop window of 1280 by 800 CSS pixels matches them.
TEST(HtmlMedia, MatchesADesktopWindow) {
    // The answer has three values, not two: Unknown marks a query that cannot be evaluated, which
    // a caller must be able to tell from one that fails to match.
    struct Case {
        const char* query;
        HtmlMediaMatch want;
    };
    using enum HtmlMediaMatch;
    // The type is spelled out because nested braces alone give the loop nothing to deduce. Lengths
    // in em and rem count 16 pixels, so 48rem is 768 and matches at 1280, as does 64em, which is
    // 1024. Bounds are exact: "width < 1280px" is No, and so is min-width 1281px. The window's
    // ratio is 1280/800 = 1.6, below 16/9. Unknown gives way when the rest settles the answer:
    // "print and" an unknown feature is No, while a comma list with one matching entry is Yes.
    for (const auto& c : std::initializer_list<Case>{
             {"", Yes},
             {"all", Yes},
             {"screen", Yes},
             {"print", No},
             {"not print", Yes},
             {"tv, print", No},
             {"screen and (max-width: 300px)", No},
             {"only screen and (min-width: 64em)", Yes},
             {"(min-width: 768px) and (max-width: 1023px)", No},
             {"(min-width: 1281px)", No},
             {"(max-width: 767px), print", No},
             {"(max-width: 767px), (min-width: 1200px)", Yes},
             {"(width >= 48rem)", Yes},
             {"(400px <= width <= 700px)", No},
             {"(width < 1280px)", No},
             {"not all and (monochrome)", Yes},
             {"not (min-width: 768px)", No},
             {"(hover: hover) and (pointer: fine)", Yes},
             {"(prefers-color-scheme: dark)", No},
             {"(orientation: landscape)", Yes},
             {"screen and (-webkit-min-device-pixel-ratio: 2)", No},
             {"(min-resolution: 2dppx)", No},
             {"(min-aspect-ratio: 16/9)", No},
             {"(min-width: calc(100px + 2em))", Unknown},
             {"(frobnicate: yes)", Unknown},
             {"(frobnicate: yes), (min-width: 10px)", Yes},
             {"print and (frobnicate: yes)", No},
         }) {
        // Adds the query to the failure message, since all the cases report from the same line of
        // code.
        SCOPED_TRACE(c.query);
        // EXPECT rather than ASSERT lets the loop go on, so one run lists each query that differs.
        EXPECT_EQ(html_media_matches(c.query), c.want);
    }
}

// A script can nest elements without end; past the limit the elements go and their text stays.
TEST(HtmlTextDepth, AbsurdNestingIsFlattenedNotParsed) {
    // Builds a page with depth open div elements around inner. The br and img at each level are
    // void elements and add no depth, and neither the "<b" in the script nor the div in the
    // comment opens an element. A scan that took them for tags would count wrong before the
    // nesting even starts.
    auto nested = [](int depth, std::string_view inner) {
        std::string html = "<p>top</p><script>if (a<b) x()</script><!-- <div> -->";
        for (int i = 0; i < depth; ++i) html += "<div><br><img src=x>";
        html += inner;
        // As many end tags as start tags, so the closing paragraph stands outside the nest again
        // and must come out after an empty line.
        for (int i = 0; i < depth; ++i) html += "</div>";
        return html + "<p>end</p>";
    };
    // The br elements leave a long and uninteresting stretch of line breaks in the middle, so the
    // end of the text is what is checked.
    EXPECT_TRUE(html_to_text(nested(600, "deep")).ends_with("deep\n\nend"));
    // At 20 characters to open a level and 6 to close it, this page has about 2.6 million
    // characters. It also shows that the work stays bearable, as a step that grew with the square
    // of the depth would be felt here.
    const std::string absurd = html_to_text(nested(100000, "deep"));
    // Nothing of the script or the comment may stand between the first paragraph and the nest.
    EXPECT_TRUE(absurd.starts_with("top\n\n"));
    // The message shows the last 40 characters. The min keeps the start from going below zero:
    // with a shorter text the unsigned subtraction would wrap to a huge position and substr would
    // throw. The message is built when the check fails, so a passing run does not pay for it.
    EXPECT_TRUE(absurd.ends_with("deep\n\nend")) << absurd.substr(absurd.size() - std::min<std::size_t>(absurd.size(), 40));
}

// Pages written with optional end tags, as older pages, generated indexes and mailing-list
// archives are: each implied end tag closes its element, so thousands of them are no deeper
// than one, and every line is kept, as Chromium shows them.
struct LongPage {
    const char* name;
    std::string html;
    // Holds the last lines rather than just the last word, so that the breaks and tabs between the
    // final repeated pieces are checked too.
    std::string tail;   // the end of Chromium's text of the page
};
// GoogleTest finds this through the argument's namespace and uses it to print the parameter, so it
// must stay in the same namespace as LongPage. It writes the name alone, which keeps pages of
// thousands of elements out of the test output.
void PrintTo(const LongPage& c, std::ostream* os) { *os << c.name; }
// Kept apart from HtmlText because the full text of these pages is too long to write out; the end
// is enough, since content lost to a depth limit would be missing there.
class HtmlTextLongPage : public ::testing::TestWithParam<LongPage> {};

TEST_P(HtmlTextLongPage, KeepsTheLastLine) {
    const std::string text = html_to_text(GetParam().html);
    // As in the depth test, min guards the subtraction for texts shorter than the 80 characters
    // shown.
    EXPECT_TRUE(text.ends_with(GetParam().tail)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 80));
}

// Counts from 1 up to and including n, so the last piece carries the number n itself, which the
// expected tails rely on: 4000 paragraphs end with "Paragraph 4000". With n of zero or less the
// result is empty.
std::string repeated(int n, const std::function<std::string(int)>& piece) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += piece(i);
    return out;
}

// Each repeated piece leaves at least one element open and the next start tag closes it. In
// "rows", the second td closes the first and the next tr closes the cell and its row, so the depth
// stays the same from row 1 to row 4000. The newline at the end of each piece is a blank that
// collapses, which is why the tails show one line break between items and a tab between cells. In
// the select cases the options give no text, but what follows the select must still come out.
INSTANTIATE_TEST_SUITE_P(
    OptionalEndTags, HtmlTextLongPage,
    ::testing::Values(
        LongPage{"paragraphs", repeated(4000, [](int i) { return fmt::format("<p>Paragraph {}\n", i); }) + "<p>Last",
                 "Paragraph 3999\n\nParagraph 4000\n\nLast"},
        LongPage{"items", "<ul>" + repeated(4000, [](int i) { return fmt::format("<li>Item {}\n", i); }) + "</ul><p>Last",
                 "Item 3999\nItem 4000\n\nLast"},
        LongPage{"rows", "<table>" + repeated(4000, [](int i) { return fmt::format("<tr><td>Row {}<td>cell\n", i); }) +
                             "</table><p>Last",
                 "Row 3999\tcell\nRow 4000\tcell\n\nLast"},
        LongPage{"terms", "<dl>" + repeated(4000, [](int i) { return fmt::format("<dt>Term {}<dd>Definition\n", i); }) +
                              "</dl><p>Last",
                 "Term 4000\nDefinition\n\nLast"},
        LongPage{"archive_index",
                 "<ul>" + repeated(1800, [](int i) {
                     // The inline elements are closed by hand and the li is the one left open, so
                     // this mixes both ways of closing. The comma after the strong element must
                     // stay attached: "Post 1800, Author".
                     return fmt::format("<li><strong><a href=\"msg{}.html\">Post {}</a></strong>, <em>Author</em>\n", i, i);
                 }) + "</ul><p>Last",
                 "Post 1800, Author\n\nLast"},
        // Chromium also shows the options; form fields are left out here.
        LongPage{"long_select_before_the_article",
                 "<form><select>" + repeated(1600, [](int i) { return fmt::format("<option value={}>Option {}\n", i, i); }) +
                     "</select></form><article><h1>The article</h1><p>Its text.<p>Last line</article>",
                 "The article\n\nIts text.\n\nLast line"},
        LongPage{"options_and_groups_without_a_select_end",
                 "<select>" + repeated(1600, [](int i) { return fmt::format("<optgroup label=g><option>{}", i); }) +
                     "</select><p>Last",
                 "Last"}),
    [](const auto& info) { return std::string(info.param.name); });

// gumbo 0.10 aborts the process on a table's or a select's tags inside math in a table; such a
// page gives its text, as Chromium shows it, on either parse.
TEST(HtmlTextDepth, TableTagsInsideMathNeverAbortTheParse) {
    // Here word is a piece of text from inside the broken table. Its exact place in the result is
    // not fixed, just that it survives.
    struct Case {
        const char* html;
        const char* word;
    };
    // Each page opens math directly in a table or its caption and then uses a table or select tag
    // inside it. Some end tags are missing on purpose, so the text after the table also shows that
    // the parser found its way out.
    for (const auto& c : std::initializer_list<Case>{
             {"<table><math><td><mi>formula<select><option>pick</select></table><p>after</p>", "formula"},
             {"<table><caption><math><th><mi>x<table><tr><td>inner</table></table><p>after</p>", "inner"},
             {"<table><math><select><mi>y<select><tbody><tr><td>cell</table><p>after</p>", "cell"},
         }) {
        // Both parses must be tried, because each hands the parser a page of its own and one could
        // avoid the abort where the other meets it.
        for (auto parse : {HtmlParse::Lean, HtmlParse::Whole}) {
            SCOPED_TRACE(c.html);
            // Getting past this call is a large part of the test: an abort would end the whole
            // test program, with no failed check to report it.
            const std::string text = html_to_text(c.html, parse);
            EXPECT_NE(text.find(c.word), std::string::npos) << text;
            // The paragraph after the table must be a block of its own, not drawn into the table
            // or the math.
            EXPECT_TRUE(text.ends_with("\n\nafter")) << text;
        }
    }
}

// The scan counts the open elements the parser builds: implied end tags close, end tags close
// what they imply, and a "/>" closes only inside svg or math. Depths as gumbo builds the tree.
TEST(HtmlTreeDepth, CountsWhatTheParserBuilds) {
    // Here depth is the largest number of elements open at one time. The html and body elements
    // are not counted, so a lone paragraph has depth 1.
    struct Case {
        const char* html;
        std::size_t depth;
    };
    // Elements the parser adds by itself do count: in "<table><tr><td>" a tbody is put in, giving
    // table, tbody, tr and td, so 4, and a table nested in a cell gives 8. A start tag can also
    // close: each p ends the one before, so three in a row stay at 1. "<div/>" is an ordinary
    // start tag in HTML, so three of them give 3. A form inside a form is ignored, which leaves
    // form and p, so 2. A "<" with a blank after it, or one within a script or a quoted attribute,
    // opens nothing.
    for (const auto& c : std::initializer_list<Case>{
             {"<p>a<p>b<p>c", 1},
             {"<ul><li>a<li>b<li>c</ul>", 2},
             {"<ul><li>a<ul><li>b</ul><li>c</ul>", 4},
             {"<dl><dt>a<dd>b<dt>c<dd>d</dl>", 2},
             {"<table><tr><td>a<td>b<tr><td>c</table>", 4},
             {"<table><tbody><tr><th>a<tr><th>b</tbody><tbody><tr><td>c</table>", 4},
             {"<table><tr><td><table><tr><td>x</table></table>", 8},
             {"<select><option>a<option>b<optgroup><option>c</select>", 3},
             {"<div><p>text<div>block</div></div>", 2},
             {"<div><span><b>a</div><div>b</div>", 3},
             {"<h1>a<h2>b<h3>c", 1},
             {"<a href=1>x<a href=2>y<a href=3>z", 1},
             {"<div/><div/><div/>", 3},
             {"<svg><g><path/><circle/></g></svg><p>after", 2},   // svg, g
             {"<p title=\"a>b\">x<p>y", 1},
             {"<script>for (i=0;i<9;i++) document.write('<div>')</script><p>x", 1},
             {"1 < 2 <div>x</div>", 1},
             {"<button><button><button>", 1},
             {"<form><form><p>x", 2},
         }) {
        SCOPED_TRACE(c.html);
        // The match is exact: counting too much would flatten ordinary pages, counting too little
        // would let deep ones through to the parser.
        EXPECT_EQ(html_tree_depth(c.html), c.depth);
    }
}

// The lean parse must give the text the whole parse gives, byte for byte: pages of the shapes
// the web reader and the converters meet, each with the constructs the scan steps over or stops at.
struct PageShape {
    const char* name;
    // A std::string and not a plain character pointer, because one page holds a NUL byte, at which
    // a C string would end.
    std::string html;
};
// No expected text is stored, as the Whole parse supplies it. To add a shape, a name and a page
// are enough.
class HtmlLeanText : public ::testing::TestWithParam<PageShape> {};

TEST_P(HtmlLeanText, GivesWhatTheWholeParseGives) {
    const std::string& html = GetParam().html;
    // The results are compared with each other, not with a fixed text; what the text itself should
    // be is settled by the HtmlText cases.
    EXPECT_EQ(html_to_text(html, HtmlParse::Lean), html_to_text(html, HtmlParse::Whole));
}

// An ordinary news page with traps for a scan that reads tags without building a tree: a "</div>"
// within a JSON script, a ">" within a quoted title, an unquoted address with "&" in it, and "a <
// b" in the last script. The hidden advertisement and the table cell with display none check that
// the attributes which decide visibility survive the shortening.
std::string article_page() {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>News &amp; more</title>"
           "<link rel=stylesheet href=/a.css><style>body{font:12px}</style>"
           "<script type=\"application/ld+json\">{\"@type\":\"Article\",\"x\":\"</div>\"}</script></head>"
           "<body class=\"page home\" data-id=7><header><nav aria-label=Main><ul><li><a href=\"/\" class=\"nav-link active\">"
           "Home page</a></li><li><a href='/world' title=\"World > all\">World news today</a></li></ul></nav></header>"
           "<main id=content><article><h1 class=title>Markets rally as rates hold steady</h1>"
           "<p class=lede>Stocks rose on Tuesday &mdash; the third day running &#8212; after the bank held its rate "
           "at 4.5&nbsp;percent.</p><!-- ad slot --><div class=\"ad\" hidden>Advertisement here</div>"
           "<p>Analysts said the <em>move</em> was <strong>widely expected</strong>, and <a href=/x?a=1&b=2>bond "
           "yields</a> fell.<br>New line after a break.</p><figure><img src=a.png alt=\"A chart\"><figcaption>Yields "
           "over the year</figcaption></figure><blockquote><p>We are watching the data closely.</p></blockquote>"
           "<pre><code>\nlet x = 1;\n  if (x &lt; 2) { y(); }\n</code></pre>"
           "<table class=data><caption>Quarterly results</caption><thead><tr><th>Quarter</th><th>Revenue</th></tr>"
           "</thead><tbody><tr><td>Q1 of the year</td><td>1,200</td></tr><tr><td>Q2</td><td style=\"display: none\">"
           "hidden cell text</td><td>1,350 and rising</td></tr></tbody></table>"
           "<ol start=3><li>First point made here<li>Second point made here</ol>"
           "<span style=\"color:red\">Red words in a span</span></article>"
           "<aside><h2>Related stories</h2><ul><li><a href=/r1>Oil prices slip again</a></li></ul></aside></main>"
           "<footer><p>&copy; 2026 The Paper. All rights reserved.</p></footer>"
           "<script>window.dataLayer = window.dataLayer || []; if (a < b && c > d) { go(); }</script></body></html>";
}

// Inside svg a "/>" really closes the element, unlike in HTML. An svg title and a foreignObject
// hold HTML content again, so the rules switch back within the drawing, and text in svg is still
// text of the page. The paragraphs after each drawing show whether the scan left it at the right
// place.
std::string svg_icons_page() {
    return "<body><button class=btn><svg viewBox=\"0 0 24 24\" class=icon><g fill=none><path d=\"M0 0h24v24H0z\"/>"
           "<circle cx=12 cy=12 r=4></circle></g></svg>Search the whole site</button><p>Text between the icons "
           "goes here.</p><svg><defs><linearGradient id=g1><stop offset=0 /></linearGradient></defs><text x=1>Chart "
           "label text</text></svg><p>After the chart comes more text.</p>"
           "<svg><title>An accessible title</title><rect/></svg><p>Past a title the rest goes in whole.</p>"
           "<svg><foreignObject><div>Inside foreign object</div></foreignObject></svg><p>and the end paragraph</p></body>";
}

// Covers the repairs an HTML parser makes: text directly in a table moves in front of it, a "</b>"
// that crosses an open i splits the i, and a second a closes the first. When an attribute is given
// twice the first one counts. Names and style values are read without regard to case, with blanks
// allowed around "=". Entities without a semicolon, such as "&#65" and "&amp", are still decoded.
// A replaced text run must come out the same through all of this.
std::string tag_soup_page() {
    return "<HTML><BODY BGCOLOR=white><P>Unclosed paragraph with some words<P>Another paragraph of text"
           "<TABLE><TR><TD>cell one text<TD>cell two text</TABLE>stray text after a table<table>foster "
           "parented text<tr><td>in the cell</td></tr>  <tr>more stray words</table><b>bold <i>bold "
           "italic</b> italic only</i> plain text again<div>a block < not a tag > and &notit; &amp &#x41;"
           "&#65 &bogus; words</div><p class=a class=b hidden=\"\">dup attributes</p><p STYLE=\"DISPLAY:NONE\">"
           "shouted hidden text</p><p style = \"visibility : hidden\" >spaced hidden text</p>"
           "<input type=hidden name=t value=x><table><input type=hidden><tr><td>input in table</td></tr></table>"
           "<a href=x>link <a href=y>nested link text</a></a><ul><li>one item<li>two item<ul><li>inner item</ul></ul>"
           "<p>end of <unknown-tag attr=1>custom element text</unknown-tag> and </span> stray end tags</p>";
}

// Words before any tag open the body, so the head tag that follows comes too late and is ignored.
// Words after the body's and the html element's end tags still belong to the body. A scan that
// trusted the tags as written would put this text in the wrong place.
std::string head_text_page() {
    return "  \n  Leading words before any tag<head><title>T</title> words in the head <meta name=a></head> "
           "<body><p>Body text proper here</p></body> words after the body </html> words after html";
}

// In a textarea "<b>" is typed text and not an element, and option elements close each other. The
// words before and after the fields must come out alike in both parses.
std::string forms_page() {
    return "<body><form action=/s><label>Name of the user <input name=n></label><textarea rows=3>Typed <b>text"
           "</b> here</textarea><p>Before the select element</p><select name=s><option>First option text"
           "<option selected>Second option text</select><p>After the select element</p></form></body>";
}

// Once a script contains "<!--" and then "<script", the next "</script>" does not end it; the one
// after the "-->" does. End tags may be in capitals and have a blank before the ">". The last
// script is never closed, so it takes in the rest of the page, the body's end tag included.
std::string scripts_page() {
    return "<body><p>Intro text before scripts</p><script>var s = '<p>not a paragraph</p>';</script>"
           "<p>Between the scripts text</p><SCRIPT type=module>import x from './x.js'</SCRIPT >"
           "<style media=print>p { color: black }</style><p>Text after style</p>"
           "<script><!-- document.write('<script>x</script>') --></script><p>After an escaped script</p>"
           "<script>never closed script text</body>";
}

// The content of iframe and xmp is read as plain characters up to the matching end tag, so the
// "<b>" in xmp is text, while math holds real elements.
std::string other_raw_page() {
    return "<body><p>Words before noscript</p><noscript><p>Enable scripts please</p></noscript>"
           "<p>Words before template</p><template><p>Template content text</p></template>"
           "<iframe src=x>iframe fallback text</iframe><xmp><b>xmp shows tags</b></xmp>"
           "<math><mi>x</mi><mtext>math text here</mtext></math><p>the last paragraph</p></body>";
}

// HTML reads a carriage return and newline pair as one newline, and a newline directly after a pre
// tag is dropped; here both rules meet in "<pre>\r\n". The multi-byte letters, the emoji, U+0085
// and a byte order mark in mid-text check that runs are cut and put back at whole characters.
std::string crlf_unicode_page() {
    // A \x escape takes in as many hex digits as follow it, so a digit or a letter from a to f
    // must not come directly after one; the string would have to be split there.
    return "<html>\r\n<body>\r\n<h1>Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 na\xC3\xAFve</h1>\r\n"
           "<p>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3\x81\x99\r\n"
           "second line of the paragraph\r\nthird line</p>\r\n<pre>\r\nline one\r\n  line two\r\n</pre>"
           "<p>emoji \xF0\x9F\x98\x80 and a control \xC2\x85 char and a BOM \xEF\xBB\xBF here</p></body></html>";
}

// "<!-->" and "<!--->" are complete, empty comments, so the words after them are visible. "--!>"
// also ends a comment, while "<?php" starts one that runs to the next ">". The last comment is
// never closed and takes in everything to the end of the page.
std::string comments_page() {
    return "<body><!-- a comment with <p>markup</p> inside --><p>Visible paragraph text</p><!---->"
           "<!--->not in a comment anymore<p>x</p><!-->also outside a comment<!-- dashes --- here -->"
           "<!-- bang --!>text after a bang comment<!doctype html><?php echo 1 ?>processing text"
           "<table><!-- in table --> <tr><td>cell text content</td></tr></table><!-- never closed";
}

// A noscript element stands in three places with different content: a link in the head, an iframe
// at the start of the body, and a paragraph amid the text. The XML declaration before the doctype
// is read as a comment and must not start the body.
std::string noscript_page() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE html><html><head><title>Docs</title>"
           "<noscript><link rel=\"stylesheet\" href=\"noscript.css\"></noscript><script defer src=a.js></script>"
           "</head><body><noscript><iframe src=\"https://tags.example/ns\" height=0 width=0 style=\"display:none\">"
           "</iframe></noscript><main><h1>Function reference</h1><p>Returns the <code>value</code> of the key.</p>"
           "<noscript><p>Turn scripts on to search these docs.</p></noscript><p>Closing words of the page</p></main>"
           "</body></html>";
}

// Many small alike sections make a page with a large number of short text runs, where a key given
// back in the wrong place would show.
std::string bench_like_page() {
    std::string html = "<!doctype html><html><head><meta charset=utf-8><title>Report</title><style>p{margin:0}</style>"
                       "</head><body><nav><ul><li>Home</li><li>News</li></ul></nav><main>";
    // The number in the heading, the link and the table cell makes the sections differ, so two of
    // them swapped, or one left out, changes the result.
    for (int i = 0; i < 40; ++i)
        html += "<section><h2>Section " + std::to_string(i) + "</h2><div class=row><p>Revenue rose <a href=\"/r/" +
                std::to_string(i) + "\">by some percent</a> while costs fell.</p><table><tr><td>Q" +
                std::to_string(i) + "</td><td>up</td></tr></table><script>window.v = 1;</script></div></section>";
    return html + "<p>last words</p></main></body></html>";
}

// The last pages test the edges. "key_plane" already contains U+F0000, the character that
// html_lean puts in place of a first text run, so the page's own character must not be mistaken
// for a key. "invalid_utf8" has the first two bytes of a three-byte character, "cut_in_tag" ends
// inside a quoted attribute value, and the empty page must work as well.
INSTANTIATE_TEST_SUITE_P(
    Pages, HtmlLeanText,
    ::testing::Values(PageShape{"article", article_page()}, PageShape{"svg_icons", svg_icons_page()},
                      PageShape{"tag_soup", tag_soup_page()}, PageShape{"text_in_head", head_text_page()},
                      PageShape{"forms", forms_page()}, PageShape{"scripts", scripts_page()},
                      PageShape{"other_raw_text", other_raw_page()}, PageShape{"crlf_unicode", crlf_unicode_page()},
                      PageShape{"comments", comments_page()}, PageShape{"bench_like", bench_like_page()},
                      PageShape{"noscript_in_head", noscript_page()},
                      PageShape{"style_sheet_hides_by_class_and_id",
                                "<head><style>.hide-me{display:none} #x{display:none}</style></head><body>"
                                "<div class=\"card hide-me\" data-a=1>hidden card</div><p id=x>hidden p</p>"
                                "<details><summary class=s>Summary</summary>body</details><p>shown</p></body>"},
                      PageShape{"frameset", "<html><frameset><frame src=a>words in frameset</frameset></html>"},
                      PageShape{"key_plane", "<p>a \xF3\xB0\x80\x80 key already in the page text</p>"},
                      PageShape{"nul_byte", std::string("<p>a NUL \0 in the page text</p>", 30)},
                      PageShape{"invalid_utf8", "<p>bad \xE2\x82 bytes in the text</p>"},
                      PageShape{"cut_in_tag", "<p>words before the cut</p><div class=\"never"},
                      PageShape{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The scan does shorten the common page (else the lean parse would gain nothing).
TEST(HtmlLean, KeysTextAndDropsUnreadAttributes) {
    // The style attribute is kept because it can hide the paragraph; the class and id have no
    // bearing on the text here, as the page has no style sheet.
    auto lean = html_lean("<p class=a style=\"x\" id=b>some words of text</p><script>var a = 1;</script>");
    // The 18 characters of text are replaced by one character, U+F0000, which takes four bytes in
    // UTF-8. The script loses its content but keeps its tags, so the parser still sees the same
    // elements in the same order.
    EXPECT_EQ(lean.html, "<p style=\"x\">\xF3\xB0\x80\x80</p><script></script>");
    // ASSERT and not EXPECT, because reading runs[0] below would be out of bounds if the list were
    // empty.
    ASSERT_EQ(lean.runs.size(), 1u);
    EXPECT_EQ(lean.runs[0], "some words of text");
}

// Random tag soup of the pieces the scan treats apart, against the whole parse.
TEST(HtmlLean, RandomSoupGivesWhatTheWholeParseGives) {
    // The pieces are joined with nothing between them, so they can also fuse into new tokens: "<"
    // followed by "x" starts a tag. Some, such as "<!--x", "<plaintext>" and "<script><!--", can
    // swallow much or all of what follows. Adding, removing or moving a piece changes the
    // documents that the same seed yields. The list must not be empty, as the index range below
    // ends at size minus one.
    const std::vector<std::string> pieces = {
        "<p>", "</p>", "<div class=x>", "</div>", "<table>", "</table>", "<tr>", "<td>", "</td>", "<b>", "</b>",
        "<i>", "</i>", "<a href=\"u\">", "</a>", "<pre>", "</pre>", "<br>", "<li>", "<ul>", "</ul>", "<h1>", "</h1>",
        "<script>x<y</script>", "<style>a{}</style>", "<title>t</title>", "<textarea>t<b></textarea>", "<!-- c -->",
        "<!--->", "<svg><path d=1 /></svg>", "<svg><g></svg>", "<select><option>o</select>", "<template>t",
        "<noscript>n</noscript>", "<input type=hidden>", "<span hidden>", "<span style=\"display:none\">",
        "</span>", "<head>", "<body>", "</body>", "<html>", "</html>", "<caption>", "<colgroup>", "<col>",
        "<tbody>", "<frameset>", "<plaintext>", "<math>", "<?pi?>", "</>", "<!doctype html>", "&amp;", "&notit;",
        "&#65", "&", "<", ">", " ", "\n", "\t", "\r\n", "\xC3\xA9", "\xC2\x85", "words of text here",
        "a few more words", "x", "  spaced  words  ", "\nnewline words", "<p class=a/>", "<div a=\"1\"b='2' c=3/>",
        "<script><!--", "</script>", "<xmp>", "</xmp>", "<img src=x alt=y>", "<form>", "</form>", "<button>",
        "<P>", "</P >", "<SCRIPT>a</SCRIPT >", "<a title=\"a>b\">", "<svg><text>svg text</text></svg>",
        "<svg><title>t</title></svg>", "\r", "<p/>", "<br/>", "<body hidden>", "<html style=\"display:none\">",
        "&#x1F600;", "<li value=3>", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", "<listing>",
        "<p id=\"a\"title=b>", "<td style=\"display:none\">", "<th>", "<dd>", "<dt>", "<option>", "<col span=2>",
        "<nobr>", "<font color=red>", "<center>", "<marquee>", "<object>", "<table><td>", "</tr>", "</tbody>",
        "<textarea>\nleading</textarea>", "<pre>\nleading newline</pre>", "<iframe>f</iframe>", "<!-->", "<!--x",
        "<noscript><link rel=x></noscript>", "<noscript><iframe src=x></iframe></noscript>", "<noscript><!-- c -->",
        "<iframe src=x></iframe>", "<noscript><div>no end", "<noembed>e</noembed>", "<noframes>f</noframes>",
        "<noscript><p>enable scripts</p></noscript>", "<xmp>a</xmp>", "</noscript>", "<?xml version=\"1.0\"?>"};
    // A fixed seed gives the same documents on each run, so a failure can be repeated. The
    // generator's numbers are set by the C++ standard, but those of the distributions are not, so
    // another standard library may build other documents.
    std::mt19937 rng(147);
    for (int doc = 0; doc < 3000; ++doc) {
        std::string html;
        // Both ends are included: a document has at least one piece and at most 40, short enough
        // to read when it fails.
        int n = std::uniform_int_distribution<int>(1, 40)(rng);
        // This range includes its upper end too, so it must stop at size minus one; size itself
        // would read past the last piece.
        for (int k = 0; k < n; ++k) html += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
        // Stops at the first document that differs and prints it in full, ready to be cut down and
        // added as a PageShape.
        ASSERT_EQ(html_to_text(html, HtmlParse::Lean), html_to_text(html, HtmlParse::Whole)) << html;
    }
}

}  // namespace
}  // namespace qv
