#include "memory/document_extraction.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "support/document_fixtures.h"
#include "support/service_check.h"
#include "support/temp_dir.h"

namespace qv::memory::document_extraction {
namespace {

const std::string kTextPdf = qv::test::pdf_with_content("BT /F1 12 Tf 72 720 Td (Quarterly pricing review for Acme) Tj ET");
// A drawn box and no text, as a scanned page without its text layer.
const std::string kScanPdf = qv::test::pdf_with_content("% Scanned page placeholder\n0 0 1 rg 72 600 200 100 re f");

using Members = qv::test::ArchiveMembers;

std::string wt(std::string_view text) { return fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", text); }


struct ExtractionTest : ::testing::Test {
    qv::test::TempDir dir{"memory-extract"};
    ExtractionOptions options;
    void SetUp() override {
        options.temp_dir = dir / "tmp";
    }
    bool temp_dir_empty() {
        std::error_code ec;
        return std::filesystem::is_empty(options.temp_dir, ec) || !std::filesystem::exists(options.temp_dir);
    }
    void write_tool(const std::string& name, const std::string& script) {
        std::filesystem::create_directories(dir / "bin");
        auto p = dir / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
        ::chmod(p.c_str(), 0755);
    }
};

// --- command_text ---

struct CommandCase {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> want;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandText : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandText, OutputOnlyForACleanExitWithinLimits) {
    ExtractionOptions options;
    options.tool_timeout = std::chrono::milliseconds(300);
    options.max_output_bytes = 1000;
    EXPECT_EQ(command_text(GetParam().argv, options), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Extraction, CommandText,
    ::testing::Values(CommandCase{"output", {"/bin/sh", "-c", "printf 'a\\nb'"}, "a\nb"},
                      CommandCase{"standard_error_discarded", {"/bin/sh", "-c", "echo out; echo err >&2"}, "out\n"},
                      CommandCase{"invalid_utf8_replaced", {"/bin/sh", "-c", "printf 'caf\\351'"}, "caf\uFFFD"},
                      CommandCase{"non_zero_exit", {"/bin/sh", "-c", "echo partial; exit 3"}, std::nullopt},
                      CommandCase{"missing_program", {"/nonexistent/tool"}, std::nullopt},
                      CommandCase{"over_the_output_cap", {"/bin/sh", "-c", "head -c 5000 /dev/zero"}, std::nullopt},
                      CommandCase{"over_the_time_limit", {"/bin/sh", "-c", "echo early; exec sleep 60"},
                                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealText, NeedsTwentyOneBytesAndEightLetters) {
    EXPECT_TRUE(has_real_text("  Quarterly pricing review  "));
    EXPECT_FALSE(has_real_text("   Short but trimmed   "));          // 17 bytes trimmed
    EXPECT_FALSE(has_real_text("1234567 89012 345678 90 abc"));       // 3 letters
    EXPECT_TRUE(has_real_text("\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9 12345678901"));
}

// --- routes ---

TEST_F(ExtractionTest, TextPdfThroughPdftotext) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pdftotext", "poppler-utils"));
    auto text = extract_text_from_bytes(kTextPdf, "Q3 Review.PDF", options);
    EXPECT_NE(text.find("Quarterly pricing review for Acme"), std::string::npos) << text;
    EXPECT_TRUE(temp_dir_empty());
}

// A page set in two columns, as papers and newsletters are: each column a paragraph of its own,
// their lines side by side at the same heights.
TEST_F(ExtractionTest, ATwoColumnPdfIsReadColumnByColumn) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pdftotext", "poppler-utils"));
    const std::vector<std::string> left{"The pilot customers asked", "for the export feature and",
                                        "support closed every ticket", "within a day of the launch."};
    const std::vector<std::string> right{"Pricing moves to yearly", "plans in the spring while",
                                         "the sales team briefs each", "account before the change."};
    std::string content = "BT /F1 11 Tf 14 TL\n";
    for (std::size_t i = 0; i < left.size(); ++i) {
        const int y = 720 - static_cast<int>(i) * 14;
        content += fmt::format("1 0 0 1 72 {} Tm ({}) Tj\n1 0 0 1 330 {} Tm ({}) Tj\n", y, left[i], y, right[i]);
    }
    content += "ET";
    const auto text = extract_text_from_bytes(qv::test::pdf_with_content(content), "newsletter.pdf", options);
    std::vector<std::string> words;
    for (auto word : split_whitespace(text)) words.emplace_back(word);
    std::vector<std::string> want;
    for (const auto* column : {&left, &right})
        for (const auto& line : *column)
            for (auto word : split_whitespace(line)) want.emplace_back(word);
    EXPECT_EQ(words, want) << text;
}

TEST_F(ExtractionTest, TextPdfThroughTheConfiguredInterpreterWhenNoToolIsOnThePath) {
    QV_NEEDS_SERVICE(qv::test::python_module_missing("pypdf", "python3-pypdf"));
    qv::test::ScopedEnv path("PATH", "");
    options.pdf_python = "/usr/bin/python3";
    auto text = extract_text_from_bytes(kTextPdf, "review.pdf", options);
    EXPECT_EQ(trim(text), "Quarterly pricing review for Acme");
}

// What `strings` finds in a PDF without a text layer is the file's own syntax (endobj,
// startxref, << /Type /Catalog ... >>), which was once stored as the document's text; so is what
// it finds in a file cut short. Only prose lines may come through, and these files have none.
TEST_F(ExtractionTest, PdfWithoutTextGivesNoneOfItsSyntax) {
    QV_NEEDS_SERVICE(qv::test::program_missing("strings", "binutils"));
    options.pdf_python = "/usr/bin/python3";
    EXPECT_EQ(extract_text_from_bytes(kScanPdf, "scan.pdf", options), "");
    EXPECT_EQ(extract_text_from_bytes(qv::test::truncated_pdf(), "cut.pdf", options), "");
    // A damaged file whose strings hold a sentence keeps that sentence and nothing else.
    auto damaged = qv::test::truncated_pdf() + "\nThe quarterly review moved to Thursday afternoon.\n";
    EXPECT_EQ(extract_text_from_bytes(damaged, "damaged.pdf", options),
              "The quarterly review moved to Thursday afternoon.");
}

TEST_F(ExtractionTest, WithAnEmptySearchPathEveryToolYieldsNothing) {
    qv::test::ScopedEnv path("PATH", "");
    EXPECT_EQ(extract_text_from_bytes(kTextPdf, "review.pdf", options), "");
    EXPECT_EQ(extract_text_from_bytes(kScanPdf, "scan.pdf", options), "");
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(ExtractionTest, ToolsSeeAPrivateCopyRemovedAfterwards) {
    auto log = dir / "args.log";
    write_tool("pdftotext", fmt::format("echo \"$1\" > {0}; /usr/bin/stat -c %a \"$(/usr/bin/dirname \"$1\")\" "
                                        "\"$1\" >> {0}; echo 'Text from the stand-in converter.'",
                                        log.string()));
    qv::test::ScopedEnv path("PATH", (dir / "bin").c_str());
    qv::test::ScopedHome home(dir.path());
    ExtractionOptions defaults;   // the app data folder's own temporary folder
    auto text = extract_text_from_bytes(kTextPdf, "../../etc/Q3 review.PDF", defaults);
    EXPECT_EQ(text, "Text from the stand-in converter.\n");
    auto logged = read_file(log).value();
    auto seen = split_lines(logged);
    ASSERT_EQ(seen.size(), 3u);
    auto copy = std::filesystem::path(seen[0]);
    EXPECT_EQ(copy.parent_path(), app_data_dir().value() / "extract-tmp");
    EXPECT_TRUE(copy.filename().string().starts_with("quorvane_doc_"));
    EXPECT_EQ(copy.extension(), ".pdf");
    EXPECT_EQ(seen[1], "700");
    EXPECT_EQ(seen[2], "600");
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(ExtractionTest, OfficeArchivesReadTheirMembersInPatternAndArchiveOrder) {
    struct Case {
        const char* name;
        const char* file_name;
        Members members;
        std::string want;
    };
    const std::string kLong = "The renewal terms were agreed by both sides";
    for (const auto& c : std::vector<Case>{
             {"docx_parts_in_pattern_order",
              "Plan.DOCX",
              {{"word/footer1.xml", wt("Footer text that is long enough here")},
               {"word/document.xml", wt(kLong) + wt("and signed.")},
               {"word/header2.xml", wt("Second header with enough words")},
               {"word/header1.xml", wt("First header with enough words")},
               {"word/headers/deep/header.xml", wt("Wildcards cross folder separators")},
               {"[Content_Types].xml", "<Types>Ignored content types entry</Types>"}},
              kLong + " and signed.\n\nSecond header with enough words First header with enough words Wildcards "
                      "cross folder separators\n\nFooter text that is long enough here"},
             {"entities_decoded_once",
              "a.docx",
              {{"word/document.xml", wt("Use &amp;lt; for the less-than sign, &lt;b&gt; &quot;bold&quot; &apos;x&apos;")}},
              "Use &lt; for the less-than sign, <b> \"bold\" 'x'"},
             {"stray_closing_bracket_dropped",
              "a.docx",
              {{"word/document.xml", "Plain words > arrows <w:t>and more words</w:t>"}},
              "Plain words arrows and more words"},
             {"short_fragments_give_nothing",
              "a.docx",
              {{"word/document.xml", wt("Hi")}, {"word/header1.xml", wt("Page 1 of 2 12345678901")}},
              ""},
             {"pptx_slides_then_notes",
              "deck.pptx",
              {{"ppt/notesSlides/notesSlide1.xml", "<p:notes><a:t>Speaker notes for the slide</a:t></p:notes>"},
               {"ppt/slides/slide2.xml", "<a:t>Second slide comes first in the archive</a:t>"},
               {"ppt/slides/slide1.xml", "<a:t>First slide comes second</a:t>"}},
              "Second slide comes first in the archive First slide comes second\n\nSpeaker notes for the slide"},
             {"xlsx_strings_then_sheets",
              "book.xlsx",
              {{"xl/worksheets/sheet1.xml", "<row><c><v>1</v></c></row>"},
               {"xl/sharedStrings.xml", "<sst><si><t>Region</t></si><si><t>Revenue forecast</t></si></sst>"}},
              "Region Revenue forecast"},
             {"pages_has_no_members", "notes.pages", {{"index.xml", wt(kLong)}}, ""},
         }) {
        SCOPED_TRACE(c.name);
        auto bytes = qv::test::zip_archive(c.members);
        EXPECT_EQ(extract_text_from_bytes(bytes, c.file_name, options), c.want);
    }
    EXPECT_TRUE(temp_dir_empty());
}

// The printable bytes of the archive ("PK...xl/sharedStrings.xml...") are its syntax, not text.
TEST_F(ExtractionTest, SpreadsheetWithoutRealTextGivesNothingOfItsArchive) {
    auto bytes = qv::test::zip_archive({{"xl/sharedStrings.xml", "<t>A</t>"}});
    EXPECT_EQ(extract_text_from_bytes(bytes, "tiny.xlsx", options), "");
}

TEST_F(ExtractionTest, PlainRoutesByExtension) {
    const std::string csv = "name,city\nRen\u00e9,Z\u00fcrich\n";
    EXPECT_EQ(extract_text_from_bytes(csv, "people.CSV", options), csv);
    // Text keeps its letters whatever its encoding: a byte that is not UTF-8 reads as Windows-1252.
    EXPECT_EQ(extract_text_from_bytes("a\tb\n\xff", "t.tsv", options), "a\tb\n\u00ff");
    EXPECT_EQ(extract_text_from_bytes(csv, "people.dat", options), csv);
    EXPECT_EQ(extract_text_from_bytes(csv, "README", options), csv);
    EXPECT_EQ(extract_text_from_bytes("\x89PNG text inside", "Photo.PNG", options),
              "[Image file: Photo.PNG. Image content analysis requires multimodal mode.]");
    EXPECT_EQ(extension_of("archive.TAR.GZ"), "gz");
    EXPECT_EQ(extension_of("Makefile"), "makefile");
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(ExtractionTest, UnwritableTemporaryFolderGivesNothing) {
    std::ofstream(dir / "file") << "x";
    options.temp_dir = dir / "file" / "sub";
    EXPECT_EQ(extract_text_from_bytes("readable text", "a.txt", options), "");
}

// --- reading a file ---

TEST_F(ExtractionTest, ReadingAFile) {
    auto write = [&](const std::string& name, std::string_view bytes) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    // UTF-8 that is no document of its extension's kind is taken as it is.
    EXPECT_EQ(read_prep_text_from_path(write("notes.pdf", "Caf\u00e9 notes\n"), "notes.pdf", options).value(),
              "Caf\u00e9 notes\n");
    // Bytes that are not UTF-8 are decoded, letters and all.
    EXPECT_EQ(read_prep_text_from_path(write("latin1.txt", "Caf\xe9 notes"), "latin1.txt", options).value(),
              "Caf\u00e9 notes");
    // A saved page labelled GB2312 is read as a browser reads it, as GB18030 (U+20000 here).
    EXPECT_EQ(read_prep_text_from_path(write("page.html", "<meta charset=gb2312><p>\xBB\xE1\xD2\xE9\xBC\xCD\xD2\xAA"
                                                          "\xA3\xBA\xD4\xA4\xCB\xE3\xD3\xEB\xD5\xD0\xC6\xB8\xBC\xC6"
                                                          "\xBB\xAE \x95\x32\x82\x36</p>"),
                                       "page.html", options)
                  .value_or("refused"),
              "\u4f1a\u8bae\u7eaa\u8981\uff1a\u9884\u7b97\u4e0e\u62db\u8058\u8ba1\u5212 \U00020000");
    // UTF-16 without its mark: its zero bytes are valid UTF-8, but the text is UTF-16.
    EXPECT_EQ(read_prep_text_from_path(write("agenda.txt", std::string("A\0g\0e\0n\0d\0a\0 \0Q\0" "3\0", 18)),
                                       "agenda.txt", options)
                  .value(),
              "Agenda Q3");
    // A PDF in plain ASCII is still a PDF: its text, never its source.
    if (find_program("pdftotext")) {
        auto ascii = read_prep_text_from_path(write("ascii.pdf", qv::test::pdf_with_content(
                                                                   "BT /F1 12 Tf 72 720 Td (Quarterly pricing review) Tj ET",
                                                                   false)),
                                              "ascii.pdf", options);
        ASSERT_TRUE(ascii) << ascii.error().message();
        EXPECT_EQ(trim(*ascii), "Quarterly pricing review");
    }

    struct Failing {
        std::filesystem::path path;
        std::string name;
        std::string want;
    };
    std::filesystem::create_directories(dir / "folder.txt");
    for (const auto& c : std::vector<Failing>{
             {write("binary.bin", "\x01\x02\xff\xfe"), "Binary Name.bin",
              "Could not extract readable text from Binary Name.bin. Try exporting it as PDF, DOCX, or TXT and "
              "attach it again."},
             {write("notes.pages", qv::test::zip_archive({{"index.xml", "<p>Pages keeps its text elsewhere</p>"}})),
              "notes.pages",
              "Could not extract readable text from notes.pages. Try exporting it as PDF, DOCX, or TXT and attach it "
              "again."},
             {dir / "folder.txt", "folder.txt", "Failed to read file: not a regular file"},
             {"/dev/null", "null", "Failed to read file: not a regular file"},
             {dir / "missing.txt", "missing.txt", "Failed to read file: No such file or directory"},
         }) {
        SCOPED_TRACE(c.path.string());
        auto r = read_prep_text_from_path(c.path, c.name, options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// A document that gives no text says why where the file tells: empty, password-protected,
// pages of images as a scan's are, damaged. Not every one is told to export as a PDF.
TEST_F(ExtractionTest, ADocumentWithoutTextSaysWhy) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pdfinfo", "poppler-utils"));
    QV_NEEDS_SERVICE(qv::test::python_module_missing("pypdf", "python3-pypdf"));
    auto write = [&](const std::string& name, std::string_view bytes) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* want;
    };
    std::vector<Case> cases{
        {"blank.txt", " \n\t", "Could not read blank.txt: the file is empty."},
        {"empty.docx", "", "Could not read empty.docx: the file is empty."},
        {"scan.pdf", kScanPdf,
         "Could not read scan.pdf: its pages are images with no text layer, as a scan's are. Run text recognition "
         "(OCR) on it first."},
        {"cut.pdf", qv::test::truncated_pdf(), "Could not read cut.pdf: the file is damaged or cut short. Use a whole copy of it."},
        {"cut.docx", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "word/document.xml and then nothing",
         "Could not read cut.docx: the file is damaged or cut short. Use a whole copy of it."},
        {"locked.docx", qv::test::encrypted_office_document(),
         "Could not read locked.docx: it is password-protected. Save a copy without the password and use that."},
        {"locked.odt", qv::test::encrypted_odt_document(),
         "Could not read locked.odt: it is password-protected. Save a copy without the password and use that."},
    };
    // A PDF that needs a password to open, as pypdf writes one.
    auto made = run_process({.argv = {"/usr/bin/python3", "-c",
                                      "import io, sys\nfrom pypdf import PdfWriter\nw = PdfWriter()\n"
                                      "w.add_blank_page(612, 792)\nw.encrypt('secret')\nout = io.BytesIO()\n"
                                      "w.write(out)\nsys.stdout.buffer.write(out.getvalue())\n"}});
    ASSERT_TRUE(made && made->status.success());
    cases.push_back({"locked.pdf", made->out,
                     "Could not read locked.pdf: it is password-protected. Save a copy without the password and use "
                     "that."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_prep_text_from_path(write(c.name, c.bytes), c.name, options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(no_text_message(c.bytes, c.name, options), c.want);
    }
}

// --- beside the programs a user's other tools agree with ---

// What a peer program prints for a file: its standard output, whatever its exit status (a
// refusal prints nothing).
std::string peer_output(const std::vector<std::string>& argv) {
    auto run = run_process({.argv = argv});
    return run ? run->out : std::string();
}

// A text's words, without the marks a peer sets where a note is cited ("tenth[1]"): peers wrap
// lines and number notes their own way.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    for (auto word : split_whitespace(text)) {
        std::string kept(word);
        for (auto open = kept.find('['); open != std::string::npos; open = kept.find('[', open)) {
            const auto close = kept.find(']', open);
            if (close == std::string::npos || kept.find_first_not_of("0123456789", open + 1) != close) break;
            kept.erase(open, close - open + 1);
        }
        if (!kept.empty()) words.push_back(std::move(kept));
    }
    return words;
}

// ReportLab writes a comment after every PDF's header, "%" and four bytes above 127, then
// "ReportLab Generated PDF document http://www.reportlab.com"; its words were once stored as the
// text of a locked, an image-only and a cut-short file. Beside each file, what pdftotext shows
// of its pages: the sentence, or nothing.
TEST_F(ExtractionTest, ReportLabPdfsGiveWhatTheirPagesShowOrWhyNot) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pdftotext", "poppler-utils"));
    QV_NEEDS_SERVICE(qv::test::program_missing("pdfinfo", "poppler-utils"));
    QV_NEEDS_SERVICE(qv::test::make_reportlab_pdfs(dir / "reportlab"));
    options.pdf_python = "/usr/bin/python3";
    struct Case {
        const char* file;
        std::string text;      // what pdftotext shows and what is read
        std::string refusal;   // read_prep_text_from_path's error when there is no text
    };
    const Case cases[] = {
        {"text.pdf", std::string(qv::test::kReportLabText), ""},
        {"locked.pdf", "", "Could not read locked.pdf: it is password-protected. Save a copy without the password and use that."},
        {"image.pdf", "",
         "Could not read image.pdf: its pages are images with no text layer, as a scan's are. Run text recognition "
         "(OCR) on it first."},
        {"cut.pdf", "", "Could not read cut.pdf: the file is damaged or cut short. Use a whole copy of it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir / "reportlab" / c.file;
        const std::string bytes = read_file(path).value();
        EXPECT_EQ(trim(peer_output({"pdftotext", path.string(), "-"})), c.text) << "pdftotext";
        EXPECT_EQ(trim(extract_text_from_bytes(bytes, c.file, options)), c.text);
        auto read = read_prep_text_from_path(path, c.file, options);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(trim(*read), c.text);
        } else {
            ASSERT_FALSE(read) << *read;
            EXPECT_EQ(read.error().message(), c.refusal);
        }
    }
    // Without the PDF tools only the printable runs of the bytes are left: ReportLab compresses
    // its pages, so they hold no text, and the comment is never taken for one.
    qv::test::ScopedEnv path("PATH", "");
    options.pdf_python.reset();
    for (const auto& c : cases)
        EXPECT_EQ(extract_text_from_bytes(read_file(dir / "reportlab" / c.file).value(), c.file, options), "") << c.file;
}

// Documents as other programs leave them, each beside what a peer makes of the same bytes
// (pandoc, LibreOffice, odfpy, pdftotext): a footnote in an ODT LibreOffice wrote itself, a
// tracked move in a DOCX, an emoji an RTF writes as a surrogate pair, a PDF and an ODT saved under
// .docx. UTF-8 with zero bytes in it has no peer to ask: its text is what is left without them.
TEST_F(ExtractionTest, DocumentsReadAsTheirPeersReadThem) {
    QV_NEEDS_SERVICE(qv::test::program_missing("pandoc", "pandoc"));
    QV_NEEDS_SERVICE(qv::test::program_missing("soffice", "libreoffice-writer-nogui"));
    QV_NEEDS_SERVICE(qv::test::program_missing("catdoc", "catdoc"));
    QV_NEEDS_SERVICE(qv::test::program_missing("pdftotext", "poppler-utils"));
    QV_NEEDS_SERVICE(qv::test::python_module_missing("odf", "python3-odf"));
    QV_NEEDS_SERVICE(qv::test::make_reportlab_pdfs(dir / "reportlab"));
    const auto office = dir / "office";
    std::filesystem::create_directories(office);
    qv::test::ScopedEnv home("HOME", office.c_str());   // LibreOffice's profile
    // LibreOffice converts a file into `office`; its output's bytes.
    auto libreoffice = [&](const std::filesystem::path& in, const std::string& to, const std::string& ext) {
        auto run = run_process({.argv = {"soffice", "--headless", "--convert-to", to, "--outdir", office.string(),
                                         in.string()}});
        EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message());
        return read_file(office / (in.stem().string() + "." + ext)).value_or("");
    };
    const std::string footnote =
        R"(<text:p>The budget grew by a tenth<text:note text:id="ftn1" text:note-class="footnote">)"
        R"(<text:note-citation>1</text:note-citation><text:note-body><text:p>Figures from the March report.</text:p>)"
        R"(</text:note-body></text:note> over the year.</text:p><text:p>Hiring waits for the spring.</text:p>)";
    const std::string with_note = "The budget grew by a tenth over the year.\nHiring waits for the spring.\n\n"
                                  "Figures from the March report.";
    std::ofstream(office / "written.fodt")
        << R"(<?xml version="1.0" encoding="UTF-8"?><office:document )"
           R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" )"
           R"(office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>)"
        << footnote << "</office:text></office:body></office:document>";
    const std::string moved =
        R"(<w:p><w:moveFromRangeStart w:id="1" w:author="Dana" w:name="move1"/><w:moveFrom w:id="2" w:author="Dana">)"
        R"(<w:r><w:t>The budget grows by a tenth.</w:t></w:r></w:moveFrom><w:moveFromRangeEnd w:id="1"/></w:p>)" +
        qv::test::docx_paragraph("Hiring waits for the spring.") +
        R"(<w:p><w:moveToRangeStart w:id="3" w:author="Dana" w:name="move1"/><w:moveTo w:id="4" w:author="Dana">)"
        R"(<w:r><w:t>The budget grows by a tenth.</w:t></w:r></w:moveTo><w:moveToRangeEnd w:id="3"/></w:p>)";
    const std::string pdf = read_file(dir / "reportlab" / "text.pdf").value();

    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::string want;
        std::function<std::string(const std::filesystem::path&)> peer;
    };
    auto pandoc = [](std::vector<std::string> args) {
        return [args](const std::filesystem::path& p) {
            std::vector<std::string> argv{"pandoc", "-t", "plain"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back(p.string());
            return peer_output(argv);
        };
    };
    // odfpy's text of every paragraph, as its teletype module reads them.
    auto odfpy = [](const std::filesystem::path& p) {
        return peer_output({"/usr/bin/python3", "-c",
                            "import sys\nfrom odf.opendocument import load\nfrom odf import teletype, text\n"
                            "d = load(sys.argv[1])\n"
                            "print('\\n'.join(teletype.extractText(p) for p in d.getElementsByType(text.P)))",
                            p.string()});
    };
    const Case cases[] = {
        {"libreoffice_odt_footnote", "written.odt", libreoffice(office / "written.fodt", "odt", "odt"), with_note,
         pandoc({"-f", "odt"})},
        {"docx_tracked_move", "moved.docx", qv::test::docx_document(moved),
         "Hiring waits for the spring.\nThe budget grows by a tenth.", pandoc({"-f", "docx", "--track-changes=accept"})},
        {"rtf_emoji_as_a_surrogate_pair", "launch.rtf",
         "{\\rtf1\\ansi\\ansicpg1252\\uc1 Launch party \\u-10179?\\u-8576? on Friday.\\par}",
         "Launch party \U0001F680 on Friday.",
         [&](const std::filesystem::path& p) {
             std::string text = libreoffice(p, "txt:Text", "txt");
             return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;   // its byte-order mark
         }},
        {"pdf_named_docx", "minutes.docx", pdf, std::string(qv::test::kReportLabText),
         [](const std::filesystem::path& p) { return peer_output({"pdftotext", p.string(), "-"}); }},
        {"odt_named_docx", "agenda.docx", qv::test::odt_document("<text:p>Hiring waits for the spring.</text:p>"),
         "Hiring waits for the spring.", odfpy},
        {"utf8_with_zero_bytes", "agenda.txt", std::string("Agenda\0\0 for the planning call\n", 31),
         "Agenda for the planning call", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.file;
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(trim(extract_text_from_bytes(c.bytes, c.file, options)), c.want);
        auto read = read_prep_text_from_path(path, c.file, options);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(trim(*read), c.want);
        if (c.peer) {
            EXPECT_EQ(words_of(c.peer(path)), words_of(c.want)) << "the peer reads otherwise";
        }
    }
}

TEST_F(ExtractionTest, FilesOverOneHundredMegabytesAreRefused) {
    auto p = dir / "huge.txt";
    std::filesystem::resize_file((std::ofstream(p), p), kMaxDocumentBytes + 1);
    auto r = read_prep_text_from_path(p, "huge.txt", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to read file: larger than 100 MB");
}

}  // namespace
}  // namespace qv::memory::document_extraction
