#include "memory/document_extraction.h"

#include <fnmatch.h>
#include <signal.h>
#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/code_points.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/number.h"
#include "core/process.h"
#include "core/process_io.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "memory/textutil.h"

namespace qv::memory::document_extraction {

namespace {

// An extraction step's output counts only past these sizes, so a converter that finds almost nothing (a
// page marker, stray symbols) lets the next step try. Four bytes is also `strings`' own shortest run.
constexpr std::size_t kRealTextMinBytes = 21;
constexpr std::size_t kRealTextMinLetters = 8;
constexpr std::size_t kStringsLineMinBytes = 4;
// Real extensions are short; a longer or odd one becomes "bin", so a file name cannot shape the temp path.
constexpr std::size_t kMaxPlainExtensionBytes = 16;

// Prints every page's text, joined with line feeds; exits 2 when no PDF package imports, so the
// step yields nothing.
constexpr std::string_view kPdfScript = R"py(import sys
try:
    from PyPDF2 import PdfReader
except Exception:
    try:
        from pypdf import PdfReader
    except Exception:
        sys.exit(2)
reader = PdfReader(sys.argv[1])
print("\n".join((page.extract_text() or "") for page in reader.pages))
)py";

enum class Route { Pdf, Converter, Spreadsheet, RawText, Image, Printable };

Route extraction_route(std::string_view ext) {
    auto any = [&](std::initializer_list<std::string_view> list) {
        for (auto e : list)
            if (e == ext) return true;
        return false;
    };
    if (ext == "pdf") return Route::Pdf;
    if (any({"doc", "docx", "rtf", "key", "pptx", "pages", "odt", "html", "htm", "xhtml"})) return Route::Converter;
    if (any({"xlsx", "numbers"})) return Route::Spreadsheet;
    if (any({"csv", "tsv"})) return Route::RawText;
    if (any({"png", "jpg", "jpeg", "gif", "webp", "heic"})) return Route::Image;
    return Route::Printable;
}

// Members of an Office archive by extension, in reading order.
std::vector<std::string_view> extraction_members(std::string_view ext) {
    if (ext == "docx")
        return {"word/document.xml", "word/header*.xml", "word/footer*.xml", "word/footnotes.xml",
                "word/endnotes.xml"};
    if (ext == "pptx") return {"ppt/slides/slide*.xml", "ppt/notesSlides/notesSlide*.xml"};
    if (ext == "xlsx" || ext == "numbers") return {"xl/sharedStrings.xml", "xl/worksheets/sheet*.xml"};
    return {};
}

// The extension as it may appear in a temporary file name.
std::string extraction_temp_extension(std::string_view ext) {
    bool plain = !ext.empty() && ext.size() <= kMaxPlainExtensionBytes;
    for (char c : ext) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    return plain ? std::string(ext) : std::string("bin");
}

// A temporary copy of the document and the converter's output beside it, both removed when
// this goes out of scope.
class TempDocument {
public:
    static std::optional<TempDocument> write(std::string_view bytes, std::string_view ext,
                                             const ExtractionOptions& options) {
        std::filesystem::path dir = options.temp_dir;
        if (dir.empty()) {
            auto data = app_data_dir();
            if (!data) return std::nullopt;
            dir = *data / kExtractTmpFolder;
        }
        // A folder left open to others by an older run is closed again before use.
        if (!create_private_dir(dir) || !restrict_dir_to_owner(dir)) return std::nullopt;
        TempDocument doc(dir / fmt::format("quorvane_doc_{}.{}", new_uuid_v4(), extraction_temp_extension(ext)));
        if (!write_whole_file(doc.path_, bytes, 0600)) return std::nullopt;
        return doc;
    }
    TempDocument(TempDocument&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDocument& operator=(TempDocument&&) = delete;
    ~TempDocument() {
        if (path_.empty()) return;
        std::error_code ec;   // a failed removal is ignored
        std::filesystem::remove(path_, ec);
        std::filesystem::remove(converted_path(), ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path converted_path() const { return path_.string() + ".txt"; }

private:
    explicit TempDocument(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Each '<' becomes a space and opens a tag, whose characters are dropped; '>' closes it and is
// never copied, also outside a tag.
std::string extraction_strip_markup(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());
    bool in_tag = false;
    for (char c : xml) {
        if (c == '<') {
            out += ' ';
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out += c;
        }
    }
    return out;
}

// The five predefined entities, each decoded once: "&amp;lt;" gives "&lt;".
std::string extraction_decode_entities(std::string_view s) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
        {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}}};
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool decoded = false;
        if (s[i] == '&') {
            for (const auto& [name, c] : kEntities) {
                if (s.substr(i).starts_with(name)) {
                    out += c;
                    i += name.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out += s[i++];
    }
    return out;
}

std::string extraction_collapse_space(std::string_view s) {
    std::string out;
    for (auto piece : split_unicode_whitespace(s)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

// Every archive member matching `pattern` in archive order, back to back, as `unzip -p` prints
// them ('*' crosses '/'); none when nothing matches, a member cannot be read or the total
// passes the cap.
std::optional<std::string> extraction_read_members(zip_t* archive, std::string_view pattern, std::size_t cap) {
    std::string out;
    bool matched = false;
    std::string pat(pattern);
    zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!name || fnmatch(pat.c_str(), name, 0) != 0) continue;
        matched = true;
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0),
                                                                 &zip_fclose);
        if (!file) return std::nullopt;
        std::array<char, 64 * 1024> buf;
        while (true) {
            zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            if (out.size() + static_cast<std::size_t>(got) > cap) return std::nullopt;
            out.append(buf.data(), static_cast<std::size_t>(got));
        }
    }
    if (!matched) return std::nullopt;
    return out;
}

// The runs of printable ASCII (tab included) of at least 4 bytes on the file's lines, as
// `strings` finds them, whose letters are more than half their bytes; a line that is a PDF
// comment gives none. `strings` cannot tell a comment: the bytes real files put after the '%'
// (ReportLab's "%\x93\x8c\x8b\x9e ReportLab Generated PDF document ...") end one run and
// the words after them start the next, which read as prose.
std::string extraction_printable_lines(std::string_view bytes) {
    std::string kept;
    auto keep = [&](std::string_view run) {
        if (run.size() < kStringsLineMinBytes) return;
        std::size_t letters = 0;
        for (char c : run) letters += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : 0;
        if (letters <= run.size() / 2) return;
        if (!kept.empty()) kept += '\n';
        kept += run;
    };
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        if (trim_start(line).starts_with('%')) continue;
        std::size_t run = 0;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            const bool printable = i < line.size() && ((line[i] >= 0x20 && line[i] <= 0x7E) || line[i] == '\t');
            if (printable) continue;
            keep(line.substr(run, i - run));
            run = i + 1;
        }
    }
    return kept;
}

