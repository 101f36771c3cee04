/*
 * Decides whether a note block is good enough to appear under a lens, and builds the item shown if
 * it is. lens_candidate is the main path: text checks reject placeholders and filler, then a
 * summary, an item payload and source references are made from the block alone, and these go to
 * benchmark_artifact. Only a Ready result yields a candidate. The builders are plain functions of
 * their arguments and keep no state, so they can also be called on their own. Lens names are
 * compared exactly, and an unknown one is handled as a general note.
 */
#include "notes/quality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "meeting/grounding/artifact_type.h"

namespace qv::notes::quality {
namespace {

using Json = nlohmann::json;

// Substrings of the lower-cased text that mark a template or a placeholder; "tbd" also
// catches "tbd." and "placeholder" "placeholders". The slot markers all open with a bracket,
// so they are looked for only where one stands.
constexpr std::array<std::string_view, 14> kSlotMarks = {
    "[project", "[task",   "[date",     "[owner", "[data",  "[insert", "[calculated", "[time stamp", "[source",
    "[brief description", "[+/-", "[decision", "[topic", "[question"};
// These are searched for in lowered text, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 10> kPlaceholderPhrases = {
    "to be populated",  "awaiting live data", "requires continuous", "source dependency", "select one",
    "define scope for", "next step: define",  "lorem ipsum",         "placeholder",       "tbd"};
// More brackets than this is a template of slots ("see [1] and [2]" has four).
constexpr std::size_t kMaxBrackets = 3;
constexpr std::array<std::string_view, 3> kKeyboardMash = {"asdf", "qwerty", "test test"};
// Labels that say nothing on their own.
constexpr std::array<std::string_view, 11> kBareLabels = {"todo",    "task",    "to do",    "notes",    "action",
                                                          "pricing", "meeting", "project",  "planning", "decision",
                                                          "follow up"};
// An item that came without a confidence is stored as fairly sure, the level a typed note gets; the
// quality check itself only asks for a value within 0..1.
constexpr double kDefaultLensConfidence = 0.72;
// These must match the whole type, while the prefixes below match its start: "meeting_note" passes
// by prefix, but "meetings" passes neither test.
constexpr std::array<std::string_view, 5> kMeetingSourceTypes = {"meeting", "session", "highlight", "transcript",
                                                                 "local_insight"};
constexpr std::array<std::string_view, 3> kMeetingSourcePrefixes = {"meeting_", "session_", "transcript_"};

bool quality_contains_any(std::string_view text, std::span<const std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// A text of more than kFillerLetters ASCII letters but fewer than kFillerDistinct distinct
// characters is letter mash ("hahahaha", "aaaa aaaa").
constexpr std::ptrdiff_t kFillerLetters = 5;
// A higher bar would catch longer mash but also real words: already a lone "banana" (three
// distinct letters) counts as mash.
constexpr std::size_t kFillerDistinct = 4;

// Whether `text` has fewer than kFillerDistinct distinct characters, stopping at that many.
bool quality_few_distinct(std::string_view text) {
    // The last slot is never filled, because the fourth distinct character ends the search.
    // "banana" stores b, a and n and gives true; "bananas" meets s as the fourth and gives false.
    // A space counts as a character too.
    std::array<char32_t, kFillerDistinct> seen{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        // Advances by the decoded length, so a multi-byte character is compared as one code point
        // and not byte by byte.
        i += code_point_at(text, i, c);
        if (std::find(seen.begin(), seen.begin() + n, c) != seen.begin() + n) continue;
        if (n + 1 >= kFillerDistinct) return false;
        seen[n++] = c;
    }
    return true;
}

// Lower case as to_lower_utf8 gives it; ASCII text, nearly every note line, without the
// Unicode tables (the gate runs over every candidate of a request).
std::string quality_lowered(std::string_view text) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and non-ASCII text
    // would pass as ASCII.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? to_lower_ascii(text) : to_lower_utf8(text);
}

bool quality_meeting_source(const NoteSource& source) {
    std::string_view type = source.source_type;
    if (std::find(kMeetingSourceTypes.begin(), kMeetingSourceTypes.end(), type) != kMeetingSourceTypes.end())
        return true;
    return std::any_of(kMeetingSourcePrefixes.begin(), kMeetingSourcePrefixes.end(),
                       [&](std::string_view prefix) { return type.starts_with(prefix); });
}

Json quality_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The item's string member `key`, or none for any other type.
std::optional<std::string> quality_item_text(const Json& item, std::string_view key) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// One walk over the lowered text counts brackets and tests the slot marks at each opening one.
// "[Owner name]" is caught at once by "[owner". "See [1] and [2]" has four brackets and is refused
// by the count, while "see [1]" has two and goes on to generic_low_value.
bool is_placeholder_or_low_value(std::string_view text) {
    const std::string lowered = quality_lowered(text);
    std::size_t brackets = 0;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (lowered[i] == ']') ++brackets;
        if (lowered[i] != '[') continue;
        ++brackets;
        auto rest = std::string_view(lowered).substr(i);
        if (std::any_of(kSlotMarks.begin(), kSlotMarks.end(), [&](std::string_view m) { return rest.starts_with(m); }))
            return true;
    }
    if (quality_contains_any(lowered, kPlaceholderPhrases)) return true;
    if (brackets > kMaxBrackets) return true;
    return generic_low_value(lowered);
}

