// The session driver's pieces of the final re-pass: the wait for the last rows on a real
// listener.db with a hand-driven clock, and where the reconciliation decodes again.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "transcription/segment_rows.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "repass/final_repass_barrier.h"
#include "repass/full_decode_focus.h"
#include "repass/full_decode_rows.h"
#include "support/full_decode_session.h"
#include "support/log_capture.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace {

using namespace std::chrono_literals;

db::TranscriptSegment row(std::int64_t id, double start, double end) {
    db::TranscriptSegment r;
    r.id = id;
    r.audio_source = "system";
    r.speaker_index = 1;
    r.start_time_seconds = start;
    r.end_time_seconds = end;
    return r;
}

// `secs` of a steady tone loud enough not to count as silence (RMS about 0.07).
std::vector<float> tone(double secs, float amplitude = 0.1f) {
    std::vector<float> out(static_cast<std::size_t>(secs * kSampleRate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / kSampleRate));
    return out;
}

TEST(FullDecodeFocus, TerminalStarts) {
    EXPECT_EQ(terminal_focus_starts(20.0), (std::vector<double>{0.0, 8.0}));
    EXPECT_EQ(terminal_focus_starts(10.0), (std::vector<double>{0.0}));
    EXPECT_EQ(terminal_focus_starts(60.0), (std::vector<double>{36.0, 48.0}));
    EXPECT_TRUE(terminal_focus_starts(0.0).empty());
}

