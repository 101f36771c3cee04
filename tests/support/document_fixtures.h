// Documents as other programs write them, made by the tests themselves: Word and OpenDocument
// text archives zipped at run time (libzip), small PDFs with a correct cross-reference table,
// and an HTML page in a legacy charset. No document from outside the repository is used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

using ArchiveMembers = std::vector<std::pair<std::string, std::string>>;

// A zip archive with the members in the given order (the first stored, the rest deflated).
std::string zip_archive(const ArchiveMembers& members);

// A Word document whose body is `body_xml` (w:p elements) in the WordprocessingML namespace,
// with the content types and package relations Word writes; `footnotes_xml` (w:footnote
// elements) becomes word/footnotes.xml and `styles_xml` (w:style elements) word/styles.xml when
// not empty. The math namespace is bound to m: for formulas.
std::string docx_document(std::string_view body_xml, std::string_view footnotes_xml = {},
                          std::string_view styles_xml = {});
// One w:p of plain runs.
std::string docx_paragraph(std::string_view text);

// An OpenDocument text whose office:text holds `text_xml` (text:p, text:h, ...), with its
// mimetype stored first and its manifest, then the `more` members (an embedded object's folder);
// draw:, xlink: and math: are bound too.
std::string odt_document(std::string_view text_xml, const ArchiveMembers& more = {});

// What Word or Excel write for a document saved with a password: an OLE compound file whose
// streams EncryptionInfo and EncryptedPackage hold the encrypted package. Only the container's
// signature and its directory's stream names are real here; the streams hold noise.
std::string encrypted_office_document();
// An OpenDocument text saved with a password: its manifest gives each member's encryption,
// content.xml holds noise.
std::string encrypted_odt_document();

// A one-page PDF whose content stream is `content`. With `binary_comment` it carries the
// non-ASCII comment line real files start with (so it is not UTF-8); without, it is plain
// ASCII from end to end.
std::string pdf_with_content(std::string_view content, bool binary_comment = true);
// A PDF whose only text is in a deflate stream that breaks off: what a download cut short or a
// damaged disk leaves; pdftotext reads nothing from it.
std::string truncated_pdf();

// Runs a generator script of tests/support with Debian's python (`/usr/bin/python3 <script>
// <folder>`): the files other programs write, made at test time. Why it failed, or nullopt.
std::optional<std::string> run_fixture_script(std::string_view script, const std::filesystem::path& folder);
// The documents ReportLab writes (make_reportlab_pdfs.py): text.pdf, locked.pdf, image.pdf and
// cut.pdf in `folder`, and the sentence text.pdf shows. Why they could not be made, or nullopt.
inline constexpr std::string_view kReportLabText = "Quarterly budget review with the finance team on Thursday";
std::optional<std::string> make_reportlab_pdfs(const std::filesystem::path& folder);

}  // namespace qv::test