bool generic_low_value(std::string_view lowered) {
    const auto t = trim_unicode(lowered);
    // The size is in bytes, not characters: empty text and "ok" are refused, while two three-byte
    // characters make 6 and pass this test.
    if (t.size() < 4) return true;
    if (quality_contains_any(t, kKeyboardMash)) return true;
    // Labels are compared with the whole trimmed text, so "pricing" is refused but "pricing for
    // spring" is not.
    if (std::find(kBareLabels.begin(), kBareLabels.end(), t) != kBareLabels.end()) return true;
    auto letters =
        std::count_if(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    // The letter count keeps short real words out of the distinct test: "noon" has four letters
    // and passes, "hahaha" has six with two distinct and is refused. Digits are not letters, so
    // "1111 1111" is not judged here.
    return letters > kFillerLetters && quality_few_distinct(t);
}

// Picks the artifact type that the benchmark is told to judge the item as. A new lens without a
// line here is judged as a Note.
ArtifactType lens_artifact_type(std::string_view lens) {
    if (lens == "topics") return ArtifactType::Topic;
    if (lens == "actions") return ArtifactType::Action;
    if (lens == "decisions") return ArtifactType::Decision;
    if (lens == "meetings") return ArtifactType::Brief;
    return ArtifactType::Note;
}

// The status block_can_feed_lens assumes when it tests a block without a status of its own to pass
// on.
std::string_view lens_fallback_status(std::string_view lens) {
    if (lens == "actions") return "open";
    if (lens == "decisions") return "decided";
    if (lens == "meetings") return "changed";
    return "active";
}

Json source_ref_json(const NoteSource& source) {
    // JSON has no NaN or infinity, so a non-finite timestamp is stored as null, just like a
    // missing one.
    Json ts = source.timestamp_seconds && std::isfinite(*source.timestamp_seconds) ? Json(*source.timestamp_seconds)
                                                                                   : Json(nullptr);
    return Json{{"id", source.id},
                {"type", source.source_type},
                {"source_id", source.source_id},
                {"quote", quality_or_null(source.quote)},
                {"speaker", quality_or_null(source.speaker)},
                {"timestamp_seconds", std::move(ts)},
                {"segment_seq", source.segment_seq ? Json(*source.segment_seq) : Json(nullptr)}};
}

// Linked sources come first and the block itself last, so the array is never empty: a block with
// two sources gives three references, one with none gives a single reference to its own text.
Json source_refs_for_block(const NoteBlock& block) {
    Json refs = Json::array();
    for (const auto& source : block.sources) refs.push_back(source_ref_json(source));
    refs.push_back(Json{{"type", "note_block"},
                        {"source_id", block.id},
                        {"quote", trim_unicode(block.content)},
                        {"title", quality_or_null(block.page_title)}});
    return refs;
}

// Note text goes in as a format argument, so braces written in a note stay literal. The sentences
// about unknown owner, due date and rationale state what the note may lack instead of making it
// up. An unknown lens gets the block's content as it stands, untrimmed.
std::string fallback_lens_summary(std::string_view lens, const NoteBlock& block, std::string_view title) {
    const std::string_view page = block.page_title ? std::string_view(*block.page_title) : "this note";
    const auto content = trim_unicode(block.content);
    if (lens == "topics")
        return fmt::format(
            "{}: current note context from {} is {} Evidence: this topic is derived from the note block, not from a "
            "standalone keyword.",
            title, page, content);
    if (lens == "actions")
        return fmt::format(
            "Action captured from {}: {} Owner is unknown unless the note names one. Due date is unknown unless the "
            "note names one. Evidence: the user note says this directly.",
            page, content);
    if (lens == "decisions")
        return fmt::format(
            "Decision captured from {}: {} Rationale is limited to the surrounding note unless explicit reasoning is "
            "written. Evidence: the user note says this directly.",
            page, content);
    if (lens == "meetings")
        return fmt::format(
            "Meeting-linked item from {}: {} It is shown here because the note has a meeting or transcript source "
            "reference. Evidence: linked meeting source attached to the note block.",
            page, content);
    return block.content;
}

// Fills in only what the block holds: owner and due are the word "unknown", and evidence and
// source_quote are both the trimmed content. There is no "confidence" member, so
// lens_benchmark_input uses its default for such an item.
Json fallback_lens_item_payload(const NoteBlock& block, std::string_view title,
                                const std::optional<QualityBenchmarkResult>& benchmark) {
    const auto content = trim_unicode(block.content);
    Json item{{"kind", block.kind},
              {"page_title", quality_or_null(block.page_title)},
              {"topic", title},
              {"semantic", block.semantic},
              {"ai_context", block.ai_context},
              {"status", "review_needed"},
              {"owner", "unknown"},
              {"due", "unknown"},
              {"evidence", content},
              {"source_quote", content},
              {"context", fmt::format("Captured from the note page {}.", block.page_title.value_or("Untitled"))},
              {"why", "This item is visible because it passed the primitive notes quality gate."}};
    // The key is left out, not set to null, when there is no result.
    if (benchmark) item["quality_benchmark"] = Json(benchmark->to_json());
    return item;
}

// Works for any item shape: a member that is missing or of the wrong type is replaced by a
// default, and an item that is not an object gets defaults throughout.
QualityBenchmarkInput lens_benchmark_input(std::string_view lens, std::string_view title, std::string_view summary,
                                           std::string_view status, const Json& item, const Json& source_refs) {
    QualityBenchmarkInput input(lens_artifact_type(lens), std::string(summary));
    input.title = std::string(title);
    input.why_it_matters = quality_item_text(item, "why").value_or(
        fmt::format("This {} item should help the user act on the note.", lens));
    double confidence = kDefaultLensConfidence;
    // Only a JSON number replaces the default; a confidence written as the string "0.9" is passed
    // over and 0.72 stays.
    if (item.is_object())
        if (auto it = item.find("confidence"); it != item.end() && it->is_number()) confidence = it->get<double>();
    input.confidence = confidence;
    // The status is the argument, not the item's own member: a fallback item says "review_needed",
    // yet for "actions" block_can_feed_lens has it judged with "open".
    input.metadata = Json{{"title", title},
                          {"status", status},
                          {"owner", quality_item_text(item, "owner").value_or("unknown")},
                          {"due", quality_item_text(item, "due").value_or("unknown")},
                          {"confidence", confidence}};
    input.source_context = std::string(summary);
    // References from source_refs_for_block always take the first branch. The second serves
    // callers whose references are empty or not an array, and cites the summary itself as the
    // evidence.
    if (source_refs.is_array() && !source_refs.empty())
        input.evidence_refs.assign(source_refs.begin(), source_refs.end());
    else
        input.evidence_refs.push_back(Json{{"type", "note_block"}, {"quote", summary}});
    return input;
}

QualityBenchmarkResult benchmark_lens_parts(std::string_view lens, std::string_view title, std::string_view summary,
                                            std::string_view status, const Json& item, const Json& source_refs) {
    return meeting::grounding::benchmark_artifact(lens_benchmark_input(lens, title, summary, status, item, source_refs));
}

// Builds and benchmarks the full candidate and then drops it, so a caller that also needs the item
// does better to call lens_candidate once.
bool block_can_feed_lens(const NoteBlock& block, std::string_view lens, std::string_view title) {
    return lens_candidate(block, lens, title, lens_fallback_status(lens)).has_value();
}

std::optional<LensCandidate> lens_candidate(const NoteBlock& block, std::string_view lens, std::string_view title,
                                            std::string_view status) {
    if (is_placeholder_or_low_value(block.content) || is_placeholder_or_low_value(title)) return std::nullopt;
    // none_of is true for an empty list, so a block without sources never reaches the "meetings"
    // lens.
    if (lens == "meetings" && std::none_of(block.sources.begin(), block.sources.end(), quality_meeting_source))
        return std::nullopt;
    LensCandidate c{.summary = fallback_lens_summary(lens, block, title),
                    .item = fallback_lens_item_payload(block, title, std::nullopt),
                    .source_refs = source_refs_for_block(block),
                    .benchmark = {}};
    // Runs on the item before the result is added to it, so the benchmark does not see its own
    // output.
    c.benchmark = benchmark_lens_parts(lens, title, c.summary, status, c.item, c.source_refs);
    // Any status other than Ready drops the block; the reason in the result is not passed on to
    // the caller.
    if (c.benchmark.status != meeting::grounding::QualityStatus::Ready) return std::nullopt;
    // What fallback_lens_item_payload gives with the result, without building the item again.
    c.item["quality_benchmark"] = Json(c.benchmark.to_json());
    return c;
}

}  // namespace qv::notes::quality
