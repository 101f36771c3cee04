/*
 * Restores speaker changes that the live session had settled and the clustering lost. Neighbouring
 * settled rows with one live index form a cohort, and each cohort of two or more rows is compared
 * with the nearest earlier cohort of another live index. If it wears that cohort's label, a
 * different label is sought for it and must pass a vote of the embedding views. Cohorts are
 * handled in row order on one shared label list, so a later cohort sees the relabelling of earlier
 * ones. The caller gets counters and the indices of the rows whose identity counts as final.
 */
#include "repass/live_identity_ledger.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/vector_math.h"

namespace qv::repass {
namespace {

using diarization::SegmentRow;
using Label = std::optional<std::string>;
using View = std::span<const std::optional<std::vector<float>>>;

// A view votes only when one side is clearly nearer; a closer call is noise between embeddings. Two of
// the three views must agree unless every view compared votes for the target.
constexpr float kGuardMargin = 0.025f;
constexpr std::size_t kGuardMinVotes = 2;
// At most two short unsettled rows, with no real pause on either side, wearing the neighbour's label
// move to this cohort; larger limits would take the neighbour's own last words.
constexpr double kBridgeMaxSecs = 2.5;
constexpr double kBridgeMaxPauseSecs = 0.5;
constexpr std::size_t kBridgeMaxRows = 2;
// A label that is not "Speaker N" loses a tie to every numbered one.
constexpr std::int32_t kNoSpeakerNumber = std::numeric_limits<std::int32_t>::max();

// end - start floored at 0; a duration that is not a number stays one, so the tie rule can see it.
double ledger_duration(const SegmentRow& row) {
    const double d = row.end - row.start;
    return d < 0.0 ? 0.0 : d;
}

// A missing label equals nothing, not even an empty name.
bool same_trimmed(const Label& label, std::string_view other) {
    return label && trim_unicode(*label) == trim_unicode(other);
}

// The labels trimmed once: the guard compares every row's label several times per cohort.
using TrimmedLabels = std::vector<std::optional<std::string_view>>;

// The entries are views into the label strings, so whoever changes a label must refresh its entry
// as well, which `relabel` in the ledger run does.
TrimmedLabels trimmed_labels(std::span<const Label> labels) {
    TrimmedLabels out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i]) out[i] = trim_unicode(*labels[i]);
    return out;
}

// Reads the number only when the whole rest of the label is digits: " Speaker 3 " gives 3, while
// "Speaker 3a", "Speaker 0", "speaker 3" and a number too large for 32 bits count as having none.
std::int32_t speaker_number(std::string_view label) {
    label = trim_unicode(label);
    constexpr std::string_view kPrefix = "Speaker ";
    if (!label.starts_with(kPrefix)) return kNoSpeakerNumber;
    const auto rest = trim_unicode(label.substr(kPrefix.size()));
    std::int32_t n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || ptr != rest.data() + rest.size() || n < 1) return kNoSpeakerNumber;
    return n;
}

struct Tally {
    std::size_t count = 0;
    double duration = 0.0;
};

// Picks the label with the most rows, then the longest total duration, then the lowest speaker
// number. Labels are tallied as stored, so two spellings that differ in spaces are separate
// entries.
class Majority {
public:
    void add(const std::string& label, const SegmentRow& row) {
        auto& t = entries_[label];
        ++t.count;
        t.duration += ledger_duration(row);
    }
    std::optional<std::string> winner() const {
        const std::pair<const std::string, Tally>* best = nullptr;
        for (const auto& entry : entries_) {
            if (!best || beats(entry, *best)) best = &entry;
        }
        return best ? std::optional<std::string>(best->first) : std::nullopt;
    }

private:
    static bool beats(const std::pair<const std::string, Tally>& e, const std::pair<const std::string, Tally>& w) {
        // With 2 rows each and 3.0 s against 4.0 s, the second label wins.
        if (e.second.count != w.second.count) return e.second.count > w.second.count;
        if (e.second.duration > w.second.duration) return true;
        if (e.second.duration < w.second.duration) return false;
        // Reached on equal durations and also when one is not a number, since both comparisons
        // above are then false. Two unnumbered labels compare equal here, and `<=` lets the later
        // one in byte order win.
        return speaker_number(e.first) <= speaker_number(w.first);
    }
    std::map<std::string, Tally> entries_;   // ascending byte order of the labels as stored
};

