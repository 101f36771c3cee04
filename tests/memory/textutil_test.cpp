// The document converter on files made here: HTML in its declared charset, Word and OpenDocument
// archives zipped at run time, RTF, Word 97 files through catdoc, and text in legacy encodings;
// and the files it must refuse rather than hand back as text.
#include "memory/textutil.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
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

// Word keeps text in the hidden font (w:vanish) in the file but does not show or print it; the
// run's own setting wins over its character style's, which wins over its paragraph style's.
TEST_F(Textutil, WordTextInTheHiddenFontIsLeftOutAsWordShowsIt) {
    const std::string styles =
        R"(<w:style w:type="character" w:styleId="Secret"><w:rPr><w:vanish/></w:rPr></w:style>)"
        R"(<w:style w:type="character" w:styleId="SecretToo"><w:basedOn w:val="Secret"/></w:style>)"
        R"(<w:style w:type="character" w:styleId="Shown"><w:basedOn w:val="Secret"/><w:rPr><w:vanish w:val="0"/>)"
        R"(</w:rPr></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="Hidden"><w:rPr><w:vanish/></w:rPr></w:style>)";
    const auto run = [](std::string_view properties, std::string_view inner) {
        return fmt::format("<w:r><w:rPr>{}</w:rPr>{}</w:r>", properties, inner);
    };
    struct Case {
        const char* name;
        std::string paragraph_inner;
        const char* want;
    };
    const Case cases[] = {
        {"own_vanish", run("<w:vanish/>", "<w:t>secret </w:t><w:tab/><w:br/>"), "Seen text"},
        {"vanish_turned_off", run(R"(<w:vanish w:val="false"/>)", "<w:t>shown </w:t>"), "Seen shown text"},
        {"character_style", run(R"(<w:rStyle w:val="Secret"/>)", "<w:t>secret </w:t>"), "Seen text"},
        {"style_based_on_a_hidden_one", run(R"(<w:rStyle w:val="SecretToo"/>)", "<w:t>secret </w:t>"), "Seen text"},
        {"style_that_shows_again", run(R"(<w:rStyle w:val="Shown"/>)", "<w:t>shown </w:t>"), "Seen shown text"},
        {"own_setting_over_the_style", run(R"(<w:rStyle w:val="Secret"/><w:vanish w:val="0"/>)", "<w:t>shown </w:t>"),
         "Seen shown text"},
        // Only the paragraph mark is hidden: Word runs the paragraph on into the next, text and all.
        {"paragraph_mark_only", R"(<w:pPr><w:rPr><w:vanish/></w:rPr></w:pPr>)" + run("", "<w:t>shown </w:t>"),
         "Seen shown text"},
        // The formatting a tracked change replaced is not the run's.
        {"replaced_formatting", run(R"(<w:rPrChange w:id="1" w:author="Dana"><w:rPr><w:vanish/></w:rPr></w:rPrChange>)",
                                    "<w:t>shown </w:t>"),
         "Seen shown text"},
        {"formula_in_the_hidden_font", R"(<w:pPr><w:pStyle w:val="Hidden"/></w:pPr><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>)",
         "Seen text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "<w:p>" + run("", "<w:t xml:space=\"preserve\">Seen </w:t>") + "</w:p><w:p>" +
                                 c.paragraph_inner + "</w:p>" + qv::test::docx_paragraph("text");
        auto text = convert("hidden.docx", qv::test::docx_document(body, {}, styles));
        ASSERT_TRUE(text) << text.error().message();
        std::string joined;
        for (auto line : split(*text, '\n'))
            if (!trim(line).empty()) joined.append(joined.empty() ? "" : " ").append(trim(line));
        EXPECT_EQ(joined, c.want);
    }
    // A paragraph in a hidden paragraph style, a run of it shown again, and a hidden footnote run.
    auto text = convert("styled.docx",
                        qv::test::docx_document(
                            R"(<w:p><w:pPr><w:pStyle w:val="Hidden"/></w:pPr><w:r><w:t>Speaker notes </w:t></w:r>)" +
                                run(R"(<w:vanish w:val="0"/>)", "<w:t>for all</w:t>") + "</w:p>" +
                                qv::test::docx_paragraph("The agenda."),
                            R"(<w:footnote w:id="1"><w:p>)" + run("<w:vanish/>", "<w:t>draft: </w:t>") +
                                "<w:r><w:t>Checked.</w:t></w:r></w:p></w:footnote>",
                            styles));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "for all\nThe agenda.\nChecked.");
}

