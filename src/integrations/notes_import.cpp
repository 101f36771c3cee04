#include "integrations/notes_import.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/user_files.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "memory/document_extraction.h"
#include "memory/textutil.h"
#include "notes/proposal_quality.h"
#include "notes/store.h"

namespace qv::integrations {
namespace {

namespace fs = std::filesystem;
using notes::store::Classification;

constexpr std::string_view kNotesSourceType = "notes_files";
constexpr std::string_view kNotesDisplayName = "Notes & Files";
constexpr std::string_view kFileSelected = "file_selected";
constexpr std::string_view kLocalFile = "local_file";
constexpr std::string_view kImportRationale = "Imported locally; review before it changes the notebook.";
// Files larger than this are no notes; what a proposal keeps of one is 6000 characters anyway.
constexpr std::uintmax_t kMaxNoteFileBytes = std::uintmax_t{100} << 20;

// Under 3 bytes after trimming is a stray mark, nothing to classify or review.
constexpr std::size_t kMinTextBytes = 3;
// The model classifies from the opening of the file: more text makes each file's call slower on
// the shared local model, less gives it too little to judge the kind by.
constexpr std::size_t kClassifyChars = 1800;
// What the review card shows and acceptance copies into the notebook; the index record keeps the
// whole text, so search still reaches the rest of a longer file.
constexpr std::size_t kProposalChars = 6000;
// Enough for a reader to recognise the source on the card without repeating the proposal's body.
constexpr std::size_t kQuoteChars = 800;
// Topics are labels to browse by: more per item crowd the topic list, fewer lose a real one.
constexpr std::size_t kMaxTopics = 5;
// Room for the four-field JSON reply with a sentence of rationale; a reply that runs past it is
// cut, fails to parse and falls back to the default classification.
constexpr std::uint32_t kClassifyMaxTokens = 600;

constexpr std::array<std::string_view, 20> kImportExtensions{
    "md",  "markdown", "txt",  "csv",  "tsv", "htm",  "html", "xhtml", "rtf",  "doc",
    "docx", "odt",     "pptx", "xlsx", "pdf", "key",  "pages", "numbers", "enex", "textbundle"};
// Kinds read as prep documents read them, which say why when they give no text (Keynote, Pages
// and Numbers files hold none this reader can reach).
constexpr std::array<std::string_view, 6> kPrepReadExtensions{"pdf", "pptx", "xlsx", "key", "pages", "numbers"};

constexpr std::string_view kClassifySystem = "You are a careful notes librarian. Classify by meaning, not keywords.";
constexpr std::string_view kClassifyPrompt =
    "Classify this locally imported item for a long-lived personal Notes diary.\n"
    "Return JSON only with fields: kind, topics, confidence, rationale.\n"
    "kind must be one of: action, decision, topic, insight, meeting_summary, table, file, analysis, text.\n"
    "Topics should be durable labels a user may browse tomorrow.\n\nSource: {}\nItem:\n{}";

// The extension in lower case; empty when the name has none.
std::string import_extension(const fs::path& path) {
    auto ext = path.extension().string();
    return ext.size() > 1 ? to_lower_full(std::string_view(ext).substr(1)) : std::string();
}

bool import_takes(const fs::path& path) {
    const std::string ext = import_extension(path);
    for (auto taken : kImportExtensions)
        if (ext == taken) return true;
    return false;
}

// A PDF by its first bytes, whatever its name.
bool import_is_pdf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return memory::textutil::document_kind(head, import_extension(path)) == "pdf";
}

// Paths go into records and JSON as text; a name that is not UTF-8 keeps its other characters.
std::string import_path_text(const fs::path& path) { return sanitize_utf8(path.string()); }

struct ImportWalk {
    std::vector<fs::path>& paths;
    std::set<fs::path> entered;   // canonical folders already listed
    std::set<fs::path> taken;     // canonical files already collected
    fs::path given;               // the chosen folder as given
    fs::path root;                // the chosen folder, canonical
    LeftOutLinks* left_out = nullptr;
};

// What a notes app keeps beside the notes (Obsidian's .trash and .obsidian, .git, a sync
// tool's state) is hidden, and a note deleted to its trash must not come back.
bool import_hidden(const fs::path& entry) { return entry.filename().string().starts_with('.'); }

enum class ImportLink { NotALink, Inside, Outside, Broken };

// Whether a link below the chosen folder stays inside it: a link to a file or folder elsewhere
// (the system's documentation, another user's files) is not part of the notes.
ImportLink import_link(const ImportWalk& walk, const fs::path& entry) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return ImportLink::NotALink;
    const fs::path target = fs::canonical(entry, ec);
    // Nothing there, or a loop: broken. A place the user may not enter is no part of the notes.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::too_many_symbolic_link_levels)
        return ImportLink::Broken;
    if (ec) return ImportLink::Outside;
    const auto [root_end, target_at] = std::mismatch(walk.root.begin(), walk.root.end(), target.begin(), target.end());
    return root_end == walk.root.end() ? ImportLink::Inside : ImportLink::Outside;
}

