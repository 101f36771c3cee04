#include "diarization/spans/live_replay.h"

#include <algorithm>

#include "core/text.h"
#include "core/unicode.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"

namespace qv::diarization::live_replay {
namespace {

// The preview only names the passage in a log line, which cuts it shorter still; the bound keeps a
// long window's text from being joined whole.
constexpr std::size_t kReplayPreviewChars = 120;
// Words shorter than this match only an equal word.
constexpr std::size_t kReplayPrefixMinBytes = 4;

bool replay_words_match(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.size() < kReplayPrefixMinBytes || b.size() < kReplayPrefixMinBytes) return false;
    return a.starts_with(b) || b.starts_with(a);
}

bool replay_firmly_assigned(const db::TranscriptSegment& row) {
    return row.speaker_index >= 1 && !iequals_ascii(trim_unicode(row.speaker), "(pending)") &&
           row.speaker_identity_status && iequals_ascii(trim_unicode(*row.speaker_identity_status), "assigned");
}

}  // namespace

std::vector<std::string> replay_words(const ReplayRow& row) {
    std::vector<std::string> out;
    for (const auto& t : row.tokens)
        if (auto w = speaker_span_atomizer::normalized_word_for_alignment(t.token_text)) out.push_back(std::move(*w));
    if (out.empty() && row.row) out = speaker_span_atomizer::alignment_words(row.row->text);
    return out;
}

std::string preview_window(std::span<const ReplayRow> rows, std::size_t start, std::size_t end) {
    end = std::min(end, rows.size());
    std::string out;
    for (std::size_t i = start; i < end; ++i) {
        if (!rows[i].row) continue;
        std::string_view text = trim_unicode(rows[i].row->text);
        if (text.empty()) continue;
        if (!out.empty()) out += ' ';
        out += text;
    }
    return std::string(take_utf8_chars(out, kReplayPreviewChars));
}

OrderedWordCoverage ordered_word_coverage(std::span<const std::string> covered, std::span<const std::string> covering) {
    OrderedWordCoverage out;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < covered.size(); ++i) {
        auto it = std::find_if(covering.begin() + static_cast<std::ptrdiff_t>(cursor), covering.end(),
                               [&](const std::string& w) { return replay_words_match(covered[i], w); });
        if (it == covering.end()) break;
        const auto at = static_cast<std::size_t>(it - covering.begin());
        if (!out.first_match) out.first_match = at;
        out.last_match = at;
        ++out.matched_words;
        out.matched_chars += utf8_length(covered[i]);
        if (i == 0) out.first_word_matched = true;
        if (i + 1 == covered.size()) out.last_word_matched = true;
        cursor = at + 1;
    }
    return out;
}

bool candidate_window_has_pending_projection(std::span<const ReplayRow> rows, std::size_t start, std::size_t end) {
    end = std::min(end, rows.size());
    for (std::size_t i = start; i < end; ++i)
        if (!rows[i].row || !replay_firmly_assigned(*rows[i].row)) return true;
    return false;
}

}  // namespace qv::diarization::live_replay
