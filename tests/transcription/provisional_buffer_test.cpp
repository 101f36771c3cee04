// The provisional buffer's runs (dedupe, forced finalisation, merging, hold-back), the two live
// page events byte for byte, and the span of a token list.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/events.h"
#include "live_tokens.h"
#include "transcription/provisional_buffer.h"
#include "transcription/provisional_event.h"
#include "transcription/token_timeline.h"

namespace qv::transcription {
namespace {

using live_test::kNaN;
using live_test::tok;

// `count` words 0.1 s apart from `start`, each 0.08 s long.
std::vector<TokenTiming> words(std::size_t count, double start, const char* text = " word") {
    std::vector<TokenTiming> out;
    // Each start is computed from i, so rounding errors don't add up. From 0.0, the 149th word
    // starts at 14.8 s, and one more at 14.9 s carries on the same rhythm.
    for (std::size_t i = 0; i < count; ++i) out.push_back(tok(text, start + 0.1 * i, start + 0.1 * i + 0.08));
    return out;
}

TEST(ProvisionalBuffer, DropsTokensThatArriveTwiceInOneCluster) {
    ProvisionalBuffer buf;
    std::vector<TokenTiming> first = {tok(" hello", 1.0, 1.3), tok(" there", 1.4, 1.6)};
    EXPECT_TRUE(buf.append(2, first).empty());
    // The repeated word starts 0.4 ms later than the stored one and still counts as the same
    // token. Only tokens stored by an earlier call are compared: two stored plus two copies of the
    // last word make four.
    std::vector<TokenTiming> again = {tok(" there", 1.4004, 1.6), tok(" friend", 1.7, 1.9), tok(" friend", 1.7, 1.9)};
    EXPECT_TRUE(buf.append(2, again).empty());
    ASSERT_EQ(buf.runs().size(), 1u);
    EXPECT_EQ(buf.runs()[0].tokens.size(), 4u);   // both copies inside one call stay
    EXPECT_EQ(buf.pending_text(), "hello there friend friend");
    EXPECT_DOUBLE_EQ(*buf.latest_end_s(), 1.9);

    // Another cluster starts its own run, even for a token the last run already holds.
    buf.append(3, std::vector<TokenTiming>{tok(" friend", 1.7, 1.9)});
    ASSERT_EQ(buf.runs().size(), 2u);
    EXPECT_EQ(buf.runs()[1].cluster_id, 3);
    EXPECT_EQ(buf.runs()[1].tokens.size(), 1u);
}

TEST(ProvisionalBuffer, SortsOutOfOrderArrivals) {
    ProvisionalBuffer buf;
    // Pending text follows the start times, not the order of arrival.
    buf.append(1, std::vector<TokenTiming>{tok(" b", 2.0, 2.1), tok(" a", 1.0, 1.1), tok(" c", 3.0, 3.1)});
    EXPECT_EQ(buf.pending_text(), "a b c");
}

TEST(ProvisionalBuffer, FinalisesByItselfAt150TokensOr30Seconds) {
    ProvisionalBuffer buf;
    EXPECT_TRUE(buf.append(-1, words(149, 0.0)).empty());
    // The 150th token completes the run, and append itself returns the segment; nobody calls
    // finalize_runs.
    auto out = buf.append(-1, words(1, 14.9));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tokens.size(), 150u);
    EXPECT_EQ(out[0].speaker_index, -1);
    EXPECT_TRUE(buf.runs().empty());
    // With no runs left there is no latest end, which is an empty optional and not zero.
    EXPECT_FALSE(buf.latest_end_s());

