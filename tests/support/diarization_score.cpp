/*
 * Computes the error rate by sampling time. The two turn lists become frames that hold the
 * speakers active at the frame's centre. The time that pairs of labels share feeds an exhaustive
 * search for the best one-to-one mapping, and a second pass over the same frames counts missed,
 * false and confused time. The mapping must be complete before that pass, since it decides which
 * hypothesis labels are correct.
 */
#include "support/diarization_score.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "core/env.h"

namespace qv::test {

namespace {

// Keeps empty fields, so two tabs in a row give an empty one between them and a line without tabs
// gives a single field. The caller can therefore rely on the field count.
std::vector<std::string> score_split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

// A turn covers its start but not its end, so where two turns adjoin just the later one is active.
// The set counts a speaker once even when turns with the same label overlap.
std::vector<std::string> score_active(std::span<const SpeakerTurn> turns, double at) {
    std::set<std::string> active;
    for (const auto& t : turns)
        if (t.start <= at && at < t.end) active.insert(t.speaker);
    return {active.begin(), active.end()};
}

// The one-to-one mapping of hypothesis onto truth labels that agrees on the most frames.
struct ScoreMapping {
    // References, so the label lists and the map must outlive the search.
    const std::vector<std::string>& truth;
    const std::vector<std::string>& hyp;
    const std::map<std::pair<std::string, std::string>, double>& together;
    std::vector<bool> used;
    std::vector<int> current, best;
    // Lies below every reachable total, so even a mapping that shares no time is recorded and best
    // gets its full size.
    double best_total = -1.0;

    // Decides truth label r, first as unmapped, then with each free hypothesis label, and
    // recurses. If A shares 5 s with x and 4 s with y, and B shares 4 s with x, giving x to A
    // yields 5, while y to A and x to B yields 8; a greedy choice would miss that. On a tie the
    // mapping found first stays. The work grows steeply with the number of labels.
    void search(std::size_t r, double total) {
        if (r == truth.size()) {
            if (total > best_total) {
                best_total = total;
                best = current;
            }
            return;
        }
        current[r] = -1;
        search(r + 1, total);
        for (std::size_t h = 0; h < hyp.size(); ++h) {
            if (used[h]) continue;
            const auto it = together.find({truth[r], hyp[h]});
            if (it == together.end()) continue;
            used[h] = true;
            current[r] = static_cast<int>(h);
            search(r + 1, total + it->second);
            used[h] = false;
        }
        current[r] = -1;
    }
};

}  // namespace

Result<std::vector<SpeakerTurn>> read_speaker_turns(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return failf("cannot read {}", file.string());
    std::vector<SpeakerTurn> turns;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty()) continue;
        const auto fields = score_split_tabs(line);
        const auto start = fields.size() == 4 ? parse_double(fields[0]) : std::nullopt;
        const auto end = fields.size() == 4 ? parse_double(fields[1]) : std::nullopt;
        // The negated comparison also refuses NaN, for which every ordering test is false.
        if (!start || !end || !(*end > *start)) return failf("{}:{}: not a turn", file.string(), n);
        turns.push_back({*start, *end, fields[2], fields[3]});
    }
    return turns;
}

double DerScore::rate() const { return scored_s > 0.0 ? (missed_s + false_alarm_s + confusion_s) / scored_s : 0.0; }

DerScore diarization_error_rate(std::span<const SpeakerTurn> truth, std::span<const SpeakerTurn> hypothesis,
                                const DerOptions& options) {
    double last = 0.0;
    for (const auto& t : truth) last = std::max(last, t.end);
    for (const auto& t : hypothesis) last = std::max(last, t.end);
    const double to = std::min(options.to_s, last);

    struct Frame {
        std::vector<std::string> ref, hyp;
    };
    std::vector<Frame> frames;
    // Samples frame centres: from 0 with frames of 0.01 they are 0.005, 0.015 and so on. frame_s
    // must be positive, or the loop does not advance.
    for (double c = options.from_s + options.frame_s / 2; c < to; c += options.frame_s) {
        const bool in_collar = std::any_of(truth.begin(), truth.end(), [&](const SpeakerTurn& t) {
            return std::abs(c - t.start) < options.collar_s || std::abs(c - t.end) < options.collar_s;
        });
        if (!in_collar) frames.push_back({score_active(truth, c), score_active(hypothesis, c)});
    }

    std::set<std::string> truth_set, hyp_set;
    std::map<std::pair<std::string, std::string>, double> together;
    for (const auto& f : frames) {
        for (const auto& r : f.ref) {
            truth_set.insert(r);
            for (const auto& h : f.hyp) together[{r, h}] += options.frame_s;
        }
        hyp_set.insert(f.hyp.begin(), f.hyp.end());
    }
    const std::vector<std::string> truth_labels(truth_set.begin(), truth_set.end());
    const std::vector<std::string> hyp_labels(hyp_set.begin(), hyp_set.end());
    ScoreMapping search{truth_labels, hyp_labels, together, std::vector<bool>(hyp_labels.size()),
                        std::vector<int>(truth_labels.size(), -1), {}, -1.0};
    search.search(0, 0.0);

    DerScore score;
    // Turns the result round, from truth index to hypothesis label. A label left unmapped gets no
    // entry and cannot count as correct.
    for (std::size_t r = 0; r < truth_labels.size(); ++r)
        if (search.best[r] >= 0) score.mapping[hyp_labels[static_cast<std::size_t>(search.best[r])]] = truth_labels[r];
    for (const auto& f : frames) {
        std::size_t correct = 0;
        for (const auto& h : f.hyp) {
            const auto it = score.mapping.find(h);
            if (it != score.mapping.end() && std::find(f.ref.begin(), f.ref.end(), it->second) != f.ref.end())
                ++correct;
        }
        const auto nref = static_cast<double>(f.ref.size()), nhyp = static_cast<double>(f.hyp.size());
        score.scored_s += nref * options.frame_s;
        // With two true speakers and one detected wrongly, one frame is missed and one confused.
        // With one true speaker and two detected, one of them right, one frame is a false alarm
        // and none is confused.
        score.missed_s += std::max(0.0, nref - nhyp) * options.frame_s;
        score.false_alarm_s += std::max(0.0, nhyp - nref) * options.frame_s;
        score.confusion_s += (std::min(nref, nhyp) - static_cast<double>(correct)) * options.frame_s;
    }
    return score;
}

}  // namespace qv::test
