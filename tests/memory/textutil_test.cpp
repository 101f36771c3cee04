// The document converter on files made here: HTML in its declared charset, Word and OpenDocument
// archives zipped at run time, RTF through catdoc, and text in legacy encodings; and the files
// it must refuse rather than hand back as text.
#include "memory/textutil.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/process.h"
#include "support/document_fixtures.h"
#include "support/temp_dir.h"
#include "support/service_check.h"

namespace qv::memory::textutil {
namespace {


struct Textutil : ::testing::Test {
    qv::test::TempDir dir{"textutil"};
    std::filesystem::path write(const std::string& name, std::string_view bytes) {
        auto path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    Result<std::string> convert(const std::string& name, std::string_view bytes) {
        return convert_to_text(write(name, bytes), std::filesystem::path(name).extension().string().substr(1));
    }
};

TEST_F(Textutil, HtmlGivesItsVisibleTextInTheDeclaredCharset) {
    struct Case {
        const char* name;
        std::string html;
        std::string want;
    };
    const std::string page =
        "<html><head><title>Manual</title><style>body { color: red }</style>"
        "<script>var tracking = 1;</script></head><body><h1>Install</h1><p>Run <code>make</code> &amp; wait.</p>"
        "<ul><li>One</li><li>Two</li></ul><script>document.write('x')</script></body></html>";
    const Case cases[] = {
        {"script_style_and_tags_gone", page, "Install\n\nRun make & wait.\n\nOne\nTwo"},
        {"meta_charset_windows_1252",
         "<html><head><meta charset=\"windows-1252\"></head><body><p>Fran\xE7ois \x93quoted\x94</p></body></html>",
         "Fran\u00e7ois \u201cquoted\u201d"},
        {"http_equiv_latin1_reads_as_windows_1252",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"></head>"
         "<body>caf\xE9 \x80 5</body></html>",
         "caf\u00e9 \u20ac 5"},
        {"declared_koi8_r", "<meta charset=koi8-r><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>",
         "\u041f\u0440\u0438\u0432\u0435\u0442"},
        // Pages labelled GB2312 or GBK are GB18030 to a browser: its four-byte sequences too.
        {"declared_gb2312_holding_gb18030", "<meta charset=\"gb2312\"><p>\xD6\xD0\xCE\xC4 \x95\x32\x82\x36</p>",
         "\u4e2d\u6587 \U00020000"},
        {"declared_gbk_in_the_content_type",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\"><p>\x81\x30\x8A\x32 \xA1\xA4</p>",
         "\u00e5 \u00b7"},
        {"undeclared_latin1_detected", "<p>Le caf\xE9 de la gare est ferm\xE9 le lundi et le mardi.</p>",
         "Le caf\u00e9 de la gare est ferm\u00e9 le lundi et le mardi."},
        {"utf16_with_mark", std::string("\xFF\xFE<\0p\0>\0H\0i\0 \0t\0h\0e\0r\0e\0<\0/\0p\0>\0", 32), "Hi there"},
        // A saved page keeps what the reader never saw out of its text too.
        {"sheet_hidden_and_folded_text_left_out",
         "<html><head><style>.hide-me{display:none}</style></head><body><p>Install</p><p class=hide-me>Internal "
         "note</p><details><summary>FAQ</summary>Folded answer</details></body></html>",
         "Install\n\nFAQ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = convert("page.html", c.html);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.want);
    }
}

TEST_F(Textutil, WordDocumentsGiveTheirParagraphs) {
    const std::string body =
        qv::test::docx_paragraph("Quarterly plan") +
        R"(<w:p><w:r><w:t>Revenue</w:t></w:r><w:r><w:tab/><w:t>up 4%</w:t></w:r><w:r><w:br/><w:t>costs flat</w:t></w:r></w:p>)"
        R"(<w:p><w:del w:id="1"><w:r><w:delText>withdrawn sentence</w:delText></w:r></w:del><w:r><w:t>Kept &amp; )"
        R"(signed</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>)"
        R"(<w:r><w:t>7</w:t></w:r></w:p>)"
        R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:t>Box text</w:t></mc:Choice>)"
        R"(<mc:Fallback><w:t>Box text again</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p>)"
        // Tab stops are the paragraph's settings, not tabs in its text; a table's cells are paragraphs.
        R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/><w:tab w:val="right" w:pos="9000"/></w:tabs>)"
        R"(</w:pPr><w:r><w:t>Contents</w:t></w:r><w:r><w:tab/><w:t>3</w:t></w:r></w:p>)"
        R"(<w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:r><w:t>Owner</w:t></w:r></w:p></w:tc>)"
        R"(<w:tc><w:p><w:r><w:t>Dana</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)";
    auto text = convert("plan.docx", qv::test::docx_document(body, R"(<w:footnote w:id="1">)" +
                                                                 qv::test::docx_paragraph("A footnote of the plan.") +
                                                                 "</w:footnote>"));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Quarterly plan\nRevenue\tup 4%\ncosts flat\nKept & signed\n7\nBox text\nContents\t3\nOwner\nDana\n"
                     "A footnote of the plan.");
}

// Some generators name the main part otherwise (word/document2.xml); the package's
// relationships say which it is, and the main part's own say where its notes are.
TEST_F(Textutil, AWordDocumentsPartsAreFoundThroughItsRelationships) {
    constexpr std::string_view kRels = R"(<?xml version="1.0"?><Relationships )"
                                       R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)";
    constexpr std::string_view kRel =
        R"(<Relationship Id="{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/{}" Target="{}"{}/>)";
    const auto part = [](std::string_view root, std::string_view inner) {
        return fmt::format(R"(<?xml version="1.0"?><w:{0} xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/)"
                           R"(2006/main">{1}</w:{0}>)",
                           root, inner);
    };
    const std::string archive = qv::test::zip_archive({
        {"_rels/.rels",
         fmt::format(kRels, fmt::format(kRel, "rId2", "extended-properties", "docProps/app.xml", "") +
                                fmt::format(kRel, "rId1", "officeDocument", "/word/document2.xml", ""))},
        {"word/document.xml", part("document", "<w:body>" + qv::test::docx_paragraph("A stale copy") + "</w:body>")},
        {"word/document2.xml", part("document", "<w:body>" + qv::test::docx_paragraph("The real body") + "</w:body>")},
        {"word/_rels/document2.xml.rels",
         fmt::format(kRels, fmt::format(kRel, "rId5", "hyperlink", "https://example.invalid/", R"( TargetMode="External")") +
                                fmt::format(kRel, "rId3", "footnotes", "notes/foot.xml", ""))},
        {"word/notes/foot.xml", part("footnotes", R"(<w:footnote w:id="1">)" + qv::test::docx_paragraph("Its footnote") +
                                                      "</w:footnote>")},
    });
    auto text = convert("generated.docx", archive);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "The real body\nIts footnote");

    auto missing = convert("broken.docx", qv::test::zip_archive({{"_rels/.rels",
                                                                  fmt::format(kRels, fmt::format(kRel, "rId1", "officeDocument",
                                                                                                 "word/main.xml", ""))}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no word/main.xml in the archive");
}

TEST_F(Textutil, OpenDocumentTextGivesItsParagraphsWithTheirSpaces) {
    const std::string body = R"(
      <text:h text:outline-level="1">Release   notes</text:h>
      <text:p>First<text:s text:c="3"/>item<text:tab/>done<text:line-break/>second   line</text:p>
      <text:p>Fixed <text:span>the   crash</text:span><text:note><text:note-citation>1</text:note-citation>
        <text:note-body><text:p>Seen on two machines.</text:p></text:note-body></text:note>.</text:p>
      <text:tracked-changes><text:changed-region><text:deletion><text:p>removed words</text:p></text:deletion>
      </text:changed-region></text:tracked-changes>
      <text:p><office:annotation><text:p>a reviewer's comment</text:p></office:annotation>Caf&#233; open.</text:p>
      <text:p/>)";
    auto text = convert("notes.odt", qv::test::odt_document(body));
    ASSERT_TRUE(text) << text.error().message();
    // The note leaves the sentence that cites it whole and follows the body.
    EXPECT_EQ(*text, "Release notes\nFirst   item\tdone\nsecond line\nFixed the crash.\nCaf\u00e9 open.\n\n"
                     "Seen on two machines.");
}

TEST_F(Textutil, RtfAndWordFilesGoThroughCatdocOrWhereTheirBytesBelong) {
    QV_NEEDS_SERVICE(qv::test::program_missing("catdoc", "catdoc"));
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Times;}}{\\*\\generator Exporter;}{\\info{\\title Hidden}}"
        "\\f0\\fs24 Fran\\'e7ois wrote the {\\b quarterly} plan.\\par Second paragraph costs \\u8364? 20.\\par}";
    auto text = convert("plan.rtf", rtf);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Fran\u00e7ois wrote the quarterly plan.\nSecond paragraph costs \u20ac 20.");
    // Word writes RTF and HTML under .doc as well.
    auto as_doc = convert("plan.doc", rtf);
    ASSERT_TRUE(as_doc) << as_doc.error().message();
    EXPECT_EQ(*as_doc, *text);
    auto html_doc = convert("saved.doc", "<html><body><p>Saved from Word as a web page.</p></body></html>");
    ASSERT_TRUE(html_doc) << html_doc.error().message();
    EXPECT_EQ(*html_doc, "Saved from Word as a web page.");
}