    // 30 s from the first token's start to the last token's clamped end, over two runs.
    EXPECT_TRUE(buf.append(4, std::vector<TokenTiming>{tok(" so.", 100.0, 100.5)}).empty());
    // Ends are cut to 2 s after the start, so this token ends at 129.0 and the buffer spans 29 s
    // from 100.0: not yet enough.
    EXPECT_TRUE(buf.append(5, std::vector<TokenTiming>{tok(" and", 127.0, 129.9)}).empty());
    // The end at 135.0 is cut to 130.0, which makes exactly 30 s from 100.0. Without the cut the
    // span would be 35 s.
    out = buf.append(5, std::vector<TokenTiming>{tok(" then", 128.0, 135.0)});
    ASSERT_EQ(out.size(), 1u);   // the unfinished last run is held back
    EXPECT_EQ(out[0].text, "so.");
    ASSERT_EQ(buf.runs().size(), 1u);
    EXPECT_EQ(buf.pending_text(), "and then");
    EXPECT_DOUBLE_EQ(*buf.latest_end_s(), 130.0);
}

TEST(ProvisionalBuffer, MergesCloseRunsUnlessASentenceEnded) {
    struct Case {
        const char* name;
        std::string last_word;
        double next_start;
        std::size_t segments;
    };
    // The last word ends at 1.0 s, so the next starts give gaps of 0.5 s and 1.3 s and overlaps of
    // 0.2 s and 0.3 s. Only the gap of 1.3 s and the overlap of 0.3 s keep the runs apart by time
    // alone.
    const std::vector<Case> cases = {
        {"gap_half_second", " went", 1.5, 1}, {"after_full_stop", " Thanks.", 1.5, 2},
        {"gap_too_long", " went", 2.3, 2},    {"overlap_0_2", " went", 0.8, 1},
        {"overlap_0_3", " went", 0.7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProvisionalBuffer buf;
        // A blank token closes the first run, so the sentence test has to look past it to find the
        // full stop of the last word.
        buf.append(2, std::vector<TokenTiming>{tok(" we", 0.2, 0.5), tok(c.last_word, 0.6, 1.0), tok(" ", 1.0, 1.0)});
        buf.append(3, std::vector<TokenTiming>{tok(" home", c.next_start, c.next_start + 0.4)});
        auto out = buf.finalize_runs(true);
        ASSERT_EQ(out.size(), c.segments);
        // A merged segment holds two clusters and so names neither: its speaker index is -1. The
        // four tokens include the blank one.
        if (c.segments == 1) {
            EXPECT_EQ(out[0].speaker_index, -1);
            EXPECT_EQ(out[0].tokens.size(), 4u);
        } else {
            EXPECT_EQ(out[0].speaker_index, 2);
            EXPECT_EQ(out[1].speaker_index, 3);
        }
    }
}

TEST(ProvisionalBuffer, SegmentsClampTokenEnds) {
    ProvisionalBuffer buf;
    // One token for each way to get an end: 5 s is cut to 2 s (3.0), no length becomes 0.2 s
    // (7.2), and a NaN end also becomes start plus 0.2 s (8.2).
    buf.append(7, std::vector<TokenTiming>{tok(" long", 1.0, 6.0), tok(" none", 7.0, 7.0), tok(" nan.", 8.0, kNaN)});
    // This is not the final pass, but the last token closes a sentence, so nothing is held back.
    auto out = buf.finalize_runs(false);
    ASSERT_EQ(out.size(), 1u);
    const Segment& s = out[0];
    EXPECT_EQ(s.tokens[0].end, 3.0);
    EXPECT_DOUBLE_EQ(s.tokens[1].end, 7.2);
    EXPECT_DOUBLE_EQ(s.tokens[2].end, 8.2);
    EXPECT_EQ(s.text, "long none nan.");
    EXPECT_EQ(s.start_time_seconds, 1.0);
    EXPECT_DOUBLE_EQ(s.end_time_seconds, 8.2);
    EXPECT_EQ(s.confidence, 1.0);
    EXPECT_EQ(s.speaker, "");
    EXPECT_EQ(s.speaker_index, 7);
    EXPECT_EQ(s.audio_source, "system");
    EXPECT_EQ(s.sequence_number, 0u);
    EXPECT_TRUE(s.is_final);
    // tok gives every token this log probability, so the average is the same number.
    EXPECT_EQ(s.avg_logprob, -0.1f);
    EXPECT_TRUE(s.text_features);
}

TEST(ProvisionalBuffer, HoldsBackAnUnfinishedShortLastRunUntilTheFinalPass) {
    ProvisionalBuffer buf;
    // Three words over 3 s without a closing mark: an ordinary pass leaves them in the buffer
    // unchanged, and the final pass emits them.
    std::vector<TokenTiming> open = {tok(" and", 10.0, 10.5), tok(" then", 11.0, 11.5), tok(" we", 12.5, 13.0)};
    buf.append(1, open);
    EXPECT_TRUE(buf.finalize_runs(false).empty());
    EXPECT_EQ(buf.pending_text(), "and then we");
    EXPECT_DOUBLE_EQ(*buf.latest_end_s(), 13.0);
    auto out = buf.finalize_runs(true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "and then we");
    EXPECT_TRUE(buf.runs().empty());
    EXPECT_FALSE(buf.latest_end_s());

    // Same times, but now the last word closes the sentence, so an ordinary pass is enough. The
    // buffer was emptied above, so the earlier copies can't swallow these tokens as repeats.
    open.back().text = " did.";
    buf.append(1, open);
    EXPECT_EQ(buf.finalize_runs(false).size(), 1u);
    EXPECT_TRUE(buf.runs().empty());
}

TEST(ProvisionalBuffer, SegmentTextLosesNearRepeats) {
    ProvisionalBuffer buf;
    std::vector<TokenTiming> t;
    const char* said[] = {" I", " think", " we", " should", " I", " mean", " I", " think", " we", " should", " go."};
    // Words 6 to 9 say words 0 to 3 again with only two words between. The text drops the second
    // copy, while all eleven tokens stay in the segment.
    for (std::size_t i = 0; i < std::size(said); ++i) t.push_back(tok(said[i], 0.3 * i, 0.3 * i + 0.2));
    buf.append(0, t);
    auto out = buf.finalize_runs(false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "I think we should I mean go.");
    EXPECT_EQ(out[0].tokens.size(), 11u);
}

struct RecordingSink final : EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    void deliver(std::string_view event, std::string_view payload) override {
        // Both views are copied into strings, because the test reads them after the emitting call
        // has returned.
        events.emplace_back(std::string(event), std::string(payload));
    }
};

TEST(ProvisionalEvents, PayloadsAreExact) {
    RecordingSink sink;
    // Leading blanks are cut from the text, but the trailing one stays in the payload.
    emit_transcript_provisional(sink, "s1", "system", "Speaker 2", true, 2, 1.5, 2.25, "  hello ");
    // With the flag false, the cluster number 9 is written as null. A NaN start also becomes null,
    // since JSON has no NaN.
    emit_transcript_provisional(sink, "s1", "microphone", "(pending)", false, 9, kNaN, 3.0, "hi");
    // Nothing but blanks, a no-break space among them, so no event goes out: five calls give four
    // events.
    emit_transcript_provisional(sink, "s1", "system", "x", true, 1, 0.0, 1.0, " \u00a0 \n");
    emit_transcription_lag(sink, "s1", "microphone", 14.5, false);
    emit_transcription_lag(sink, "s1", "system", std::numeric_limits<double>::infinity(), true);
    ASSERT_EQ(sink.events.size(), 4u);
    EXPECT_EQ(sink.events[0].first, "transcript:provisional");
    EXPECT_EQ(sink.events[0].second,
              R"j({"session_id":"s1","source":"system","cluster_id":2,"speaker":"Speaker 2","text":"hello ",)j"
              R"j("start_time_seconds":1.5,"end_time_seconds":2.25,"ts_end":2.25})j");
    EXPECT_EQ(sink.events[1].second,
              R"j({"session_id":"s1","source":"microphone","cluster_id":null,"speaker":"(pending)","text":"hi",)j"
              R"j("start_time_seconds":null,"end_time_seconds":3.0,"ts_end":3.0})j");
    EXPECT_EQ(sink.events[2].first, "transcript:lag");
    EXPECT_EQ(sink.events[2].second, R"j({"session_id":"s1","source":"microphone","lag_seconds":14.5,"skipped":false})j");
    EXPECT_EQ(sink.events[3].second, R"j({"session_id":"s1","source":"system","lag_seconds":null,"skipped":true})j");
}

TEST(TokenWindowSpan, CoversUsableTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::optional<std::pair<double, double>> want;
    };
    // A span needs some width, so tokens that all lie at one instant give none. In the normal case
    // the end of 3.0 comes from a token without length, whose start counts as its end.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"one_instant", {tok(" a", 2.0, 2.0), tok(" b", 2.0, 1.0)}, std::nullopt},
        {"normal", {tok(" a", 1.0, 1.5), tok(" b", 1.2, 2.5), tok(" c", 3.0, 3.0)}, std::pair{1.0, 3.0}},
        {"nan_token_skipped", {tok(" a", kNaN, kNaN), tok(" b", 1.0, 2.0)}, std::pair{1.0, 2.0}},
        {"minus_inf_start_uses_end", {tok(" a", -inf, 0.5), tok(" b", 1.0, 2.0)}, std::pair{0.5, 2.0}},
        {"infinite_end_counts_as_start", {tok(" a", 1.0, inf), tok(" b", 1.5, 2.0)}, std::pair{1.0, 2.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(token_window_span(c.tokens), c.want);
    }
}

}  // namespace
}  // namespace qv::transcription