// A file's own path, under the folder as given: one reached through a link inside the folder
// is the file the link names, read once and filed under that name.
std::optional<fs::path> import_own_path(ImportWalk& walk, const fs::path& file) {
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec) return file;
    if (!walk.taken.insert(real).second) return std::nullopt;
    const fs::path inside = real.lexically_relative(walk.root);
    if (inside.empty() || *inside.begin() == "..") return file;
    return walk.given / inside;
}

Status import_collect(ImportWalk& walk, const fs::path& path, std::size_t depth) {
    if (walk.paths.size() >= kMaxImportFiles) return {};
    std::error_code ec;
    const auto status = fs::status(path, ec);   // follows links
    if (fs::is_regular_file(status)) {
        if (!import_takes(path)) return {};
        if (depth == 0) walk.paths.push_back(path);
        else if (auto own = import_own_path(walk, path)) walk.paths.push_back(std::move(*own));
        return {};
    }
    if (!fs::is_directory(status) || depth > kMaxImportDepth) return {};
    // A link back to a folder on the way (or one listed before) would be walked again forever.
    auto canonical = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    if (depth == 0) {
        walk.given = path;
        walk.root = canonical;
    }
    if (!walk.entered.insert(canonical).second) return {};
    // Entries in path order, not the order the file system lists them (hashed on ext4, by
    // creation on tmpfs): which 200 files an import takes, and the order of its proposals and
    // errors, must not change with the disk a folder sits on.
    std::vector<fs::path> entries;
    fs::directory_iterator it(path, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return fail(ec.message());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (import_hidden(entry)) continue;
        if (const ImportLink link = import_link(walk, entry); link == ImportLink::Outside || link == ImportLink::Broken) {
            if (walk.left_out) (link == ImportLink::Broken ? walk.left_out->broken : walk.left_out->outside).push_back(entry);
            continue;
        }
        if (auto st = import_collect(walk, entry, depth + 1); !st) return st;
        if (walk.paths.size() >= kMaxImportFiles) return {};
    }
    return {};
}

Classification import_classify(const llm::SharedLlmEngine* model, std::string_view title, std::string_view text) {
    if (!model || !model->is_ready()) return default_import_classification(title);
    auto reply = model->simple_chat(kClassifySystem,
                                    fmt::format(fmt::runtime(kClassifyPrompt), title,
                                                notes::store::truncate(text, kClassifyChars)),
                                    kClassifyMaxTokens, 0.0F);
    if (!reply) return default_import_classification(title);
    return classification_from_reply(*reply, title);
}

struct ImportTally {
    std::int64_t imported = 0;
    std::int64_t proposals = 0;   // filed and shown for review
    // Filed, but the review list's quality gate hides them: too short to stand alone, reading
    // like an unfilled template ("TODO", "placeholder", "[Source ..."), or for its other checks.
    std::int64_t held_short = 0, held_template = 0, held_other = 0;
    nlohmann::json errors = nlohmann::json::array();
};

