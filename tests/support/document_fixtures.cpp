/*
 * Builds small documents, whole, encrypted or cut short, as input for tests. The docx and odt
 * builders wrap the caller's XML in the fixed parts of their format and hand an ordered member
 * list to zip_archive, which goes through a temporary file. PDFs are put together from numbered
 * objects, with an offset table computed from the growing text, while the reportlab documents come
 * from a Python script that is given a folder. Text from the caller goes in unescaped, so it must
 * already be valid in its place.
 */
#include "support/document_fixtures.h"

#include <zip.h>

#include <fmt/format.h>

#include <stdexcept>

#include "core/fs.h"
#include "core/process.h"
#include "core/uuid.h"
#include "support/service_check.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::test {

// Adds the members in the given order, which the odt builders depend on, and returns the bytes of
// the finished file. A failing libzip call throws instead of returning a partial archive.
std::string zip_archive(const ArchiveMembers& members) {
    TempDir dir("zip-fixture");
    const auto path = dir.path() / "archive.zip";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    bool first = true;
    for (const auto& [name, data] : members) {
        // The final 0 leaves the buffer with the caller and libzip does not copy it, so the
        // members must stay alive until zip_close, which reads them.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        const zip_int64_t index = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) throw std::runtime_error("zip_file_add failed");
        // The first member is stored uncompressed, as OpenDocument requires of its mimetype entry.
        // For a docx this does no harm.
        if (first && zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
            throw std::runtime_error("zip_set_file_compression failed");
        first = false;
    }
    // The archive is written here and not by the calls above, so the file can be read back just
    // after this has succeeded.
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    return read_file(path).value();
}

// xml:space keeps leading and trailing blanks, which a reader may otherwise drop. Characters such
// as & and < must come in as entities.
std::string docx_paragraph(std::string_view text) {
    return fmt::format(R"(<w:p><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", text);
}

// body_xml goes straight into w:body, so it must consist of whole elements, such as those
// docx_paragraph returns, and can use the prefixes w, m, mc and wps declared here.
std::string docx_document(std::string_view body_xml, std::string_view footnotes_xml, std::string_view styles_xml) {
    constexpr std::string_view kNs =
        R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
        R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math" )"
        R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
        R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")";
    ArchiveMembers members = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" )"
         R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" )"
         R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
         R"(Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                          R"(<w:document {}><w:body>{}<w:sectPr/></w:body></w:document>)",
                                          kNs, body_xml)},
    };
    // Empty XML means that the member is left out altogether, not that an empty part is written.
    // The same goes for the styles.
    if (!footnotes_xml.empty())
        members.emplace_back("word/footnotes.xml",
                             fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><w:footnotes {}>{}</w:footnotes>)",
                                         kNs, footnotes_xml));
    if (!styles_xml.empty())
        members.emplace_back("word/styles.xml",
                             fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><w:styles {}>{}</w:styles>)", kNs,
                                         styles_xml));
    return zip_archive(members);
}

// text_xml lands inside office:text and can use the prefixes declared in the template: office,
// text, draw, xlink, math and dc.
std::string odt_document(std::string_view text_xml, const ArchiveMembers& more) {
    ArchiveMembers members{
        {"mimetype", "application/vnd.oasis.opendocument.text"},
        {"META-INF/manifest.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" )"
         R"(manifest:version="1.3"><manifest:file-entry manifest:full-path="/" )"
         R"(manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
         R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
         R"(</manifest:manifest>)"},
        {"content.xml",
         fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                     "\n"
                     R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                     R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
                     R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
                     R"(xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:math="http://www.w3.org/1998/Math/MathML" )"
                     R"(xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.3">)"
                     "\n  <office:automatic-styles/>\n  <office:body>\n    <office:text>\n{}\n    </office:text>\n"
                     "  </office:body>\n</office:document-content>\n",
                     text_xml)},
    };
    // Appended at the end so that mimetype stays first. The manifest above is fixed and does not
    // list these members.
    members.insert(members.end(), more.begin(), more.end());
    return zip_archive(members);
}

