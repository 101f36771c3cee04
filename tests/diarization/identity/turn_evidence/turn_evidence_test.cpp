// Turn evidence: the turn-signal log's refusals, bound and window; continuity spans opening,
// closing, counting and confidence; the cohesion judge's verdicts.
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/identity/identity_vectors.h"
#include "diarization/identity/turn_evidence/cohesion_judge.h"
#include "diarization/identity/turn_evidence/continuity_spans.h"
#include "diarization/identity/turn_evidence/turn_signal_log.h"

namespace qv::diarization::wave11 {
namespace {

using vectors::kInf;
using vectors::kNaN;
using vectors::kNaNf;

// The fields follow the argument order of TurnSignalLog::record, so a braced row reads like a
// call. Rows that leave out the confidence get 0.9, a value inside the accepted range, so they
// can't be refused on that ground.
struct Signal {
    TurnSignal kind;
    SignalSource source;
    double time;
    float confidence = 0.9f;
};

// ---- The log ------------------------------------------------------------------------------

struct RecordCase {
    const char* name;
    // These are recorded with ASSERT_TRUE, so a row whose setup is itself refused stops before its
    // own signal is tried.
    std::vector<Signal> before;   // accepted first
    Signal signal;
    std::string want_error;       // empty: accepted
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a raw dump of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class TurnSignalRecord : public ::testing::TestWithParam<RecordCase> {};

// One body serves both outcomes: the accepting branch returns early, and what follows it checks
// that a refusal leaves no trace in the log.
TEST_P(TurnSignalRecord, AcceptsOrRefusesWithTheMessage) {
    const auto& c = GetParam();
    TurnSignalLog log;
    for (const auto& s : c.before) ASSERT_TRUE(log.record(s.kind, s.source, s.time, s.confidence));
    const auto got = log.record(c.signal.kind, c.signal.source, c.signal.time, c.signal.confidence);
    if (c.want_error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        // Numbering starts at 1, so with one earlier signal the accepted one gets 2, and with none
        // it gets 1.
        EXPECT_EQ(*got, c.before.size() + 1);
        EXPECT_EQ(log.entries().size(), c.before.size() + 1);
        return;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    EXPECT_EQ(log.entries().size(), c.before.size()) << "a refused signal leaves the log alone";
    // The probe comes from System, a source no row uses, so the per-source time order can't refuse
    // it. After whisper_going_back the log holds one entry and the probe must get 2; a 3 would
    // mean the refused signal had consumed a number.
    EXPECT_EQ(log.record(SessionStart{}, SignalSource::System, 100.0, 1.0f).value(), c.before.size() + 1)
        << "and uses no sequence number";
}

// The rows pin the edges of each rule: equal times pass while a step back within one source fails,
// and confidences of exactly 0 and 1 pass. The infinite_time_before_confidence row breaks two
// rules at once and expects the timestamp message, which fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Log, TurnSignalRecord,
    ::testing::Values(
        RecordCase{"whisper_going_back", {{WhisperBracket{}, SignalSource::Whisper, 10.0}},
                   {WhisperBracket{}, SignalSource::Whisper, 9.5},
                   "TurnSignalLog: timestamp regressed for Whisper (prev=10, attempted=9.5)"},
        RecordCase{"order_is_per_source", {{WhisperBracket{}, SignalSource::Whisper, 10.0}},
                   {AcousticNewVoice{}, SignalSource::Acoustic, 9.5}, ""},
        RecordCase{"equal_time_accepted", {{AcousticNewVoice{}, SignalSource::Acoustic, 4.0}},
                   {AcousticGap{0.3f}, SignalSource::Acoustic, 4.0}, ""},
        RecordCase{"confidence_one", {}, {AcousticNewVoice{}, SignalSource::Acoustic, 1.0, 1.0f}, ""},
        RecordCase{"confidence_zero", {}, {AcousticNewVoice{}, SignalSource::Acoustic, 1.0, 0.0f}, ""},
        RecordCase{"confidence_above_one", {}, {AcousticNewVoice{}, SignalSource::Acoustic, 1.0, 1.01f},
                   "TurnSignalLog: bad confidence 1.01 from Acoustic (must be in [0, 1])"},
        RecordCase{"confidence_nan", {}, {LlmTurnVerdict{0.7f}, SignalSource::Llm, 1.0, kNaNf},
                   "TurnSignalLog: bad confidence NaN from Llm (must be in [0, 1])"},
        RecordCase{"confidence_negative", {}, {TextQuestionTerminal{}, SignalSource::Text, 1.0, -0.25f},
                   "TurnSignalLog: bad confidence -0.25 from Text (must be in [0, 1])"},
        RecordCase{"infinite_time_before_confidence", {}, {AcousticNewVoice{}, SignalSource::Acoustic, kInf, kNaNf},
                   "TurnSignalLog: non-finite timestamp inf"},
        RecordCase{"nan_time", {}, {AcousticNewVoice{}, SignalSource::Acoustic, kNaN, 0.5f},
                   "TurnSignalLog: non-finite timestamp NaN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnSignalLog, TheOldestGoesAtCapacityAndNumberingCarriesOn) {
    TurnSignalLog log;
    // One signal more than fits, with times 0 to 2048 and numbers 1 to 2049. The last record
    // pushes out number 1 at time 0, so the front becomes number 2 at time 1.0.
    for (std::size_t i = 0; i < TurnSignalLog::kCapacity + 1; ++i)
        ASSERT_TRUE(log.record(AcousticGap{0.2f}, SignalSource::Acoustic, static_cast<double>(i), 0.5f));
    // The literal pins the capacity itself; comparing with kCapacity would let a changed bound
    // pass unnoticed.
    ASSERT_EQ(log.entries().size(), 2048u);
    EXPECT_EQ(log.entries().front().sequence, 2u);
    EXPECT_EQ(log.entries().front().time, 1.0);
    EXPECT_EQ(log.entries().back().sequence, 2049u);
    // The next number continues from the last one issued and not from the number of entries, which
    // would give 2049 again.
    EXPECT_EQ(log.record(AcousticGap{0.2f}, SignalSource::Acoustic, 5000.0, 0.5f).value(), 2050u);
}

TEST(TurnSignalLog, WindowIncludesItsStartAndExcludesItsEnd) {
    TurnSignalLog log;
    // Values sit on both bounds and just outside or inside them: 4.99 and 10.0 must drop out, 5.0
    // and 9.99 must stay.
    for (double t : {4.99, 5.0, 7.0, 9.99, 10.0}) ASSERT_TRUE(log.record(AcousticGap{0.2f}, SignalSource::Acoustic, t, 0.5f));
    std::vector<double> times;
    for (const auto* e : log.window(5.0, 10.0)) times.push_back(e->time);
    EXPECT_EQ(times, (std::vector<double>{5.0, 7.0, 9.99}));
    // A reversed range and a NaN bound both yield an empty result, so callers need no check of
    // their own before asking.
    EXPECT_TRUE(log.window(10.0, 5.0).empty());
    EXPECT_TRUE(log.window(kNaN, 10.0).empty());
}

// ---- Continuity spans ---------------------------------------------------------------------

// A log and builder fed signal by signal, evaluated just after each one as the aggregator does.
struct SpanRun {
    // The log is kept beside the builder because evaluate reads it afresh on each call; the
    // builder is never handed a signal directly.
    TurnSignalLog log;
    ContinuitySpanBuilder builder;
    // Collects what evaluate returned, separately from the builder's own closed() list, so tests
    // can compare the two.
    std::vector<ContinuitySpan> closed;

    // It returns void because ASSERT_TRUE needs that. A failed assertion leaves this function
    // only, and the calling test carries on. Successive calls continue the same log and builder,
    // so times must not go back within a source from one call to the next.
    void feed(const std::vector<Signal>& signals) {
        for (const auto& s : signals) {
            ASSERT_TRUE(log.record(s.kind, s.source, s.time, s.confidence));
            // The evaluation time lies 0.01 s past the signal. The log's window excludes its end,
            // so a window ending exactly at the signal's time would miss it.
            if (auto span = builder.evaluate(log, s.time + 0.01)) closed.push_back(*span);
        }
    }
};

// A span opened at 2.0 by a short pause and a bracketed line, not yet closed.
const std::vector<Signal> kOpenAtTwo = {{AcousticGap{0.8f}, SignalSource::Acoustic, 2.0},
                                        {WhisperBracket{}, SignalSource::Whisper, 3.0}};

// The first run closes a 5 s span (2.0 to 7.0). The second ends after 3.5 s (2.0 to 5.5), below
// the 4 s minimum, and is dropped.
TEST(ContinuitySpans, NeutralSignalsOpenAndASpanEndingOneClosesOrDrops) {
    SpanRun run;
    run.feed(kOpenAtTwo);
    ASSERT_TRUE(run.builder.open());
    // The span starts at the earlier of the two neutral signals, not at the bracket that completed
    // the pair.
    EXPECT_EQ(run.builder.open()->start, 2.0);
    run.feed({{WhisperDoubleChevron{}, SignalSource::Whisper, 7.0}});
    ASSERT_EQ(run.closed.size(), 1u);
    const auto& s = run.closed[0];
    EXPECT_EQ(s.start, 2.0);
    EXPECT_EQ(s.end, 7.0);
    EXPECT_EQ(s.acoustic_count, 1u);
    // The chevron at 7.0 also comes from Whisper but isn't counted: the counts cover what lies
    // before the closer, here one gap and one bracket.
    EXPECT_EQ(s.lexical_count, 1u);
    EXPECT_FLOAT_EQ(s.confidence, 0.5f);
    EXPECT_EQ(s.hint, std::nullopt);
    EXPECT_EQ(run.builder.closed().size(), 1u);

    SpanRun early;
    early.feed(kOpenAtTwo);
    early.feed({{WhisperDoubleChevron{}, SignalSource::Whisper, 5.5}});
    EXPECT_TRUE(early.closed.empty()) << "under 4 s";
    EXPECT_FALSE(early.builder.open());
    // A span dropped for its length touches neither one-sided counter, so those counters don't
    // measure short spans.
    EXPECT_EQ(early.builder.spans_without_acoustic() + early.builder.spans_without_lexical(), 0u);
}

TEST(ContinuitySpans, OneSidedStretchesAreCountedNotKept) {
    // Opened by a late signal of the other kind; the closer comes in on another source with an
    // earlier time, so only one kind lies before it.
    SpanRun acoustic_only;
    // The last signal steps back from 8.5 to 8.0, which the log allows because the sources differ.
    // The span then runs from 2.0 to 8.0, long enough to keep, but the bracket at 8.5 lies beyond
    // its end and leaves two gaps with no lexical signal.
    acoustic_only.feed({{AcousticGap{0.8f}, SignalSource::Acoustic, 2.0},
                        {AcousticGap{0.4f}, SignalSource::Acoustic, 4.0},
                        {WhisperBracket{}, SignalSource::Whisper, 8.5},
                        {AcousticNewVoice{}, SignalSource::Acoustic, 8.0}});
    EXPECT_TRUE(acoustic_only.closed.empty());
    EXPECT_EQ(acoustic_only.builder.spans_without_lexical(), 1u);
    EXPECT_EQ(acoustic_only.builder.spans_without_acoustic(), 0u);

    SpanRun lexical_only;
    // The mirror image: two brackets lie before the closer at 8.0, and the gap at 8.5 falls after
    // it. The closer is a question from the Text source, so a span can be ended from the lexical
    // side as well.
    lexical_only.feed({{WhisperBracket{}, SignalSource::Whisper, 2.0},
                       {WhisperBracket{}, SignalSource::Whisper, 4.0},
                       {AcousticGap{0.8f}, SignalSource::Acoustic, 8.5},
                       {TextQuestionTerminal{}, SignalSource::Text, 8.0}});
    EXPECT_TRUE(lexical_only.closed.empty());
    EXPECT_EQ(lexical_only.builder.spans_without_acoustic(), 1u);
    EXPECT_EQ(lexical_only.builder.spans_without_lexical(), 0u);
}

struct CloserCase {
    const char* name;
    Signal closer;
    // False means that the span must stay open, not merely that no closed span was returned.
    bool closes;
};
void PrintTo(const CloserCase& c, std::ostream* os) { *os << c.name; }

class SpanCloser : public ::testing::TestWithParam<CloserCase> {};

// Each closer comes at 7.0, 5 s after the start, so the 4 s minimum can't be why a row fails to
// close.
TEST_P(SpanCloser, ClosesFromItsThreshold) {
    SpanRun run;
    run.feed(kOpenAtTwo);
    run.feed({GetParam().closer});
    EXPECT_EQ(run.closed.size(), GetParam().closes ? 1u : 0u);
    // This tells a signal that leaves the span alone from one that drops it: both return nothing,
    // but a drop would also clear open().
    EXPECT_EQ(run.builder.open().has_value(), !GetParam().closes);
}

// Pairs of rows bracket each threshold. A verdict of 0.5 closes and 0.49 doesn't, so that bound is
// inclusive; a gap of 1.2 leaves the span open and 1.5 ends it.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, SpanCloser,
    ::testing::Values(CloserCase{"gap_1_2", {AcousticGap{1.2f}, SignalSource::Acoustic, 7.0}, false},
                      CloserCase{"gap_1_5", {AcousticGap{1.5f}, SignalSource::Acoustic, 7.0}, true},
                      CloserCase{"verdict_0_49", {LlmTurnVerdict{0.49f}, SignalSource::Llm, 7.0}, false},
                      CloserCase{"verdict_0_5", {LlmTurnVerdict{0.5f}, SignalSource::Llm, 7.0}, true},
                      CloserCase{"dialogue_dash", {WhisperDialogueDash{}, SignalSource::Whisper, 7.0}, true},
                      CloserCase{"session_start", {SessionStart{}, SignalSource::System, 7.0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContinuitySpans, ConfidenceCapsAtOneAndTheHintIsTheMostNamedPreviousLabel) {
    SpanRun run;
    run.feed(kOpenAtTwo);
    // With the opening pair this makes five gaps and four brackets, enough signals to reach the
    // confidence ceiling.
    run.feed({{AcousticGap{0.5f}, SignalSource::Acoustic, 3.5}, {WhisperBracket{}, SignalSource::Whisper, 4.0},
              {AcousticGap{0.5f}, SignalSource::Acoustic, 4.5}, {WhisperBracket{}, SignalSource::Whisper, 5.0},
              {AcousticGap{0.5f}, SignalSource::Acoustic, 5.5}, {WhisperBracket{}, SignalSource::Whisper, 6.0},
              {AcousticGap{0.5f}, SignalSource::Acoustic, 6.5}});
    // The two labels differ so that the hint shows which was read: 3 is the previous label, while
    // 4 would mean the next one had been taken. The drop supplies the hint yet isn't counted, so
    // the acoustic count stays at 5, not 6.
    run.feed({{AcousticCosineDrop{.next_label = 4, .cosine_drop = 0.3f, .prev_label = 3}, SignalSource::Acoustic, 8.0}});
    ASSERT_EQ(run.closed.size(), 1u);
    EXPECT_EQ(run.closed[0].acoustic_count, 5u);
    EXPECT_EQ(run.closed[0].lexical_count, 4u);
    EXPECT_FLOAT_EQ(run.closed[0].confidence, 1.0f);
    EXPECT_EQ(run.closed[0].hint, 3) << "the closing drop itself names the label";
}

TEST(ContinuitySpans, ForceCloseKeepsOnlyASpanOfFourSeconds) {
    SpanRun short_run;
    short_run.feed(kOpenAtTwo);
    // 5.9 - 2.0 = 3.9 s, just under the minimum, so nothing is returned and the open span is
    // thrown away.
    EXPECT_EQ(short_run.builder.force_close(5.9), std::nullopt);
    EXPECT_FALSE(short_run.builder.open()) << "cleared all the same";
    EXPECT_TRUE(short_run.builder.closed().empty());

    SpanRun run;
    run.feed(kOpenAtTwo);
    // The time is checked before the span is touched. If NaN cleared it, the valid close at 6.5
    // below would have nothing left to close.
    EXPECT_EQ(run.builder.force_close(kNaN), std::nullopt);
    ASSERT_TRUE(run.builder.open()) << "a NaN time changes nothing";
    const auto span = run.builder.force_close(6.5);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->start, 2.0);
    EXPECT_EQ(span->end, 6.5);
    // The range 6.0 to 7.0 overlaps the last half second of the span from 2.0 to 6.5.
    EXPECT_EQ(run.builder.active_spans_within(6.0, 7.0).size(), 1u);
    EXPECT_TRUE(run.builder.active_spans_within(6.5, 7.0).empty()) << "a span ending at `from` is not active";
    // Each pair would reach the closed span if its bounds were swapped or loosely compared, so an
    // empty result shows that the range itself is refused.
    for (auto [from, to] : {std::pair{7.0, 1.0}, std::pair{kNaN, 7.0}, std::pair{1.0, kInf}})
        EXPECT_TRUE(run.builder.active_spans_within(from, to).empty()) << from << " " << to;
}

TEST(ContinuitySpans, NonFiniteNowChangesNothing) {
    SpanRun run;
    run.feed(kOpenAtTwo);
    run.feed({{WhisperDoubleChevron{}, SignalSource::Whisper, 7.0}});
    ASSERT_EQ(run.closed.size(), 1u);
    // A closed span already exists, so this also shows that a bad time neither returns the old
    // span again nor adds a second copy.
    for (double now : {kNaN, kInf, -kInf}) EXPECT_EQ(run.builder.evaluate(run.log, now), std::nullopt);
    EXPECT_EQ(run.builder.closed().size(), 1u);
}

// ---- Cohesion -----------------------------------------------------------------------------

struct CohesionCase {
    const char* name;
    // Symmetric with ones on the diagonal; with_cosines turns it into one embedding per row, so a
    // case states the similarities and not the vectors.
    std::vector<std::vector<double>> gram;   // pairwise cosines
    std::vector<double> timestamps;
    std::vector<std::uint64_t> ids;          // empty: 1..n
    CohesionVerdict want;
};
void PrintTo(const CohesionCase& c, std::ostream* os) { *os << c.name; }

// Timestamps, and ids when given, are indexed by embedding without a bounds check, so they must be
// at least as long. Without ids the entries are numbered from 1. Signals and confidence are the
// same for all entries, which leaves cosine, time and id as the variables.
std::vector<PendingEntry> entries_of(const std::vector<Embedding>& embeddings, const std::vector<double>& timestamps,
                                     const std::vector<std::uint64_t>& ids = {}) {
    std::vector<PendingEntry> out;
    for (std::size_t i = 0; i < embeddings.size(); ++i)
        out.push_back({.turn_signals = {1}, .id = ids.empty() ? i + 1 : ids[i], .timestamp = timestamps[i],
                       .embedding = embeddings[i], .confidence = 0.9f});
    return out;
}

class Cohesion : public ::testing::TestWithParam<CohesionCase> {};

TEST_P(Cohesion, Verdict) {
    const auto& c = GetParam();
    const auto entries = entries_of(vectors::with_cosines(c.gram), c.timestamps, c.ids);
    EXPECT_EQ(CohesionJudge::score(entries).verdict, c.want);
}

// Three mutually close voices, shared by rows that vary time or ids, so a verdict there can't be
// due to the cosines.
const std::vector<std::vector<double>> kThreeAt09 = {{1, .9, .9}, {.9, 1, .9}, {.9, .9, 1}};

// The over_ rows show that 2 s is too short, 10 s and 60 s are accepted and 61 s is too long. A
// single pair at 0.6 gives Mixed even though the other two are at 0.8, while 0.7 throughout is
// neither verdict. The repeated_id row differs from over_10s only in its ids, so the duplicate
// alone costs it the Coherent verdict.
INSTANTIATE_TEST_SUITE_P(
    Judge, Cohesion,
    ::testing::Values(
        CohesionCase{"two_entries", {{1, .99}, {.99, 1}}, {0, 10}, {}, CohesionVerdict::Insufficient},
        CohesionCase{"over_2s", kThreeAt09, {0, 1, 2}, {}, CohesionVerdict::Insufficient},
        CohesionCase{"over_10s", kThreeAt09, {0, 5, 10}, {}, CohesionVerdict::Coherent},
        CohesionCase{"over_60s", kThreeAt09, {0, 30, 60}, {}, CohesionVerdict::Coherent},
        CohesionCase{"over_61s", kThreeAt09, {0, 30, 61}, {}, CohesionVerdict::Insufficient},
        CohesionCase{"one_pair_at_0_6", {{1, .8, .8}, {.8, 1, .6}, {.8, .6, 1}}, {0, 5, 10}, {},
                     CohesionVerdict::Mixed},
        CohesionCase{"between_mixed_and_coherent", {{1, .7, .7}, {.7, 1, .7}, {.7, .7, 1}}, {0, 5, 10}, {},
                     CohesionVerdict::Insufficient},
        CohesionCase{"repeated_id", kThreeAt09, {0, 5, 10}, {4, 4, 5}, CohesionVerdict::Insufficient}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cohesion, ScoresMeanPercentileAndRate) {
    // The times start at 10, so the span must come from last minus first, 20 - 10 = 10 s, and not
    // from the last timestamp.
    const auto entries = entries_of(vectors::with_cosines({{1, .8, .8}, {.8, 1, .6}, {.8, .6, 1}}), {10, 14, 20});
    const auto s = CohesionJudge::score(entries);
    EXPECT_DOUBLE_EQ(s.span_seconds, 10.0);
    EXPECT_NEAR(s.mean_cosine, (0.8 + 0.8 + 0.6) / 3, 1e-5);
    // With just three pairs the tenth percentile is the lowest one, 0.6, while the mean is about
    // 0.733.
    EXPECT_NEAR(s.p10_cosine, 0.6, 1e-5);
    // Entries per second of span: 3 / 10 = 0.3.
    EXPECT_FLOAT_EQ(s.rate, 0.3f);
    const auto empty = CohesionJudge::score({});
    EXPECT_EQ(empty.verdict, CohesionVerdict::Insufficient);
    // No entries means no span to divide by, and the rate must come out as 0, not NaN.
    EXPECT_EQ(empty.rate, 0.0f);
}

}  // namespace
}  // namespace qv::diarization::wave11