// Steps of filing one file; an error here is the file's failure.
Status import_file(db::Database& db, const llm::SharedLlmEngine* model, std::string_view inbox,
                   const std::string& path_text, const std::string& title, std::string_view text, ImportTally& tally) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.size() < kMinTextBytes) return fail("no readable text");
    const std::string hash = stable_hash(trimmed);
    const std::string external_id = path_text + ":" + hash;
    auto exists = item_exists(db, kLocalNotes, external_id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};

    const Classification classification = import_classify(model, title, trimmed);
    notes::SourceRef ref{.source_type = std::string(kLocalFile),
                         .source_id = external_id,
                         .quote = notes::store::truncate(trimmed, kQuoteChars),
                         .meeting_title = title};
    const std::string proposal_title = "Import " + title;
    const std::string content = notes::store::truncate(trimmed, kProposalChars);
    auto filed = notes::store::insert_proposal(db, inbox, proposal_title, kImportRationale, classification, content,
                                               {ref});
    if (!filed) return std::unexpected(filed.error());
    // The review list shows only proposals its quality gate rates ready (real prose that reads
    // "TODO" or "[Source ...]" can look like a template to it): count what the user will see.
    const auto rating = notes::proposal_quality::benchmark_note_material(classification.kind, proposal_title,
                                                                         kImportRationale, content,
                                                                         classification.confidence, {ref});
    if (auto st = notes::store::store_index_record(db, kLocalFile, external_id, trimmed,
                                                   nlohmann::json{{"path", path_text}, {"title", title}});
        !st)
        return st;
    auto recorded = record_source_item(db,
                                       SourceItem{.source_id = kLocalNotes,
                                                  .external_id = external_id,
                                                  .source_type = kNotesSourceType,
                                                  .item_type = "note_file",
                                                  .title = title,
                                                  .source_path = path_text,
                                                  .content_hash = hash,
                                                  .mapped_kind = "note_proposal",
                                                  .mapped_id = std::nullopt},
                                       nlohmann::json{{"path", path_text}});
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) ++tally.imported;
    if (*filed) {
        auto failed = [&](std::string_view mark) {
            return std::any_of(rating.failed_criteria.begin(), rating.failed_criteria.end(),
                               [&](const std::string& f) { return f.find(mark) != std::string::npos; });
        };
        if (rating.status == meeting::grounding::QualityStatus::Ready) ++tally.proposals;
        else if (failed("placeholder")) ++tally.held_template;
        else if (failed("too thin")) ++tally.held_short;
        else ++tally.held_other;
    }
    return {};
}

std::string import_message(const ImportTally& tally) {
    std::string message = fmt::format("Imported {} and created {}.", counted(tally.imported, "local note file", "local note files"),
                                      counted(tally.proposals, "proposal", "proposals"));
    std::vector<std::string> why;
    if (tally.held_short > 0) why.push_back(fmt::format("{} too short to stand alone", tally.held_short));
    if (tally.held_template > 0)
        why.push_back(fmt::format("{} reading like unfilled templates (TODO, placeholder, [Source ...])",
                                  tally.held_template));
    if (tally.held_other > 0) why.push_back(fmt::format("{} short of the review list's other checks", tally.held_other));
    const std::int64_t held = tally.held_short + tally.held_template + tally.held_other;
    if (held > 0)
        message += fmt::format(" {} held back from review: {}.", held == 1 ? "1 more is" : fmt::format("{} more are", held),
                               join(why, ", "));
    if (tally.errors.size() == 1) message += fmt::format(" 1 file could not be read: {}.", tally.errors[0].get<std::string>());
    else if (tally.errors.size() > 1)
        message += fmt::format(" {} files could not be read; the first: {}.", tally.errors.size(),
                               tally.errors[0].get<std::string>());
    return message;
}

// A run that cannot go on is closed "failed" and the source "error", so neither shows an import
// running for ever.
Error import_abort(db::Database& db, std::string_view run_id, const Error& error) {
    const std::string& message = error.message();
    log_if_failed(finish_run(db, run_id, "failed", RunCounts{.failure_count = 1}, nlohmann::json::array({message})),
                  "[integrations] Closing the failed notes import run");
    log_if_failed(update_source_stats(db, kLocalNotes,
                                      SourceStats{.permission_status = kFileSelected,
                                                  .status = "error",
                                                  .failure_count = 1,
                                                  .last_error = message}),
                  "[integrations] Marking the notes source failed");
    return error;
}

}  // namespace

Status collect_import_paths_inner(const fs::path& path, std::vector<fs::path>& paths, LeftOutLinks* left_out) {
    ImportWalk walk{.paths = paths, .entered = {}, .taken = {}, .given = {}, .root = {}, .left_out = left_out};
    return import_collect(walk, path, 0);
}

std::string strip_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') {
            in_tag = false;
            out += ' ';
        } else if (!in_tag) out += c;
    }
    out = replace_all(out, "&nbsp;", " ");
    out = replace_all(out, "&amp;", "&");
    out = replace_all(out, "&lt;", "<");
    return replace_all(out, "&gt;", ">");
}

