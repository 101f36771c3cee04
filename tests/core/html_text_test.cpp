// HTML as text, as the web reader and the document converters return it.
#include <gtest/gtest.h>

#include "core/html_text.h"

namespace qv {
namespace {

struct TextCase {
    const char* name;
    std::string html;
    std::string want;
};
class HtmlText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HtmlText, ShowsWhatInnerTextWould) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().want); }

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
        TextCase{"unclosed_markup", "<div><p>open <b>bold", "open bold"}),
    [](const auto& info) { return std::string(info.param.name); });

// A script can nest elements without end; the text stops where the nesting grows absurd.
TEST(HtmlTextDepth, AbsurdNestingIsCutNotParsed) {
    auto nested = [](int depth, std::string_view inner) {
        std::string html = "<p>top</p><script>if (a<b) x()</script><!-- <div> -->";
        for (int i = 0; i < depth; ++i) html += "<div><br><img src=x>";
        html += inner;
        for (int i = 0; i < depth; ++i) html += "</div>";
        return html + "<p>end</p>";
    };
    EXPECT_TRUE(html_to_text(nested(600, "deep")).ends_with("deep\n\nend"));
    EXPECT_TRUE(html_to_text(nested(100000, "deep")).starts_with("top\n\n"));
}

}  // namespace
}  // namespace qv