TEST(FullDecodeFocus, CoverageWindowsCoverLongAudibleGapsOnly) {
    struct Case {
        const char* name;
        std::vector<db::TranscriptSegment> rows;
        double audio_secs;
        float amplitude;
        std::vector<std::pair<double, double>> windows;
    };
    const std::vector<Case> cases = {
        {"1.9 s gap", {row(1, 0, 10), row(2, 11.9, 20)}, 30, 0.1f, {}},
        // g = 10, gap end 50: from g-1 in 18 s steps overlapping by 2 s, the last to g_end+1.
        {"40 s gap", {row(1, 0, 10), row(2, 50, 60)}, 70, 0.1f, {{9, 27}, {25, 43}, {41, 51}}},
        {"silent gap", {row(1, 0, 10), row(2, 50, 60)}, 70, 0.002f, {}},
        // The gap runs into the audio's end: the last window stops there.
        {"gap at the end", {row(1, 0, 10), row(2, 40, 60)}, 30, 0.1f, {{9, 27}, {25, 30}}},
        {"one row", {row(1, 0, 10)}, 30, 0.1f, {}},
        // Rows out of order and an untimed row: the gap is between the sorted timed rows.
        {"sorted", {row(2, 14, 20), row(3, 5, 5), row(1, 0, 10)}, 30, 0.1f, {{9, 15}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = tone(c.audio_secs, c.amplitude);
        std::vector<std::pair<double, double>> got;
        for (const auto& w : full_decode_coverage_focus_windows(samples, c.rows)) {
            got.emplace_back(w.start, w.end);
            EXPECT_GE(w.rms, kSilenceRms);
        }
        EXPECT_EQ(got, c.windows);
    }
}

// A segment of the whole decode whose words share its span evenly.
transcription::Segment decoded(double start, double end, const std::string& text) {
    transcription::Segment seg;
    seg.text = text;
    seg.start_time_seconds = start;
    seg.end_time_seconds = end;
    std::vector<std::string> words;
    for (std::size_t at = 0, next; at < text.size(); at = next + 1) {
        next = std::min(text.find(' ', at), text.size());
        words.push_back(" " + text.substr(at, next - at));
    }
    const double step = (end - start) / static_cast<double>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        seg.tokens.push_back({.text = words[i], .start = start + step * static_cast<double>(i),
                              .end = start + step * static_cast<double>(i + 1)});
    return seg;
}

// A slice is decoded again only where the whole decode may have dropped words: an audible stretch
// of 2 s or more without any of its words. The audio is a tone over 0-10 s and 20-30 s, silence
// between. The stretches are counted too: their rate tells how likely a slice not yet reached is.
TEST(FullDecodeFocus, TheWholeDecodeHoldsASliceUnlessItLeftSoundWithoutWords) {
    auto samples = tone(30.0);
    std::fill(samples.begin() + 10 * 16000, samples.begin() + 20 * 16000, 0.0f);
    const auto first = decoded(0, 10, "we looked at the numbers"), second = decoded(20, 30, "and then we left");
    // One segment whose words are far apart: it dropped what was said between them.
    auto apart = decoded(0, 10, "we left");
    apart.tokens[0].end = 1.0;
    apart.tokens[1].start = 9.0;
    struct Case {
        const char* name;
        std::vector<transcription::Segment> whole;
        double start, end;
        bool held;
        std::size_t stretches;
    };
    const std::vector<Case> cases = {
        {"words over all the sound", {first, second}, 0, 30, true, 0},
        {"2.1 s of sound the decode dropped", {decoded(0, 7.9, "we looked at the numbers")}, 0, 10, false, 1},
        {"1.9 s of sound dropped", {decoded(0, 8.1, "we looked at the numbers")}, 0, 10, true, 0},
        {"sound between the decode's text", {first, decoded(24, 30, "then we left")}, 0, 30, false, 1},
        {"sound between the words of a segment", {apart}, 0, 10, false, 1},
        // Its words at its start: the rest of its time is not text it heard.
        {"a segment longer than its words", {[&] {
             auto seg = decoded(0, 2, "we looked at the numbers");
             seg.end_time_seconds = 10;
             return seg;
         }()},
         0, 10, false, 1},
        {"a word reaching into the slice from before it", {decoded(2, 9.5, "ormilotolo")}, 6, 10, true, 0},
        {"sound on both sides of the words", {decoded(4, 6, "numbers"), second}, 0, 30, false, 2},
        {"nothing decoded over sound", {}, 0, 10, false, 1},
        {"nothing decoded over silence", {}, 11, 19, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole_decode_holds(samples, c.whole, c.start, c.end), c.held);
        std::vector<std::pair<double, double>> words;
        for (const auto& seg : c.whole)
            for (const auto& t : seg.tokens) words.emplace_back(t.start, t.end);
        EXPECT_EQ(stretches_without_words(samples, words, c.start, c.end), c.stretches);
    }
}

struct HorizonTest : ::testing::Test {
    test::TempDir dir;
    db::Database db = test::open_db(dir.path());
    ManualClock clock;
    int sequence = 0;

    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }
    void add_row(double start, double end) {
        ASSERT_TRUE(db::insert_segment(db, {.session_id = "s", .sequence_number = ++sequence, .speaker = "Speaker 1",
                                            .speaker_index = 1, .text = "words", .start_time = start,
                                            .end_time = end, .audio_source = "system"}));
    }
    // Sleeps by moving the clock; `at_ms` is called with the time after each sleep.
    HorizonTiming timing(std::function<void(std::int64_t)> at_ms = {}) {
        return {&clock, [this, at_ms](std::chrono::milliseconds d) {
                    clock.advance(d);
                    slept_ms += d.count();
                    if (at_ms) at_ms(slept_ms);
                }};
    }
    std::int64_t slept_ms = 0;
};

TEST_F(HorizonTest, RowsAlreadyNearTheEndProceedAtOnce) {
    test::LogCapture log(true);
    add_row(0, 52.5);
    auto rows = wait_for_transcript_horizon(db, "s", 60.0, timing());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(slept_ms, 0);
    EXPECT_TRUE(log.lines_starting("[final-repass]").empty());
}

TEST_F(HorizonTest, LateRowsAreAwaitedAndLogged) {
    test::LogCapture log(true);
    add_row(0, 30);
    auto rows = wait_for_transcript_horizon(db, "s", 60.0, timing([&](std::int64_t ms) {
                                                if (ms == 1000) add_row(30, 45);   // still short of 52
                                                if (ms == 2000) add_row(45, 58);
                                            }));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 3u);
    EXPECT_EQ(log.lines_starting("[final-repass]"),
              (std::vector<std::string>{
                  "[final-repass] waiting for transcript horizon: rows=1 max_end=30.0s audio=60.0s",
                  "[final-repass] waiting for transcript horizon: rows=2 max_end=45.0s audio=60.0s",
                  "[final-repass] transcript horizon ready after 2000ms: rows=3 max_end=58.0s audio=60.0s"}));
}

TEST_F(HorizonTest, RowsThatNeverArriveTimeOutAfterThirtySeconds) {
    test::LogCapture log(true);
    add_row(0, 10);
    auto rows = wait_for_transcript_horizon(db, "s", 60.0, timing());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(slept_ms, 30000);
    EXPECT_EQ(log.lines_starting("[final-repass]"),
              (std::vector<std::string>{
                  "[final-repass] waiting for transcript horizon: rows=1 max_end=10.0s audio=60.0s",
                  "[final-repass] transcript horizon wait timed out after 30000ms: rows=1 max_end=10.0s audio=60.0s "
                  "tolerance=8.0s"}));
}