namespace {

// A "<Name>" whose name is no element HTML has (a type parameter, a placeholder) is the
// writer's text; gumbo knows the elements.
bool markdown_is_element(std::string_view name) {
    return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) != GUMBO_TAG_UNKNOWN;
}

// Elements whose tag stands for a line break in the text around it.
bool markdown_breaks_line(std::string_view name) {
    static constexpr std::array<std::string_view, 30> kBlocks = {
        "address", "article", "aside", "blockquote", "br", "center", "dd", "details", "div", "dl",
        "dt", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6",
        "header", "hr", "li", "ol", "p", "section", "summary", "table", "tr", "ul"};
    return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

struct MarkdownTag {
    std::size_t end = 0;   // one past its ">"
    std::string name;      // lower case; empty for a comment
    bool closing = false;
};

bool markdown_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool markdown_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool markdown_digit(char c) { return c >= '0' && c <= '9'; }

// An HTML tag as Markdown recognises one (CommonMark's open tag, closing tag or comment) at `at`,
// naming an element HTML has. "<https://...>", "<= 16.04" and "<espeak-ng/speak_lib.h>" are not.
std::optional<MarkdownTag> markdown_tag_at(std::string_view t, std::size_t at) {
    // How far past one '<' the tag scan reads: it bounds the work a line full of '<' costs, and must
    // stay above the longest real tag (inline styles, data attributes) or that tag's text is kept.
    constexpr std::size_t kMaxTag = 4096;
    std::string_view rest = t.substr(at, kMaxTag);
    if (rest.starts_with("<!--")) {
        const auto close = t.find("-->", at + 4);
        if (close == std::string_view::npos) return std::nullopt;
        return MarkdownTag{.end = close + 3, .name = {}, .closing = false};
    }
    std::size_t i = 1;
    MarkdownTag tag;
    if (i < rest.size() && rest[i] == '/') {
        tag.closing = true;
        ++i;
    }
    const std::size_t name_start = i;
    if (i >= rest.size() || !markdown_alpha(rest[i])) return std::nullopt;
    while (i < rest.size() && (markdown_alpha(rest[i]) || markdown_digit(rest[i]) || rest[i] == '-')) ++i;
    tag.name = to_lower_ascii(rest.substr(name_start, i - name_start));
    if (!markdown_is_element(tag.name)) return std::nullopt;
    auto skip_space = [&] {
        bool any = false;
        while (i < rest.size() && markdown_space(rest[i])) ++i, any = true;
        return any;
    };
    if (tag.closing) {
        skip_space();
        if (i >= rest.size() || rest[i] != '>') return std::nullopt;
        tag.end = at + i + 1;
        return tag;
    }
    for (;;) {
        const bool spaced = skip_space();
        if (i >= rest.size()) return std::nullopt;
        if (rest[i] == '>') break;
        if (rest[i] == '/') {
            if (i + 1 < rest.size() && rest[i + 1] == '>') {
                ++i;
                break;
            }
            return std::nullopt;
        }
        // An attribute, after white space: name, then = and a value, quoted or not.
        auto name_char = [](char c) { return markdown_alpha(c) || markdown_digit(c) || c == '_' || c == ':' || c == '.' || c == '-'; };
        if (!spaced || !(markdown_alpha(rest[i]) || rest[i] == '_' || rest[i] == ':')) return std::nullopt;
        while (i < rest.size() && name_char(rest[i])) ++i;
        const std::size_t before_value = i;
        skip_space();
        if (i < rest.size() && rest[i] == '=') {
            ++i;
            skip_space();
            if (i >= rest.size()) return std::nullopt;
            if (rest[i] == '"' || rest[i] == '\'') {
                const auto close = rest.find(rest[i], i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close + 1;
            } else {
                const std::size_t value_start = i;
                while (i < rest.size() && !markdown_space(rest[i]) && std::string_view("\"'=<>`").find(rest[i]) == std::string_view::npos)
                    ++i;
                if (i == value_start) return std::nullopt;
            }
        } else {
            i = before_value;
        }
    }
    tag.end = at + i + 1;
    return tag;
}

// The length of the backtick run at `at`.
std::size_t markdown_run(std::string_view t, std::size_t at, char c) {
    std::size_t n = 0;
    while (at + n < t.size() && t[at + n] == c) ++n;
    return n;
}

// The fence a line opens or closes (``` or ~~~, three or more, up to three spaces in): its
// character and length.
std::optional<std::pair<char, std::size_t>> markdown_fence(std::string_view line) {
    std::size_t indent = 0;
    while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
    if (indent > 3 || indent >= line.size() || (line[indent] != '`' && line[indent] != '~')) return std::nullopt;
    const std::size_t n = markdown_run(line, indent, line[indent]);
    if (n < 3) return std::nullopt;
    return std::pair{line[indent], n};
}

// One line outside code blocks: code spans kept as written, real HTML tags taken out (a line
// break for block elements, and with script and style their content), the four entities of
// strip_markup decoded. `pending` carries an open comment or script into the next lines.
void markdown_line(std::string_view line, std::string& out, std::string& pending_close) {
    std::size_t i = 0;
    if (!pending_close.empty()) {
        const auto close = to_lower_ascii(line).find(pending_close);
        if (close == std::string::npos) return;
        i = close + pending_close.size();
        // "</script" and "</style" end at their own ">".
        if (pending_close != "-->") {
            const auto gt = line.find('>', i);
            i = gt == std::string_view::npos ? line.size() : gt + 1;
        }
        pending_close.clear();
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEntities = {
        {{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}}};
    while (i < line.size()) {
        const char c = line[i];
        if (c == '`') {
            const std::size_t n = markdown_run(line, i, '`');
            // A span closes at the next run of the same length.
            std::size_t close = i + n;
            for (;; close += markdown_run(line, close, '`')) {
                close = line.find('`', close);
                if (close == std::string_view::npos || markdown_run(line, close, '`') == n) break;
            }
            const std::size_t end = close == std::string_view::npos ? i + n : close + n;
            out.append(line.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '<') {
            // A tag may run past this line: look for it in the line only, as most are written.
            if (auto tag = markdown_tag_at(line, i)) {
                if (!tag->closing && (tag->name == "script" || tag->name == "style")) {
                    const std::string close = "</" + tag->name;
                    const auto at = to_lower_ascii(line).find(close, tag->end);
                    if (at == std::string::npos) {
                        pending_close = close;
                        return;
                    }
                    const auto gt = line.find('>', at);
                    i = gt == std::string_view::npos ? line.size() : gt + 1;
                    continue;
                }
                if (markdown_breaks_line(tag->name) && !out.empty() && out.back() != '\n') out += '\n';
                i = tag->end;
                continue;
            }
            if (line.substr(i).starts_with("<!--")) {
                pending_close = "-->";
                return;
            }
        }
        if (c == '&') {
            bool decoded = false;
            for (const auto& [entity, text] : kEntities) {
                if (line.substr(i).starts_with(entity)) {
                    out.append(text);
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        out += c;
        ++i;
    }
}

}  // namespace

std::string strip_markdown_html(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size());
    // The open fence's character (0: none) and length; plain values, since g++ 12 takes an
    // optional read after its check for uninitialised.
    char fence_char = 0;
    std::size_t fence_length = 0;
    std::string pending_close;
    std::size_t from = 0;
    while (from <= markdown.size()) {
        auto nl = markdown.find('\n', from);
        const bool last = nl == std::string_view::npos;
        std::string_view line = markdown.substr(from, last ? std::string_view::npos : nl - from);
        if (last && line.empty() && from > 0) break;
        if (fence_char != 0) {
            out.append(line);
            if (auto fence = markdown_fence(line); fence && fence->first == fence_char && fence->second >= fence_length &&
                                                   trim(line).find_first_not_of(fence_char) == std::string_view::npos)
                fence_char = 0;
        } else if (auto fence = pending_close.empty() ? markdown_fence(line) : std::nullopt) {
            fence_char = fence->first;
            fence_length = fence->second;
            out.append(line);
        } else if (pending_close.empty() && (line.starts_with("    ") || line.starts_with('\t'))) {
            // Indented code (or a continued list item): kept as written.
            out.append(line);
        } else {
            markdown_line(line, out, pending_close);
        }
        if (last) break;
        out += '\n';
        from = nl + 1;
    }
    return out;
}

Result<std::string> read_import_text(const fs::path& path) {
    const std::string ext = import_extension(path);
    // As prep documents read them: a PDF's text, never the file's syntax; also a PDF saved
    // under another kind's name.
    if (std::find(kPrepReadExtensions.begin(), kPrepReadExtensions.end(), ext) != kPrepReadExtensions.end() ||
        import_is_pdf(path)) {
        const std::string name = sanitize_utf8(path.filename().string());
        return memory::document_extraction::read_prep_text_from_path(path, name);
    }
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(ec.message());
    if (size > kMaxNoteFileBytes) return fail("larger than 100 MB");
    if (memory::textutil::converts(ext)) {
        auto text = memory::textutil::convert_to_text(path, ext);
        // A Word archive the converter cannot follow may still give its parts' text.
        if (!text && ext == "docx")
            if (auto parts = memory::document_extraction::extract_office_zip_text(path, ext); !parts.empty())
                return parts;
        return text;
    }
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto text = memory::textutil::decode_text(*bytes);
    if (!text) return text;
    if (ext == "md" || ext == "markdown" || ext == "textbundle") return strip_markdown_html(*text);
    // An Evernote export is XML throughout.
    if (ext == "enex") return strip_markup(*text);
    return text;
}

Classification default_import_classification(std::string_view title) {
    return Classification{.kind = "text",
                          .topics = {std::string(title)},
                          .rationale = "Queued from local import; semantic classification can improve when AI is ready.",
                          .confidence = 0.55};
}

Classification classification_from_reply(std::string_view reply, std::string_view title) {
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return default_import_classification(title);
    auto parsed = parse_json(reply.substr(open, close - open + 1));
    if (!parsed || !parsed->is_object()) return default_import_classification(title);
    const nlohmann::json& j = *parsed;

    Classification out{.kind = "text", .topics = {}, .rationale = "Classified from local import content.", .confidence = 0.7};
    if (auto it = j.find("kind"); it != j.end() && it->is_string())
        out.kind = std::string(notes::store::allowed_kind(it->get_ref<const std::string&>()));
    if (auto it = j.find("topics"); it != j.end() && it->is_array()) {
        for (const auto& topic : *it) {
            if (out.topics.size() >= kMaxTopics) break;
            if (!topic.is_string()) continue;
            auto word = trim_unicode(topic.get_ref<const std::string&>());
            if (!word.empty()) out.topics.emplace_back(word);
        }
    }
    if (auto it = j.find("rationale"); it != j.end() && it->is_string()) out.rationale = it->get<std::string>();
    if (auto it = j.find("confidence"); it != j.end() && it->is_number()) out.confidence = it->get<double>();
    return out;
}

Result<LocalImportResult> import_notes_path_inner(db::Database& db, const llm::SharedLlmEngine* model,
                                                  const fs::path& path, bool connected) {
    const std::string path_text = import_path_text(path);
    if (auto st = upsert_source(db, kLocalNotes, kNotesSourceType, kNotesDisplayName, kFileSelected, "importing",
                                nlohmann::json{{"connected_folder", connected}, {"network", false}, {"path", path_text}});
        !st)
        return std::unexpected(st.error());
    if (connected)
        if (auto st = set_source_path(db, kLocalNotes, path_text); !st) return std::unexpected(st.error());
    auto run_id = start_run(db, kLocalNotes, kNotesSourceType);
    if (!run_id) return std::unexpected(run_id.error());

    std::vector<fs::path> files;
    // A path that is not there (mistyped, a folder moved or unmounted since it was connected)
    // is named, never answered as "Imported 0".
    if (std::error_code ec; !fs::exists(path, ec))
        return std::unexpected(
            import_abort(db, *run_id, Error(fmt::format("Notes path not found: {}", path_text), ErrorKind::NotFound)));
    LeftOutLinks left_out;
    if (auto st = collect_import_paths_inner(path, files, &left_out); !st)
        return std::unexpected(import_abort(db, *run_id, st.error()));
    auto inbox = notes::store::ensure_inbox_page(db);
    if (!inbox) return std::unexpected(import_abort(db, *run_id, inbox.error()));

    ImportTally tally;
    // A link out of the chosen folder, or to nothing, is not read, but the user hears which one
    // was left out and why.
    for (const auto& link : left_out.outside)
        tally.errors.push_back(fmt::format("{}: it links outside the chosen folder and was left out", import_path_text(link)));
    for (const auto& link : left_out.broken) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(link, ec);
        tally.errors.push_back(fmt::format("{}: it is a broken link{} and was left out", import_path_text(link),
                                           ec ? std::string() : " to " + import_path_text(target)));
    }
    // A file given by itself that the import does not read says so; in a folder, files of other
    // kinds (pictures, programs) are passed over.
    if (std::error_code ec; files.empty() && fs::is_regular_file(path, ec)) {
        const std::string ext = import_extension(path);
        tally.errors.push_back(fmt::format("{}: {}", path_text,
                                           ext.empty() ? std::string("the notes import reads no file without an extension")
                                                       : fmt::format("the notes import does not read .{} files", ext)));
    }
    const fs::path app_dir = db.path().parent_path();
    for (const auto& file : files) {
        const std::string file_text = import_path_text(file);
        // A folder (or a link in it) may lead anywhere: its files are read by the same rule as a
        // file named alone, and from a copy of what the rule checked, so a link turned after the
        // check reads nothing new.
        auto copy = AllowedCopy::make(file, app_dir, "imported", kMaxNoteFileBytes,
                                      app_dir / memory::document_extraction::kExtractTmpFolder);
        if (!copy) {
            const Error& e = copy.error();
            tally.errors.push_back(e.kind() == ErrorKind::Forbidden ? e.message()
                                   : e.code() == EFBIG              ? fmt::format("{}: larger than 100 MB", file_text)
                                                                    : fmt::format("{}: {}", file_text, e.message()));
            continue;
        }
        const std::string stem = file.stem().string();
        const std::string title(trim_unicode(is_valid_utf8(stem) ? std::string_view(stem) : "Imported note"));
        auto text = read_import_text(copy->path());
        Status filed = text ? import_file(db, model, *inbox, file_text, title, *text, tally) : Status(std::unexpected(text.error()));
        if (!filed) tally.errors.push_back(fmt::format("{}: {}", file_text, filed.error().message()));
    }

    const auto failures = static_cast<std::int64_t>(tally.errors.size());
    const auto collected = static_cast<std::int64_t>(files.size());
    if (auto st = finish_run(db, *run_id, "completed",
                             RunCounts{.source_item_count = collected,
                                       .imported_count = tally.imported,
                                       .proposal_count = tally.proposals,
                                       .failure_count = failures},
                             tally.errors);
        !st)
        return std::unexpected(st.error());
    if (auto st = update_source_stats(db, kLocalNotes,
                                      SourceStats{.permission_status = kFileSelected,
                                                  .status = "ready",
                                                  .item_count = collected,
                                                  .imported_count = tally.imported,
                                                  .proposal_count = tally.proposals,
                                                  .failure_count = failures,
                                                  .last_error = std::nullopt});
        !st)
        return std::unexpected(st.error());
    return LocalImportResult{
        .run_id = std::move(*run_id),
        .source_id = std::string(kLocalNotes),
        .imported_count = tally.imported,
        .proposal_count = tally.proposals,
        .prep_count = 0,
        .failure_count = failures,
        .message = import_message(tally),
    };
}

Result<fs::path> typed_notes_folder(std::string_view typed) {
    const std::string_view text = trim_unicode(typed);
    const fs::path path{std::string(text)};
    if (!path.is_absolute()) return fail("Type the folder's full path, starting with /", ErrorKind::InvalidArgument);
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return fail(fmt::format("Folder not found: {}", text), ErrorKind::NotFound);
    if (!fs::is_directory(real, ec)) return fail(fmt::format("Not a folder: {}", text), ErrorKind::InvalidArgument);
    return real;
}

Result<LocalImportResult> connect_notes_folder_data(db::Database& db, const llm::SharedLlmEngine* model,
                                                    const fs::path& path) {
    if (auto st = set_source_path(db, kLocalNotes, import_path_text(path)); !st) return std::unexpected(st.error());
    return import_notes_path_inner(db, model, path, true);
}

Result<LocalImportResult> sync_connected_notes_data(db::Database& db, const llm::SharedLlmEngine* model) {
    auto metadata = source_metadata(db, kLocalNotes);
    if (!metadata) return std::unexpected(metadata.error());
    auto it = metadata->find("path");
    if (it == metadata->end() || !it->is_string() || trim_unicode(it->get_ref<const std::string&>()).empty())
        return fail("Choose a notes folder before enabling automatic notes sync.");
    return import_notes_path_inner(db, model, fs::path(it->get<std::string>()), true);
}

}  // namespace qv::integrations