// A line of prose among the printable runs of a damaged PDF: three words or more, most of its
// pieces words of letters, and nothing of the file's own syntax (comments, /Names, << >>
// dictionaries, object and stream keywords, text operators). The file's syntax is no text of
// the document and must never be stored as it.
bool extraction_is_prose(std::string_view line) {
    if (trim(line).starts_with('%')) return false;
    static constexpr std::array<std::string_view, 16> kSyntax = {"obj",  "endobj", "stream", "endstream", "xref", "trailer",
                                                                 "startxref", "Tj", "TJ", "Td", "TD", "Tf", "BT", "ET",
                                                                 "Tm", "R"};
    std::size_t words = 0, pieces = 0;
    for (auto piece : split_whitespace(line)) {
        ++pieces;
        if (piece.starts_with('/') || piece.find("<<") != std::string_view::npos ||
            piece.find(">>") != std::string_view::npos)
            return false;
        if (std::find(kSyntax.begin(), kSyntax.end(), piece) != kSyntax.end()) return false;
        while (!piece.empty() && std::string_view(".,;:!?'\")").find(piece.back()) != std::string_view::npos)
            piece.remove_suffix(1);
        while (!piece.empty() && std::string_view("'\"(").find(piece.front()) != std::string_view::npos)
            piece.remove_prefix(1);
        bool letters = !piece.empty();
        char32_t c;
        for (std::size_t i = 0; i < piece.size() && letters;) {
            i += code_point_at(piece, i, c);
            letters = has_alphabetic_property(c) || c == '-';
        }
        words += letters ? 1 : 0;
    }
    return words >= 3 && words * 10 >= pieces * 6;
}

// Text in whatever encoding it came, or nothing for bytes that are no text at all.
std::string extraction_text(std::string_view bytes) {
    auto text = textutil::decode_text(bytes);
    return text ? std::move(*text) : std::string();
}

textutil::TextutilOptions extraction_textutil_options(const ExtractionOptions& options) {
    return {.tool_timeout = options.tool_timeout, .max_output_bytes = options.max_output_bytes};
}