// The unit-length mean of the usable view vectors of the rows `take` accepts.
template <class Take>
std::optional<std::vector<float>> unit_mean(View view, std::size_t rows, Take&& take) {
    std::vector<double> sum;
    std::size_t n = 0;
    for (std::size_t i = 0; i < rows && i < view.size(); ++i) {
        if (!take(i) || !view[i] || view[i]->empty()) continue;
        const auto& v = *view[i];
        // The first accepted vector fixes the length. A vector of another length is skipped and
        // not counted, so it does not dilute the mean.
        if (n == 0) sum.assign(v.size(), 0.0);
        else if (v.size() != sum.size()) continue;
        for (std::size_t d = 0; d < v.size(); ++d) sum[d] += v[d];
        ++n;
    }
    if (n == 0) return std::nullopt;
    std::vector<float> mean(sum.size());
    double norm = 0.0;
    for (std::size_t d = 0; d < sum.size(); ++d) {
        mean[d] = static_cast<float>(sum[d] * (1.0 / static_cast<double>(n)));
        norm += static_cast<double>(mean[d]) * mean[d];
    }
    norm = std::sqrt(norm);
    // Vectors that cancel out leave a mean with no direction. It stays near zero instead of being
    // blown up by the division, so it scores about 0 against anything.
    if (norm > 1e-9)
        for (auto& x : mean) x = static_cast<float>(x / norm);
    return mean;
}

// The vectors are unit length, so their dot product is the cosine.
float similarity(const std::vector<float>& a, const std::vector<float>& b) {
    // Rounding can push the dot product of two unit vectors slightly past 1, hence the clamp.
    return std::clamp(static_cast<float>(dot_product(a, b)), -1.0f, 1.0f);
}

struct Cohort {
    std::size_t start = 0, end = 0;   // rows [start, end)
    std::int32_t live = 0;
    double duration = 0.0;
    std::size_t count() const { return end - start; }
};

// Missing means that no view could be compared, which is different from Blocked, where views were
// compared and did not support the target.
enum class GuardOutcome { Allowed, Blocked, Missing };

struct Guard {
    GuardOutcome outcome = GuardOutcome::Missing;
    std::size_t votes = 0, prev_votes = 0, compared = 0;
    std::string detail;
};

// Leaves out the rows [start, end), so that a cohort wearing this label is not compared with a
// mean it contributed to itself.
std::optional<std::vector<float>> label_mean_outside(const TrimmedLabels& labels, View view, std::string_view label,
                                                     std::size_t start, std::size_t end) {
    label = trim_unicode(label);
    return unit_mean(view, labels.size(),
                     [&](std::size_t i) { return (i < start || i >= end) && labels[i] == label; });
}

