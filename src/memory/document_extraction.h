// Plain text from the documents a user attaches to a meeting prep.
//
//   auto text = document_extraction::extract_text_from_bytes(bytes, "Q3 deck.pptx");
//   auto read = document_extraction::read_prep_text_from_path(path, "Q3 deck.pptx");
//
// The route follows the file's extension: PDFs go through `pdftotext`, then a Python PDF
// script (a configured interpreter, then `python3`), then the prose among the file's printable
// runs, read as `strings` would but knowing a PDF comment (never the file's own syntax or
// comments); HTML, Word, ODT and RTF files through the converter (textutil.h), then
// the Office archive reader, which also reads pptx and xlsx in process, their XML members
// stripped to text; images give a note; anything else is text in whatever encoding it came
// (textutil's decode_text), or nothing when it is no text. Each outside tool is optional: a
// tool that is missing, fails, runs over its time limit or prints more than the output cap
// yields nothing for its step, and the next step runs.
//
// The bytes are written to a file of their own in a private (0700) folder under the app data
// folder, removed again whatever the outcome; its name carries the extension only when that is
// plain ([a-z0-9]{1,16}), so a name from outside never reaches a tool's argument list.
//
// Threads: no shared state; extractions may run at once on different threads. Every call blocks
// until the tools it ran have exited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::memory::document_extraction {

// The private folder under the app data folder for temporary copies and task results.
inline constexpr std::string_view kExtractTmpFolder = "extract-tmp";

struct ExtractionOptions {
    // A dedicated interpreter for the PDF script, tried before `python3` from the search path.
    std::optional<std::filesystem::path> pdf_python;
    // Where the temporary copies go; empty: kExtractTmpFolder in the app data folder.
    std::filesystem::path temp_dir;
    std::chrono::milliseconds tool_timeout{std::chrono::seconds(60)};
    // Standard output beyond this ends the tool and its step yields nothing; also the cap on
    // the members read from one Office archive pattern.
    std::size_t max_output_bytes = std::size_t{64} << 20;
};

// Files larger than this are refused by read_prep_text_from_path.
inline constexpr std::uintmax_t kMaxDocumentBytes = std::uintmax_t{100} << 20;

// The standard output of `argv` (invalid UTF-8 replaced) when it started and exited with 0
// within the options' time limit and output cap; nothing otherwise. Standard input is closed,
// standard error discarded.
std::optional<std::string> command_text(const std::vector<std::string>& argv, const ExtractionOptions& options = {});

// Trimmed, at least 21 bytes and at least 8 alphabetic characters.
bool has_real_text(std::string_view text);

// The lower-cased part of the name after its last '.' (the whole name without one).
std::string extension_of(std::string_view file_name);

// Whether bytes that read as UTF-8 are still a document of the extension's kind, whose route
// must turn them into text: a PDF ("%PDF-" near the start), any HTML, an RTF, an HTML or a zip
// archive under an office extension.
bool holds_document(std::string_view bytes, std::string_view extension);

// The text of the archive's XML members for the extension (docx, pptx, xlsx, numbers), each
// member pattern matched as `unzip -p` matches it, markup stripped, the five XML entities
// decoded once, white space collapsed; a pattern's text counts only when real. "" for other
// extensions or an archive that cannot be read.
std::string extract_office_zip_text(const std::filesystem::path& path, std::string_view extension,
                                    const ExtractionOptions& options = {});

// Never fails: nothing readable gives an empty or white-space text. The route is the kind the
// bytes are (textutil's document_kind): a PDF called .docx goes the PDF's way.
std::string extract_text_from_bytes(std::string_view bytes, std::string_view file_name,
                                    const ExtractionOptions& options = {});

// What to tell the user of a document that gave no text: its cause where the bytes tell
// (textutil's no_text_cause; for a PDF also an encryption dictionary, or what pdfinfo says: a
// file it cannot open is damaged, pages without text are images), as "Could not read <name>: the
// file is empty." and the like, else "Could not extract readable text from <name>. Try
// exporting it as PDF, DOCX, or TXT and attach it again."
std::string no_text_message(std::string_view bytes, std::string_view file_name, const ExtractionOptions& options = {});

// Whether the bytes of a file of that name are its text as they stand: UTF-8 without zero
// bytes that is no document (holds_document) of the kind the bytes are.
bool reads_as_it_stands(std::string_view bytes, std::string_view file_name);

// A regular file of at most 100 MB: its text when it reads as it stands, else what extraction
// finds.
// Errors: "Failed to read file: <reason>", or no_text_message.
Result<std::string> read_prep_text_from_path(const std::filesystem::path& path, std::string_view file_name,
                                             const ExtractionOptions& options = {});
// What read_prep_text_from_path makes of a file's bytes once it has read them.
Result<std::string> prep_text_from_bytes(std::string bytes, std::string_view file_name,
                                         const ExtractionOptions& options = {});
// A failure to read the file, as read_prep_text_from_path says it ("Failed to read file: <reason>");
// a refusal of the path rule (ErrorKind::Forbidden) as it stands.
Error prep_read_failure(const Error& e);

}  // namespace qv::memory::document_extraction