std::string extraction_pdf(std::string_view bytes, const TempDocument& doc, const ExtractionOptions& options) {
    const auto path = doc.path().string();
    std::vector<std::vector<std::string>> steps;
    // pdftotext's reading order: column by column. Its physical layout (-layout) keeps the page's
    // lines whole, half a line of each column on every one.
    steps.push_back({"pdftotext", path, "-"});
    if (options.pdf_python) steps.push_back({options.pdf_python->string(), "-c", std::string(kPdfScript), path});
    steps.push_back({"python3", "-c", std::string(kPdfScript), path});
    // The PDFKit and Spotlight steps of other systems have no counterpart here.
    for (const auto& argv : steps) {
        auto text = command_text(argv, options);
        if (text && has_real_text(*text)) return *text;
    }
    // Last, the printable runs of the raw bytes, in process: only prose outside the file's
    // syntax and comments may come through.
    // Named: the lines are views into it, and a temporary would end before the loop does.
    const auto kept = extraction_printable_lines(bytes);
    std::string prose;
    for (auto line : split_lines(kept)) {
        if (!extraction_is_prose(line)) continue;
        if (!prose.empty()) prose += '\n';
        prose += line;
    }
    return has_real_text(prose) ? prose : std::string();
}

std::string extraction_by_route(Route route, std::string_view bytes, std::string_view ext, std::string_view file_name,
                                const TempDocument& doc, const ExtractionOptions& options) {
    switch (route) {
        case Route::Pdf: return extraction_pdf(bytes, doc, options);
        case Route::Converter: {
            if (textutil::converts(ext)) {
                auto text = textutil::convert_to_text(doc.path(), ext, extraction_textutil_options(options));
                if (text && has_real_text(*text)) return std::move(*text);
            }
            return extract_office_zip_text(doc.path(), ext, options);
        }
        // The printable bytes of an archive are its own syntax ("PK...mimetype..."), never its
        // text: a spreadsheet without readable strings yields nothing.
        case Route::Spreadsheet: {
            auto text = extract_office_zip_text(doc.path(), ext, options);
            if (has_real_text(text)) return text;
            return extraction_text(bytes);
        }
        case Route::RawText: return extraction_text(bytes);
        case Route::Image:
            return fmt::format("[Image file: {}. Image content analysis requires multimodal mode.]", file_name);
        case Route::Printable: return extraction_text(bytes);
    }
    return {};
}

// A PDF that gave no text: encrypted (its trailer names an /Encrypt dictionary), damaged (pdfinfo
// cannot open it) or pages of images (pdfinfo counts pages). None without pdfinfo.
std::optional<textutil::NoTextCause> extraction_pdf_cause(std::string_view bytes, const ExtractionOptions& options) {
    using textutil::NoTextCause;
    if (bytes.find("/Encrypt") != std::string_view::npos) return NoTextCause::PasswordProtected;
    if (!find_program("pdfinfo")) return std::nullopt;
    auto doc = TempDocument::write(bytes, "pdf", options);
    if (!doc) return std::nullopt;
    auto info = command_text({"pdfinfo", doc->path().string()}, options);
    if (!info) return NoTextCause::Damaged;
    for (auto line : split_lines(*info)) {
        if (!line.starts_with("Pages:")) continue;
        auto pages = parse_unsigned<std::uint64_t>(trim(line.substr(6)));
        if (pages && *pages > 0) return NoTextCause::NoTextLayer;
    }
    return std::nullopt;
}

}  // namespace

std::string no_text_message(std::string_view bytes, std::string_view file_name, const ExtractionOptions& options) {
    using textutil::NoTextCause;
    const std::string ext = textutil::document_kind(bytes, extension_of(file_name));
    auto cause = textutil::no_text_cause(bytes, ext);
    if (!cause && ext == "pdf") cause = extraction_pdf_cause(bytes, options);
    if (!cause)
        return fmt::format(
            "Could not extract readable text from {}. Try exporting it as PDF, DOCX, or TXT and attach it again.",
            file_name);
    std::string_view advice;
    switch (*cause) {
        case NoTextCause::Empty: break;
        case NoTextCause::PasswordProtected: advice = " Save a copy without the password and use that."; break;
        case NoTextCause::NoTextLayer: advice = " Run text recognition (OCR) on it first."; break;
        case NoTextCause::Damaged: advice = " Use a whole copy of it."; break;
    }
    return fmt::format("Could not read {}: {}.{}", file_name, textutil::no_text_cause_text(*cause), advice);
}

std::optional<std::string> command_text(const std::vector<std::string>& argv, const ExtractionOptions& options) {
    SpawnOptions spawn;
    spawn.argv = argv;
    spawn.stdin_mode = Stdio::Null;
    spawn.stdout_mode = Stdio::Pipe;
    spawn.stderr_mode = Stdio::Null;
    auto proc = Process::spawn(spawn);
    if (!proc) return std::nullopt;
    std::string out;
    bool over_cap = false;
    auto deadline = std::chrono::steady_clock::now() + options.tool_timeout;
    auto io = pump_pipes(*proc, {}, deadline, [&](std::string_view chunk) {
        if (over_cap) return;
        if (out.size() + chunk.size() > options.max_output_bytes) {
            over_cap = true;
            proc->signal(SIGKILL);
            return;
        }
        out.append(chunk);
    });
    if (!io || io->timed_out || over_cap) {
        proc->kill_and_wait();
        return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = proc->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        proc->kill_and_wait();
        return std::nullopt;
    }
    if (!status->success()) return std::nullopt;
    return sanitize_utf8(out);
}

