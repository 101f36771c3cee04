/*
 * Pairs microphone segments with system-audio texts that were heard at the same time and share
 * enough words. The ring holds recent system texts between calls, and a scan joins them with the
 * system segments of the current batches, then tests each non-blank microphone segment against
 * that list. Time overlap is tested first and word similarity second, so word sets are built only
 * for system texts that overlap something. The scan changes neither the ring nor the batches.
 */
#include "transcription/cross_source_echo.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::transcription {
namespace {

// Candidates are only logged. A shorter overlap pairs rows that merely touch through timing slop;
// lower similarity pairs any two rows sharing common words, higher misses an echo heard a little differently.
constexpr double kEchoMinOverlapS = 0.3;
constexpr double kEchoMinSimilarity = 0.5;

// Every character that is not alphanumeric ends a word, so "Don't stop" gives "don", "t" and
// "stop". Being a set, it ignores repeats and word order.
std::set<std::u32string> echo_words(std::string_view text) {
    std::set<std::u32string> words;
    std::u32string cur;
    for (char32_t c : code_points(to_lower_utf8(text))) {
        if (is_unicode_alphanumeric(c)) {
            cur.push_back(c);
        } else if (!cur.empty()) {
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            words.insert(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) words.insert(std::move(cur));
    return words;
}

using EchoWords = std::set<std::u32string>;

// Sets {a, b, c} and {b, c, d} share 2 of 4 distinct words and give 0.5, which just passes the
// threshold.
double echo_jaccard(const EchoWords& wa, const EchoWords& wb) {
    std::size_t both = 0;
    for (const auto& w : wa) both += wb.count(w);
    std::size_t either = wa.size() + wb.size() - both;
    return either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
}

// The text is a view into the ring or a batch, so both must stay unchanged while the scan runs.
struct EchoSystemText {
    std::string_view text;
    double start_s;
    double end_s;
    std::optional<EchoWords> words;   // made on the first overlap
};

}  // namespace

void RecentSystemRing::record(std::string_view text, double start_s, double end_s) {
    if (trim_unicode(text).empty()) return;
    entries_.push_back({std::string(text), start_s, end_s});
    const double oldest = end_s - window_s_;
    // Written as a negation so that an entry whose end is NaN is dropped too. Blank texts returned
    // earlier and do not move the window.
    std::erase_if(entries_, [&](const Entry& e) { return !(e.end_s >= oldest); });
    if (entries_.size() > kMaxEntries)
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kMaxEntries));
}

double echo_word_similarity(std::string_view a, std::string_view b) { return echo_jaccard(echo_words(a), echo_words(b)); }

// A text present both in the ring and in a batch is compared twice and can give two candidates.
std::vector<EchoCandidate> scan_echo_candidates(std::span<const EchoScanBatch> batches, const RecentSystemRing& ring) {
    std::vector<EchoSystemText> system;
    for (const auto& e : ring.entries()) system.push_back({e.text, e.start_s, e.end_s, std::nullopt});
    for (const auto& b : batches)
        if (b.lane == "system")
            for (const auto& s : b.segments)
                if (!trim_unicode(s.text).empty()) system.push_back({s.text, s.start_time_seconds, s.end_time_seconds, std::nullopt});

    std::vector<EchoCandidate> out;
    for (const auto& b : batches) {
        if (b.lane != "microphone") continue;
        for (const auto& m : b.segments) {
            if (trim_unicode(m.text).empty()) continue;
            const EchoWords mic_words = echo_words(m.text);
            for (auto& s : system) {
                double overlap = std::min(m.end_time_seconds, s.end_s) - std::max(m.start_time_seconds, s.start_s);
                // Disjoint spans give a negative number and NaN times may give NaN; both become 0
                // and fail the next test.
                if (!(overlap > 0.0)) overlap = 0.0;
                if (overlap < kEchoMinOverlapS) continue;
                if (!s.words) s.words = echo_words(s.text);
                double sim = echo_jaccard(mic_words, *s.words);
                if (sim < kEchoMinSimilarity) continue;
                out.push_back({m.text, std::string(s.text), m.start_time_seconds, m.end_time_seconds, s.start_s,
                               s.end_s, overlap, sim});
            }
        }
    }
    return out;
}

}  // namespace qv::transcription
