// How deep a page nests, for html_to_text: gumbo's time grows with the square of the nesting
// depth, and a page's scripts can nest as deep as they like, so the page is first scanned the
// way the parser builds its tree (an end tag left out is implied where the parser implies it:
// a <p> before the next block, an <li>, <dt>, <dd>, <tr>, <td> or <option> before the next of
// its kind, the open elements an end tag closes with it) and the elements deeper than the limit
// are taken out: their start and end tags go (a block's become an empty block) and their text stays in
// place in the deepest element kept, as a browser adds elements past its own limit beside the
// last one. The scan follows the tree builder closely enough for its depth to be the tree's on
// pages as people write them (a formatting element closed around open blocks is the one place
// it simplifies: it leaves the stack, as the parser's reconstruction nearly does).
//
// The same scan takes out a table's and a select's tags inside svg or math, which gumbo 0.10
// takes for the HTML ones and then aborts the process on; their text stays.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// `html` when its tree is no deeper than `max_depth` open elements below <body>; else the page
// with the deeper elements taken out, written into `storage`.
std::string_view html_within_depth(std::string_view html, std::size_t max_depth, std::string& storage);

// The deepest nesting of open elements below <body> the scan counts.
std::size_t html_tree_depth(std::string_view html);

}  // namespace qv