// Compares the cohort's mean voice with that of the target label and of the previous label, view
// by view. A view lacking any of the three means is passed over and does not count as compared.
Guard acoustic_guard(const TrimmedLabels& labels, const ViewSpans& views, const Cohort& c, const std::string& target,
                     const std::string& previous) {
    const auto trimmed_target = trim_unicode(target);
    Guard g;
    std::vector<std::string> details;
    const std::pair<View, std::string_view> named[] = {
        {views.joined, "joined"}, {views.one_s, "1s"}, {views.two_s, "2s"}};
    for (const auto& [view, name] : named) {
        const auto cohort = unit_mean(view, c.end, [&](std::size_t i) { return i >= c.start; });
        if (!cohort) continue;
        auto target_mean = label_mean_outside(labels, view, target, c.start, c.end);
        // If the target label has no usable vector outside the cohort, the cohort's own rows
        // already wearing it stand in. There is no such fallback for the previous label.
        if (!target_mean)
            target_mean = unit_mean(view, c.end, [&](std::size_t i) { return i >= c.start && labels[i] == trimmed_target; });
        if (!target_mean) continue;
        const auto previous_mean = label_mean_outside(labels, view, previous, c.start, c.end);
        if (!previous_mean) continue;
        const float t = similarity(*cohort, *target_mean);
        const float p = similarity(*cohort, *previous_mean);
        switch (ledger_view_vote(t, p)) {
            case GuardVote::Target: ++g.votes; break;
            case GuardVote::Previous: ++g.prev_votes; break;
            case GuardVote::None: break;
        }
        ++g.compared;
        details.push_back(fmt::format("{} target={:.3f} previous={:.3f}", name, t, p));
    }
    g.detail = join(details, ";");
    // Two votes for the target are enough even if the third view disagrees. With fewer views a
    // clean sweep is needed: 1 vote of 1 compared is allowed, while 1 of 2 is blocked even when
    // the other view abstained.
    if (g.compared == 0) g.outcome = GuardOutcome::Missing;
    else if (g.votes >= kGuardMinVotes || (g.votes == g.compared && g.prev_votes == 0)) g.outcome = GuardOutcome::Allowed;
    else g.outcome = GuardOutcome::Blocked;
    return g;
}

// Cuts the rows into runs with one settled live index. Live indices 1, 1, unsettled, 1, 2 give the
// cohorts [0, 2), [3, 4) and [4, 5): the unsettled row belongs to none and splits the first
// speaker's rows.
std::vector<Cohort> live_cohorts(std::span<const SegmentRow> rows) {
    std::vector<Cohort> out;
    std::int32_t previous_live = 0;   // the previous row's live index when it was settled, else 0
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto a = live_identity_ledger_authority_index(rows[i]);
        if (!a.authoritative || a.live_index < 1) {
            previous_live = 0;
            continue;
        }
        // A non-zero previous_live means that the row just before went into out.back(), so
        // extending that cohort keeps it contiguous and the list is not empty here.
        if (previous_live == a.live_index) out.back().end = i + 1;
        else out.push_back({.start = i, .end = i + 1, .live = a.live_index});
        out.back().duration += ledger_duration(rows[i]);
        previous_live = a.live_index;
    }
    return out;
}

}  // namespace

// A row counts as settled with a live index of 1 or more, a "clean" span status and one of four
// identity statuses, compared without regard to ASCII case. The live index is filled in even when
// the answer is no, so callers must test `authoritative` before relying on it.
LedgerAuthority live_identity_ledger_authority_index(const SegmentRow& row) {
    LedgerAuthority out{.authoritative = false, .live_index = row.speaker_index};
    if (row.speaker_index < 1 || !row.span_status || !iequals_ascii(*row.span_status, "clean")) return out;
    if (!row.speaker_identity_status) return out;
    const auto status = trim_unicode(*row.speaker_identity_status);
    for (std::string_view settled : {"final", "assigned", "assign_only", "identity_assigned"})
        if (iequals_ascii(status, settled)) out.authoritative = true;
    return out;
}

// The range is cut to the shorter of the two lists. The excluded label is compared trimmed, but
// the winner comes back exactly as stored. The answer is empty when no label is left to count.
std::optional<std::string> majority_label_in_range(std::span<const SegmentRow> rows, std::span<const Label> labels,
                                                   std::size_t start, std::size_t end,
                                                   std::optional<std::string_view> exclude) {
    Majority tally;
    for (std::size_t i = start; i < std::min({end, labels.size(), rows.size()}); ++i) {
        if (!labels[i] || (exclude && same_trimmed(labels[i], *exclude))) continue;
        tally.add(*labels[i], rows[i]);
    }
    return tally.winner();
}

std::optional<std::vector<float>> label_mean_embedding_excluding_range(std::span<const Label> labels, View view,
                                                                       std::string_view label, std::size_t start,
                                                                       std::size_t end) {
    return label_mean_outside(trimmed_labels(labels), view, label, start, end);
}

GuardVote ledger_view_vote(float target_similarity, float previous_similarity) {
    if (target_similarity > previous_similarity + kGuardMargin) return GuardVote::Target;
    if (previous_similarity > target_similarity + kGuardMargin) return GuardVote::Previous;
    return GuardVote::None;
}