bool has_real_text(std::string_view text) {
    auto t = trim_unicode(text);
    if (t.size() < kRealTextMinBytes) return false;
    std::size_t letters = 0;
    char32_t c;
    for (std::size_t i = 0; i < t.size() && letters < kRealTextMinLetters;) {
        i += code_point_at(t, i, c);
        if (has_alphabetic_property(c)) ++letters;
    }
    return letters >= kRealTextMinLetters;
}

bool holds_document(std::string_view bytes, std::string_view extension) {
    const Route route = extraction_route(extension);
    if (extension == "pdf") return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
    if (extension == "html" || extension == "htm" || extension == "xhtml") return true;
    if (route == Route::Converter || route == Route::Spreadsheet) {
        std::string_view start = trim_start(bytes);
        if (start.starts_with("\xEF\xBB\xBF")) start = trim_start(start.substr(3));
        const std::string head = to_lower_ascii(start.substr(0, 512));
        return bytes.starts_with("PK\x03\x04") || head.starts_with("{\\rtf") || head.find("<html") != std::string::npos;
    }
    return false;
}

std::string extension_of(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    return to_lower_full(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

std::string extract_office_zip_text(const std::filesystem::path& path, std::string_view extension,
                                    const ExtractionOptions& options) {
    auto members = extraction_members(extension);
    if (members.empty()) return {};
    int err = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &err), &zip_discard);
    if (!archive) return {};
    std::string out;
    for (auto pattern : members) {
        auto xml = extraction_read_members(archive.get(), pattern, options.max_output_bytes);
        if (!xml) continue;
        auto text = extraction_collapse_space(extraction_decode_entities(extraction_strip_markup(*xml)));
        if (!has_real_text(text)) continue;
        if (!out.empty()) out += "\n\n";
        out += text;
    }
    return out;
}

std::string extract_text_from_bytes(std::string_view bytes, std::string_view file_name,
                                    const ExtractionOptions& options) {
    // A PDF or an ODT saved as .docx is read as what it is.
    const auto ext = textutil::document_kind(bytes, extension_of(file_name));
    auto doc = TempDocument::write(bytes, ext, options);
    if (!doc) return {};
    return extraction_by_route(extraction_route(ext), bytes, ext, file_name, *doc, options);
}

Result<std::string> read_prep_text_from_path(const std::filesystem::path& path, std::string_view file_name,
                                             const ExtractionOptions& options) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec) return failf("Failed to read file: {}", ec.message());
    if (!std::filesystem::is_regular_file(st)) return fail("Failed to read file: not a regular file");
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return failf("Failed to read file: {}", ec.message());
    if (size > kMaxDocumentBytes) return fail("Failed to read file: larger than 100 MB");
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(prep_read_failure(bytes.error()));
    return prep_text_from_bytes(std::move(*bytes), file_name, options);
}

Error prep_read_failure(const Error& e) {
    if (e.kind() == ErrorKind::Forbidden) return e;
    const int code = e.code();
    if (code == EFBIG) return Error("Failed to read file: larger than 100 MB");
    if (code == EISDIR || e.message().starts_with("Not a regular file"))
        return Error("Failed to read file: not a regular file");
    return Error(fmt::format("Failed to read file: {}", code != 0 ? std::system_category().message(code) : e.message()));
}

Result<std::string> prep_text_from_bytes(std::string bytes, std::string_view file_name,
                                         const ExtractionOptions& options) {
    if (reads_as_it_stands(bytes, file_name)) {
        if (!trim_unicode(bytes).empty()) return bytes;
        return fail(no_text_message(bytes, file_name, options));
    }
    std::string text = extract_text_from_bytes(bytes, file_name, options);
    if (trim_unicode(text).empty()) return fail(no_text_message(bytes, file_name, options));
    return text;
}

bool reads_as_it_stands(std::string_view bytes, std::string_view file_name) {
    // UTF-8 is taken as it stands unless it is a document of its own kind (an ASCII PDF, HTML,
    // RTF): that is the file's syntax, which its route turns into text. Zero bytes are valid
    // UTF-8 but no text: UTF-16 without its mark holds them, which the route decodes.
    return is_valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos &&
           !holds_document(bytes, textutil::document_kind(bytes, extension_of(file_name)));
}

}  // namespace qv::memory::document_extraction
