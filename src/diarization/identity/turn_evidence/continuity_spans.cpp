/*
 * Turns the turn-signal log into spans of uninterrupted speech. Each evaluation first tries to
 * close the open span at its earliest ending signal, then looks for a new one after the latest
 * ending signal, and last refreshes the counts and hint of whatever is open. Those refreshed
 * values are what a forced close relies on, since it gets no log. Closed spans go into a bounded
 * queue that overlap queries read.
 */
#include "diarization/identity/turn_evidence/continuity_spans.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/number.h"

namespace qv::diarization::wave11 {
namespace {

using Signals = std::vector<const TurnSignalEntry*>;

bool is_acoustic(const TurnSignalEntry& e) { return e.source == SignalSource::Acoustic; }
bool is_lexical(const TurnSignalEntry& e) { return e.source == SignalSource::Whisper || e.source == SignalSource::Text; }

struct Counts {
    std::uint32_t acoustic = 0;
    std::uint32_t lexical = 0;
};

// Acoustic and lexical signals with from <= time < to.
Counts count_between(const Signals& signals, double from, double to) {
    Counts c;
    for (const auto* e : signals) {
        if (!(from <= e->time && e->time < to)) continue;
        if (is_acoustic(*e)) saturating_increment(c.acoustic);
        else if (is_lexical(*e)) saturating_increment(c.lexical);
    }
    return c;
}

// The previous label named most often by cosine drops with from <= time <= to (or < to when
// `to_inclusive` is off); ties go to the lowest label.
std::optional<std::int32_t> most_named_label(const Signals& signals, double from, double to, bool to_inclusive) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> tally;
    for (const auto* e : signals) {
        const auto* drop = std::get_if<AcousticCosineDrop>(&e->kind);
        if (!drop || !(from <= e->time) || !(to_inclusive ? e->time <= to : e->time < to)) continue;
        // A linear search is enough for the few labels a window names, and it needs no ordering of
        // the tally.
        auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == drop->prev_label; });
        if (it == tally.end()) tally.emplace_back(drop->prev_label, 1);
        else ++it->second;
    }
    if (tally.empty()) return std::nullopt;
    // The comparison puts the higher count first, so the minimum is the most named label: with
    // labels 5 and 2 named twice each and 7 once, the result is 2.
    auto best = std::min_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return best->first;
}

// Two signals give 0.5 and each further one adds 0.1, so 5 give 0.8 and 7 or more give 1.0. Adding
// as doubles keeps two large counts from wrapping.
float span_confidence(std::uint32_t acoustic, std::uint32_t lexical) {
    const double signals = static_cast<double>(acoustic) + static_cast<double>(lexical);
    return static_cast<float>(std::min(0.5 + 0.1 * (signals - 2.0), 1.0));
}

}  // namespace

// Dropping the oldest span ends the life of pointers to it that active_spans_within handed out;
// pointers to the other spans stay valid.
void ContinuitySpanBuilder::keep(const ContinuitySpan& span) {
    if (closed_.size() >= kClosedCapacity) closed_.pop_front();
    closed_.push_back(span);
}

std::optional<ContinuitySpan> ContinuitySpanBuilder::evaluate(const TurnSignalLog& log, double now) {
    if (!std::isfinite(now)) return std::nullopt;
    const double base = std::max(now - kLookBackSeconds, 0.0);
    // An open span may have begun before the look-back. Reaching back to its start keeps its early
    // signals in the counts.
    const double window_start = open_ ? std::min(base, open_->start) : base;
    Signals signals;
    if (now > window_start) signals = log.window(window_start, now);

    std::optional<ContinuitySpan> recorded;
    if (open_) {
        const TurnSignalEntry* closer = nullptr;
        // Log order is not time order across sources, so the earliest ending signal has to be
        // searched for.
        for (const auto* e : signals)
            if (e->time >= open_->start && ends_span(e->kind) && (!closer || e->time < closer->time)) closer = e;
        if (closer) {
            const double start = open_->start, t = closer->time;
            const Counts c = count_between(signals, start, t);
            // The closing signal is included here because a cosine drop at t names the label that
            // was speaking until then.
            const auto hint = most_named_label(signals, start, t, /*to_inclusive=*/true);
            open_.reset();
            if (t - start >= kMinSpanSeconds) {
                if (c.acoustic == 0) saturating_increment(spans_without_acoustic_);
                else if (c.lexical == 0) saturating_increment(spans_without_lexical_);
                else if (start < t) {
                    recorded = ContinuitySpan{.hint = hint, .start = start, .end = t,
                                              .confidence = span_confidence(c.acoustic, c.lexical),
                                              .acoustic_count = c.acoustic, .lexical_count = c.lexical};
                    keep(*recorded);
                }
            }
        }
    }

    if (!open_) {
        // After a kept span the search resumes at its end; otherwise it covers the whole look-back
        // again.
        const double from = recorded ? recorded->end : base;
        double last_end = -std::numeric_limits<double>::infinity();
        for (const auto* e : signals)
            if (e->time >= from && e->time < now && ends_span(e->kind)) last_end = std::max(last_end, e->time);
        bool acoustic = false, lexical = false;
        double earliest = std::numeric_limits<double>::infinity();
        for (const auto* e : signals) {
            // Signals at the very time of an ending one are left out. With an ending signal at 12,
            // a 0.5 s gap at 13 and a bracket at 14, a span opens at 13.
            if (!(e->time >= from && e->time < now && e->time > last_end)) continue;
            acoustic = acoustic || is_acoustic(*e);
            lexical = lexical || is_lexical(*e);
            earliest = std::min(earliest, e->time);
        }
        if (acoustic && lexical) open_ = OpenSpan{.start = earliest};
    }

    // This also runs for a span opened just above, so its counts are filled before the call
    // returns.
    if (open_) {
        const Counts c = count_between(signals, open_->start, now);
        open_->acoustic_count = c.acoustic;
        open_->lexical_count = c.lexical;
        open_->hint = most_named_label(signals, open_->start, now, /*to_inclusive=*/false);
        open_->last_evaluated = now;
    }
    return recorded;
}

std::optional<ContinuitySpan> ContinuitySpanBuilder::force_close(double now) {
    if (!std::isfinite(now) || !open_) return std::nullopt;
    // The span is cleared before the checks, so one that is too short or lacks a kind of signal is
    // dropped, not left open.
    const OpenSpan span = *std::exchange(open_, std::nullopt);
    if (!(now - span.start >= kMinSpanSeconds) || span.acoustic_count == 0 || span.lexical_count == 0 ||
        !std::isfinite(span.start) || !(now > span.start))
        return std::nullopt;
    ContinuitySpan closed{.hint = span.hint, .start = span.start, .end = now,
                          .confidence = span_confidence(span.acoustic_count, span.lexical_count),
                          .acoustic_count = span.acoustic_count, .lexical_count = span.lexical_count};
    keep(closed);
    return closed;
}

std::vector<const ContinuitySpan*> ContinuitySpanBuilder::active_spans_within(double from, double to) const {
    std::vector<const ContinuitySpan*> out;
    if (!std::isfinite(from) || !std::isfinite(to) || from >= to) return out;
    for (const auto& s : closed_)
        if (s.start < to && s.end > from) out.push_back(&s);
    return out;
}

}  // namespace qv::diarization::wave11
