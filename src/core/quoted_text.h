// The quoted form of a text, for model prompts and log lines that show a transcript row or a
// model answer: the text between double quotes, with backslash, double quote, tab, carriage
// return, line feed and NUL written as \\, \", \t, \r, \n and \0, and every other character that
// does not print or that joins onto the character before it written as \u{...} (lower-case hex,
// no leading zeros). Not printing: controls, format characters, separators other than the ASCII
// space, surrogates, private-use and unassigned code points. Joining: the Grapheme_Extend
// characters (combining accents, variation selectors, zero-width joiners of emoji). A byte that
// is not UTF-8 is written as \u{fffd}. So a quoted text is one line that shows exactly what the
// text holds. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string quoted_text(std::string_view s);

}  // namespace qv
