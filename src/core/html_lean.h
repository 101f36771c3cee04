// The part of a page's HTML the text is made from, for html_to_text. gumbo's cost is per
// character and per attribute, and most of either never reaches the text: runs of text go in
// as one-character keys the walk puts back, attributes no tree-building rule or text rule
// reads go, comments go empty, and the bodies of scripts, styles, titles and text areas go.
// The parse builds the same tree, so the text is byte for byte the same.
//
// The scan follows the tokenizer only where that is certain: at the first construct whose
// parse hangs on the tree builder's state in a way it does not track (a select, a frameset,
// math, a template, a script that may hide its end tag in a comment, an svg beyond plain
// nested shapes, a noscript or iframe body whose two readings could differ, an empty end tag
// "</>"), the rest goes in unchanged. A page with a NUL, a code point of the key planes or
// invalid UTF-8 goes in whole.
// Thread rule: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct HtmlLean {
    std::string html;
    // The text each key stands for, by its number; views into the page given.
    std::vector<std::string_view> runs;
};

// A key is one code point of the planes 15 and 16 (private use, which the tokenizer passes on as
// it is), the run's number counted from U+F0000 past the two non-characters ending plane 15. A
// page holding any code point of those planes is not keyed.
inline constexpr std::size_t kHtmlKeys = 2 * 0xFFFE;

// `keep_selectors`: also keep the class and id attributes, which a page's style sheet may hide
// elements by (html_style.h).
HtmlLean html_lean(std::string_view html, bool keep_selectors = false);

// `text` from the lean parse with its keys put back; calls `put` with each piece in order.
template <typename Put>
void html_unlean(std::string_view text, const std::vector<std::string_view>& runs, Put&& put) {
    if (runs.empty()) {
        put(text);
        return;
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 != 0xF3 && b0 != 0xF4) continue;
        char32_t cp = (char32_t{b0} & 0x07) << 18 | (char32_t{static_cast<unsigned char>(text[i + 1])} & 0x3F) << 12 |
                      (char32_t{static_cast<unsigned char>(text[i + 2])} & 0x3F) << 6 |
                      (char32_t{static_cast<unsigned char>(text[i + 3])} & 0x3F);
        if (cp < 0xF0000) continue;
        std::size_t n = cp >= 0x100000 ? cp - 0x100000 + 0xFFFE : cp - 0xF0000;
        if (n >= runs.size()) continue;
        if (i > from) put(text.substr(from, i - from));
        put(runs[n]);
        from = i + 4;
        i += 3;
    }
    if (from < text.size()) put(text.substr(from));
}

}  // namespace qv
