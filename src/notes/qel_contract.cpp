/*
 * Checks a note draft by plain text search and word counts, and holds the fixed texts that
 * describe each class of failure. validate_proposed_markdown runs its checks in a fixed order over
 * one lower-cased copy of the draft; a check that fires adds a note, and the first to fire also
 * sets the class. That class is then an index into one constant table, which gives the word to
 * store, the label and the strategy, and turns a stored word back into the class. Nothing is kept
 * between calls.
 */
#include "notes/qel_contract.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace qv::notes::qel_contract {
namespace {

struct ClassText {
    std::string_view word, label, strategy;
};

// The row position is the RegressionClass value, so rows must stay in the order of the enum:
// under_spec is row 2 although its check runs last. A swapped pair would still compile and hand
// out the wrong texts.
constexpr std::array<ClassText, 4> kClasses = {{
    {"status_message", "status message instead of content",
     "Your last attempt produced a status message instead of note content. The MARKDOWN field of propose_note_edit "
     "is what the user reads inside their note. Write the actual content there. Do not announce that you finished; "
     "the user can see that. Produce the real material."},
    {"placeholder_framework", "placeholder framework",
     "Your last attempt produced a framework with placeholder tokens ([TICKER], [Date], etc.) instead of real "
     "values. Use more tool calls to find concrete data — search for specific instances, fan out market_quote / "
     "read_page / get_entity calls on each one — and fill in every placeholder with a real value before calling "
     "propose_note_edit."},
    {"under_spec", "too short / under-specified",
     "Your last attempt was very short. The user expected substantive content. Do more research (chain tool calls; "
     "fan out across specifics) and produce a fuller proposal with multiple concrete sections."},
    {"hand_wavy_generality", "hand-wavy without specifics",
     "Your last attempt used phrases like 'examples include' or 'common patterns are' without actually providing "
     "examples or patterns. Compose web_search queries that return specific named instances, then fan out tool calls "
     "on each. Replace each gesture with a real example."},
}};

constexpr std::string_view kStatusPhrases[] = {
    "status update complete", "the note has been updated", "end of synthesis", "end of update",
    "end of knowledge",       "update complete",           "task complete",    "knowledge synthesis update"};

// Entries must be lower case, because they are searched in lower-cased text. "[insert" has no
// closing bracket and so matches whatever follows it, as in "[Insert date here]".
constexpr std::string_view kPlaceholderTokens[] = {
    "[ticker]",         "[insert",   "[date]",  "[owner]", "[project]", "[name]",    "[price]",  "[change]",
    "[signal type]", "[brief observation]", "[brief description]", " tbd", " tbd.", " tbd\n", "xyz inc",
    "company a",        "company b"};
// The fit note names the first four placeholders found: enough for the model to see what to replace,
// without listing the whole table back at it.
constexpr std::size_t kPlaceholdersNamed = 4;

// A phrase with nothing after it on its line ends in " \n".
constexpr std::string_view kHandWavyPhrases[] = {
    "examples include:",        "examples include \n", "candidates include:", "candidates include \n",
    "common patterns include:", "key patterns are:",   "typical candidates:", "for example: \n"};

// A status phrase or a leading checkmark marks a completion notice only in a short reply; in longer text
// it is part of real content. Under 30 words a proposal is too thin to be the note the user asked for.
constexpr std::size_t kStatusWordLimit = 80;
// The checkmark test sits inside the one for kStatusWordLimit, so a value above 80 would act as
// 80.
constexpr std::size_t kCheckmarkWordLimit = 50;
constexpr std::size_t kShortWordLimit = 30;

// Table order decides, not the position in the text: "status update complete" also holds "update
// complete", and the longer phrase is returned because it is listed first. The view points into
// the constant table, so it outlives the searched text.
template <std::size_t N>
std::optional<std::string_view> first_in(std::string_view text, const std::string_view (&phrases)[N]) {
    for (auto p : phrases)
        if (text.find(p) != std::string_view::npos) return p;
    return std::nullopt;
}

}  // namespace

std::string_view regression_class_word(RegressionClass c) { return kClasses[static_cast<std::size_t>(c)].word; }
std::string_view regression_class_label(RegressionClass c) { return kClasses[static_cast<std::size_t>(c)].label; }
std::string_view regression_class_strategy(RegressionClass c) {
    return kClasses[static_cast<std::size_t>(c)].strategy;
}

// The match is exact and case-sensitive; a word that is not in the table gives nullopt rather than
// a default class.
std::optional<RegressionClass> regression_class_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kClasses.size(); ++i)
        if (kClasses[i].word == word) return static_cast<RegressionClass>(i);
    return std::nullopt;
}

OutcomeFit validate_proposed_markdown(std::string_view markdown, std::string_view edit_kind) {
    const auto trimmed = trim_unicode(markdown);
    const auto words = count_unicode_words(trimmed);
    // The untrimmed draft is lowered, so entries that end in a line break, such as " tbd\n", can
    // still match at the very end of the text.
    const auto lower = to_lower_full(markdown);
    const bool remove = edit_kind == "remove";
    OutcomeFit fit;
    // The first caller wins; later classes are dropped while their notes stay. "Update complete.
    // [date]" gets three notes (status phrase, placeholder, 3 words) and the class StatusMessage.
    auto set_class = [&](RegressionClass c) {
        if (!fit.regression_class) fit.regression_class = c;
    };

    if (!remove && words < kStatusWordLimit) {
        if (auto phrase = first_in(lower, kStatusPhrases)) {
            fit.fit_notes.push_back(fmt::format(
                "Proposal looks like a status message (\"{}\") instead of the actual note content. The markdown should "
                "be the content the user pastes into their note, not a label saying the work is done.",
                *phrase));
            set_class(RegressionClass::StatusMessage);
        } else if (trimmed.starts_with("✅") && words < kCheckmarkWordLimit) {
            fit.fit_notes.push_back(
                "Proposal starts with ✅ and is very short — looks like a completion announcement rather than note "
                "content.");
            set_class(RegressionClass::StatusMessage);
        }
    }

    if (!remove) {
        std::vector<std::string> found;
        for (auto token : kPlaceholderTokens)
            if (found.size() < kPlaceholdersNamed && lower.find(token) != std::string::npos)
                found.emplace_back(token);
        if (!found.empty()) {
            fit.fit_notes.push_back(fmt::format(
                "Proposal contains placeholder tokens ({}) where real values should be. Use more tool calls to find "
                "concrete data before committing.",
                join(found, ", ")));
            set_class(RegressionClass::PlaceholderFramework);
        }
    }

    // This comes before the length check, so the two words "Examples include:" get both notes but
    // the class HandWavyGenerality.
    if (auto phrase = first_in(lower, kHandWavyPhrases)) {
        // trim_unicode drops the " \n" that some phrases end in, so the note does not quote a line
        // break.
        fit.fit_notes.push_back(fmt::format(
            "Proposal uses the phrase \"{}\" but doesn't follow through with specific instances. Compose tool queries "
            "that return concrete examples and fill them in.",
            trim_unicode(*phrase)));
        set_class(RegressionClass::HandWavyGenerality);
    }

    // A draft without words gets no note here, since the count must be above 0.
    if (!remove && words > 0 && words < kShortWordLimit) {
        fit.fit_notes.push_back(fmt::format(
            "Proposal is very short ({} words). The user typically expects substantive note content.", words));
        set_class(RegressionClass::UnderSpec);
    }
    return fit;
}

}  // namespace qv::notes::qel_contract