// Word, WordPad and LibreOffice write \uc1 before their text: each character outside the code
// page comes with as many fallbacks as \ucN says, and none of them is text.
TEST_F(Textutil, RtfUnicodeCharactersLoseTheirFallbacks) {
    QV_NEEDS_SERVICE(qv::test::program_missing("catdoc", "catdoc"));
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {"uc1_as_writers_write", "\\uc1 \\u1055?\\u1088?\\u1080?\\u1074?\\u1077?\\u1090? world", "Привет world"},
        {"no_uc_is_one", "\\u1055?\\u1088?", "Пр"},
        {"uc2_with_hex_fallbacks", "\\uc2 \\u1055\\'3f\\'3f\\u1088 ??", "Пр"},
        {"uc0_has_none", "\\uc0 \\u1055\\u1088 x", "Прx"},
        {"a_group_keeps_its_own", "{\\uc2 \\u1055??}\\u1088?", "Пр"},
        {"a_group_edge_ends_them", "\\uc3 \\u1055?{\\b x}", "Пx"},
        {"a_control_word_counts_as_one", "\\uc1 \\u1055\\'e9 \\u1088\\tab?", "П р?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = convert("u.rtf", fmt::format("{{\\rtf1\\ansi\\ansicpg1252\\deff0 {}\\par}}", c.body));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.want);
    }
}