// A formula stays where it stands as its linear text, scripts and fractions written out so
// they read back as the formula.
TEST_F(Textutil, FormulasKeepTheirLinearTextInTheirPlace) {
    struct Case {
        const char* name;
        std::string math;   // Office Math in a sentence
        const char* want;
    };
    const auto r = [](std::string_view t) { return fmt::format("<m:r><m:t>{}</m:t></m:r>", t); };
    const Case word[] = {
        {"superscript", r("E") + r("=") + r("m") + "<m:sSup><m:e>" + r("c") + "</m:e><m:sup>" + r("2") + "</m:sup></m:sSup>",
         "E=mc^2"},
        {"sub_and_superscript", "<m:sSubSup><m:e>" + r("x") + "</m:e><m:sub>" + r("i") + "</m:sub><m:sup>" + r("n+1") +
                                    "</m:sup></m:sSubSup>",
         "x_i^(n+1)"},
        {"fraction", "<m:f><m:fPr><m:type m:val=\"bar\"/></m:fPr><m:num>" + r("a+b") + "</m:num><m:den>" + r("2") +
                         "</m:den></m:f>",
         "(a+b)/2"},
        {"square_root", "<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e>" + r("x") + "</m:e></m:rad>",
         "\u221Ax"},
        {"cube_root", "<m:rad><m:deg>" + r("3") + "</m:deg><m:e>" + r("x+1") + "</m:e></m:rad>", "\u221A(3&x+1)"},
        {"sum_with_limits", "<m:nary><m:naryPr><m:chr m:val=\"\u2211\"/></m:naryPr><m:sub>" + r("i=1") + "</m:sub><m:sup>" +
                                r("n") + "</m:sup><m:e>" + r("i") + "</m:e></m:nary>",
         "\u2211_(i=1)^n i"},
        {"integral_by_default", "<m:nary><m:sub>" + r("0") + "</m:sub><m:sup>" + r("1") + "</m:sup><m:e>" + r("f") +
                                    "</m:e></m:nary>",
         "\u222B_0^1 f"},
        {"brackets_and_separator", "<m:d><m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/><m:sepChr m:val=\",\"/>"
                                   "</m:dPr><m:e>" + r("a") + "</m:e><m:e>" + r("b") + "</m:e></m:d>",
         "[a,b]"},
        {"parentheses_by_default", "<m:d><m:e>" + r("a") + r("+") + r("b") + "</m:e></m:d>", "(a+b)"},
        {"function", "<m:func><m:fName>" + r("sin") + "</m:fName><m:e>" + r("x") + "</m:e></m:func>", "sin x"},
        // pandoc writes a function name as a run of its own before its argument.
        {"name_run_then_argument", "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>sin</m:t></m:r>" + r("x"), "sin x"},
        {"matrix", "<m:m><m:mr><m:e>" + r("1") + "</m:e><m:e>" + r("0") + "</m:e></m:mr><m:mr><m:e>" + r("0") +
                       "</m:e><m:e>" + r("1") + "</m:e></m:mr></m:m>",
         "[1, 0; 0, 1]"},
        {"accent", "<m:acc><m:accPr><m:chr m:val=\"\u0302\"/></m:accPr><m:e>" + r("x") + "</m:e></m:acc>", "x\u0302"},
        {"limit", "<m:func><m:fName><m:limLow><m:e>" + r("lim") + "</m:e><m:lim>" + r("n\u2192\u221E") +
                      "</m:lim></m:limLow></m:fName><m:e>" + r("a") + "</m:e></m:func>",
         "lim_(n\u2192\u221E) a"},
    };
    for (const auto& c : word) {
        SCOPED_TRACE(c.name);
        auto text = convert("f.docx", qv::test::docx_document("<w:p><w:r><w:t xml:space=\"preserve\">It is </w:t></w:r>"
                                                              "<m:oMath>" + c.math + "</m:oMath><w:r><w:t>.</w:t></w:r></w:p>"));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, fmt::format("It is {}.", c.want));
    }
    // A display formula is its own line; a deleted one is gone with its revision.
    auto display = convert("d.docx", qv::test::docx_document(
                                         qv::test::docx_paragraph("Before") + "<w:p><m:oMathPara><m:oMath>" + r("a=b") +
                                         "</m:oMath><m:oMath>" + r("b=c") + "</m:oMath></m:oMathPara></w:p>" +
                                         "<w:p><w:r><w:t>After</w:t></w:r><w:del w:id=\"1\"><m:oMath>" + r("x") +
                                         "</m:oMath></w:del></w:p>"));
    ASSERT_TRUE(display) << display.error().message();
    EXPECT_EQ(*display, "Before\na=b\nb=c\nAfter");

    // An OpenDocument formula is a Math object in a folder of the archive, MathML in its
    // content.xml; LibreOffice adds its own source text, which the shown formula goes before.
    const auto mathml = [](std::string_view inner) {
        return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><math xmlns="http://www.w3.org/1998/Math/MathML" )"
                           R"(display="inline">{}</math>)",
                           inner);
    };
    const auto object = [](std::string_view href) {
        return fmt::format(R"(<draw:frame text:anchor-type="as-char"><draw:object xlink:href="{}"/>)"
                           R"(<draw:image xlink:href="./ObjectReplacements/Object 1"/></draw:frame>)",
                           href);
    };
    struct OdtCase {
        const char* name;
        std::string href;
        std::string content;   // the object's content.xml, or "" for none
        const char* want;
    };
    const OdtCase odt[] = {
        {"script_and_fraction", "./Object 1",
         mathml("<mrow><mi>E</mi><mo>=</mo><mi>m</mi><msup><mi>c</mi><mn>2</mn></msup><mo>+</mo><mfrac><mrow><mi>a</mi>"
                "<mo>+</mo><mi>b</mi></mrow><mn>2</mn></mfrac></mrow>"),
         "E=mc^2+(a+b)/2"},
        {"libreoffice_semantics", "./Object 1",
         mathml("<semantics><mrow><munderover><mo stretchy=\"false\">\u2211</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn>"
                "</mrow><mi>n</mi></munderover><mi>i</mi></mrow><annotation encoding=\"StarMath 5.0\">sum from{i=1} "
                "to{n} i</annotation></semantics>"),
         "\u2211_(i=1)^n i"},
        {"source_text_only", "Formula-0/",
         mathml("<semantics><mrow/><annotation encoding=\"StarMath 5.0\">a over b</annotation></semantics>"),
         "a over b"},
        {"root_and_table", "Formula-0/",
         mathml("<msqrt><mi>x</mi></msqrt><mroot><mi>y</mi><mn>3</mn></mroot><mfenced><mtable><mtr><mtd><mn>1</mn></mtd>"
                "<mtd><mn>0</mn></mtd></mtr></mtable></mfenced>"),
         "\u221Ax\u221A(3&y)([1, 0])"},
        {"chart_object", "./Object 2",
         R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0">)"
         R"(<office:body><office:chart>Sales</office:chart></office:body></office:document-content>)",
         ""},
        {"missing_object", "./Object 9", "", ""},
        {"outside_the_archive", "../secret", "", ""},
    };
    for (const auto& c : odt) {
        SCOPED_TRACE(c.name);
        std::string folder = c.href.starts_with("./") ? c.href.substr(2) : c.href;
        if (folder.ends_with('/')) folder.pop_back();
        qv::test::ArchiveMembers more;
        if (!c.content.empty()) more.emplace_back(folder + "/content.xml", c.content);
        auto text = convert("f.odt", qv::test::odt_document("<text:p>It is " + object(c.href) + ".</text:p>", more));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, fmt::format("It is {}.", c.want));
    }
    // MathML in place, as a flat file embeds it.
    auto inline_math = convert("i.odt", qv::test::odt_document(
                                            "<text:p>It is <draw:frame><draw:object><math:math><math:msub><math:mi>x"
                                            "</math:mi><math:mn>0</math:mn></math:msub></math:math></draw:object>"
                                            "</draw:frame>.</text:p>"));
    ASSERT_TRUE(inline_math) << inline_math.error().message();
    EXPECT_EQ(*inline_math, "It is x_0.");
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

