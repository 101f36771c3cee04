// Turn-taking evidence as it arrives from its sources (acoustic change points and pauses, cues
// in the recognised text, model verdicts, system events): an append-only log of at most 2,048
// signals that refuses malformed or out-of-order ones and numbers the accepted ones.
//
// Owned by the identity aggregator; used only from its thread, no lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diarization/identity/state/events.h"

namespace qv::diarization::wave11 {

// The kinds of turn signal, in their fixed order. Kinds that end a span close an open
// continuity span (continuity_spans.h); the others are neutral.
struct AcousticCosineDrop {               // one per change point; ends a span
    std::optional<std::int32_t> next_label;   // the label after the change, when not 0
    float cosine_drop = 0.0f;
    std::int32_t prev_label = 0;
};
struct AcousticGap {                      // ends a span from kSpanEndingGapSeconds
    float seconds = 0.0f;
};
struct AcousticNewVoice {};               // ends a span
struct WhisperDoubleChevron {};           // text begins with ">>"; ends a span
struct WhisperDialogueDash {};            // text begins with "-"; ends a span
struct WhisperBracket {};                 // text begins with "(" or "["; neutral
struct TextQuestionTerminal {};           // text ends with "?"; ends a span
struct LlmTurnVerdict {                   // ends a span from kSpanEndingVerdict
    float p_diff = 0.0f;                  // the model's probability of another speaker, in [0, 1]
};
struct SessionStart {};                   // neutral
using TurnSignal = std::variant<AcousticCosineDrop, AcousticGap, AcousticNewVoice, WhisperDoubleChevron,
                                WhisperDialogueDash, WhisperBracket, TextQuestionTerminal, LlmTurnVerdict,
                                SessionStart>;

// Records one turn signal in the identity aggregator's log, under the aggregator's lock; the
// callers that feed the log from outside its thread hold one of these.
using TurnSignalRecorder = std::function<void(const TurnSignal& kind, SignalSource source, double time,
                                              float confidence)>;

inline constexpr float kSpanEndingGapSeconds = 1.5f;
inline constexpr float kSpanEndingVerdict = 0.5f;
bool ends_span(const TurnSignal& signal);

struct TurnSignalEntry {
    TurnSignal kind;
    std::uint64_t sequence = 0;
    double time = 0.0;
    float confidence = 0.0f;
    SignalSource source = SignalSource::Acoustic;
};

// Why a signal was refused; message() is the display text.
struct RecordError {
    enum class Kind : std::uint8_t { NonFiniteTimestamp, BadConfidence, TimestampRegressed };
    Kind kind = Kind::NonFiniteTimestamp;
    SignalSource source = SignalSource::Acoustic;
    double time = 0.0;                // the refused time
    double previous = 0.0;            // TimestampRegressed: the source's last time
    std::string confidence_text;      // BadConfidence: the confidence as shown
    std::string message() const;
};

class TurnSignalLog {
public:
    static constexpr std::size_t kCapacity = 2048;

    // The signal's sequence number, or why it was refused (the log is then unchanged). Time
    // only has to grow per source; equal times are accepted.
    std::expected<std::uint64_t, RecordError> record(TurnSignal kind, SignalSource source, double time,
                                                     float confidence);

    // The entries with from <= time < to, in log order.
    std::vector<const TurnSignalEntry*> window(double from, double to) const;

    const std::deque<TurnSignalEntry>& entries() const { return entries_; }

private:
    std::deque<TurnSignalEntry> entries_;
    std::uint64_t next_sequence_ = 1;
    std::array<double, kSignalSourceCount> last_time_ = filled_with_minus_infinity();

    static std::array<double, kSignalSourceCount> filled_with_minus_infinity() {
        std::array<double, kSignalSourceCount> a;
        a.fill(-std::numeric_limits<double>::infinity());
        return a;
    }
};

}  // namespace qv::diarization::wave11
