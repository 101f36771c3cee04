// Acoustic clean-up of live system rows: the 10 ms boundary contrast on synthetic audio, the
// token-shape vocabulary, cuts at internal turns, edge-token moves, unsupported islands and
// child-start continuations. Decision tables give the contrast exactly through a ContrastAt;
// a few cases per rule run the real contrast on synthetic audio.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/acoustic_signals.h"
#include "transcription/live_tokens.h"
#include "support/log_capture.h"
#include "transcription/row_reconciliation/system_row_cleanup.h"

namespace qv::transcription {
namespace {

using live_test::kNaN;
using live_test::tok;
using Tokens = std::vector<TokenTiming>;

// At this rate a frame of 400 samples lasts 25 ms, and frames start 160 samples, or 10 ms, apart.
// The sample counts in the tests below follow from these two numbers.
constexpr double kRate = 16000.0;

// Rounds instead of truncating, so that a product a hair below a whole number still lands on the
// intended sample.
std::size_t sample_at(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kRate)); }

// A 400 Hz tone repeats every 40 samples, so every 10 ms frame of a stretch holds the same
// samples and its statistics are exactly constant. RMS = amplitude / sqrt(2).
void fill_tone(std::vector<float>& out, double from, double to, double amplitude) {
    // One period is enough, as it is indexed by the absolute sample position. The phase thus does
    // not depend on where a stretch starts, and touching stretches join without a jump in phase.
    const auto period = audio::test::sine(400.0, 40, amplitude);
    for (std::size_t i = sample_at(from); i < sample_at(to) && i < out.size(); ++i) out[i] = period[i % 40];
}

// Times are in seconds from the first sample. `rms` is the level wanted after rounding out the
// sine, not its peak.
struct Stretch {
    double from, to, rms;
};

// Silence with tone stretches of the given RMS.
std::vector<float> audio_of(double seconds, const std::vector<Stretch>& stretches) {
    // Starts from digital silence, so the parts between stretches are exact zeros. A later stretch
    // overwrites an earlier one where they overlap.
    std::vector<float> out(sample_at(seconds), 0.0f);
    for (const auto& s : stretches) fill_tone(out, s.from, s.to, s.rms * std::numbers::sqrt2);
    return out;
}

// One instant and the contrast a decision table wants to be measured there.
struct At {
    double t;
    BoundaryContrast c;
};

// The given contrast at these instants, none elsewhere.
ContrastAt contrast_at(std::vector<At> points) {
    // The points are captured by copy because the returned function outlives the argument.
    return [points](double t) {
        // Token times come out of sums and products, so the instant is matched within 1e-9 instead
        // of exactly. The first matching point wins.
        for (const auto& p : points)
            if (std::fabs(p.t - t) < 1e-9) return p.c;
        // An instant that was not listed has no hits and zero contrast, so a cut at an unexpected
        // place cannot be caused by the table.
        return BoundaryContrast{};
    };
}

// For rules that must decide on words and times alone.
const ContrastAt kNoContrast = [](double) { return BoundaryContrast{}; };

// Contiguous tokens of `step` seconds each from `start`.
Tokens run(const std::vector<std::string>& texts, double start, double step, float prob = 0.9f) {
    // The end of one token and the start of the next come from the same expression with the same
    // index, so they are equal to the last bit and no tiny gap or overlap appears between them.
    Tokens out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        out.push_back(tok(texts[i], start + step * i, start + step * (i + 1), prob));
    return out;
}

// The first list is taken by value and extended, so the shared constants passed in stay as they
// are.
Tokens cat(Tokens a, const Tokens& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sets the confidence of the timestamp, which the island rules read separately from the confidence
// of the word.
TokenTiming with_ts(TokenTiming t, float ts_prob) {
    t.ts_prob = ts_prob;
    return t;
}

// A stored row as the session loop holds it; built without validation so bad times survive.
Segment row(Tokens tokens, std::uint32_t seq) {
    // The text is rebuilt from the tokens and the times are those of the first and last token, so
    // the row agrees with its tokens. With no tokens the times keep their defaults.
    Segment s;
    s.sequence_number = seq;
    s.speaker = "Speaker 1";
    s.speaker_index = 1;
    s.audio_source = "system";
    s.text = reconstruct_text(tokens);
    if (!tokens.empty()) {
        s.start_time_seconds = tokens.front().start;
        s.end_time_seconds = tokens.back().end;
    }
    // The move has to come last: text, start and end are all read from `tokens` before it is
    // emptied.
    s.tokens = std::move(tokens);
    return s;
}

std::vector<std::string> texts(const std::vector<Segment>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.text);
    return out;
}

// The angle marks show where each token begins and ends, so a changed split between tokens is seen
// even when the joined text is the same.
std::string token_texts(const Tokens& tokens) {
    std::string out;
    for (const auto& t : tokens) out += "\u2039" + t.text + "\u203a";
    return out;
}

// Everything a clean-up step may change, NaN included.
std::string snapshot(const Segment& s) {
    // Comparing formatted text lets rows with NaN times be equal to themselves, which a comparison
    // of doubles would deny. A field that a step may change has to be listed here, or the
    // "unchanged" checks miss it.
    return fmt::format("{}|{}|{}|{}|{}|{}", s.sequence_number, s.text, token_texts(s.tokens), s.start_time_seconds,
                       s.end_time_seconds, s.confidence);
}

std::vector<std::string> snapshots(const std::vector<Segment>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(snapshot(r));
    return out;
}

// ==== Boundary contrast =====================================================================

struct ContrastCase {
    const char* name;
    std::vector<float> samples;
    // The time of the first sample, on the same clock as `boundary`. The case at 100 and 100.5075
    // must give the same result as the one at 0 and 0.5075.
    double base;
    double boundary;
    BoundaryContrast want;
};