TEST_F(Textutil, RtfAndWordFilesAreReadWhereTheirBytesBelong) {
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

// RTF read as its DOCX and ODT are: notes after the body, what Word does not show left out, a
// table's cells on lines of their own, 8-bit text in its font's code page.
TEST_F(Textutil, RtfGivesWhatItsReaderShows) {
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {"hidden_text", "Shown {\\v hidden }text.\\par", "Shown text."},
        {"field_shows_its_result",
         "See {\\field{\\*\\fldinst HYPERLINK \"https://example.invalid/\"}{\\fldrslt the site}}.\\par", "See the site."},
        {"tracked_deletion_and_insertion", "Keep {\\deleted\\revauthdel1 gone }{\\revised new }words\\deleted0.\\par",
         "Keep new words."},
        {"notes_after_the_body_footnotes_first",
         "A{\\super\\chftn}{\\footnote\\pard\\plain{\\super\\chftn}First note.} B{\\super\\chftn}{\\*\\footnote\\ftnalt\\chftn "
         "End note.} C{\\footnote Second\\par note.}\\par",
         "A B C\n\nFirst note.\nSecond\nnote.\n\nEnd note."},
        {"table_rows_then_paragraphs",
         "\\trowd\\cellx100\\cellx200\\pard\\intbl A\\cell B\\cell\\row\\trowd\\cellx100\\cellx200\\pard\\intbl{C\\par}"
         "\\cell D\\cell\\row\\pard After\\par Last\\par",
         "A\nB\nC\nD\nAfter\nLast"},
        {"font_code_pages",
         "{\\fonttbl{\\f0\\fcharset0 Times;}{\\f1\\fcharset204 Arial Cyr;}{\\f2\\fcharset128 MS Mincho;}}"
         "\\f1 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2\\f0  caf\\'e9 {\\f2 \\'93\\'fa\\'96\\'7b}\\par",
         "\u041f\u0440\u0438\u0432\u0435\u0442 caf\u00e9 \u65e5\u672c"},
        {"pictures_and_binary_data", "Before {\\pict\\pngblip\\bin4 {}\\\\ 89504e47}{\\*\\blipuid 0a1b}after\\par",
         "Before after"},
        {"header_footer_and_comment",
         "{\\header Page head\\par}Body{\\*\\atnid D}{\\*\\annotation\\pard a comment} text{\\footer foot\\par}\\par",
         "Body text"},
        {"quotes_dashes_and_escapes", "\\ldblquote Hi\\rdblquote \\emdash ok\\~now \\{x\\} a\\_b\\par",
         "\u201cHi\u201d\u2014ok\u00a0now {x} a-b"},
        {"emoji_as_a_pair_of_halves", "\\uc1 Launch \\u-10179?\\u-8576? day\\par", "Launch \U0001F680 day"},
        {"list_marks_as_in_the_docx", "{\\listtext\\pard\\plain \\u8226\\'95\\tab}First\\par{\\pntext 2.\\tab}Second\\par",
         "First\nSecond"},
        // TextEdit ends a line with a backslash before the line break, and writes \uc0.
        {"textedit_lines", "{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}{\\colortbl;\\red255\\green255\\blue255;}"
                           "{\\*\\expandedcolortbl;;}\\pard\\tx560\\pardirnatural\\partightenfactor0\n\n\\f0\\fs24 \\cf0 "
                           "First line\\\nDana\\uc0\\u8217 s line",
         "First line\nDana\u2019s line"},
        // Office Math in control words, beside the picture of it that other readers show.
        {"formulas", "E is {\\mmath {\\*\\moMath {\\mr E}{\\mr =}{\\mr m}{\\msSup {\\me {\\mr c}}{\\msup {\\mr 2}}}}"
                     "{\\mmathPict {\\*\\shppict{\\pict\\pngblip 8950}}}} and {\\mmath {\\*\\moMath {\\mnary {\\mnaryPr "
                     "{\\mchr \\u8721\\'3f}}{\\msub {\\mr i=1}}{\\msup {\\mr n}}{\\me {\\mr i}}}}}.\\par",
         "E is E=mc^2 and \u2211_(i=1)^n i."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = convert("r.rtf", fmt::format("{{\\rtf1\\ansi\\ansicpg1252\\deff0 {}}}", c.body));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.want);
    }
}

