/*
 * Keeps turn signals in arrival order and decides which kinds end a span. Recording checks the
 * time, the confidence and the source's previous time before it touches any state, so a refusal
 * leaves the log as it was. Accepted signals get rising numbers, and the oldest entry makes room
 * when the log is full.
 */
#include "diarization/identity/turn_evidence/turn_signal_log.h"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "core/number.h"

namespace qv::diarization::wave11 {
namespace {

// Numbers as the log's messages show them: shortest form, "NaN" and "inf" for the odd ones.
template <class F>
std::string shown(F v) {
    if (std::isnan(v)) return "NaN";
    return fmt::format("{}", v);
}

}  // namespace

// The answer depends on the kind and its value, not on the source: a gap of 1.4 s is neutral, one
// of 1.5 s ends a span. A kind added to the variant ends spans unless it is excluded here.
bool ends_span(const TurnSignal& signal) {
    if (const auto* gap = std::get_if<AcousticGap>(&signal)) return gap->seconds >= kSpanEndingGapSeconds;
    if (const auto* verdict = std::get_if<LlmTurnVerdict>(&signal)) return verdict->p_diff >= kSpanEndingVerdict;
    return !std::holds_alternative<WhisperBracket>(signal) && !std::holds_alternative<SessionStart>(signal);
}

std::string RecordError::message() const {
    switch (kind) {
    case Kind::NonFiniteTimestamp: return fmt::format("TurnSignalLog: non-finite timestamp {}", shown(time));
    case Kind::BadConfidence:
        return fmt::format("TurnSignalLog: bad confidence {} from {} (must be in [0, 1])", confidence_text,
                           signal_source_name(source));
    case Kind::TimestampRegressed:
        return fmt::format("TurnSignalLog: timestamp regressed for {} (prev={}, attempted={})",
                           signal_source_name(source), shown(previous), shown(time));
    }
    return {};
}

std::expected<std::uint64_t, RecordError> TurnSignalLog::record(TurnSignal kind, SignalSource source, double time,
                                                                float confidence) {
    if (!std::isfinite(time))
        return std::unexpected(RecordError{.kind = RecordError::Kind::NonFiniteTimestamp, .source = source, .time = time});
    // Written as a negated range check so that NaN is refused too.
    if (!(confidence >= 0.0f && confidence <= 1.0f))
        return std::unexpected(RecordError{.kind = RecordError::Kind::BadConfidence, .source = source, .time = time,
                                           .confidence_text = shown(confidence)});
    const auto s = static_cast<std::size_t>(source);
    assert(s < kSignalSourceCount && "a SignalSource outside its enumerators");
    // Each source starts at minus infinity, so its first finite time passes. Acoustic at 12.0
    // followed by Whisper at 11.4 is accepted; a second Acoustic at 11.4 is not.
    if (time < last_time_[s])
        return std::unexpected(RecordError{.kind = RecordError::Kind::TimestampRegressed, .source = source,
                                           .time = time, .previous = last_time_[s]});
    const std::uint64_t sequence = next_sequence_;
    saturating_increment(next_sequence_);
    // The source's last time outlives the dropped entry, so the ordering check still holds after
    // eviction.
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back({.kind = std::move(kind), .sequence = sequence, .time = time, .confidence = confidence,
                        .source = source});
    last_time_[s] = time;
    return sequence;
}

std::vector<const TurnSignalEntry*> TurnSignalLog::window(double from, double to) const {
    std::vector<const TurnSignalEntry*> out;
    // Times can step back between sources, which rules out a binary search. The pointers returned
    // hold until their entry is evicted.
    for (const auto& e : entries_)
        if (from <= e.time && e.time < to) out.push_back(&e);
    return out;
}

}  // namespace qv::diarization::wave11
