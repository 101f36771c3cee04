// The text of an RTF document, read as the Word and OpenDocument readers of textutil.h read
// theirs, so the three forms of one document give one text:
//   - one line per paragraph (\par, \line, \sect, \page), tabs kept; each table cell and row
//     ends its line, so a table's cells and the paragraphs after it stand on lines of their own;
//   - foot- and endnotes ({\footnote ...}, {\*\footnote ...}) cut out of the sentence that cites
//     them and put after the body, the footnotes first; their reference marks left out;
//   - tracked deletions (\deleted), hidden text (\v), field codes (\fldinst: their shown result
//     stays), pictures, headers and footers, comments and the header's tables left out;
//   - a formula (Office Math in control words, {\*\moMath ...}) as its linear text
//     (formula_text.h), its picture for other readers left out;
//   - 8-bit text in the code page of its font (\fcharset, \cpg) or of the document (\ansicpg),
//     \uN characters with as many fallbacks dropped as \ucN says, a pair of halves made whole.
//
// Thread rule: no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::memory::textutil {

// The text, its lines as they come (the caller tidies blank lines); an error only when the
// text would pass `max_output_bytes`.
Result<std::string> rtf_to_text(std::string_view rtf, std::size_t max_output_bytes);

}  // namespace qv::memory::textutil