// A name the page passes as it is may start with '-'; no reader may take it for an option.
TEST_F(Textutil, ARelativeNameLikeAnOptionIsStillAFile) {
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

// Outside files may nest without end: an RTF of groups in groups and a formula of rows in rows
// keep their text, the stack each reader holds stays bounded, and what lies too deep is left out.
TEST_F(Textutil, DeepNestingKeepsTheTextItCanHold) {
    constexpr int kDepth = 100'000;
    std::string rtf = "{\\rtf1\\ansi Start ";
    rtf.append(kDepth, '{');
    rtf += "deep";
    rtf.append(kDepth, '}');
    rtf += " end.\\par}";
    auto text = convert("deep.rtf", rtf);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Start deep end.");

    std::string math = "<m:r><m:t>x</m:t></m:r>";
    for (int i = 0; i < 2'000; ++i) math = "<m:e>" + math + "</m:e>";
    auto formula = convert("deep.docx", qv::test::docx_document("<w:p><w:r><w:t xml:space=\"preserve\">Start </w:t></w:r>"
                                                                "<m:oMath>" + math + "<m:r><m:t>=1</m:t></m:r></m:oMath>"
                                                                "<w:r><w:t xml:space=\"preserve\"> end.</w:t></w:r></w:p>"));
    ASSERT_TRUE(formula) << formula.error().message();
    EXPECT_EQ(*formula, "Start =1 end.");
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

// Documents as the writers people have make them (pandoc, LibreOffice), made here at test time,
// each read beside the reading of a peer.
struct Writers : Textutil {
    void SetUp() override {
        std::filesystem::create_directories(dir / "out");
        home_.emplace("HOME", dir.path().c_str());   // LibreOffice's profile
    }
    // Runs a writer; its standard output.
    std::string run(const std::vector<std::string>& argv) {
        auto out = run_process({.argv = argv});
        EXPECT_TRUE(out && out->status.success()) << argv[0] << ": " << (out ? out->err : out.error().message());
        return out ? out->out : std::string();
    }
    // LibreOffice's conversion of `in` to `to` (an extension), in the folder "out".
    std::filesystem::path libreoffice(const std::filesystem::path& in, const std::string& to) {
        run({"soffice", "--headless", "--convert-to", to, "--outdir", (dir / "out").string(), in.string()});
        return dir / "out" / (in.stem().string() + "." + to);
    }
    Result<std::string> read(const std::filesystem::path& path) {
        return convert_to_text(path, path.extension().string().substr(1));
    }
    std::optional<qv::test::ScopedEnv> home_;
};

// A formula's text as pandoc prints it, set beside ours: its scripts as superscript digits
// ("mc²" for "mc^2") and spaces around its signs.
std::string textutil_formula_form(std::string_view text) {
    std::string out;
    for (auto word : split_whitespace(text)) out.append(word);
    // pandoc sets its signs apart with U+2004, a space narrower than a word's.
    for (std::size_t at = out.find("\u2004"); at != std::string::npos; at = out.find("\u2004")) out.erase(at, 3);
    for (std::size_t at = out.find("^2"); at != std::string::npos; at = out.find("^2", at)) out.replace(at, 2, "\u00b2");
    return out;
}

// pandoc writes a formula of Markdown into a DOCX as Office Math and into an ODT as a Math
// object of MathML; LibreOffice rewrites that ODT (adding its own source text) and writes it as
// a DOCX and as RTF (Office Math in control words). All five keep their formulas where they stand. pandoc's own text of each DOCX agrees;
// of an ODT, pandoc drops the formula.
TEST_F(Writers, FormulasOfEveryWriterKeepTheirPlace) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pandoc", "pandoc"));
    QV_NEEDS_SERVICE(qv::test::program_missing("soffice", "libreoffice-writer-nogui"));
    const auto markdown = write("formulas.md",
                                "The energy is $E = mc^2$ and the area is $\\pi r^2$.\n\n"
                                "The sum is $\\sum_{i=1}^{n} i$ over $\\frac{a+b}{2}$.\n");
    run({"pandoc", markdown.string(), "-o", (dir / "pandoc.docx").string()});
    run({"pandoc", markdown.string(), "-o", (dir / "pandoc.odt").string()});
    std::filesystem::copy_file(dir / "pandoc.odt", dir / "rewritten.odt");
    const auto lo_odt = libreoffice(dir / "rewritten.odt", "odt");
    const auto lo_docx = libreoffice(dir / "pandoc.odt", "docx");
    const auto lo_rtf = libreoffice(dir / "pandoc.odt", "rtf");

    const std::string first = "The energy is E=mc^2 and the area is \u03c0r^2.";
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string second;   // the second paragraph's text
    };
    const Case cases[] = {
        {"pandoc_docx", dir / "pandoc.docx", "The sum is \u2211_(i=1)^n i over (a+b)/2."},
        {"pandoc_odt", dir / "pandoc.odt", "The sum is \u2211_(i=1)^n i over (a+b)/2."},
        {"libreoffice_odt", lo_odt, "The sum is \u2211_(i=1)^n i over (a+b)/2."},
        // LibreOffice writes this sum with its limits hidden (m:subHide, m:supHide).
        {"libreoffice_docx", lo_docx, "The sum is \u2211 i over (a+b)/2."},
        {"libreoffice_rtf", lo_rtf, "The sum is \u2211 i over (a+b)/2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = read(c.file);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, first + "\n" + c.second);
        if (c.file.extension() == ".docx") {
            const std::string pandoc = run({"pandoc", "-t", "plain", "--wrap=none", c.file.string()});
            EXPECT_EQ(textutil_formula_form(pandoc.substr(0, pandoc.find('\n'))), textutil_formula_form(first))
                << "pandoc reads otherwise";
        }
    }
}

// One document with a footnote, an endnote, a tracked deletion and a table before two
// paragraphs, as LibreOffice writes it in RTF (and pandoc writes the same shapes from Markdown):
// the RTF reads as the DOCX LibreOffice makes of that RTF.
TEST_F(Writers, RtfReadsAsTheDocxOfTheSameDocument) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pandoc", "pandoc"));
    QV_NEEDS_SERVICE(qv::test::program_missing("soffice", "libreoffice-writer-nogui"));
    const auto flat = write(
        "notes.fodt",
        R"(<?xml version="1.0" encoding="UTF-8"?><office:document )"
        R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
        R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/" )"
        R"(office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>)"
        R"(<text:tracked-changes><text:changed-region text:id="ct1"><text:deletion><office:change-info>)"
        R"(<dc:creator>Dana</dc:creator><dc:date>2026-01-05T10:00:00</dc:date></office:change-info>)"
        R"(<text:p>withdrawn </text:p></text:deletion></text:changed-region></text:tracked-changes>)"
        R"(<text:p>The budget grew by a tenth<text:note text:id="ftn1" text:note-class="footnote"><text:note-citation>1)"
        R"(</text:note-citation><text:note-body><text:p>Figures from the March report.</text:p></text:note-body>)"
        R"(</text:note> over the year.</text:p><text:p>Hiring is <text:change text:change-id="ct1"/>planned for the )"
        R"(spring<text:note text:id="edn1" text:note-class="endnote"><text:note-citation>i</text:note-citation>)"
        R"(<text:note-body><text:p>Subject to the board.</text:p></text:note-body></text:note>.</text:p>)"
        R"(<table:table table:name="T"><table:table-column table:number-columns-repeated="2"/><table:table-row>)"
        R"(<table:table-cell><text:p>Owner</text:p></table:table-cell><table:table-cell><text:p>Dana</text:p>)"
        R"(</table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>Due</text:p>)"
        R"(</table:table-cell><table:table-cell><text:p>Friday</text:p></table:table-cell></table:table-row>)"
        R"(</table:table><text:p>After the table.</text:p><text:p>The last line.</text:p>)"
        "</office:text></office:body></office:document>");
    const auto libreoffice_rtf = libreoffice(flat, "rtf");
    const auto markdown = write("pandoc.md",
                                "The budget grew by a tenth[^1] over the year.\n\n| Owner | Dana |\n|---|---|\n"
                                "| Due | Friday |\n\nAfter the table.\n\nThe last line.\n\n"
                                "[^1]: Figures from the March report.\n");
    run({"pandoc", "-s", markdown.string(), "-o", (dir / "pandoc.rtf").string()});
    // Lists, a link, a quote and a table: pandoc's DOCX, which LibreOffice writes as RTF.
    const auto lists = write("lists.md", "# Quarterly plan\n\nIntro with a [link](https://example.invalid/) and *emphasis*.\n\n"
                                         "- First bullet\n- Second bullet\n    - Nested\n\n1. One\n2. Two\n\n"
                                         "> A quote here.\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\nFinal words.\n");
    run({"pandoc", lists.string(), "-o", (dir / "lists.docx").string()});
    const auto lists_rtf = libreoffice(dir / "lists.docx", "rtf");
    std::filesystem::create_directories(dir / "docx");
    struct Case {
        const char* name;
        std::filesystem::path rtf;
        std::string want;
    };
    const Case cases[] = {
        {"libreoffice", libreoffice_rtf,
         "The budget grew by a tenth over the year.\nHiring is planned for the spring.\nOwner\nDana\nDue\nFriday\n"
         "After the table.\nThe last line.\n\n\tFigures from the March report.\n\n\tSubject to the board."},
        // A list item's bullet or number is no text of it, in the DOCX as in the RTF.
        {"libreoffice_lists", lists_rtf,
         "Quarterly plan\nIntro with a link and emphasis.\nFirst bullet\nSecond bullet\nNested\nOne\nTwo\nA quote here.\n"
         "A\nB\n1\n2\nFinal words."},
        {"pandoc", dir / "pandoc.rtf",
         // pandoc sets a no-break space (\~) after the note's mark.
         "The budget grew by a tenth over the year.\nOwner\nDana\nDue\nFriday\n\nAfter the table.\nThe last line.\n\n"
         "\u00a0Figures from the March report."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = read(c.rtf);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.want);
        // LibreOffice's DOCX of the same RTF, read by the DOCX reader.
        const auto copy = dir / "docx" / c.rtf.filename();
        std::filesystem::copy_file(c.rtf, copy, std::filesystem::copy_options::overwrite_existing);
        auto docx = read(libreoffice(copy, "docx"));
        ASSERT_TRUE(docx) << docx.error().message();
        // Line for line: LibreOffice keeps the empty paragraph pandoc ends each cell with.
        const auto lines = [](std::string_view t) {
            std::vector<std::string_view> kept;
            for (auto line : split(t, '\n'))
                if (!line.empty()) kept.push_back(line);
            return kept;
        };
        EXPECT_EQ(lines(*text), lines(*docx)) << "its DOCX reads otherwise";
    }
}

// LibreOffice writes hidden text (ODF's text:display="none") into a DOCX as Word's hidden font,
// on the run and through a character style. Word does not show it; pandoc and LibreOffice's own
// text export print it all the same, so Word's view is the one set beside ours.
TEST_F(Writers, LibreOfficesHiddenTextStaysOutOfItsDocx) {
    QV_NEEDS_SERVICE(qv::test::program_missing("soffice", "libreoffice-writer-nogui"));
    const auto flat = write(
        "hidden.fodt",
        R"(<?xml version="1.0" encoding="UTF-8"?><office:document )"
        R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
        R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.3" )"
        R"(office:mimetype="application/vnd.oasis.opendocument.text"><office:styles><style:style style:name="Secret" )"
        R"(style:family="text"><style:text-properties text:display="none"/></style:style></office:styles>)"
        R"(<office:automatic-styles><style:style style:name="T1" style:family="text"><style:text-properties )"
        R"(text:display="none"/></style:style></office:automatic-styles><office:body><office:text><text:p>Seen )"
        R"(<text:span text:style-name="T1">secret </text:span><text:span text:style-name="Secret">styled secret )"
        R"(</text:span>text.</text:p></office:text></office:body></office:document>)");
    auto text = read(libreoffice(flat, "docx"));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Seen text.");
}

// A Word 97 file as LibreOffice writes it goes through catdoc, under a name like an option too.
TEST_F(Writers, AWord97FileIsReadThroughCatdoc) {
    QV_NEEDS_SERVICE(qv::test::program_missing("soffice", "libreoffice-writer-nogui"));
    QV_NEEDS_SERVICE(qv::test::program_missing("catdoc", "catdoc"));
    const auto flat = write("minutes.fodt",
                            R"(<?xml version="1.0" encoding="UTF-8"?><office:document )"
                            R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                            R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" )"
                            R"(office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>)"
                            R"(<text:p>Fran&#231;ois signs the plan.</text:p><text:p>The second line.</text:p>)"
                            "</office:text></office:body></office:document>");
    const auto doc = libreoffice(flat, "doc");
    std::filesystem::copy_file(doc, dir / "-w.doc");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto text = convert_to_text("-w.doc", "doc");
    std::filesystem::current_path(before);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Fran\u00e7ois signs the plan.\nThe second line.");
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