LedgerResult run_live_identity_ledger(std::span<const SegmentRow> rows, std::span<Label> labels,
                                      const ViewSpans& views) {
    LedgerResult out;
    // The lists are indexed in parallel throughout, so on a mismatch no label is touched and the
    // result comes back empty.
    if (labels.size() != rows.size()) {
        qv::log("[final-repass.live-ledger] skipped length mismatch segments={} labels={}", rows.size(),
                labels.size());
        return out;
    }
    auto& n = out.counters;
    TrimmedLabels trimmed = trimmed_labels(labels);
    auto relabel = [&](std::size_t i, const std::string& to) {
        labels[i] = to;
        // Assigning the string can move its characters, so the view is taken again right away. The
        // acoustic guard of a later cohort reads it.
        trimmed[i] = trim_unicode(*labels[i]);
    };
    // Cohorts depend on the live fields of the rows, which this pass does not change, so the list
    // stays valid while labels are rewritten.
    const std::vector<Cohort> cohorts = live_cohorts(rows);
    n.reviewed = cohorts.size();
    auto mark_final = [&](const Cohort& c) {
        for (std::size_t i = c.start; i < c.end; ++i) out.final_identity_rows.insert(i);
    };
    auto seq = [&](const Cohort& c) {
        return fmt::format("{}..{}", rows[c.start].sequence_number, rows[c.end - 1].sequence_number);
    };

    for (std::size_t ci = 0; ci < cohorts.size(); ++ci) {
        const Cohort& c = cohorts[ci];
        // A single settled row is too little evidence to relabel and is not marked final, but it
        // can still be the earlier neighbour that a later cohort is compared with.
        if (c.count() == 1) continue;
        ++n.stable_cohorts;

        // Walks back past cohorts of the same live speaker, so the comparison is with the last
        // different speaker even when an unsettled row split this one.
        std::optional<std::size_t> before;
        for (std::size_t j = ci; j-- > 0;) {
            if (cohorts[j].live >= 1 && cohorts[j].live != c.live) {
                before = j;
                break;
            }
        }
        const auto previous =
            before ? majority_label_in_range(rows, labels, cohorts[*before].start, cohorts[*before].end, std::nullopt)
                   : std::nullopt;
        // There is no label to have collapsed into, either because no other speaker came earlier
        // or because that cohort has no labels. The cohort keeps its labels and counts as final.
        if (!previous) {
            mark_final(c);
            continue;
        }
        const Cohort& p = cohorts[*before];

        // One differing row is enough to name the target: with four rows "Speaker 1", the previous
        // label, and one "Speaker 3", the target is "Speaker 3", and the guard must then confirm
        // it.
        auto target = majority_label_in_range(rows, labels, c.start, c.end, *previous);
        const bool from_elsewhere = !target;
        if (!target) {
            Majority elsewhere;
            // The cohort offers no label but the previous one, so its name is sought among settled
            // rows of the same live index elsewhere in the session, both earlier and later.
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i >= c.start && i < c.end) continue;
                const auto a = live_identity_ledger_authority_index(rows[i]);
                if (!a.authoritative || a.live_index != c.live || !labels[i] || same_trimmed(labels[i], *previous))
                    continue;
                elsewhere.add(*labels[i], rows[i]);
            }
            target = elsewhere.winner();
            // No label is invented without support. The rows keep what they have and are not
            // marked final.
            if (!target) {
                qv::log("[final-repass.live-ledger] deferred blind new label seq={} live_idx={} prev_label={} rows={} "
                        "duration={:.2f}s reason=no_non_previous_label_support",
                        seq(c), c.live, *previous, c.count(), c.duration);
                continue;
            }
        }

        std::size_t collapsed = 0;
        for (std::size_t i = c.start; i < c.end; ++i) collapsed += same_trimmed(labels[i], *previous);

        // The guard is asked when rows would be taken from the previous label or the target comes
        // from outside the cohort. If the cohort merely mixes other labels, the majority is
        // applied without it.
        if (from_elsewhere || collapsed > 0) {
            const Guard g = acoustic_guard(trimmed, views, c, *target, *previous);
            // Without comparable voices the cohort is left as it is: not relabelled, not marked
            // final, and no bridge is tried.
            if (g.outcome == GuardOutcome::Missing) {
                ++n.acoustic_missing;
                qv::log("[final-repass.live-ledger] acoustic guard deferred seq={} live_idx={} target={} previous={} "
                        "reason=missing_comparable_views",
                        seq(c), c.live, *target, *previous);
                continue;
            }
            const bool allowed = g.outcome == GuardOutcome::Allowed;
            qv::log("[final-repass.live-ledger] acoustic guard {} seq={} live_idx={} target={} previous={} votes={}/{} "
                    "prev_votes={} {}",
                    allowed ? "allowed" : "blocked", seq(c), c.live, *target, *previous, g.votes, g.compared,
                    g.prev_votes, g.detail);
            if (!allowed) {
                ++n.acoustic_blocked;
                continue;
            }
            ++n.acoustic_allowed;
            n.anti_collapse += collapsed;
        }

        std::size_t relabelled = 0;
        for (std::size_t i = c.start; i < c.end; ++i) {
            // Compared byte for byte, so a label that differs only in spaces is rewritten to the
            // exact target, and rows without a label receive it too.
            if (labels[i] && *labels[i] == *target) continue;
            relabel(i, *target);
            ++relabelled;
        }
        n.changed += relabelled;
        mark_final(c);

        // Cohorts are disjoint and in row order, so the subtraction cannot wrap. An earlier cohort
        // [3, 6) and this one at [8, 11) leave the two gap rows 6 and 7.
        const std::size_t gap_rows = c.start - p.end;
        if (gap_rows >= 1 && gap_rows <= kBridgeMaxRows) {
            bool settled = false;
            double gap_secs = 0.0;
            for (std::size_t i = p.end; i < c.start; ++i) {
                // One settled row in the gap rules out the bridge. This also covers a cohort of
                // the same live speaker lying between the two.
                settled = settled || live_identity_ledger_authority_index(rows[i]).authoritative;
                gap_secs += ledger_duration(rows[i]);
            }
            const double pause_before = std::max(rows[p.end].start - rows[p.end - 1].end, 0.0);
            const double pause_after = std::max(rows[c.start].start - rows[c.start - 1].end, 0.0);
            // Gap rows of 1.0 s and 1.2 s with pauses of 0.3 s and 0.1 s pass, as 2.2 s is within
            // 2.5 s and both pauses are within 0.5 s. Overlapping rows count as a pause of 0.
            if (!settled && gap_secs <= kBridgeMaxSecs && pause_before <= kBridgeMaxPauseSecs &&
                pause_after <= kBridgeMaxPauseSecs) {
                for (std::size_t i = p.end; i < c.start; ++i) {
                    // Only gap rows wearing the previous label move. They are not added to the
                    // final rows, since the live session had not settled them.
                    if (!same_trimmed(labels[i], *previous)) continue;
                    relabel(i, *target);
                    ++n.changed;
                    ++n.bridge_changed;
                }
            }
        }

        if (collapsed > 0 || relabelled > 0)
            qv::log("[final-repass.live-ledger] cohort seq={} live_idx={} target={} prev_label={} rows={} "
                    "duration={:.2f}s collapsed_rows={}",
                    seq(c), c.live, *target, *previous, c.count(), c.duration, collapsed);
    }

    qv::log("[final-repass.live-ledger] reviewed={} stable_cohorts={} changed={} anti_collapse={} bridge_changed={} "
            "new_labels={} acoustic_allowed={} acoustic_blocked={} acoustic_missing={} final_identity_rows={}",
            n.reviewed, n.stable_cohorts, n.changed, n.anti_collapse, n.bridge_changed, n.new_labels,
            n.acoustic_allowed, n.acoustic_blocked, n.acoustic_missing, out.final_identity_rows.size());
    return out;
}

}  // namespace qv::repass
