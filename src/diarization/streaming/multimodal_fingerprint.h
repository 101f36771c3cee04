// A speaker's voice fingerprint: running averages of a few acoustic measures beside the
// embedding. Similar voices fool the embedding; pitch, formants, voicing and spectral shape give
// four independent signals that can veto a cosine match or corroborate a near miss.
//
//   auto d = evaluate_match(speaker.fingerprint, utterance_fp, cosine, threshold);
//   if (d == SignalDecision::Veto) ...          // some measure clearly disagrees
//   speaker.fingerprint->update_ema(*utterance_fp);
//
// A slot that is not finite means "unknown": its test is neutral and averaging leaves it unknown
// until a known sample arrives. Stored form (voice_multimodal column), 48 bytes little-endian:
//
//   offset 0..43   eleven binary32 values in slot order (FingerprintSlot)
//   offset 44..47  count, uint32: samples folded in
//
// Plain values, no allocation except the byte form; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv::diarization {

enum class FingerprintSlot : std::size_t {
    f0_mean,      // Hz
    f0_std,       // Hz; widens the pitch test above 0.5
    f0_aux,       // carried and averaged, never compared
    formant_f1,   // Hz
    formant_f2,
    formant_f3,
    voicing_1,
    voicing_2,
    voicing_3,
    spectral_centroid,   // Hz
    spectral_flatness,   // ratio
};

enum class Verdict { agree, neutral, disagree };

struct MultimodalFingerprint {
    static constexpr std::size_t kSlots = 11;
    static constexpr std::size_t kBytes = 48;

    std::array<float, kSlots> values = filled_unknown();
    std::uint32_t count = 0;

    float operator[](FingerprintSlot s) const { return values[static_cast<std::size_t>(s)]; }
    float& operator[](FingerprintSlot s) { return values[static_cast<std::size_t>(s)]; }

    // Folds one sample in at rate max(1 / (count + 1), 0.05); an unknown sample value leaves its
    // slot alone, an unknown slot takes the sample's value.
    void update_ema(const MultimodalFingerprint& sample);
    // Over the three voicing slots: disagree when any differs widely; agree when at least two
    // agree and they outnumber the neutral ones.
    Verdict voicing_vote(const MultimodalFingerprint& other) const;
    // Similarity in [0, 1], this being the speaker's fingerprint; unknown terms count 0.5.
    float multimodal_match(const MultimodalFingerprint& other) const;

private:
    static constexpr std::array<float, kSlots> filled_unknown() {
        std::array<float, kSlots> a{};
        a.fill(std::numeric_limits<float>::quiet_NaN());
        return a;
    }
};

std::string encode_to_bytes(const MultimodalFingerprint& fp);
// None unless exactly 48 bytes.
std::optional<MultimodalFingerprint> decode_from_bytes(std::string_view bytes);

// The four per-signal verdicts of a speaker's fingerprint against an utterance's.
struct SignalVerdicts {
    Verdict pitch = Verdict::neutral;
    Verdict formants = Verdict::neutral;
    Verdict voicing = Verdict::neutral;
    Verdict spectral = Verdict::neutral;

    bool any_disagrees() const;
    int agreeing() const;
};
SignalVerdicts signal_verdicts(const MultimodalFingerprint& speaker, const MultimodalFingerprint& utterance);

enum class SignalDecision { StrongAccept, CorroborateAccept, Veto, Weak, Uncertain };
std::string_view signal_decision_name(SignalDecision d);

// A speaker fingerprint with fewer than 4 samples, or a missing one, decides by the cosine
// alone (StrongAccept or Weak). Otherwise any disagreeing signal vetoes whatever the cosine;
// within 0.05 below the threshold two agreeing signals corroborate.
SignalDecision evaluate_match(const std::optional<MultimodalFingerprint>& speaker,
                              const std::optional<MultimodalFingerprint>& utterance, float cosine, float threshold);

}  // namespace qv::diarization
