/*
 * Removes weakly founded generic speaker labels in two passes over the data. The first pass groups
 * rows by label and gathers their count, total duration, support and pending state; the second
 * decides on each label as a whole and empties all rows of its group. The decision has to wait for
 * the first pass to end, because a single late row can support a label or show it as settled.
 */
#include "speaker/speaker_label_confidence_gate.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/code_points.h"
#include "core/env.h"
#include "core/log.h"
#include "core/unicode.h"

namespace qv::speaker::speaker_label_confidence_gate {
namespace {

// The trailing space is part of the test: "Speakers" and "Speaker4" are not generic labels.
constexpr std::string_view kGenericPrefix = "Speaker ";
// An unsupported generic label on one row, or on 4 s of speech or less, is more likely clustering noise
// than a person; raising either lets a brief real speaker lose their rows' label.
constexpr double kMaxClearedSeconds = 4.0;
constexpr std::size_t kMinKeptRows = 2;
// A span at or below this confidence still counts as waiting for its identity, as its status would say.
constexpr double kPendingSpanConfidence = 0.6;

// The flags start at opposite ends: one supporting row is enough to set supported, and one settled
// row is enough to clear all_pending. Either one keeps the label.
struct LabelSupport {
    std::vector<std::size_t> rows;
    double duration_secs = 0.0;
    bool supported = false;
    bool all_pending = true;
};

// An absent value matches nothing, and words are compared exactly, including case.
bool gate_one_of(const std::optional<std::string>& value, std::span<const std::string_view> words) {
    return value && std::find(words.begin(), words.end(), *value) != words.end();
}

// One sign is enough. A missing span confidence is not a sign by itself, while exactly 0.6 is.
bool gate_pending(const db::TranscriptSegment& s) {
    static constexpr std::array<std::string_view, 2> kIdentity{"refining", "pending"};
    static constexpr std::array<std::string_view, 5> kSpan{"overlap", "pending_identity", "disputed", "TooShort",
                                                           "NoSignal"};
    return s.speaker_index < 0 || gate_one_of(s.speaker_identity_status, kIdentity) || gate_one_of(s.span_status, kSpan) ||
           (s.span_confidence && *s.span_confidence <= kPendingSpanConfidence);
}

// N of a trimmed label "Speaker N" (N a decimal 32-bit integer after trimming).
std::optional<std::int32_t> gate_label_index(std::string_view trimmed) {
    if (!trimmed.starts_with(kGenericPrefix)) return std::nullopt;
    // Trimmed a second time, so extra space between the word and the number is accepted: "Speaker
    // 4" gives 4.
    const std::string_view number = trim_unicode(trimmed.substr(kGenericPrefix.size()));
    // The range is tested before the cast, so "Speaker 3000000000" gives no index instead of a
    // wrapped one.
    const auto n = parse_int(number);
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

bool gate_supported(std::string_view label, const db::TranscriptSegment& s) {
    const std::string_view trimmed = trim_unicode(label);
    if (trim_unicode(s.speaker) == trimmed) return true;
    const auto n = gate_label_index(trimmed);
    // Indices below 1 don't support a label by number, so "Speaker 0" can only be supported by
    // name or through the support set.
    return n && s.speaker_index >= 1 && s.speaker_index == *n;
}

}  // namespace

GateResult clear_unsupported_pending_identity_labels(std::span<const diarization::SegmentRow> rows,
                                                     std::span<std::optional<std::string>> labels,
                                                     std::span<const db::TranscriptSegment> stored,
                                                     std::span<const std::size_t> support_rows) {
    if (rows.size() != labels.size()) {
        log("[speaker-label-gate] skipped: length mismatch segments={} labels={}", rows.size(), labels.size());
        return {};
    }
    // Holds pointers into `stored`, which has to stay unchanged during the call.
    std::unordered_map<std::int64_t, const db::TranscriptSegment*> by_id;
    for (const db::TranscriptSegment& s : stored) by_id[s.id] = &s;
    const std::unordered_set<std::size_t> support(support_rows.begin(), support_rows.end());

    std::map<std::string, LabelSupport> by_label;   // byte order
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Leading white space doesn't hide the prefix, but the group key is the label exactly as
        // written, so " Speaker 4" and "Speaker 4" are counted apart.
        if (!labels[i] || !trim_start_unicode(*labels[i]).starts_with(kGenericPrefix)) continue;
        auto it = by_id.find(rows[i].id);
        // A row without a stored record stays out of the group: it adds no duration and its label
        // is left as it is.
        if (it == by_id.end()) continue;
        const db::TranscriptSegment& s = *it->second;
        LabelSupport& l = by_label[*labels[i]];
        l.rows.push_back(i);
        l.duration_secs += rows[i].duration();
        // The support set holds positions in `rows`, not row ids.
        if (support.contains(i) || gate_supported(*labels[i], s)) l.supported = true;
        if (!gate_pending(s)) l.all_pending = false;
    }

    GateResult result{.reviewed = by_label.size()};
    for (const auto& [label, l] : by_label) {
        if (l.supported || !l.all_pending) continue;
        // Both conditions are needed to keep an unsupported label. Two rows with 4.1 s in total
        // stay; one row of 10 s is cleared, and so are three rows totalling 3.5 s.
        if (l.rows.size() >= kMinKeptRows && l.duration_secs > kMaxClearedSeconds) continue;
        for (std::size_t i : l.rows) {
            if (!labels[i]) continue;
            log("[speaker-label-gate] cleared unsupported pending label seq={} id={} label={} duration={:.2f}s",
                rows[i].sequence_number, rows[i].id, label, l.duration_secs);
            labels[i].reset();
            ++result.cleared;
        }
    }
    return result;
}

}  // namespace qv::speaker::speaker_label_confidence_gate