// A name the page passes as it is may start with '-'; catdoc must read it as a file.
TEST_F(Textutil, ARelativeNameLikeAnOptionIsStillAFile) {
    QV_NEEDS_SERVICE(qv::test::program_missing("catdoc", "catdoc"));
    write("-w.rtf", "{\\rtf1\\ansi A plan worth reading.\\par}");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto text = convert_to_text("-w.rtf", "rtf");
    std::filesystem::current_path(before);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "A plan worth reading.");
}

TEST_F(Textutil, WhatItCannotReadIsAnErrorNeverTheBytes) {
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        const char* want;
    };
    const Case cases[] = {
        {"docx_not_an_archive", "a.docx", "PK but not really a zip archive", "not a zip archive"},
        {"docx_without_its_body", "a.docx", qv::test::zip_archive({{"word/styles.xml", "<w:styles/>"}}),
         "no word/document.xml in the archive"},
        {"odt_without_content", "a.odt", qv::test::zip_archive({{"mimetype", "application/vnd.oasis.opendocument.text"}}),
         "no content.xml in the archive"},
        {"xml_with_a_dtd", "a.odt",
         qv::test::zip_archive({{"content.xml", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>"}}),
         "content.xml declares a DTD"},
        {"broken_xml", "a.odt", qv::test::zip_archive({{"content.xml", "<office:document-content><text:p>"}}),
         "content.xml is not well-formed XML (line 1)"},
        {"empty_document", "a.docx", qv::test::docx_document("<w:p/>"), "no readable text in it"},
        {"binary_under_a_text_name", "a.txt", std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0", 20),
         "not a text file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = convert(c.file, c.bytes);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error().message(), c.want);
    }
    EXPECT_FALSE(converts("pages"));
    EXPECT_FALSE(converts("pdf"));
    EXPECT_TRUE(converts("odt"));
}

// A space element asks for up to 1,000 blanks in 23 bytes: a 200 KB archive of them would ask
// for gigabytes. The read stops at the text's cap, long before the member's own limit.
TEST_F(Textutil, TheTextCapStopsTheReadWhateverTheMarkupAsksFor) {
    std::string xml =
        R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text><text:p>x)";
    for (int i = 0; i < 60'000; ++i) xml += R"(<text:s text:c="1000"/>)";
    xml += "</text:p></office:text></office:body></office:document-content>";
    const auto path = write("spaces.odt", qv::test::zip_archive({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                                 {"content.xml", xml}}));
    auto text = convert_to_text(path, "odt", {.max_output_bytes = std::size_t{1} << 20, .max_input_bytes = std::size_t{1} << 20});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "the text is larger than 1 MB");
}

TEST(DecodeText, EveryEncodingBecomesUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"utf8_as_it_is", "Fran\u00e7ois", "Fran\u00e7ois"},
        {"utf8_mark_dropped", "\xEF\xBB\xBFhello", "hello"},
        {"latin1", "Fran\xE7ois a \xE9t\xE9 \xE0 la r\xE9union de lundi.", "Fran\u00e7ois a \u00e9t\u00e9 \u00e0 la r\u00e9union de lundi."},
        {"windows_1252_quotes", "\x93Hello\x94 \x96 said the note", "\u201cHello\u201d \u2013 said the note"},
        {"utf16le_mark", std::string("\xFF\xFEH\0\xE9\0", 6), "H\u00e9"},
        {"utf16be_mark", std::string("\xFE\xFF\0H\0\xE9", 6), "H\u00e9"},
        {"utf16le_without_mark", std::string("N\0o\0t\0e\0s\0", 10), "Notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = decode_text(c.bytes);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.want);
    }
    EXPECT_FALSE(decode_text(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
}

}  // namespace
}  // namespace qv::memory::textutil
