/*
 * Keeps a locked map from speaker index to name, and builds a short text on who has been talking
 * and about what. Each registry method takes the mutex for its own call only, so a lookup followed
 * by a set is two separate steps that another thread can come between. The summary does not
 * consult the registry: its names come from the segments and the user name passed in.
 */
#include "speaker/speaker_registry.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace qv::speaker {
namespace {

// Words too common to tell speakers apart by topic.
constexpr std::array<std::string_view, 63> kSummaryStopWords = {
    "about", "after",   "again", "also",      "another", "because", "before", "being", "could", "does",
    "doing", "every",   "from",  "have",      "having",  "here",    "into",   "just",  "know",  "like",
    "make",  "many",    "more",  "most",      "much",    "must",    "never",  "other", "over",  "really",
    "right", "same",    "should", "some",     "something", "still", "such",   "than",  "that",  "their",
    "them",  "then",    "there", "these",     "they",    "thing",   "think",  "this",  "those", "through",
    "very",  "want",    "well",  "were",      "what",    "when",    "where",  "which", "while", "will",
    "with",  "would",   "your"};

// Eight words hint at what each speaker talks about and keep the summary, which goes into a live prompt,
// to a line each. Shorter words are mostly function words, so the stop list need only hold longer ones.
constexpr std::size_t kSummaryTopicWords = 8;
// Measured in UTF-8 bytes, not letters, so a two-letter Cyrillic word already reaches the limit.
constexpr std::size_t kSummaryMinWordBytes = 4;

bool summary_stop_word(std::string_view word) {
    for (auto stop : kSummaryStopWords)
        if (stop == word) return true;
    return false;
}

// One speaker's running totals while the summary walks the segments.
struct SummarySpeaker {
    std::string label;
    double talk_s = 0.0;
    std::vector<std::string> words;
};

// Words keep the order in which they first appear and none is listed twice. Once the list is full,
// later text adds nothing, so the topics come from the earliest segments walked.
void summary_add_words(SummarySpeaker& speaker, std::string_view text) {
    for (auto piece : split_unicode_whitespace(text)) {
        if (speaker.words.size() >= kSummaryTopicWords) return;
        // Cleaned and lower-cased before the tests, because the stop list holds lower-case words
        // and the length should not count punctuation.
        std::string word = to_lower_utf8(keep_alphanumeric(piece));
        if (word.size() < kSummaryMinWordBytes || summary_stop_word(word)) continue;
        bool seen = false;
        for (const auto& w : speaker.words) seen = seen || w == word;
        if (!seen) speaker.words.push_back(std::move(word));
    }
}

}  // namespace

// The caller must hold mutex_. Case is ignored for ASCII letters only, and if several indexes hold
// the name the lowest one wins, as the map is ordered.
std::optional<std::int32_t> SpeakerRegistry::find_locked(std::string_view name) const {
    for (const auto& [index, stored] : names_)
        if (iequals_ascii(stored, name)) return index;
    return std::nullopt;
}

// Only proposes an index and stores nothing; two new names resolved before either is set can get
// the same one. With indexes 0 and 3 taken, an unknown name with fallback 2 gets 2, and with
// fallback 3 gets 4.
std::int32_t SpeakerRegistry::resolve_index_for(std::string_view name, std::int32_t fallback) const {
    std::lock_guard lock(mutex_);
    if (auto index = find_locked(name)) return *index;
    if (!names_.contains(fallback)) return fallback;
    // The map holds at least fallback here, so rbegin() is valid and gives the highest index.
    return names_.rbegin()->first + 1;
}

std::optional<std::int32_t> SpeakerRegistry::find_index_by_name(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return find_locked(name);
}

// Returns a copy, so the name stays valid after the lock is released.
std::optional<std::string> SpeakerRegistry::get(std::int32_t index) const {
    std::lock_guard lock(mutex_);
    auto it = names_.find(index);
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

// Replaces any earlier name at this index and does not check whether another index already has it.
void SpeakerRegistry::set(std::int32_t index, std::string name) {
    std::lock_guard lock(mutex_);
    names_[index] = std::move(name);
}

void SpeakerRegistry::clear() {
    std::lock_guard lock(mutex_);
    names_.clear();
}

std::map<std::int32_t, std::string> SpeakerRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return names_;
}

// The lock is taken inside get, so it must not be held here as well.
std::string SpeakerRegistry::label_for(std::int32_t index) const {
    if (auto name = get(index)) return std::move(*name);
    return fmt::format("Speaker {}", index);
}

std::string build_speaker_summary(std::span<const SummarySegment> segments,
                                  std::optional<std::string_view> user_name) {
    if (segments.empty()) return "(no prior speakers)";
    std::map<std::int32_t, SummarySpeaker> speakers;
    double total_s = 0.0;
    // Oldest first, so the label kept is the newest non-empty one.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        auto& speaker = speakers[it->speaker_index];
        // A segment that ends before it starts counts as 0 rather than reducing the speaker's
        // time.
        const double d = std::max(it->end - it->start, 0.0);
        speaker.talk_s += d;
        total_s += d;
        if (speaker.label.empty() || (!it->speaker.empty() && it->speaker != speaker.label)) speaker.label = it->speaker;
        summary_add_words(speaker, it->text);
    }

    const std::string_view user = user_name ? trim_unicode(*user_name) : std::string_view{};
    std::string out;
    for (const auto& [index, speaker] : speakers) {
        // The guard avoids dividing by zero when no segment has a length. Shares are rounded one
        // by one and need not add up to 100: three equal speakers show 33% each.
        const long share = total_s > 0.0 ? std::lround(speaker.talk_s / total_s * 100.0) : 0;
        std::string name;
        // Index 0 is the user, so any label on those segments is ignored in favour of the given
        // name or "You".
        if (index == 0) name = user.empty() ? std::string("You") : fmt::format("{} (you)", user);
        else name = speaker.label.empty() ? fmt::format("Speaker {}", index) : speaker.label;
        std::string topics =
            speaker.words.empty() ? std::string() : fmt::format(" — topics: {}", join(speaker.words, ", "));
        out += fmt::format("- {}: {}% of recent talk{}\n", name, share, topics);
    }
    return std::string(trim_unicode(out));
}

// Each limit belongs to the zone above it: 0.15 is Uncertain and 0.55 is Commit.
Zone zone_for(float score) {
    if (score < 0.15f) return Zone::Reject;
    if (score < 0.55f) return Zone::Uncertain;
    return Zone::Commit;
}

std::string_view zone_name(Zone zone) {
    switch (zone) {
        case Zone::Reject: return "Reject";
        case Zone::Uncertain: return "Uncertain";
        case Zone::Commit: return "Commit";
    }
    // Reached only for a value outside the three enumerators.
    return "Reject";
}

}  // namespace qv::speaker
