// Our stand-in for the system's document converter (`textutil -convert txt`): the plain text of
// a rich document, or of a text file in a legacy encoding, as the prep documents and the notes
// import need it.
//
//   auto text = textutil::convert_to_text(path, "odt");
//   if (!text) return fail(text.error().message());   // never the file's own bytes
//
// Formats, by extension and then by what the bytes hold:
//   html, htm, xhtml  the charset the file declares (byte-order mark, <meta charset>, the
//                     http-equiv content type; Latin-1 read as Windows-1252 and GB2312 or GBK
//                     as GB18030, as browsers read them), else UTF-8, else what ICU detects; then the text
//                     a browser shows (core/html_text.h): no script, style or tags, entities
//                     decoded, block elements on lines of their own
//   docx              the main part the package's relationships name (most often
//                     word/document.xml), then the foot- and endnotes: one line per paragraph,
//                     tabs and breaks kept; deleted revisions, the old place of moved text, field
//                     codes, the fallback copy of text boxes and text in the hidden font
//                     (w:vanish, the run's own or its style's) left out; a formula (Office Math)
//                     as its linear text in its place ("E=mc^2")
//   odt               content.xml: paragraphs and headings on lines of their own, spaces as ODF
//                     collapses them (text:s, text:tab, text:line-break kept); tracked deletions,
//                     comments and note numbers left out, the notes' text after the body; a
//                     formula (an embedded Math object, or MathML in place) as in a docx
//   rtf               rtf_text.h: read as the DOCX and ODT are (notes after the body,
//                     deletions and hidden text out, a table's cells on lines of their own,
//                     formulas as their linear text)
//   doc               Debian's `catdoc` (UTF-8 out, no wrapping: one line per paragraph); a
//                     .doc that is RTF, HTML, a zip archive or plain text inside goes where its
//                     bytes belong
//   a file saved under another kind's name (an ODT called .docx) is read as what it is
//   txt and the rest  decode_text
// The XML of an archive is read as a stream (expat, no DTD accepted) and the text it gives is
// capped; a member's size never decides memory. A format this layer cannot read, a missing
// member or tool, or an empty result is an error: the caller says it could not extract
// readable text, and never stores the file's own syntax as its text. An empty, encrypted or
// damaged document fails with its cause (no_text_cause_text).
//
// Thread rule: no shared state; conversions may run at once on different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::memory::textutil {

struct TextutilOptions {
    std::chrono::milliseconds tool_timeout{std::chrono::seconds(60)};
    // The text a conversion may give, and the file (or archive member) it may read.
    std::size_t max_output_bytes = std::size_t{64} << 20;
    std::size_t max_input_bytes = std::size_t{256} << 20;
};

// Why a document gives no text, where its bytes tell.
enum class NoTextCause {
    Empty,               // nothing but white space
    PasswordProtected,   // an encrypted Office file (its package inside an OLE container) or OpenDocument
    NoTextLayer,         // a PDF whose pages are images, as a scan's are (told by the PDF reader)
    Damaged,             // an archive that does not open, a PDF its reader cannot open
};
// "the file is empty", "it is password-protected", ...: a clause for the caller's sentence.
std::string_view no_text_cause_text(NoTextCause cause);
// The cause the bytes of a document of `extension` show: an empty file, an encrypted Office or
// OpenDocument file, or an Office or OpenDocument archive that does not open. None otherwise.
std::optional<NoTextCause> no_text_cause(std::string_view bytes, std::string_view extension);

// The kind of document the bytes are, as an extension: "pdf" for a PDF under any name; under an
// Office or OpenDocument name (doc, docx, odt, rtf, pptx, xlsx) also "odt", "docx", "pptx" or
// "xlsx" for an archive that is one, "rtf" and "doc" for those; else `extension` as given.
std::string document_kind(std::string_view bytes, std::string_view extension);

// Whether convert_to_text has a reader for the extension (lower case, without its dot).
bool converts(std::string_view extension);

// The file's text by the rules above.
Result<std::string> convert_to_text(const std::filesystem::path& path, std::string_view extension,
                                    const TextutilOptions& options = {});

// Text in any encoding as UTF-8: a byte-order mark (UTF-8, UTF-16, UTF-32) decides, then UTF-16
// without a mark (its zero bytes), then valid UTF-8 stays as it is but for any zero bytes in
// it, which go, then ICU's detection of an
// 8-bit charset (Latin-1 read as Windows-1252, its superset). Bytes that decode to control
// characters rather than text fail with "not a text file".
Result<std::string> decode_text(std::string_view bytes);

// `bytes` in the ICU converter `charset` as UTF-8; none when ICU has no such converter.
std::optional<std::string> convert_charset(std::string_view bytes, const char* charset);

// The HTML document's text (charset as above).
std::string html_document_text(std::string_view bytes);

}  // namespace qv::memory::textutil