// Where the live loop tells when it has stored its last rows, that alone ends the wait: rows
// near the end do not while the loop's stop still decodes (what it stores then would be missed),
// and a meeting whose last seconds were silent is not held up for 30 s.
TEST_F(HorizonTest, TheLiveLoopsLastRowsEndTheWait) {
    struct Case {
        const char* name;
        double last_end;
        std::int64_t loop_done_ms;   // -1: never
        std::int64_t waited_ms;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {"rows near the end, the loop's stop still decoding", 55.0, 4000, 4000, 2},
        {"a silent end, the loop done", 10.0, 0, 0, 1},
        {"a loop that never ends", 10.0, -1, 300000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = c.name;
        ASSERT_TRUE(db::create_session(db, session, "Meeting"));
        auto add = [&](double start, double end) {
            ASSERT_TRUE(db::insert_segment(db, {.session_id = session, .sequence_number = ++sequence,
                                                .speaker = "Speaker 1", .speaker_index = 1, .text = "words",
                                                .start_time = start, .end_time = end, .audio_source = "system"}));
        };
        slept_ms = 0;
        add(0, c.last_end);
        bool loop_done = c.loop_done_ms == 0;
        auto t = timing([&](std::int64_t ms) {
            if (ms == 2000) add(c.last_end, c.last_end + 1.0);
            if (ms == c.loop_done_ms) loop_done = true;
        });
        t.live_rows_stored = [&] { return loop_done; };
        auto rows = wait_for_transcript_horizon(db, session, 60.0, t);
        ASSERT_TRUE(rows);
        EXPECT_EQ(slept_ms, c.waited_ms);
        EXPECT_EQ(rows->size(), c.rows);
    }
}

struct GapRowsTest : ::testing::Test {
    test::TempDir dir;
    db::Database db = test::open_db(dir.path());
    int sequence = 0;

    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }
    std::int64_t add_row(const std::string& text, double start, double step) {
        const auto tokens = test::spoken(text, start, step);
        auto id = db::insert_segment(db, {.session_id = "s", .sequence_number = ++sequence, .speaker = "Speaker 1",
                                          .speaker_index = 1, .text = text, .start_time = start,
                                          .end_time = tokens.back().end, .audio_source = "system"});
        EXPECT_TRUE(id);
        EXPECT_TRUE(db::replace_segment_tokens(db, "s", *id, transcription::to_decoded_tokens(tokens), "live"));
        return *id;
    }
    std::vector<db::TranscriptSegment> rows() { return db::get_segments(db, "s").value(); }
};

// Row 2 lacks the end of its sentence: the decoded sentence replaces it as a pending gap row.
TEST_F(GapRowsTest, AnAbsorbingSpanIsStoredAsAPendingRowAndTheLiveRowGoes) {
    test::LogCapture log(true);
    add_row("Good morning all.", 0.0, 0.5);
    const auto second = add_row("we should plan it today.", 3.0, 0.3);
    const auto last = add_row("Bye now.", 20.0, 0.5);
    const std::vector decode = {test::decoded_segment(test::spoken("We should plan it today and then.", 3.0))};
    EXPECT_EQ(insert_full_decode_gap_spans("s", db, rows(), decode), 1u);

    const auto now = rows();
    ASSERT_EQ(now.size(), 3u);
    const auto& gap = now[1];
    EXPECT_EQ(gap.text, "We should plan it today and then.");
    EXPECT_EQ(gap.speaker, "(pending)");
    EXPECT_EQ(gap.speaker_index, -1);
    EXPECT_EQ(gap.audio_source, "system");
    EXPECT_EQ(gap.sequence_number, 4);
    EXPECT_EQ(gap.span_status, "clean");
    EXPECT_EQ(gap.span_boundary_source, "full_decode_gap");
    EXPECT_EQ(gap.speaker_identity_status, "pending");   // what the store keeps for a pending row
    // The builder bounds the span by the row it replaces and the next one.
    EXPECT_EQ(gap.span_evidence_json, fmt::format(R"({{"left_row_id":{},"right_row_id":{}}})", second, last));
    const auto tokens = db::get_segment_tokens(db, "s", gap.id).value();
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_EQ(tokens[0].source, "full_decode_gap_span");
    EXPECT_TRUE(std::ranges::none_of(now, [&](const auto& r) { return r.id == second; }));
    EXPECT_TRUE(log.contains(fmt::format("[full-decode-reconcile] absorbed partial gap row deleted row={}", second)));
    EXPECT_EQ(log.lines_starting("[full-decode-reconcile] inserted gap span row=").size(), 1u);
}

