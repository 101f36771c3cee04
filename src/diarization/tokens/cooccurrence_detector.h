// The co-occurrence detector: a speaker change makes many independent signals move at once. For
// every committed word token it contrasts the three newest tokens with the three before them on
// 23 signals (cooccurrence_signal.h), scores each contrast against that signal's last 120 with a
// robust z, and fires when, within the 7 newest tokens' z-scores, signals of at least four
// families exceed |z| 2 and one reaches |z| 10. The boundary it reports is the centre of those 7
// contrasts (its token is 6 before the newest). After a fire, a weaker candidate within the next
// 8 tokens is suppressed (the same change seen again from shifted windows).
//
//   if (auto b = detector.on_token(token, {row.sequence, i})) boundaries.push_back(*b);
//   float density = detector.turn_density(5.0);      // fires per second near the newest
//
// Memory is bounded (120 tokens and z-maps, 23 histories of 120, 32 fired times). Nothing is
// ever reset: a recording session starts on the previous session's windows and histories.
// Thread rule: no locking inside; the owner locks it for each call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "diarization/tokens/cooccurrence_signal.h"
#include "diarization/tokens/window_effect.h"

namespace qv::diarization {

// One committed word token: each signal's value in table order, empty when the caller could not
// compute it.
struct CooccurrenceToken {
    std::array<std::optional<float>, kCooccurrenceSignalCount> signals{};
    double start = 0.0;   // seconds on the session clock
};

// Names the token to the caller (its row and its index there); carried, never read.
struct CooccurrenceTag {
    std::uint32_t row_sequence = 0;
    std::uint32_t token_index = 0;
    bool operator==(const CooccurrenceTag&) const = default;
};

struct CooccurrenceConfig {
    std::size_t side_tokens = 3;         // tokens on each side of the contrast
    std::size_t vote_half_window = 3;    // z-maps on each side of the centre; the boundary's lag
    std::size_t history_len = 120;       // every history and the token window
    std::size_t k_families = 4;          // families that must shift together
    std::size_t refractory_tokens = 8;
    std::size_t warmup_tokens = 20;
    float signal_z = 2.0f;               // |z| above which a signal's family counts
    float max_z = 10.0f;                 // the largest |z| must reach this
};

struct CooccurrenceBoundary {
    std::vector<CooccurrenceSignalHit> signals;   // hit signals with a z at the centre, table order
    double t = 0.0;                               // start of the boundary token
    std::size_t n_fams = 0;
    std::optional<CooccurrenceTag> tag;           // the boundary token's
    float score = 0.0f;                           // largest |z| times n_fams
};

// Each signal's z at one token; NaN where it got none.
using CooccurrenceZMap = std::array<float, kCooccurrenceSignalCount>;

// What the z-maps of one vote window say together.
struct CooccurrenceVote {
    float max_abs_z = 0.0f;                           // over every signal
    std::array<bool, kCooccurrenceSignalCount> hit{};   // |z| above signal_z somewhere
    std::size_t n_fams = 0;                           // distinct families of the hits

    bool fires(const CooccurrenceConfig& config) const {
        return max_abs_z >= config.max_z && n_fams >= config.k_families;
    }
};

CooccurrenceVote cooccurrence_vote(std::span<const CooccurrenceZMap> window, float signal_z);

class CooccurrenceDetector {
public:
    explicit CooccurrenceDetector(CooccurrenceConfig config = {});

    // Called once per committed token, in commit order.
    std::optional<CooccurrenceBoundary> on_token(const CooccurrenceToken& token, CooccurrenceTag tag);

    // Fired boundaries per second within `window_seconds` up to the newest fire; 0 before the
    // first fire and for a window that is not positive.
    float turn_density(double window_seconds) const;

    // Whether the newest fire lies within 5 s of the newest token's start; false before any.
    bool recently_fired() const;

    std::uint64_t token_count() const { return token_count_; }
    std::size_t history_size(std::string_view signal) const;
    const std::deque<double>& fired_times() const { return fired_times_; }

private:
    struct LastFire {
        std::uint64_t index = 0;
        float score = 0.0f;
    };

    CooccurrenceConfig config_;
    std::deque<CooccurrenceToken> tokens_;
    std::deque<CooccurrenceTag> tags_;
    std::deque<CooccurrenceZMap> z_window_;
    std::vector<EffectHistory> histories_;   // by signal
    std::deque<double> fired_times_;
    std::uint64_t token_count_ = 0;
    std::optional<LastFire> last_fire_;
};

// The named signal of `token`; none for a name outside the table (case matters).
std::optional<float> signal_value(const CooccurrenceToken& token, std::string_view name);

}  // namespace qv::diarization