// Imitates the outline of an encrypted Office file: a header, three named directory entries and
// filler, with no real streams behind them. The size is 512 + 3 * 128 + 1024 = 1920 bytes.
std::string encrypted_office_document() {
    // The header sector, then a directory sector of 128-byte entries, each named in UTF-16.
    std::string file("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // Zeros fill the rest of the header sector, so the directory begins at offset 512.
    file.resize(512, '\0');
    for (std::string_view name : {"Root Entry", "EncryptionInfo", "EncryptedPackage"}) {
        std::string entry(128, '\0');
        // Widens ASCII to little-endian UTF-16: the letter goes to the even byte and the odd one
        // stays zero.
        for (std::size_t i = 0; i < name.size(); ++i) entry[2 * i] = name[i];
        // The name's length in bytes, including its two-byte terminator: "Root Entry" has 10
        // characters, so 22.
        entry[64] = static_cast<char>(2 * (name.size() + 1));
        file += entry;
    }
    // A formula instead of random numbers gives the same bytes in every run: 13, 110, 207, then
    // 304 & 255 = 48.
    for (int i = 0; i < 1024; ++i) file += static_cast<char>((i * 97 + 13) & 0xff);
    return file;
}

// The manifest marks content.xml as encrypted but is itself readable, as are the archive and
// mimetype, so a reader can recognise the encryption without a password. The content is 600 bytes
// of repeatable noise, not real ciphertext.
std::string encrypted_odt_document() {
    std::string noise;
    for (int i = 0; i < 600; ++i) noise += static_cast<char>((i * 131 + 7) & 0xff);
    return zip_archive({
        {"mimetype", "application/vnd.oasis.opendocument.text"},
        {"META-INF/manifest.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">)"
         R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
         R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml" manifest:size="2417">)"
         R"(<manifest:encryption-data manifest:checksum-type="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k" )"
         R"(manifest:checksum="m4f0gZq0d8Yx"><manifest:algorithm manifest:algorithm-name="http://www.w3.org/2001/04/xmlenc#aes256-cbc" )"
         R"(manifest:initialisation-vector="hV0t2YQ1"/></manifest:encryption-data></manifest:file-entry>)"
         R"(</manifest:manifest>)"},
        {"content.xml", noise},
    });
}

namespace {

// Numbers the objects from 1 in list order, so the first must be the catalog, which the trailer
// names as /Root 1 0 R.
std::string document_fixture_pdf(const std::vector<std::string>& objects, bool binary_comment) {
    std::string pdf = binary_comment ? "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" : "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the offset of the object's first byte.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const auto xref = pdf.size();
    // Entry 0 heads the list of free objects, hence one entry more than there are objects.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // An entry must be exactly 20 bytes long, and the space before the line feed is one of them.
    // Without it a reader that computes positions in the table would land in the wrong place.
    for (auto off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

// The references fix the order: the page tree is object 2, the page 3, the font 4 and the content
// 5. The content selects its font as /F1. Helvetica is one of the standard PDF fonts, so no font
// file is embedded.
std::vector<std::string> document_fixture_page(std::string stream_dictionary, std::string_view stream) {
    return {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        fmt::format("{}\nstream\n{}\nendstream", stream_dictionary, stream),
    };
}

}  // namespace

// The length is one more than the content because the line feed before endstream is counted: for
// the five characters "BT ET" it is 6.
std::string pdf_with_content(std::string_view content, bool binary_comment) {
    return document_fixture_pdf(document_fixture_page(fmt::format("<< /Length {} >>", content.size() + 1), content),
                                binary_comment);
}

std::string truncated_pdf() {
    // Deflate-looking bytes that never decode, then the file simply stops.
    std::string stream = "x\x9c\xed\x1d\x6b\x8f\xdb\xc6\xf1\xbb\x7f\xc5\x16\xe8\x87\x04";
    for (int i = 0; i < 64; ++i) stream += static_cast<char>((i * 37 + 11) & 0xff);
    // Built whole first, so that the header, the objects and the declared filter look normal up to
    // the cut.
    auto pdf = document_fixture_pdf(
        document_fixture_page(fmt::format("<< /Length {} /Filter /FlateDecode >>", stream.size() + 1), stream), true);
    // Keeps the "end" of "endstream" and drops the rest, so the offset table and the trailer are
    // gone as well.
    return pdf.substr(0, pdf.find("endstream") + 3);
}

// An empty optional means success. A string holds the reason for a failure: either the process
// could not be run, or the script ended with an error and its err text is included.
std::optional<std::string> run_fixture_script(std::string_view script, const std::filesystem::path& folder) {
    auto made = run_process({.argv = {"/usr/bin/python3", (source_dir() / "tests/support" / script).string(),
                                      folder.string()}});
    if (!made) return made.error().message();
    if (!made->status.success()) return fmt::format("{} failed: {}", script, made->err);
    return std::nullopt;
}

std::optional<std::string> make_reportlab_pdfs(const std::filesystem::path& folder) {
    // Asked first, so that a missing module is returned as its own reason and not as a failed
    // script.
    if (auto missing = python_module_missing("reportlab", "python3-reportlab")) return missing;
    return run_fixture_script("make_reportlab_pdfs.py", folder);
}

}  // namespace qv::test