// A span that could not be stored takes nothing over: the row it would absorb stays.
TEST_F(GapRowsTest, AFailedInsertKeepsTheRowsItWouldAbsorb) {
    test::LogCapture log(true);
    add_row("Good morning all.", 0.0, 0.5);
    const auto second = add_row("we should plan it today.", 3.0, 0.3);
    add_row("Bye now.", 20.0, 0.5);
    test::raw_exec(dir.path(), "CREATE TRIGGER refuse_gap BEFORE INSERT ON segments WHEN NEW.speaker_index = -1 "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector decode = {test::decoded_segment(test::spoken("We should plan it today and then.", 3.0))};
    EXPECT_EQ(insert_full_decode_gap_spans("s", db, rows(), decode), 0u);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_TRUE(std::ranges::any_of(rows(), [&](const auto& r) { return r.id == second; }));
    EXPECT_EQ(log.lines_starting("[full-decode-reconcile] gap span insert failed t=3.00-").size(), 1u);
}

// A live row split over two decoded sentences is absorbed by both spans: it goes only when both
// were stored; with one refused, the one stored does not hold its words and it stays.
TEST_F(GapRowsTest, ARowAbsorbedByTwoSpansGoesOnlyWhenBothAreStored) {
    for (const bool refuse_second : {false, true}) {
        SCOPED_TRACE(refuse_second ? "second span refused" : "both stored");
        if (refuse_second)
            test::raw_exec(dir.path(), "DELETE FROM segment_tokens; DELETE FROM segments; CREATE TRIGGER refuse_gap "
                                       "BEFORE INSERT ON segments WHEN NEW.text LIKE 'We will%' BEGIN SELECT "
                                       "RAISE(ABORT, 'refused'); END");
        test::LogCapture log(true);
        add_row("Good morning all.", 0.0, 0.5);
        const auto spread = add_row("plan it today. We will", 3.6, 0.3);
        add_row("Bye now.", 20.0, 0.5);
        const std::vector decode = {test::decoded_segment(test::spoken("We should plan it today.", 3.0)),
                                    test::decoded_segment(test::spoken("We will meet again next week.", 4.5))};
        EXPECT_EQ(insert_full_decode_gap_spans("s", db, rows(), decode), refuse_second ? 1u : 2u);
        const bool kept = std::ranges::any_of(rows(), [&](const auto& r) { return r.id == spread; });
        EXPECT_EQ(kept, refuse_second);
        EXPECT_EQ(log.contains(fmt::format(
                      "[full-decode-reconcile] absorbed gap row delete skipped row={} reason=partial_coverage", spread)),
                  refuse_second);
        EXPECT_EQ(log.contains(fmt::format("[full-decode-reconcile] absorbed partial gap row deleted row={}", spread)),
                  !refuse_second);
    }
}

// Text and tokens change together: a token write that fails leaves the old text too.
TEST_F(GapRowsTest, APatchIsWholeOrNotAtAll) {
    test::LogCapture log(true);
    const auto id = add_row("we should plan it", 3.0, 0.3);
    const auto good = transcription::FullDecodeRowPatch{id, "We should plan it.", 3.0, 4.2,
                                                        test::spoken("We should plan it.", 3.0)};
    auto bad = good;
    bad.text = "Broken.";
    test::raw_exec(dir.path(), "CREATE TRIGGER refuse_tokens BEFORE INSERT ON segment_tokens WHEN NEW.token_text = ' "
                               "Broken.' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    bad.tokens = test::spoken("Broken.", 3.0);
    const std::vector<transcription::FullDecodeRowPatch> patches = {bad};
    EXPECT_EQ(apply_full_decode_row_patches("s", db, patches), 0u);
    EXPECT_EQ(rows()[0].text, "we should plan it");
    EXPECT_EQ(log.lines_starting(fmt::format("[full-decode-reconcile] row={} token update failed:", id)).size(), 1u);

    const std::vector<transcription::FullDecodeRowPatch> fine = {good};
    EXPECT_EQ(apply_full_decode_row_patches("s", db, fine), 1u);
    EXPECT_EQ(rows()[0].text, "We should plan it.");
    EXPECT_EQ(db::get_segment_tokens(db, "s", id).value()[0].source, "full_decode_reconcile");
}

}  // namespace
}  // namespace qv::repass
