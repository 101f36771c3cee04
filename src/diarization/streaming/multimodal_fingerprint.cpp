/*
 * Compares two voice fingerprints in two ways: as four verdicts that evaluate_match weighs
 * together with the embedding cosine, and as one smooth score from multimodal_match. The
 * comparison is not symmetric, because the speaker's own pitch spread sets the pitch tolerance, so
 * the speaker's fingerprint goes first and the utterance's second. Samples enter through
 * update_ema, whose count also decides when evaluate_match starts to heed the signals. The byte
 * form written by encode_to_bytes is read back by decode_from_bytes, so the two must keep the same
 * order and sizes.
 */
#include "diarization/streaming/multimodal_fingerprint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "core/le_array.h"

namespace qv::diarization {

namespace {

using S = FingerprintSlot;

// The running mean's weight stops falling here, as for the voice centroids, so a long-heard
// fingerprint still follows the speaker's voice through the meeting.
constexpr float kMinFingerprintRate = 0.05f;
constexpr float kDefaultPitchTolerance = 9.0f;   // Hz, when the speaker's own spread is unknown or tiny

// Infinity counts as unknown just as NaN does.
bool known(float v) { return std::isfinite(v); }

// Agree within `agree`, disagree from `disagree`, neutral between or when either is unknown.
Verdict by_distance(float a, float b, float agree, float disagree) {
    // Needed for infinities: one infinite side would give an infinite distance and so a false
    // disagreement.
    if (!known(a) || !known(b)) return Verdict::neutral;
    const float d = std::fabs(a - b);
    if (d <= agree) return Verdict::agree;
    if (d >= disagree) return Verdict::disagree;
    return Verdict::neutral;
}

// The spread of `a` alone sets the tolerance. A spread of 12 Hz agrees up to 12 Hz apart and
// disagrees from 30; with an unknown spread the limits are 9 and 22.5 Hz.
Verdict pitch_verdict(const MultimodalFingerprint& a, const MultimodalFingerprint& b) {
    const float std_a = a[S::f0_std];
    const float tol = known(std_a) && std_a > 0.5f ? std_a : kDefaultPitchTolerance;
    return by_distance(a[S::f0_mean], b[S::f0_mean], tol, 2.5f * tol);
}

// Averages the distance over the formants known on both sides, so a lone known formant decides by
// itself. Distances of 30, 60 and 90 Hz average 60, which is neutral.
Verdict formant_verdict(const MultimodalFingerprint& a, const MultimodalFingerprint& b) {
    float sum = 0.0f;
    int n = 0;
    for (S s : {S::formant_f1, S::formant_f2, S::formant_f3}) {
        if (known(a[s]) && known(b[s])) {
            sum += std::fabs(a[s] - b[s]);
            ++n;
        }
    }
    if (n == 0) return Verdict::neutral;
    const float mean = sum / static_cast<float>(n);
    if (mean <= 50.0f) return Verdict::agree;
    if (mean >= 150.0f) return Verdict::disagree;
    return Verdict::neutral;
}

// Relative difference |a - b| / mean magnitude; none when unknown or both near zero.
std::optional<float> relative_difference(float a, float b) {
    if (!known(a) || !known(b)) return std::nullopt;
    const float m = (std::fabs(a) + std::fabs(b)) / 2.0f;
    if (m < 1e-6f) return std::nullopt;
    return std::fabs(a - b) / m;
}

// One clear disagreement settles it, whatever the other slot says, while a single close slot is
// enough to agree. Centroids of 2000 and 2200 Hz differ by 200 / 2100, about 0.095, and agree;
// 2000 and 3200 give 1200 / 2600, about 0.46, and disagree.
Verdict spectral_verdict(const MultimodalFingerprint& a, const MultimodalFingerprint& b) {
    bool any_agree = false;
    for (S s : {S::spectral_centroid, S::spectral_flatness}) {
        auto r = relative_difference(a[s], b[s]);
        if (!r) continue;
        if (*r >= 0.4f) return Verdict::disagree;
        if (*r <= 0.1f) any_agree = true;
    }
    return any_agree ? Verdict::agree : Verdict::neutral;
}

// Gives 1 at z = 0 and about 0.37 at z = 1. There is no factor of one half, so a width passed in
// is the distance at which a term falls to 0.37, not a standard deviation.
float gauss(float z) { return std::exp(-(z * z)); }

// Unknown on either side scores the neutral 0.5.
float width_term(float a, float b, float width) {
    if (!known(a) || !known(b)) return 0.5f;
    return gauss((a - b) / width);
}

// Two values near zero count as equal here and score 1, whereas relative_difference gives no
// answer for them.
float relative_term(float a, float b, float width) {
    if (!known(a) || !known(b)) return 0.5f;
    const float m = (std::fabs(a) + std::fabs(b)) / 2.0f;
    if (m < 1e-6f) return 1.0f;
    return gauss((std::fabs(a - b) / m) / width);
}

}  // namespace

// One count serves every slot. The rate is 1 for the first sample, 1/2 for the second, and stays
// at 0.05 from count 19 on. A slot first known at count 9 takes that value whole, and the next
// sample then enters it at 1/11.
void MultimodalFingerprint::update_ema(const MultimodalFingerprint& sample) {
    const float rate = std::max(1.0f / (static_cast<float>(count) + 1.0f), kMinFingerprintRate);
    for (std::size_t i = 0; i < kSlots; ++i) {
        const float x = sample.values[i];
        if (!known(x)) continue;
        values[i] = known(values[i]) ? rate * x + (1.0f - rate) * values[i] : x;
    }
    // Stops at the maximum, since wrapping to 0 would let the next sample replace the whole
    // average and make the fingerprint count as young again.
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

// With no disagreement the three parts split between agree and neutral, so two agreeing slots
// carry the vote and one does not.
Verdict MultimodalFingerprint::voicing_vote(const MultimodalFingerprint& other) const {
    const Verdict parts[] = {
        by_distance((*this)[S::voicing_1], other[S::voicing_1], 2.0f, 6.0f),
        by_distance((*this)[S::voicing_2], other[S::voicing_2], 1.0f, 3.0f),
        by_distance((*this)[S::voicing_3], other[S::voicing_3], 0.05f, 0.2f),
    };
    int agree = 0, neutral = 0;
    for (Verdict v : parts) {
        if (v == Verdict::disagree) return Verdict::disagree;
        (v == Verdict::agree ? agree : neutral)++;
    }
    return agree == 0 || agree < neutral ? Verdict::neutral : Verdict::agree;
}

// The four groups weigh the same however many slots each has. Equal, fully known fingerprints
// score 1 and wholly unknown ones 0.5.
float MultimodalFingerprint::multimodal_match(const MultimodalFingerprint& b) const {
    const auto& a = *this;
    float pitch = 0.5f;
    if (known(a[S::f0_mean]) && known(b[S::f0_mean])) {
        const float sd = a[S::f0_std];
        // A spread of 6 Hz gives a width of 12, a spread of 3 is lifted to 9, and an unknown or
        // tiny one uses 18.
        const float width = known(sd) && sd > 0.5f ? std::max(2.0f * sd, 9.0f) : 18.0f;
        pitch = gauss((a[S::f0_mean] - b[S::f0_mean]) / width);
    }
    // An unknown formant stays in the average at 0.5, pulling the group towards neutral instead of
    // leaving the known ones to decide.
    const float formants = (width_term(a[S::formant_f1], b[S::formant_f1], 110.0f) +
                            width_term(a[S::formant_f2], b[S::formant_f2], 110.0f) +
                            width_term(a[S::formant_f3], b[S::formant_f3], 165.0f)) /
                           3.0f;
    const float voicing = (width_term(a[S::voicing_1], b[S::voicing_1], 3.5f) +
                           width_term(a[S::voicing_2], b[S::voicing_2], 1.5f) +
                           width_term(a[S::voicing_3], b[S::voicing_3], 0.08f)) /
                          3.0f;
    const float spectral = (relative_term(a[S::spectral_centroid], b[S::spectral_centroid], 0.2f) +
                            relative_term(a[S::spectral_flatness], b[S::spectral_flatness], 0.3f)) /
                           2.0f;
    return (pitch + formants + voicing + spectral) / 4.0f;
}

std::string encode_to_bytes(const MultimodalFingerprint& fp) {
    std::string out = encode_le<float>(fp.values);
    out += encode_le<std::uint32_t>(std::span<const std::uint32_t>(&fp.count, 1));
    return out;
}

std::optional<MultimodalFingerprint> decode_from_bytes(std::string_view bytes) {
    // The exact size check keeps both copies below within the input.
    if (bytes.size() != MultimodalFingerprint::kBytes) return std::nullopt;
    MultimodalFingerprint fp;
    // Copied bytewise because the view may start at an address not aligned for float. A stored NaN
    // comes back as an unknown slot.
    std::memcpy(fp.values.data(), bytes.data(), sizeof(float) * MultimodalFingerprint::kSlots);
    std::memcpy(&fp.count, bytes.data() + sizeof(float) * MultimodalFingerprint::kSlots, sizeof fp.count);
    return fp;
}

bool SignalVerdicts::any_disagrees() const {
    return pitch == Verdict::disagree || formants == Verdict::disagree || voicing == Verdict::disagree ||
           spectral == Verdict::disagree;
}

int SignalVerdicts::agreeing() const {
    return (pitch == Verdict::agree) + (formants == Verdict::agree) + (voicing == Verdict::agree) +
           (spectral == Verdict::agree);
}

// Keep the speaker first: swapping the arguments would take the pitch tolerance from the
// utterance.
SignalVerdicts signal_verdicts(const MultimodalFingerprint& speaker, const MultimodalFingerprint& utterance) {
    return {pitch_verdict(speaker, utterance), formant_verdict(speaker, utterance), speaker.voicing_vote(utterance),
            spectral_verdict(speaker, utterance)};
}

std::string_view signal_decision_name(SignalDecision d) {
    switch (d) {
        case SignalDecision::StrongAccept: return "StrongAccept";
        case SignalDecision::CorroborateAccept: return "CorroborateAccept";
        case SignalDecision::Veto: return "Veto";
        case SignalDecision::Weak: return "Weak";
        case SignalDecision::Uncertain: return "Uncertain";
    }
    // Reached just for a value outside the enumerators; without a default label, a compiler's
    // switch warnings can still point out a new enumerator left unnamed.
    return "Uncertain";
}

// The order of tests is the rule. At a threshold of 0.70, a cosine of 0.90 with one disagreeing
// signal is Veto; 0.66 without disagreement is CorroborateAccept with two agreeing signals,
// Uncertain with one and Weak with none.
SignalDecision evaluate_match(const std::optional<MultimodalFingerprint>& speaker,
                              const std::optional<MultimodalFingerprint>& utterance, float cosine, float threshold) {
    // Also guards the dereferences below. The utterance's own count is not looked at.
    if (!speaker || !utterance || speaker->count < 4)
        return cosine >= threshold ? SignalDecision::StrongAccept : SignalDecision::Weak;
    const SignalVerdicts v = signal_verdicts(*speaker, *utterance);
    if (v.any_disagrees()) return SignalDecision::Veto;
    if (cosine >= threshold) return SignalDecision::StrongAccept;
    const int agree = v.agreeing();
    if (cosine >= threshold - 0.05f && agree >= 2) return SignalDecision::CorroborateAccept;
    if (agree == 0) return SignalDecision::Weak;
    return SignalDecision::Uncertain;
}

}  // namespace qv::diarization
