/*
 * Proposes a boundary when unusual shifts in several signal families fall close together in time.
 * Each token adds one map of z-scores, computed against each signal's own past effects; a vote
 * over the newest maps then counts the families that stand out. The decision therefore trails the
 * newest token, and token, tag and map queues must be trimmed together for its indices to line up.
 * A fire updates the refractory state and the list of times that the density and recency queries
 * read.
 */
#include "diarization/tokens/cooccurrence_detector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "diarization/tokens/window_effect.h"

namespace qv::diarization {
namespace {

constexpr float kCooccurNaN = std::numeric_limits<float>::quiet_NaN();
// Effect sizes a signal needs before its z means anything.
constexpr std::size_t kCooccurMinHistory = 30;
// The MAD of normally distributed values times this is their standard deviation.
constexpr float kCooccurMadToSigma = 1.4826f;
// Below this the spread is nothing, and the signal gets no z rather than a huge one.
constexpr float kCooccurMinScale = 1e-8f;
// Turn density looks back 5 s, where 32 fires would be several a second; the cap only bounds memory.
constexpr std::size_t kCooccurFiredTimesCap = 32;
// How close the newest fire must be to the newest token to count as recent.
constexpr double kCooccurRecentS = 5.0;

}  // namespace

// Hits need not share a map: one signal may peak a token or two after another and both still
// count. Families are bits, so two signals of one family raise n_fams by one only.
CooccurrenceVote cooccurrence_vote(std::span<const CooccurrenceZMap> window, float signal_z) {
    CooccurrenceVote vote;
    std::uint32_t families = 0;
    for (std::size_t s = 0; s < kCooccurrenceSignalCount; ++s)
        for (const auto& map : window) {
            const float z = map[s];
            if (std::isnan(z)) continue;
            vote.max_abs_z = std::max(vote.max_abs_z, std::fabs(z));
            if (std::fabs(z) > signal_z) {
                families |= 1u << static_cast<unsigned>(kCooccurrenceSignals[s].family);
                vote.hit[s] = true;
            }
        }
    vote.n_fams = static_cast<std::size_t>(std::popcount(families));
    return vote;
}

std::optional<float> signal_value(const CooccurrenceToken& token, std::string_view name) {
    for (std::size_t s = 0; s < kCooccurrenceSignalCount; ++s)
        if (kCooccurrenceSignals[s].name == name) return token.signals[s];
    return std::nullopt;
}

CooccurrenceDetector::CooccurrenceDetector(CooccurrenceConfig config)
    : config_(config), histories_(kCooccurrenceSignalCount, EffectHistory(config.history_len)) {}

std::optional<CooccurrenceBoundary> CooccurrenceDetector::on_token(const CooccurrenceToken& token, CooccurrenceTag tag) {
    const std::size_t a = config_.side_tokens, b = config_.vote_half_window;
    ++token_count_;
    tokens_.push_back(token);
    tags_.push_back(tag);
    if (tokens_.size() < 2 * a + b + 1) return std::nullopt;
    // The cap exceeds what one evaluation needs, so trimming cannot starve the windows: at the cap
    // at least 3b + 10 maps remain, and the vote needs 2b + 1.
    const std::size_t cap = std::max(config_.history_len, 2 * a + 4 * b + 10);
    while (tokens_.size() > cap) {
        tokens_.pop_front();
        if (!tags_.empty()) tags_.pop_front();
        if (!z_window_.empty()) z_window_.pop_front();
    }
    const std::size_t len = tokens_.size();

    CooccurrenceZMap z_map;
    z_map.fill(kCooccurNaN);
    std::vector<float> left(a), right(a);
    for (std::size_t s = 0; s < kCooccurrenceSignalCount; ++s) {
        // With a = 4 and 20 tokens held, the left side is tokens 12 to 15 and the right side 16 to
        // 19.
        for (std::size_t i = 0; i < a; ++i) {
            left[i] = tokens_[len - 2 * a + i].signals[s].value_or(kCooccurNaN);
            right[i] = tokens_[len - a + i].signals[s].value_or(kCooccurNaN);
        }
        const auto d = window_effect_size(left, right);
        if (!d) continue;
        auto& history = histories_[s];
        // Until the history is long enough the signal has no z and cannot vote, but its effects
        // are still recorded below.
        const auto mm = history.size() >= kCooccurMinHistory ? history.median_and_mad() : std::nullopt;
        if (mm && kCooccurMadToSigma * mm->mad >= kCooccurMinScale)
            z_map[s] = (*d - mm->median) / (kCooccurMadToSigma * mm->mad);
        // After the z: a value is never part of its own baseline.
        history.push(*d);
    }
    // Stored even when every entry is NaN, so that maps keep advancing one per token.
    z_window_.push_back(z_map);
    while (z_window_.size() > tokens_.size()) z_window_.pop_front();

    const std::size_t z_count = z_window_.size();
    if (token_count_ < config_.warmup_tokens || z_count <= 2 * b) return std::nullopt;
    // The centre lies b maps back so that it has b maps on either side: with 20 maps and b = 2 it
    // is 17, and the vote covers 15 to 19.
    const std::size_t centre = z_count - 1 - b;
    std::vector<CooccurrenceZMap> window(z_window_.begin() + static_cast<std::ptrdiff_t>(centre - b), z_window_.end());
    const auto vote = cooccurrence_vote(window, config_.signal_z);
    if (!vote.fires(config_)) return std::nullopt;

    // The last token on the left side of the centre map's contrast. The index below is the same
    // token's running number from 1, which stays valid when the queues are trimmed.
    const std::size_t p = len - 1 - a - b;
    const float score = vote.max_abs_z * static_cast<float>(vote.n_fams);
    const std::uint64_t index = token_count_ - (a + b);
    // Within the refractory distance only a higher score gets through. If that distance is 10 and
    // the last fire was index 50 with score 12, index 55 fires with 13 but not with 11, and index
    // 60 fires with either. A suppressed vote leaves the last fire unchanged.
    if (last_fire_ && score <= last_fire_->score &&
        (index > last_fire_->index ? index - last_fire_->index : 0) < config_.refractory_tokens)
        return std::nullopt;
    last_fire_ = LastFire{.index = index, .score = score};

    CooccurrenceBoundary boundary{.t = tokens_[p].start, .n_fams = vote.n_fams, .score = score};
    if (tags_.size() > p) boundary.tag = tags_[p];
    const auto& centre_map = z_window_[centre];
    // Lists the z at the centre, not the peak that made the hit, so a listed value may lie below
    // signal_z, and a hit without a centre z is left out.
    for (std::size_t s = 0; s < kCooccurrenceSignalCount; ++s)
        if (vote.hit[s] && !std::isnan(centre_map[s]))
            boundary.signals.push_back(
                {std::string(kCooccurrenceSignals[s].name), centre_map[s], std::fabs(centre_map[s])});
    if (fired_times_.size() >= kCooccurFiredTimesCap) fired_times_.pop_front();
    fired_times_.push_back(boundary.t);
    return boundary;
}

// Looks back from the newest fire and not from the newest token, so the value does not decay while
// nothing fires. Fires at 16, 18 and 20 s with a 5 s window give 3 / 5 = 0.6.
float CooccurrenceDetector::turn_density(double window_seconds) const {
    if (!(window_seconds > 0.0) || fired_times_.empty()) return 0.0f;
    const double newest = fired_times_.back();
    const auto count = std::count_if(fired_times_.begin(), fired_times_.end(), [&](double t) {
        return newest - window_seconds <= t && t <= newest;
    });
    return static_cast<float>(count) / static_cast<float>(window_seconds);
}

// A fire carries the time of a token a + b places back, so part of the allowed distance is already
// used up when it is reported.
bool CooccurrenceDetector::recently_fired() const {
    if (fired_times_.empty() || tokens_.empty()) return false;
    return std::fabs(tokens_.back().start - fired_times_.back()) <= kCooccurRecentS;
}

std::size_t CooccurrenceDetector::history_size(std::string_view signal) const {
    for (std::size_t s = 0; s < kCooccurrenceSignalCount; ++s)
        if (kCooccurrenceSignals[s].name == signal) return histories_[s].size();
    return 0;
}

}  // namespace qv::diarization