// `hits` counts the features that jump, out of energy, zero crossings and sample-to-sample change,
// and `max` is the largest jump. Input that cannot be measured gives zero for both, which the
// callers read as no turn.
TEST(BoundaryContrast, MeasuresJumpsAcrossTheBoundary) {
    // Silence, then a tone from 0.5 s: a boundary at 0.5075 sees 12 frames a side.
    const auto silence_tone = audio_of(1.0, {{0.5, 1.0, 0.35}});
    auto tone_nan = audio_of(1.0, {{0.0, 0.5, 0.35}});
    // Sample 8000 is 0.5 s, so the tone fills the first half and NaN the second.
    std::fill(tone_nan.begin() + 8000, tone_nan.end(), std::numeric_limits<float>::quiet_NaN());
    // A slice of 399 samples is one short of a single frame. A steady tone has frames to compare
    // but no difference between the sides, and non-finite times are refused before any frame is
    // looked up.
    const std::vector<ContrastCase> cases = {
        {"slice_of_399_samples", std::vector<float>(399, 0.3f), 0.0, 0.0125, {0, 0.0f}},
        {"constant_tone_both_sides", audio_of(1.0, {{0.0, 1.0, 0.35}}), 0.0, 0.5075, {0, 0.0f}},
        {"digital_silence", std::vector<float>(16000, 0.0f), 0.0, 0.5, {0, 0.0f}},
        {"silence_then_tone", silence_tone, 0.0, 0.5075, {3, 2.0f}},
        {"silence_then_tone_after_base", silence_tone, 100.0, 100.5075, {3, 2.0f}},
        // Energy and deltas of NaN frames drop out; zero crossings still count (NaN is negative).
        {"tone_then_nan", tone_nan, 0.0, 0.5075, {1, 2.0f}},
        {"nan_boundary", silence_tone, 0.0, kNaN, {0, 0.0f}},
        {"nan_base", silence_tone, kNaN, 0.5075, {0, 0.0f}},
        {"infinite_boundary", silence_tone, 0.0, INFINITY, {0, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = boundary_contrast_10ms(c.samples, c.base, c.boundary);
        EXPECT_EQ(got.hits, c.want.hits);
        EXPECT_NEAR(got.max, c.want.max, 1e-5);
    }
}

// A single frame on one side is too little to compare, so a boundary near either end of the slice
// reports nothing, however strong the sound is.
TEST(BoundaryContrast, NeedsTwoFramesOnEachSide) {
    // A tone in the first 60 ms: 42 ms after the slice start the before-window holds one frame
    // centre (12.5 ms), at 45 ms two.
    const auto head = audio_of(1.0, {{0.0, 0.06, 0.35}});
    // The second frame centre, at 22.5 ms, is only 19.5 ms before a boundary at 42 ms and does not
    // count. At 45 ms it is 22.5 ms away and does. A strip right next to the boundary is thus left
    // out of the window.
    EXPECT_EQ(boundary_contrast_10ms(head, 0.0, 0.042), BoundaryContrast{});
    EXPECT_GT(boundary_contrast_10ms(head, 0.0, 0.045).max, 2.0f);
    // 16080 samples: the last whole frames are centred at 982.5 and 992.5 ms of a 1005 ms slice.
    const auto tail = audio_of(1.005, {{0.95, 1.005, 0.35}});
    // The mirror image at the end: with the boundary at 963 ms the centre at 982.5 ms is 19.5 ms
    // after it and is left out, and at 960 ms it is 22.5 ms after it and counts.
    EXPECT_EQ(boundary_contrast_10ms(tail, 0.0, 1.005 - 0.042), BoundaryContrast{});
    EXPECT_GT(boundary_contrast_10ms(tail, 0.0, 1.005 - 0.045).max, 1.0f);
}

// A frame belongs to a window by its centre, not by its edges, and the window is given on the
// clock of `base`.
TEST(BoundaryContrast, FrameStatsOnTheTenMillisecondGrid) {
    const std::vector<float> flat(2000, 0.5f);
    struct Case {
        const char* name;
        std::size_t n;
        double base, start, end;
        std::size_t want;
    };
    // Centres lie at 12.5, 22.5, 32.5 ms and so on. A window from 12.5 to 32.5 ms takes three, as
    // both ends count, and one from 12.6 to 32.4 ms takes only the middle one. 560 samples hold
    // two whole frames, starting at 0 and 160, however far the window reaches.
    const std::vector<Case> cases = {
        {"centres_on_both_ends_count", 2000, 0.0, 0.0125, 0.0325, 3},
        {"centres_inside_only", 2000, 0.0, 0.0126, 0.0324, 1},
        {"only_whole_frames", 560, 0.0, 0.0, 10.0, 2},
        {"end_not_after_start", 2000, 0.0, 0.05, 0.05, 0},
        {"window_before_base", 2000, 5.0, 1.0, 4.0, 0},
        {"start_past_the_slice", 2000, 0.0, 50.0, 60.0, 0},
        {"nan_start", 2000, 0.0, kNaN, 0.05, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_frame_stats(std::span(flat).first(c.n), c.base, c.start, c.end).size(), c.want);
    }
    // The per-pair statistics divide by 400, not by the 399 pairs.
    std::vector<float> alternating(400);
    // Each neighbouring pair changes sign and differs by exactly 1.0, so 399 pairs give 399
    // crossings and a summed change of 399. Divided by 400, both come to 0.9975.
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.5f : 0.5f;
    const auto stats = collect_frame_stats(alternating, 0.0, 0.0, 1.0);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_FLOAT_EQ(stats[0].rms, 0.5f);
    EXPECT_FLOAT_EQ(stats[0].zero_crossing_rate, 399.0f / 400.0f);
    EXPECT_FLOAT_EQ(stats[0].mean_abs_delta, 399.0f / 400.0f);
}

// The window is first cut to the slice and then has to hold at least 10 ms, or 160 samples. The
// result is empty otherwise, so a caller can tell "too short" from "silent".
TEST(BoundaryContrast, WindowRms) {
    // Silence, with 0.5 in the last 160 samples of the second.
    std::vector<float> samples(16000, 0.0f);
    // These 160 samples run from 0.99 s to 1.0 s, exactly the shortest window that is accepted.
    std::fill(samples.end() - 160, samples.end(), 0.5f);
    const std::vector<float> flat(16000, 0.5f);
    struct Case {
        const char* name;
        const std::vector<float>* samples;
        double base, start, end;
        std::optional<float> want;
    };
    // From 0.99 to 1.5 s, the cut at the slice end leaves 160 samples and a result; from 0.995 s
    // it leaves 80 and none. A start of 9.0 with base 10.0 is raised to 10.0, leaving 20 ms.
    const std::vector<Case> cases = {
        {"nine_ms_is_too_short", &flat, 0.0, 0.0, 0.009, std::nullopt},
        {"ten_ms_is_enough", &flat, 0.0, 0.0, 0.01, 0.5f},
        {"cut_at_the_slice_end", &samples, 0.0, 0.99, 1.5, 0.5f},
        {"too_little_left_after_the_cut", &samples, 0.0, 0.995, 1.5, std::nullopt},
        {"start_before_base_is_raised", &flat, 10.0, 9.0, 10.02, 0.5f},
        {"end_before_base", &flat, 10.0, 5.0, 9.0, std::nullopt},
        {"end_not_after_start", &flat, 0.0, 0.5, 0.5, std::nullopt},
        {"nan_start", &flat, 0.0, kNaN, 0.5, std::nullopt},
        {"infinite_end", &flat, 0.0, 0.0, INFINITY, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = audio_window_rms(*c.samples, c.base, c.start, c.end);
        // Stops here on a mismatch, so that both optionals hold a value when they are compared
        // below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.want);
        }
    }
}

// These forms appear in the log lines compared word for word further down. Whole seconds keep one
// decimal, and a contrast prints its maximum first and its hit count second.
TEST(BoundaryContrast, LogForms) {
    EXPECT_EQ(format_optional_seconds(0.05), "Some(0.05)");
    EXPECT_EQ(format_optional_seconds(1.0), "Some(1.0)");
    EXPECT_EQ(format_optional_seconds(-0.125), "Some(-0.125)");
    EXPECT_EQ(format_optional_seconds(std::nullopt), "None");
    EXPECT_EQ(format_contrast({2, 1.234f}), "1.23/2");
    EXPECT_EQ(format_contrast({}), "0.00/0");
}

// ==== Row-start and token-shape predicates ===================================================

TEST(RowStart, ReconstructKeepsTrailingSpace) {
    // The space before the first token goes and the one after the last stays, so code that joins
    // or compares row texts cannot count on a trimmed end.
    EXPECT_EQ(reconstruct_text(run({" Hello", ",", " world "}, 0.0, 0.2)), "Hello, world ");
    EXPECT_EQ(reconstruct_text({}), "");
}

// Replacing the tokens recomputes text, times, confidence and text features together and leaves
// the sequence number alone.
TEST(RowStart, ReplaceSegmentTokens) {
    Segment s = row(run({" old", " row"}, 5.0, 0.5), 7);
    ASSERT_TRUE(replace_segment_tokens(
        s, {tok(" Hello", 1.0, 1.3, 0.8f), tok(",", 1.3, 1.35, 0.6f), tok(" world", 1.5, 1.4, 0.7f)}));
    EXPECT_EQ(s.text, "Hello, world");
    EXPECT_DOUBLE_EQ(s.start_time_seconds, 1.0);
    EXPECT_DOUBLE_EQ(s.end_time_seconds, 1.5);   // last end not after its start: its start
    // The mean over all three tokens, the comma included: (0.8 + 0.6 + 0.7) / 3 = 0.7.
    EXPECT_NEAR(s.confidence, 0.7, 1e-6);
    // One of the three tokens is punctuation. The -1 makes missing features fail the comparison
    // instead of reading an empty optional.
    EXPECT_FLOAT_EQ(s.text_features ? s.text_features->punct_density : -1.0f, 1.0f / 3.0f);
    EXPECT_EQ(s.sequence_number, 7u);

    struct Case {
        const char* name;
        Tokens tokens;
    };
    // A row needs visible text, usable times and an end that is not before its start. The no-break
    // space counts as white space, so the second list has no visible text.
    const std::vector<Case> refused = {
        {"empty", {}},
        {"only_white_space", {tok(" ", 1.0, 1.2), tok("\u00a0", 1.2, 1.4)}},
        {"nan_start", {tok(" a", kNaN, 1.2), tok(" b", 1.2, 1.4)}},
        {"ends_before_it_starts", {tok(" a", 2.0, 2.2), tok(" b", 1.0, 1.2)}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Segment r = row(run({" kept", " as", " is"}, 3.0, 0.25), 2);
        const auto before = snapshot(r);
        // A refusal must leave the row whole. The steps that move or trim tokens rely on this to
        // keep a row when its new tokens cannot be used.
        EXPECT_FALSE(replace_segment_tokens(r, c.tokens));
        EXPECT_EQ(snapshot(r), before);
    }
}

// The word count is reported for incomplete units too, so callers can use it without looking at
// `complete` first.
TEST(RowStart, ShortTerminalUnitStats) {
    struct Case {
        const char* name;
        Tokens tokens;
        bool first_unit_only;
        bool complete;
        std::size_t words;
    };
    // A unit is complete when it ends a sentence, has more than one and fewer than seven words,
    // and lasts less than 3 s. The seven-word case lasts only 2.1 s, so its length in words
    // refuses it; the three-word case lasting 3.0 s is refused by its duration.
    const std::vector<Case> cases = {
        {"okay_thanks", {tok(" Okay", 0.0, 0.3), tok(" thanks", 0.3, 0.6), tok(".", 0.6, 0.7)}, false, true, 2},
        {"one_word", {tok(" Yes.", 0.0, 0.5)}, false, false, 1},
        {"seven_words", run({" We", " will", " look", " at", " it", " next", " week."}, 0.0, 0.3), false, false, 7},
        {"three_seconds", run({" We", " will", " see."}, 0.0, 1.0), false, false, 3},
        {"no_terminal", run({" We", " will", " see"}, 0.0, 0.3), false, false, 3},
        {"first_unit_only", run({" Right.", " Then", " we", " go."}, 0.0, 0.3), true, false, 1},
        {"whole_run", run({" Right.", " Then", " we", " go."}, 0.0, 0.3), false, true, 4},
        // Token by token: a word split over two tokens counts twice.
        {"split_word", run({" Hel", "lo", " there."}, 0.0, 0.3), false, true, 3},
        {"nan_start_skipped", {tok(" We", kNaN, 0.3), tok(" will", 0.3, 0.6), tok(" see.", 0.6, 0.9)}, false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With `first_unit_only` counting stops at the first sentence end: "Right. Then we go." is
        // then the single word "Right." and incomplete, while the whole run has four words and is
        // complete.
        const auto got = complete_short_terminal_unit_stats(c.tokens, c.first_unit_only);
        EXPECT_EQ(got.complete, c.complete);
        EXPECT_EQ(got.words, c.words);
    }
}

TEST(RowStart, InitialTerminalUnitBounds) {
    // The bare mark has a probability of 0.1. Counting it would pull the mean to 0.5; without it
    // the mean is (0.6 + 0.8) / 2 = 0.7.
    const auto bounds =
        initial_terminal_unit_bounds(Tokens{tok(" Okay", 0.0, 0.3, 0.6f), tok(" thanks", 0.3, 0.6, 0.8f),
                                            tok(".", 0.7, 0.75, 0.1f), tok(" Bye.", 1.0, 1.2)});
    ASSERT_TRUE(bounds);
    EXPECT_DOUBLE_EQ(bounds->start, 0.0);
    EXPECT_DOUBLE_EQ(bounds->end, 0.75);        // the bare mark ends the sentence
    EXPECT_FLOAT_EQ(bounds->mean_prob, 0.7f);   // lexical tokens only
    // Without a sentence end, or with one whose end time is NaN, there are no bounds to give.
    EXPECT_FALSE(initial_terminal_unit_bounds(run({" no", " end"}, 0.0, 0.3)));
    EXPECT_FALSE(initial_terminal_unit_bounds(Tokens{tok(" Now.", 1.0, kNaN), tok(" ok", 1.0, 1.2)}));
    EXPECT_FALSE(initial_terminal_unit_bounds(Tokens{}));
}

TEST(RowStart, PrefixFlowsIntoSentence) {
    // The prefix ends at 0.45 and the rest starts at 0.55, so the two are 0.1 s apart and the rest
    // begins in lower case.
    const Tokens prefix = {tok(" so", 0.0, 0.2), tok(" we", 0.25, 0.45)};
    const Tokens rest = {tok(" can", 0.55, 0.75), tok(" start", 0.8, 1.1), tok(" now.", 1.15, 1.5)};
    // Moves start and end by the same amount, so only the gap to the prefix changes and not the
    // length of any token.
    auto shifted = [](Tokens t, double by) {
        for (auto& x : t) {
            x.start += by;
            x.end += by;
        }
        return t;
    };
    struct Case {
        const char* name;
        Tokens prefix, rest;
        bool want;
    };
    // Each refused case changes one property of the accepted one. Shifting the rest by 0.5 s
    // widens the gap from 0.1 to 0.6 s.
    const std::vector<Case> cases = {
        {"runs_on", prefix, rest, true},
        {"capitalised", prefix, {tok(" Can", 0.55, 0.75), rest[1], rest[2]}, false},
        {"gap_0.6", prefix, shifted(rest, 0.5), false},
        {"prefix_ends_a_sentence", {prefix[0], tok(" we.", 0.25, 0.45)}, rest, false},
        {"one_word_prefix", {prefix[1]}, rest, false},
        {"no_sentence_end", prefix, {rest[0], rest[1]}, false},
        {"empty_rest", prefix, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nonterminal_prefix_flows_to_terminal_unit(c.prefix, c.rest), c.want);
    }
}

// ==== Splits at acoustic turns =================================================================

struct SplitCase {
    const char* name;
    Tokens tokens;
    // Instants not listed here have zero contrast, so the cuts a case can make are limited to
    // these.
    std::vector<At> contrast;
    std::vector<std::string> want;   // empty: no split
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. It names a failing case instead of dumping its contents.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTurns : public ::testing::TestWithParam<SplitCase> {};

// The parent is only read: the pieces come back as new rows, or as nothing when no cut is allowed.
TEST_P(SplitTurns, CutsWhereTheRulesAllow) {
    const auto& c = GetParam();
    const Segment parent = row(c.tokens, 4);
    const auto before = snapshot(parent);
    const auto children = split_segment_on_internal_acoustic_turns(parent, contrast_at(c.contrast));
    EXPECT_EQ(snapshot(parent), before);
    if (c.want.empty()) {
        // The message dereferences `children`, which is sound only because googletest evaluates it
        // on failure, and failure here means the value is present.
        EXPECT_FALSE(children) << ::testing::PrintToString(texts(*children));
        return;
    }
    ASSERT_TRUE(children);
    EXPECT_EQ(texts(*children), c.want);
    // The first piece keeps the speaker of the parent. The later ones start after a supposed
    // change of voice, so they are pending with index -1 until a speaker is assigned.
    EXPECT_EQ((*children)[0].speaker, "Speaker 1");
    for (std::size_t i = 1; i < children->size(); ++i) {
        EXPECT_EQ((*children)[i].speaker, "(pending)");
        EXPECT_EQ((*children)[i].speaker_index, -1);
    }
}

// The pause runs from 0.6 to 0.8 s, and both sides end as sentences. For such a short exchange one
// hit is enough, but the contrast has to be above 1.5.
const Tokens kExchange = {tok(" Thank", 0.0, 0.3), tok(" you.", 0.3, 0.6), tok(" Sure", 0.8, 1.0),
                          tok(",", 1.0, 1.05),     tok(" go", 1.1, 1.3),   tok(" ahead.", 1.3, 1.7)};

// Works on a copy, so a case can change one token of a shared constant. The index is not checked
// and has to be in range.
Tokens with_prob(Tokens t, std::size_t i, float prob) {
    t[i].prob = prob;
    return t;
}

Tokens with_text(Tokens t, std::size_t i, std::string text) {
    t[i].text = std::move(text);
    return t;
}

// The two-word head ends at 0.7 s and the next word starts at 0.9 s. Only the case of its first
// letter decides between the two tests that use it.
const Tokens kLowerHead = cat(run({" and", " then."}, 0.0, 0.35), run({" We", " should", " go", " now."}, 0.9, 0.3));
// Four confident words, then a confident lower-case word 0.15 s later.
const Tokens kLowerAfterPause =
    cat(run({" We", " looked", " at", " it"}, 0.0, 0.25), run({" then", " we", " moved", " on"}, 1.15, 0.25));
// The same pause and tail, but three words instead of four over the same 1.0 s. This head can be
// cut from the lower-case word, though only with three hits; two hits at the same 2.5 are not
// enough.
const Tokens kLowerAfterPauseMarginal =
    cat(run({" We", " looked", " closely"}, 0.0, 1.0 / 3.0), run({" then", " we", " moved", " on"}, 1.15, 0.25));
// The head ends at 1.2 s with a comma and the tail starts 0.4 s later. The comma says the sentence
// goes on, and that outweighs even three hits at 3.0.
const Tokens kCommaHead =
    cat(run({" We", " tried", " it", " so,"}, 0.0, 0.3), run({" then", " we", " left", " early"}, 1.6, 0.3));
// There is no sentence end before "Then", which starts 0.3 s later. At a probability of 0.9 the
// capitalised word blocks the cut, and at 0.8 it does not.
const Tokens kTitleAfterPause =
    cat(run({" We", " went", " there", " today"}, 0.0, 0.375), run({" Then", " it", " rained", " hard"}, 1.8, 0.3));
// Four words, a three-word interjection in another voice, then four more words.
const Tokens kIsland = {tok(" We", 0.0, 0.3),      tok(" need", 0.3, 0.6),         tok(" the", 0.6, 0.8),
                        tok(" numbers", 0.8, 1.2), tok(" yeah", 1.3, 1.5),         tok(" that's", 1.5, 1.7),
                        tok(" right", 1.7, 2.0),   tok(" Before", 2.1, 2.4, 0.6f), tok(" the", 2.4, 2.6),
                        tok(" end", 2.6, 2.9),     tok(" today", 2.9, 3.2)};

// Most entries come in pairs that differ in one property, so a failure points to one rule. The
// names become test names, so they have to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitTurns,
    ::testing::Values(
        SplitCase{"short_exchange_at_1_6", kExchange, {{0.8, {1, 1.6f}}}, {"Thank you.", "Sure, go ahead."}},
        SplitCase{"short_exchange_at_1_5", kExchange, {{0.8, {1, 1.5f}}}, {}},
        SplitCase{"lower_case_two_word_head_stays", kLowerHead, {{0.9, {3, 3.0f}}}, {}},
        SplitCase{"capital_two_word_head_goes",
                  with_text(kLowerHead, 0, " And"),
                  {{0.9, {3, 3.0f}}},
                  {"And then.", "We should go now."}},
        SplitCase{"confident_lower_word_after_0_15", kLowerAfterPause, {{1.15, {3, 2.5f}}}, {}},
        SplitCase{"marginal_strong",
                  kLowerAfterPauseMarginal,
                  {{1.15, {3, 2.5f}}},
                  {"We looked closely", "then we moved on"}},
        SplitCase{"marginal_needs_strong", kLowerAfterPauseMarginal, {{1.15, {2, 2.5f}}}, {}},
        SplitCase{"comma_veto", kCommaHead, {{1.6, {3, 3.0f}}}, {}},
        SplitCase{"no_comma_no_veto",
                  with_text(kCommaHead, 3, " so"),
                  {{1.6, {3, 3.0f}}},
                  {"We tried it so", "then we left early"}},
        SplitCase{"title_case_veto", kTitleAfterPause, {{1.8, {2, 3.0f}}}, {}},
        SplitCase{"title_case_at_0_8",
                  with_prob(kTitleAfterPause, 4, 0.8f),
                  {{1.8, {2, 3.0f}}},
                  {"We went there today", "Then it rained hard"}},
        SplitCase{"island_in_and_out",
                  kIsland,
                  {{1.3, {2, 1.6f}}, {2.1, {2, 1.6f}}},
                  {"We need the numbers", "yeah that's right", "Before the end today"}},
        SplitCase{"three_tokens", run({" Yes.", " No", " way."}, 0.0, 0.5), {{0.5, {3, 3.0f}}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitTurnsAudio, RealContrastCutsAtAVoiceChange) {
    // The exchange is moved 1 s later to leave audio ahead of it, and the turn falls at 1.8 s,
    // where the second voice starts.
    Tokens tokens = kExchange;
    for (auto& t : tokens) {
        t.start += 1.0;
        t.end += 1.0;
    }
    const Segment parent = row(tokens, 3);
    // Voice A, a pause, voice B: the pause before "Sure" makes every feature jump.
    const auto turn = audio_of(3.0, {{1.0, 1.6, 0.2}, {1.8, 2.8, 0.05}});
    // The last argument is the time of the first sample; the tokens here count from the start of
    // the audio, so it is 0.
    const auto children = split_segment_on_internal_acoustic_turns(parent, turn, 0.0);
    ASSERT_TRUE(children);
    EXPECT_EQ(texts(*children), (std::vector<std::string>{"Thank you.", "Sure, go ahead."}));
    // One steady sound throughout: nothing to cut at.
    EXPECT_FALSE(split_segment_on_internal_acoustic_turns(parent, audio_of(3.0, {{0.0, 3.0, 0.2}}), 0.0));
    // Too little audio to measure anything.
    EXPECT_FALSE(split_segment_on_internal_acoustic_turns(parent, std::span(turn).first(399), 0.0));
}

// The rule for cutting off a short closing sentence such as "Thanks all.", which is too short to
// be treated like a full tail.
TEST(SplitTurnsTail, ShortSentenceAfterASentence) {
    // The first sentence ends at 1.0 s and the short one starts 0.2 s later at index 3, which is
    // the cut tested in every case.
    const Tokens base = cat(run({" We", " are", " done."}, 0.0, 1.0 / 3.0), run({" Thanks", " all."}, 1.2, 0.3));
    struct Case {
        const char* name;
        Tokens tokens;
        BoundaryContrast c;
        bool want;
    };
    // Contrast has to be above 1.5, the tail has to start with a capital, and the pause must not
    // be long: 0.2 s passes and 0.9 s does not. A tail that goes on for five more words after its
    // sentence is no short sentence either.
    const std::vector<Case> cases = {
        {"distinct_short_sentence", base, {1, 1.6f}, true},
        {"contrast_too_weak", base, {1, 1.5f}, false},
        {"lower_case_start", with_text(base, 3, " thanks"), {1, 1.6f}, false},
        {"long_pause",
         cat(run({" We", " are", " done."}, 0.0, 1.0 / 3.0), run({" Thanks", " all."}, 1.9, 0.3)),
         {1, 1.6f},
         false},
        {"drags_a_long_run", cat(base, run({" and", " then", " some", " more", " words"}, 1.8, 0.2)), {1, 1.6f}, false},
        {"head_without_words",
         cat(run({".", ".", "."}, 0.0, 0.3), run({" Thanks", " all."}, 1.2, 0.3)),
         {1, 1.6f},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The contrast is placed at the token's own start, so the long-pause case gets its
        // contrast too and is refused for the pause alone.
        EXPECT_EQ(short_terminal_tail_split_allowed(c.tokens, 0, 3, contrast_at({{c.tokens[3].start, c.c}})), c.want);
    }
}

// ==== Unstable edge tokens =====================================================================

struct EdgeCase {
    // Two neighbouring rows before the step and the texts expected after it.
    const char* name;
    Tokens left, right;
    std::string want_left, want_right;   // empty: unchanged
};

// After the full stop two words remain at 0.5. They end at 1.3 s, just 0.05 s before the next row
// begins with "do you think?", and complete its sentence.
const Tokens kAgreeTail = {tok(" We", 0.0, 0.3), tok(" agree.", 0.3, 0.7), tok(" So", 0.9, 1.1, 0.5f),
                           tok(" what", 1.1, 1.3, 0.5f)};
const Tokens kThink = run({" do", " you", " think?"}, 1.35, 0.2);

// Levels out the word confidence, so a case can test stability without touching words or times.
Tokens all_prob(Tokens t, float prob) {
    for (auto& x : t) x.prob = prob;
    return t;
}

// A move takes tokens from the end of the left row to the front of the right one. Either both rows
// change or neither does.
TEST(EdgeTokens, MovesUnstableTailsOnly) {
    // After a sentence end, up to two unfinished words may move, and one at 0.6 is enough to take
    // both along. With no sentence end only the last word may go: at 0.5 against a head of 0.9 it
    // moves, at 0.7 against 0.75 it stays, as does one lasting 0.7 s. A right row of two words
    // receives nothing.
    const std::vector<EdgeCase> cases = {
        {"weak_tail_moves", kAgreeTail, kThink, "We agree.", "So what do you think?"},
        {"stable_tail_stays", all_prob(kAgreeTail, 0.9f), kThink, "", ""},
        {"one_shaky_tail_word_moves", with_prob(all_prob(kAgreeTail, 0.9f), 3, 0.6f), kThink, "We agree.",
         "So what do you think?"},
        {"three_word_tail_stays",
         {kAgreeTail[0], kAgreeTail[1], tok(" So", 0.9, 1.1, 0.4f), tok(" what", 1.1, 1.3, 0.4f),
          tok(" now", 1.3, 1.35, 0.4f)},
         run({" do", " you", " think?"}, 1.4, 0.2),
         "",
         ""},
        {"question_end_stays", with_text(kAgreeTail, 3, " what?"), kThink, "", ""},
        {"two_word_right_row", kAgreeTail, run({" do", " you?"}, 1.35, 0.2), "", ""},
        {"last_word_moves", cat(run({" I", " think", " that"}, 0.0, 0.3), {tok(" maybe", 0.9, 1.3, 0.5f)}),
         run({" we", " should", " go"}, 1.4, 0.3), "I think that", "maybe we should go"},
        {"last_word_as_sure_as_its_head",
         cat(run({" I", " think", " that"}, 0.0, 0.3, 0.75f), {tok(" maybe", 0.9, 1.3, 0.7f)}),
         run({" we", " should", " go"}, 1.4, 0.3), "", ""},
        {"long_last_word_stays", cat(run({" I", " think", " that"}, 0.0, 0.3), {tok(" maybe", 0.9, 1.6, 0.5f)}),
         run({" we", " should", " go"}, 1.7, 0.3), "", ""},
        {"refused_rebuild", kAgreeTail, {kThink[0], kThink[1], tok(" think?", kNaN, kNaN)}, "", ""},
        {"empty_right_row", kAgreeTail, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs(true);
        std::vector<Segment> rows = {row(c.left, 1), row(c.right, 2)};
        const auto before = snapshots(rows);
        normalize_adjacent_child_edge_ownership(rows);
        const auto lines = logs.lines_starting("[turn-stream] rehomed unstable internal tail");
        if (c.want_left.empty()) {
            // Covers the refused rebuild as well: the NaN times of the right row must not leave
            // the left one already shortened.
            EXPECT_EQ(snapshots(rows), before);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(rows[0].text, c.want_left);
        EXPECT_EQ(rows[1].text, c.want_right);
        // The start of the right row has to follow the tokens it received, or the row would begin
        // later than its own first word.
        EXPECT_DOUBLE_EQ(rows[1].start_time_seconds, rows[1].tokens.front().start);
        EXPECT_EQ(lines.size(), 1u);
    }
}

TEST(EdgeTokens, LogLineNamesBothRows) {
    test::LogCapture logs(true);
    std::vector<Segment> rows = {row(kAgreeTail, 5), row(kThink, 6)};
    normalize_adjacent_child_edge_ownership(rows);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "[turn-stream] rehomed unstable internal tail seq=5 next_seq=6 left_before=\"We agree. "
                  "So what\" right_before=\"do you think?\" left_after=\"We agree.\" right_after=\"So what "
                  "do you think?\""}));
    // Confidence is recomputed over the five tokens the row now holds: (0.5 + 0.5 + 2.7) / 5 =
    // 0.74.
    EXPECT_NEAR(rows[1].confidence, (0.5 + 0.5 + 0.9 * 3) / 5, 1e-6);
}

// ‹ Okay.› at 0.4, then a sentence; the previous stored row ends 0.3 s into this one.
const Tokens kOkayPrefix =
    cat({tok(" Okay.", 10.0, 10.3, 0.4f)}, run({" So", " the", " plan", " is", " simple."}, 10.4, 0.25));

// A short opening sentence that lies under the end of the previous row may be an echo of it. It
// goes when it is weakly decoded, unless the audio shows a real start there.
TEST(EdgeTokens, TrimsWeakOverlappingPrefix) {
    struct Case {
        const char* name;
        Tokens tokens;
        bool enabled;
        double overlap_end;
        std::vector<At> contrast;
        std::string want;   // empty: unchanged
    };
    // At 0.5 the word is kept by two hits when its onset of 2.5 stands against 1.9 at the next
    // sentence; against 2.0 it goes, and so it does with one hit. The opening sentence has to end
    // within the first five tokens: a stop at index 4 is trimmed, at index 5 not. An overlap of
    // 0.02 s does not count as one.
    const std::vector<Case> cases = {
        {"weak_prefix_goes", kOkayPrefix, true, 10.3, {}, "So the plan is simple."},
        {"real_onset_keeps_a_fair_word",
         with_prob(kOkayPrefix, 0, 0.5f),
         true,
         10.3,
         {{10.0, {2, 2.5f}}, {10.4, {3, 1.9f}}},
         ""},
        // Below 0.42 no onset keeps the word.
        {"onset_cannot_keep_a_very_weak_word",
         kOkayPrefix,
         true,
         10.3,
         {{10.0, {2, 2.5f}}, {10.4, {3, 1.9f}}},
         "So the plan is simple."},
        {"onset_no_sharper_than_the_sentence",
         with_prob(kOkayPrefix, 0, 0.5f),
         true,
         10.3,
         {{10.0, {2, 2.5f}}, {10.4, {3, 2.0f}}},
         "So the plan is simple."},
        {"onset_on_one_feature",
         with_prob(kOkayPrefix, 0, 0.5f),
         true,
         10.3,
         {{10.0, {1, 2.5f}}},
         "So the plan is simple."},
        {"disabled", kOkayPrefix, false, 10.3, {}, ""},
        {"three_tokens", {kOkayPrefix[0], kOkayPrefix[1], kOkayPrefix[2]}, true, 10.3, {}, ""},
        {"no_overlap", kOkayPrefix, true, 10.02, {}, ""},
        {"nan_overlap_end", kOkayPrefix, true, kNaN, {}, ""},
        {"confident_prefix", with_prob(kOkayPrefix, 0, 0.9f), true, 10.3, {}, ""},
        {"stop_at_index_4",
         cat(run({" Oh", ",", " well", " okay", "."}, 10.0, 0.08, 0.4f), run({" So", " the", " plan"}, 10.45, 0.2)),
         true,
         10.3,
         {},
         "So the plan"},
        {"stop_at_index_5",
         cat(run({" Oh", ",", " well", ",", " okay", "."}, 10.0, 0.07, 0.4f),
             run({" So", " the", " plan"}, 10.45, 0.2)),
         true,
         10.3,
         {},
         ""},
        {"refused_rebuild", cat(kOkayPrefix, {tok(" now", kNaN, kNaN)}), true, 10.3, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segment s = row(c.tokens, 1);
        const auto before = snapshot(s);
        // The row is edited in place and the result says whether that happened, so false has to
        // mean that nothing changed.
        const bool trimmed =
            trim_unstable_leading_overlap_prefix_from_segment(s, c.enabled, contrast_at(c.contrast), c.overlap_end);
        EXPECT_EQ(trimmed, !c.want.empty());
        if (c.want.empty()) {
            EXPECT_EQ(snapshot(s), before);
            continue;
        }
        EXPECT_EQ(s.text, c.want);
        EXPECT_DOUBLE_EQ(s.start_time_seconds, s.tokens.front().start);
    }
}

TEST(EdgeTokens, TrimWithRealContrast) {
    // Steady sound over the whole row: no onset at its start, so the weak prefix goes.
    const auto steady = audio_of(4.0, {{0.0, 4.0, 0.2}});
    Segment s = row(kOkayPrefix, 1);
    // Two times follow the audio: first the end of the previous row, then the time of the first
    // sample. With base 9.0 the row starts 1 s into the slice; swapping them would measure at the
    // wrong place.
    EXPECT_TRUE(trim_unstable_leading_overlap_prefix_from_segment(s, true, steady, 10.3, 9.0));
    EXPECT_EQ(s.text, "So the plan is simple.");
    EXPECT_DOUBLE_EQ(s.start_time_seconds, 10.4);
}

// ==== Unsupported decoded islands ==============================================================

// ‹ you› ‹ know› over near-silence with no timestamp confidence.
const Tokens kYouKnow = {with_ts(tok(" you", 0.0, 0.1), 0.02f), with_ts(tok(" know", 0.1, 1.4), 0.02f)};
// Starts 0.2 s after the doubtful row ends, with a capital, high confidence and a full stop. It is
// the supported neighbour that the other row is judged against.
const Tokens kHello = {tok(" Hello", 1.6, 2.0), tok(" everyone.", 2.0, 2.4)};
// The first row lies over sound at 0.004 and the second at 0.2, a factor of 50. The loud audio
// below gives both the same level and so takes away the evidence.
const auto kQuietThenLoud = audio_of(3.0, {{0.0, 1.5, 0.004}, {1.6, 3.0, 0.2}});
const auto kLoud = audio_of(3.0, {{0.0, 3.0, 0.2}});

// A row counts as unsupported only when several signs agree: weak timestamps, quiet audio and a
// confident sentence right after it. Any one of them missing keeps the row.
TEST(Islands, ChildBeforeSupportedChild) {
    struct Case {
        const char* name;
        Tokens child, next;
        const std::vector<float>* audio;
        bool cleanup;
        bool want;
    };
    // Two words with 1.05 s of nothing between them, weak in both word and timestamp confidence.
    const Tokens sparse = {with_ts(tok(" So", 0.0, 0.3, 0.6f), 0.02f), with_ts(tok(" yeah.", 1.35, 1.55, 0.6f), 0.02f)};
    // The clean-up flag widens the rule: rows that end a sentence are considered only when it is
    // set, while the unpunctuated row goes without it. The next row may be 0.2 s away but not 0.4
    // s.
    const std::vector<Case> cases = {
        {"quiet_unpunctuated", kYouKnow, kHello, &kQuietThenLoud, false, true},
        {"loud_unpunctuated", kYouKnow, kHello, &kLoud, false, false},
        {"next_not_confident", kYouKnow, all_prob(kHello, 0.65f), &kQuietThenLoud, true, false},
        {"timestamps_supported",
         {with_ts(kYouKnow[0], 0.4f), with_ts(kYouKnow[1], 0.2f)},
         kHello,
         &kQuietThenLoud,
         true,
         false},
        {"next_lower_case", kYouKnow, with_text(kHello, 0, " hello"), &kQuietThenLoud, true, false},
        {"gap_too_long",
         kYouKnow,
         {tok(" Hello", 1.8, 2.2), tok(" everyone.", 2.2, 2.6)},
         &kQuietThenLoud,
         true,
         false},
        {"punctuated_outside_cleanup", with_text(kYouKnow, 1, " know."), kHello, &kQuietThenLoud, false, false},
        {"punctuated_weak_final", with_text(kYouKnow, 1, " know."), kHello, &kQuietThenLoud, true, true},
        {"sparse_over_quiet", sparse, kHello, &kQuietThenLoud, true, true},
        {"sparse_over_loud", sparse, kHello, &kLoud, true, false},
        {"sparse_outside_cleanup", sparse, kHello, &kQuietThenLoud, false, false},
        {"one_token_child", {kYouKnow[1]}, kHello, &kQuietThenLoud, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unsupported_asr_child_before_supported_child(c.child, c.next, *c.audio, 0.0, c.cleanup), c.want);
    }
    // 399 samples do not fill a frame. Without a measurement there is no proof of quiet, so the
    // row stays.
    EXPECT_FALSE(unsupported_asr_child_before_supported_child(kYouKnow, kHello, std::span(kQuietThenLoud).first(399),
                                                              0.0, true));
}

TEST(Islands, DropsIslandsButNeverTheLastRow) {
    test::LogCapture logs(true);
    auto kept = drop_unsupported_asr_island_children({row(kYouKnow, 1), row(kHello, 2)}, kQuietThenLoud, 0.0);
    EXPECT_EQ(texts(kept), (std::vector<std::string>{"Hello everyone."}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[turn-stream] dropped unsupported asr island seq=1 next_seq=2 left=\"you know\" "
                                "right=\"Hello everyone.\""}));
    logs.clear();

    // The island alone, or last, stays.
    EXPECT_EQ(drop_unsupported_asr_island_children({row(kYouKnow, 1)}, kQuietThenLoud, 0.0).size(), 1u);
    // Here the doubtful row is last. It has no later row to be judged against, so it is kept
    // despite the quiet audio.
    const Tokens earlier = run({" Right", " then."}, -2.0, 0.5);
    EXPECT_EQ(drop_unsupported_asr_island_children({row(earlier, 1), row(kYouKnow, 2)}, kQuietThenLoud, 0.0).size(),
              2u);

    // A and B islands, C confident: B is judged against C and goes; A against B, which is no
    // sentence, and stays.
    const auto abc_audio = audio_of(4.5, {{0.0, 3.1, 0.004}, {3.2, 4.5, 0.2}});
    // Starts 0.2 s after the first island and ends 0.2 s before the confident row, so the
    // distances alone would allow both pairs to be compared.
    const Tokens b = {with_ts(tok(" I", 1.6, 1.7), 0.02f), with_ts(tok(" mean", 1.7, 3.0), 0.02f)};
    const Tokens c = {tok(" Hello", 3.2, 3.6), tok(" everyone.", 3.6, 4.0)};
    // Each row is compared with the neighbour it had on entry. The middle row still stands next to
    // the first one in that comparison although it is dropped itself.
    kept = drop_unsupported_asr_island_children({row(kYouKnow, 1), row(b, 2), row(c, 3)}, abc_audio, 0.0);
    EXPECT_EQ(texts(kept), (std::vector<std::string>{"you know", "Hello everyone."}));
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(Islands, SparseLowSupport) {
    struct Case {
        const char* name;
        Tokens tokens;
        bool want;
    };
    // Spread or slow speech is not enough by itself; it has to come with weak confidence in the
    // words or in the final timestamp. The spread case has a gap of 1.05 s, the slow one words of
    // 1.0 and 1.8 s, while the compact one has a gap of only 0.05 s.
    const std::vector<Case> cases = {
        {"spread_and_weak", {tok(" So", 0.0, 0.3, 0.6f), tok(" yeah.", 1.35, 1.55, 0.6f)}, true},
        {"spread_weak_final_timestamp", {tok(" So", 0.0, 0.3), with_ts(tok(" yeah.", 1.35, 1.55), 0.05f)}, true},
        {"spread_but_confident",
         {with_ts(tok(" So", 0.0, 0.3), 0.5f), with_ts(tok(" yeah.", 1.35, 1.55), 0.5f)},
         false},
        {"slow_words", {tok(" So", 0.0, 1.0, 0.6f), tok(" yeah.", 1.2, 3.0, 0.6f)}, true},
        {"compact", {tok(" So", 0.0, 0.3, 0.6f), tok(" yeah.", 0.35, 0.6, 0.6f)}, false},
        {"five_words", run({" So", " yeah", " that", " is", " it."}, 0.0, 1.5, 0.6f), false},
        {"no_terminal", {tok(" So", 0.0, 0.3, 0.6f), tok(" yeah", 1.35, 1.55, 0.6f)}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unsupported_terminal_child_has_sparse_low_support(c.tokens), c.want);
    }
}

// The level under the island is compared with that of the next row from 1.6 to 2.4 s, so the rule
// works the same for quiet and loud recordings.
TEST(Islands, SparseIslandAudioSupport) {
    const Tokens island = {tok(" So", 0.0, 0.3), tok(" yeah.", 1.0, 1.4)};
    // A level of 0.05 against 0.2 is a quarter, and that still counts as weak support.
    const auto softer = audio_of(3.0, {{0.0, 1.5, 0.05}, {1.6, 3.0, 0.2}});
    EXPECT_TRUE(sparse_terminal_island_has_weak_audio_support(island, kQuietThenLoud, 0.0, 1.6, 2.4));
    EXPECT_TRUE(sparse_terminal_island_has_weak_audio_support(island, softer, 0.0, 1.6, 2.4));
    EXPECT_FALSE(sparse_terminal_island_has_weak_audio_support(island, kLoud, 0.0, 1.6, 2.4));
    // The reference window lasts 5 ms, below the 10 ms an RMS needs, so no comparison is possible
    // and the answer is no.
    EXPECT_FALSE(sparse_terminal_island_has_weak_audio_support(island, kQuietThenLoud, 0.0, 1.6, 1.605));
    EXPECT_FALSE(
        sparse_terminal_island_has_weak_audio_support(run({".", "?"}, 0.0, 0.5), kQuietThenLoud, 0.0, 1.6, 2.4));
}

TEST(Islands, UnsupportedTailStart) {
    // Six words over 3.0 s, long enough to stand as a sentence of its own. The tail starts at 3.1
    // s, so the index expected for the cut is 6.
    const Tokens sentence = run({" We", " need", " to", " look", " at", " this."}, 0.0, 0.5);
    struct Case {
        const char* name;
        Tokens tokens;
        std::optional<std::size_t> want;
    };
    // The tail has to be a weak, capitalised, finished sentence after a first one of some length.
    // Three words before it are too few, and a run with a single sentence has no tail to report.
    const std::vector<Case> cases = {
        {"weak_okay_bye", cat(sentence, run({" Okay", " bye."}, 3.1, 0.3, 0.5f)), 6},
        {"confident_okay_bye", cat(sentence, run({" Okay", " bye."}, 3.1, 0.3, 0.9f)), std::nullopt},
        {"lower_case_tail", cat(sentence, run({" okay", " bye."}, 3.1, 0.3, 0.5f)), std::nullopt},
        {"short_first_sentence",
         cat(run({" We", " need", " this."}, 0.0, 0.5), run({" Okay", " bye."}, 1.6, 0.3, 0.5f)), std::nullopt},
        {"four_tokens_one_sentence", run({" We", " went", " home", " today."}, 0.0, 0.4), std::nullopt},
        {"open_end", cat(sentence, run({" Okay", " bye"}, 3.1, 0.3, 0.5f)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unsupported_sparse_terminal_tail_start_index(c.tokens), c.want);
    }
}

// ==== Child-start continuations ================================================================

// An eight-word sentence of 3.5 s, so it is no short unit of its own.
const Tokens kStore = run({" We", " drove", " over", " to", " see", " the", " new", " store."}, 0.0, 0.4375);
// Starts 0.0625 s after the sentence before it, which ends at 8 * 0.4375 = 3.5 s. These times are
// exact in binary, so the gap can be compared without a tolerance.
const Tokens kLeft = run({" and", " then", " we", " left."}, 3.5625, 0.25);

struct EvidenceCase {
    const char* name;
    Tokens prev, child;
    std::vector<At> contrast;
    RowStartVerdict want;
    // Set when the verdict rests on a sentence mark too uncertain to be taken as an end.
    bool weak_punct = false;
};

TEST(Continuations, StartEvidence) {
    // Splits the full stop off into a token of its own, so that the rules are tested with the mark
    // attached to the word and standing alone.
    const Tokens store_bare = cat(with_text(Tokens(kStore.begin(), kStore.end()), 7, " store"), {tok(".", 3.5, 3.52)});
    const Tokens weak_stop =
        cat(with_text(Tokens(kStore.begin(), kStore.end()), 7, " store"), {tok(".", 3.5, 3.55, 0.5f)});
    // A comma carries the sentence over a gap of 0.3 s and against three hits at 3.0; without one,
    // two hits at 1.5 make a turn and a gap of 0.4 s is too wide. A stop at 0.5 lets even a
    // capital "And" continue, a stop at 0.9 does not. Neutral means there is no proof either way.
    const std::vector<EvidenceCase> cases = {
        {"closing_word_continues", kStore, kLeft, {}, RowStartVerdict::Continuation},
        {"lone_short_sentence",
         run({" We", " went", " to", " the", " store."}, 0.5, 0.6),
         kLeft,
         {},
         RowStartVerdict::Neutral},
        {"attached_stop",
         store_bare,
         run({" and", " then", " we", " left."}, 3.6, 0.25),
         {},
         RowStartVerdict::Continuation},
        {"comma_run_on_beats_contrast",
         with_text(kStore, 7, " so,"),
         run({" we", " went", " home."}, 3.8, 0.3),
         {{3.8, {3, 3.0f}}},
         RowStartVerdict::Continuation},
        {"strong_contrast_is_a_turn", kStore, kLeft, {{3.5625, {2, 1.5f}}}, RowStartVerdict::Turn},
        {"question", with_text(kStore, 7, " store?"), kLeft, {}, RowStartVerdict::Neutral},
        {"two_word_prev", run({" Yes", " okay."}, 3.0, 0.25), kLeft, {}, RowStartVerdict::Neutral},
        {"two_word_prev_comma", run({" Yes", " okay,"}, 3.0, 0.25), kLeft, {}, RowStartVerdict::Continuation},
        {"one_word_child", kStore, {tok(" and", 3.5625, 3.8), tok(".", 3.8, 3.85)}, {}, RowStartVerdict::Neutral},
        {"not_tight", kStore, run({" and", " then", " we", " left."}, 3.9, 0.25), {}, RowStartVerdict::Neutral},
        {"weak_punct",
         weak_stop,
         run({" And", " then", " we", " left."}, 3.6, 0.25),
         {},
         RowStartVerdict::Continuation,
         true},
        {"firm_punct",
         with_prob(weak_stop, 8, 0.9f),
         run({" And", " then", " we", " left."}, 3.6, 0.25),
         {},
         RowStartVerdict::Neutral},
        {"empty_prev", {}, kLeft, {}, RowStartVerdict::Neutral},
        {"empty_child", kStore, {}, {}, RowStartVerdict::Neutral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the verdict and the weak mark are compared per case; the measured values are
        // checked once below.
        const auto ev = row_start_boundary_evidence(c.prev, c.child, contrast_at(c.contrast));
        EXPECT_EQ(ev.verdict, c.want);
        EXPECT_EQ(ev.weak_punct, c.weak_punct);
    }
    const auto ev = row_start_boundary_evidence(kStore, kLeft, contrast_at({{3.5625, {1, 1.25f}}}));
    // 3.5625 - 3.5 is exact, so plain equality holds. The measured contrast is reported even when
    // it is too weak to make a turn.
    EXPECT_EQ(ev.gap, 0.0625);
    EXPECT_EQ(ev.contrast_hits, 1u);
    EXPECT_FLOAT_EQ(ev.contrast_max, 1.25f);
    // With punctuation only there is no last word to measure from, so the gap is empty instead of
    // zero, which would read as running straight on.
    EXPECT_FALSE(row_start_boundary_evidence(run({".", "!"}, 0.0, 0.1), kLeft, kNoContrast).gap);
}

// Merging appends the tokens of the later row to the earlier one, which keeps its sequence number
// and takes on the new end.
TEST(Continuations, MergesVetoedStarts) {
    test::LogCapture logs(true);
    auto rows = coalesce_vetoed_child_start_continuations({row(kStore, 1), row(kLeft, 2)},
                                                          contrast_at({{3.5625, {1, 1.234f}}}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "We drove over to see the new store and then we left.");
    // The full stop is taken off the token itself, not just the text, as later steps rebuild the
    // text from the tokens.
    EXPECT_EQ(rows[0].tokens[7].text, " store");
    EXPECT_EQ(rows[0].sequence_number, 1u);
    // Four words of 0.25 s from 3.5625 s end at 4.5625 s.
    EXPECT_DOUBLE_EQ(rows[0].end_time_seconds, 4.5625);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"[turn-stream] coalesced vetoed child-start continuation seq=1 next_seq=2 "
                                        "before=\"We drove over to see the new store.\" moved=\"and then we left.\" "
                                        "gap=Some(0.0625) contrast=1.23/1 weak_punct=false"}));
}

TEST(Continuations, Chains) {
    test::LogCapture logs(true);
    // Starts 0.0625 s after the second row ends, so it continues the merged row just as the second
    // continued the first.
    const Tokens back = run({" and", " never", " came", " back."}, 4.625, 0.25);
    auto rows = coalesce_vetoed_child_start_continuations({row(kStore, 1), row(kLeft, 2), row(back, 3)}, kNoContrast);
    EXPECT_EQ(texts(rows),
              (std::vector<std::string>{"We drove over to see the new store and then we left and never came back."}));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The merged row is the left side of the next comparison. The second line therefore names
    // sequence 1 again and shows the text as it stood after the first merge, with its new full
    // stop.
    EXPECT_NE(lines[1].find("seq=1 next_seq=3 before=\"We drove over to see the new store and then we left.\""),
              std::string::npos);
}

TEST(Continuations, LeavesRowsThatAreNoContinuation) {
    const Tokens store_bare = cat(with_text(Tokens(kStore.begin(), kStore.end()), 7, " store"), {tok(".", 3.5, 3.52)});
    struct Case {
        const char* name;
        std::vector<Segment> rows;
        std::vector<std::string> want;
    };
    // A stop that is a token of its own is removed as a whole on merging. In the last case the
    // final token lies at -1.0 s, so the merged row would end before its start at 0.0; the rebuild
    // is refused and both rows keep their text, the first one with its full stop.
    const std::vector<Case> cases = {
        {"five_word_prev",
         {row(run({" We", " went", " to", " the", " store."}, 0.5, 0.6), 1), row(kLeft, 2)},
         {"We went to the store.", "and then we left."}},
        {"question",
         {row(with_text(kStore, 7, " store?"), 1), row(kLeft, 2)},
         {"We drove over to see the new store?", "and then we left."}},
        {"bare_stop_dropped",
         {row(store_bare, 1), row(run({" and", " then", " we", " left."}, 3.6, 0.25), 2)},
         {"We drove over to see the new store and then we left."}},
        {"merge_would_end_before_it_starts",
         {row(kStore, 1), row(cat(run({" and", " then", " we"}, 3.5625, 0.25), {tok(" left.", -1.0, -1.0)}), 2)},
         {"We drove over to see the new store.", "and then we left."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs(true);
        const auto rows = coalesce_vetoed_child_start_continuations(c.rows, kNoContrast);
        EXPECT_EQ(texts(rows), c.want);
        // One log line for each merge, and each merge takes away one row, so the difference in row
        // count is the number of lines expected.
        EXPECT_EQ(logs.lines().size(), c.rows.size() - rows.size());
    }
}

TEST(Continuations, RealContrast) {
    test::LogCapture logs(true);
    // Constant sound gives no contrast at the start of the second row, so words and times decide
    // and the rows are merged.
    const auto steady = audio_of(5.0, {{0.0, 5.0, 0.2}});
    EXPECT_EQ(coalesce_vetoed_child_start_continuations({row(kStore, 1), row(kLeft, 2)}, steady, 0.0).size(), 1u);
    // A pause, then a voice starting right at the child: a turn.
    const auto onset = audio_of(5.0, {{3.5625, 5.0, 0.2}});
    // The same rows over a voice that starts exactly at the child stay apart, so the audio alone
    // changes the outcome.
    EXPECT_EQ(coalesce_vetoed_child_start_continuations({row(kStore, 1), row(kLeft, 2)}, onset, 0.0).size(), 2u);
}

// ==== Bad input ================================================================================

TEST(CleanupBadInput, LeavesRowsAsTheyWere) {
    test::LogCapture logs(true);
    // Six words in two sentences, enough to satisfy the word rules, so the missing times are what
    // has to stop a change.
    const Tokens nan_times = {tok(" We", kNaN, kNaN),   tok(" went", kNaN, kNaN), tok(" home.", kNaN, kNaN),
                              tok(" Then", kNaN, kNaN), tok(" we", kNaN, kNaN),   tok(" slept.", kNaN, kNaN)};
    // An empty row is placed alone, beside another empty one, last and between two good rows,
    // since steps that read the first or last token of a neighbour would fail there. In the last
    // list only the first token of the right row has times.
    const std::vector<std::vector<Segment>> inputs = {
        {},
        {row({}, 1)},
        {row({}, 1), row({}, 2)},
        {row(nan_times, 1), row(nan_times, 2), row({}, 3)},
        {row(kStore, 1), row({}, 2), row(kLeft, 3)},
        {row(kAgreeTail, 1), row({tok(" do", 1.35, 1.5), tok(" you", kNaN, kNaN), tok(" think?", kNaN, kNaN)}, 2)},
    };
    const auto audio = audio_of(5.0, {{0.0, 2.0, 0.004}, {2.0, 5.0, 0.2}});
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto before = snapshots(inputs[i]);
        for (const auto& r : inputs[i]) {
            EXPECT_FALSE(split_segment_on_internal_acoustic_turns(r, audio, 0.0));
            // Trimming works in place, so it gets a copy and the input stays fit for the steps
            // after it.
            Segment copy = r;
            EXPECT_FALSE(trim_unstable_leading_overlap_prefix_from_segment(copy, true, audio, 1.0, 0.0));
            EXPECT_EQ(snapshot(copy), snapshot(r));
            EXPECT_FALSE(unsupported_sparse_terminal_tail_start_index(r.tokens));
        }
        // Rows are compared in full, not just counted, so a row that was kept but altered would
        // show up.
        EXPECT_EQ(snapshots(drop_unsupported_asr_island_children(inputs[i], audio, 0.0)), before);
        auto rows = inputs[i];
        normalize_adjacent_child_edge_ownership(rows);
        EXPECT_EQ(snapshots(rows), before);
    }
    // NaN times are not a continuation; an empty row is never merged into.
    for (const auto& in : {inputs[2], inputs[3]})
        EXPECT_EQ(snapshots(coalesce_vetoed_child_start_continuations(in, audio, 0.0)), snapshots(in));
    // The steps log only when they change something, so one line here would reveal a change that
    // the comparisons above missed.
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qv::transcription
