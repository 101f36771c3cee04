// HTML as plain text, the way a browser's innerText shows the <body>: script, style, noscript,
// template, form fields and hidden elements (the hidden attribute, an inline style, a rule of
// the page's own style sheets as html_style.h reads them) left out, of a closed <details> only
// its summary, entities decoded, blanks collapsed outside
// <pre>, block elements on lines of their own, a blank line around paragraphs, table cells
// apart by tabs. Read by the web reader (a page's DOM) and by the document converters
// (HTML files), so both give the same text for the same markup.
//
// The input is UTF-8; a document in another charset is converted before it comes here.
// Elements nested deeper than a browser would build are taken out there, their text kept
// (gumbo's time grows with the square of the depth).
// Thread rule: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `Whole` hands gumbo the page as it is; `Lean` only what the text is made of (html_lean.h),
// for the same text at a fraction of the parse. `Whole` is there to hold `Lean` to that.
enum class HtmlParse { Lean, Whole };

std::string html_to_text(std::string_view html, HtmlParse parse = HtmlParse::Lean);

}  // namespace qv
