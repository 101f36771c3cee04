#include "memory/document_extraction.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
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

TEST_F(ExtractionTest, FilesOverOneHundredMegabytesAreRefused) {
    auto p = dir / "huge.txt";
    std::filesystem::resize_file((std::ofstream(p), p), kMaxDocumentBytes + 1);
    auto r = read_prep_text_from_path(p, "huge.txt", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to read file: larger than 100 MB");
}

}  // namespace
}  // namespace qv::memory::document_extraction
