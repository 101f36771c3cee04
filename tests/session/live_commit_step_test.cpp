// The commit step of a loop turn on a real SQLite file through the real door: which rows reach
// storage, the change markers a system row collects, how rows are labelled, and what runs once
// a turn stored system rows.
#include "session/live_commit_step.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "diarization/tokens/token_segments.h"
#include "diarization/tokens/token_vectors.h"
#include "session/live_gap_rescue.h"
#include "session/live_gap_state.h"
#include "session/session_fixture.h"
#include "support/full_decode_session.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "transcription/engine.h"

namespace qv::session {
namespace live_commit_step_test {

namespace wave11 = diarization::wave11;

TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    return TokenTiming{.text = std::move(text), .start = start, .end = end, .prob = prob};
}

// A row of one token per word, spread evenly over [start, end].
Segment row(std::string text, double start, double end, std::uint32_t seq, float prob = 0.9f) {
    Segment s;
    s.sequence_number = seq;
    s.speaker = "(pending)";
    s.speaker_index = -1;
    s.text = text;
    s.start_time_seconds = start;
    s.end_time_seconds = end;
    s.confidence = prob;
    s.is_final = true;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const auto next = text.find(' ', at + 1);
        words.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? text.size() : next;
    }
    const double each = (end - start) / static_cast<double>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        s.tokens.push_back(tok(words[i], start + each * static_cast<double>(i), start + each * static_cast<double>(i + 1), prob));
    return s;
}

LaneBatch system_batch(std::vector<Segment> rows) { return {"Others", 1, "system", std::move(rows)}; }
LaneBatch mic_batch(std::vector<Segment> rows) {
    for (auto& r : rows) r.audio_source = "microphone";
    return {"You", 0, "microphone", std::move(rows)};
}

struct CommitStepTest : ::testing::Test {
    test::TempDir dir{"commit-step"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();
    CommitStepState step;
    diarization::DiarizeHistory history;
    std::vector<std::string> signals;   // "<kind index>@<time>:<confidence>"
    std::uint32_t seq = 1;

    void make(SessionSwitches switches = {}, SessionHooks hooks = {}) {
        if (state) diarization::oracle::end_session();
        state.reset();
        sid = new_uuid_v4();
        auto db = db::Database::open(dir.path());
        ASSERT_TRUE(db);
        state = std::make_unique<AppState>(AppState::Parts{.db = std::move(*db),
                                                           .app_data_dir = dir.path(),
                                                           .switches = switches,
                                                           .events = &events,
                                                           .hooks = std::move(hooks)});
        state->speaker_registry.set(0, "You");
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diarization::oracle::begin_session(sid);
        step = {};
        step.record_turn_signal = [this](const wave11::TurnSignal& kind, wave11::SignalSource, double t, float conf) {
            signals.push_back(fmt::format("{}@{:.2f}:{:.2f}", kind.index(), t, conf));
        };
    }
    void SetUp() override { make(); }
    void TearDown() override { diarization::oracle::end_session(); }

    bool turn(std::vector<LaneBatch> batches, bool sliding = false, std::optional<double> lag = std::nullopt) {
        return run_live_commit_step(*state, &events, batches, step,
                                    {.session_id = sid,
                                     .history = history,
                                     .system_audio_active = false,
                                     .system_sliding = sliding,
                                     .system_lane_lag_s = lag});
    }
    // "seq|speaker|index|text" of the stored rows.
    std::vector<std::string> stored() {
        return test::texts(state->db, fmt::format("SELECT sequence_number || '|' || speaker || '|' || speaker_index || "
                                                  "'|' || text FROM segments WHERE session_id = '{}' ORDER BY "
                                                  "sequence_number, id",
                                                  sid));
    }
    std::vector<std::vector<std::string>> pending_signals() {
        return state->pending_speaker_changes.with([](const std::vector<PendingSpeakerChange>& p) {
            std::vector<std::vector<std::string>> out;
            for (const auto& c : p) out.push_back(c.signals);
            return out;
        });
    }
    using Markers = std::vector<std::string>;
};

TEST_F(CommitStepTest, ScreensRowsBeforeStorage) {
    // One unsure word on the microphone is no speech; the same words from the system are kept.
    const bool stored_system =
        turn({mic_batch({row("Okay.", 1.0, 1.4, seq++, 0.3f)}),
              system_batch({row("Okay.", 1.0, 1.4, seq++, 0.3f), row("(music playing)", 2.0, 3.0, seq++),
                            row("[Applause]", 3.0, 4.0, seq++), row(">> >>", 4.0, 4.5, seq++),
                            row("   ", 4.5, 5.0, seq++)})});
    EXPECT_TRUE(stored_system);
    EXPECT_EQ(stored(), (std::vector<std::string>{"2|(pending)|-1|Okay."}));
    EXPECT_TRUE(logs.contains("[mic-admit] drop low-evidence mic segment t=1.00-1.40 tokens=1 text=\"Okay.\""));
    EXPECT_EQ(logs.lines_starting("[audio] ").size(), 1u) << "the other rows go silently";

    // The same system text three turns running: the third copy goes.
    for (int i = 0; i < 3; ++i) turn({system_batch({row("We agreed on Friday.", 5.0 + i, 6.0 + i, seq++)})});
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(stored().back(), "8|(pending)|-1|We agreed on Friday.");
}

TEST_F(CommitStepTest, SystemRowsCollectChangeMarkers) {
    struct Case {
        const char* name;
        Segment row;
        Markers want;   // none: no pending change
    };
    // Each case follows a row that ends at 10.0 s.
    auto at = [&](std::string text, double start, double end) { return row(std::move(text), start, end, 0); };
    Segment wide = at("Well then we go", 10.0, 12.0);
    wide.tokens[3].start = 11.7;   // a 0.7 s pause before the last word
    const Case cases[] = {
        {"close_pause", at("Right after that.", 10.25, 11.0), {}},
        {"pause_at_threshold", at("A little later.", 10.3, 11.0), {"gap:0.3s"}},
        {"chevrons", at(">> Who is next?", 10.0, 11.0), {">>"}},
        {"dash", at("- Me, I think.", 10.0, 11.0), {"-"}},
        {"word_pause", wide, {"token_gap:0.7s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        turn({system_batch({row("Before it all began.", 9.0, 10.0, 1)})});
        Segment r = c.row;
        r.sequence_number = 2;
        turn({system_batch({r})});
        const auto pending = pending_signals();
        if (c.want.empty()) {
            EXPECT_TRUE(pending.empty());
        } else {
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0], c.want);
        }
    }
}

TEST_F(CommitStepTest, APendingChangeCarriesItsContextAndPrunesOldOnes) {
    state->pending_speaker_changes.with([](auto& p) { p.push_back({.sequence_number = 0, .start_s = 1.0}); });
    turn({system_batch({row("Shall we start?", 200.0, 201.0, 1)})});
    turn({mic_batch({row("Yes let us start", 201.5, 202.0, 2)})});
    // A diarizer change inside the next row's span.
    slots(state->speaker_identity).acoustic_changes.with([](auto& c) { c.push_back({.time_s = 202.5, .score = 0.42f}); });
    turn({system_batch({row("Great so first the budget.", 202.1, 203.0, 3)})});

    state->pending_speaker_changes.with([](const std::vector<PendingSpeakerChange>& p) {
        ASSERT_EQ(p.size(), 1u) << "the change from 1 s is over 120 s old";
        const auto& c = p[0];
        EXPECT_EQ(c.sequence_number, 3u);
        EXPECT_EQ(c.signals, (Markers{"question_response", "cosine_drop:0.42"}))
            << "the newest earlier row off the microphone asked; the pause is under 0.3 s";
        ASSERT_EQ(c.context.size(), 2u);
        EXPECT_EQ(c.context[0].text, "Shall we start?");
        EXPECT_EQ(c.context[1].text, "Yes let us start");
        EXPECT_EQ(c.tokens.size(), 5u);
    });
    EXPECT_TRUE(logs.contains("[change-detect] Pending change at seq 3 — signals: [\"question_response\", "
                              "\"cosine_drop:0.42\"]"));
}

TEST_F(CommitStepTest, PausesRecordAnAcousticGapSignalFromOneSecond) {
    struct Case {
        double pause;
        std::vector<std::string> want;   // besides the end-of-row signal
    };
    const Case cases[] = {{0.9, {}}, {1.0, {"1@11.00:0.33"}}, {4.5, {"1@14.50:1.00"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pause);
        step.last_committed_end = 10.0;
        signals.clear();
        turn({system_batch({row(fmt::format("Then after {} seconds.", c.pause), 10.0 + c.pause, 16.0, seq++)})});
        std::vector<std::string> want = c.want;
        want.push_back("5@16.00:1.00");
        std::ranges::sort(want);
        std::ranges::sort(signals);
        EXPECT_EQ(signals, want);
    }
    // Chevrons, dashes and questions are turn cues too, recorded before the pause; a row's start
    // cues before its end, so one source's times never go back.
    signals.clear();
    turn({system_batch({row(">> Is it?", 20.0, 21.0, seq++), row("– Sure.", 21.0, 22.0, seq++)})});
    EXPECT_EQ(signals, (std::vector<std::string>{"3@20.00:1.00", "5@21.00:1.00", "6@21.00:0.90", "1@20.00:1.00",
                                                 "4@21.00:1.00", "5@22.00:1.00"}));
}

TEST_F(CommitStepTest, LabelsFollowTheCuesAndTheHistory) {
    // With the aggregator not driving labels.
    SessionSwitches off;
    off.identity.wave11_drives = false;
    make(off);
    turn({system_batch({row("Hello everyone.", 1.0, 2.0, seq++)})});
    EXPECT_EQ(stored().back(), "1|Others|1|Hello everyone.") << "an empty history keeps the batch label";
    EXPECT_TRUE(logs.lines_starting("[tag]").empty());

    turn({system_batch({row(">> Thanks, glad to be here.", 2.0, 3.0, seq++)})});
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 2);
    EXPECT_TRUE(logs.contains("[tag] >> speaker change detected by whisper: Others → Speaker 2"));

    // The history entry overlapping the row most wins; a tie goes to the newer one.
    state->speaker_registry.set(5, "Dana");
    history = {{"", 4.0, 5.0, 3, false}, {"", 4.5, 6.0, 4, false}, {"", 3.0, 5.5, 5, true}};
    turn({system_batch({row("Shall we look at numbers?", 4.0, 5.0, seq++)})});
    EXPECT_EQ(stored().back(), "3|Dana|5|Shall we look at numbers?");
    EXPECT_TRUE(logs.contains("[tag] Segment 4.0-5.0s → Dana (overlap=1.00s)"));
    turn({system_batch({row("Yes the numbers.", 5.0, 6.0, seq++)})});
    EXPECT_EQ(stored().back(), "4|Speaker 4|4|Yes the numbers.");
    turn({system_batch({row("Much later on.", 30.0, 31.0, seq++)})});
    EXPECT_TRUE(logs.contains(
        "[tag] NO MATCH for segment 30.0-31.0s (last diarize event: 3.0-5.5s, history len=3)"));

    // A row that already carries a speaker keeps it, under its current name.
    Segment own = row("I will take that one.", 40.0, 41.0, seq++);
    own.speaker = "Speaker 5";
    own.speaker_index = 5;
    turn({system_batch({own})});
    EXPECT_EQ(stored().back(), "6|Dana|5|I will take that one.");

    // Driving (the default): chevrons move nobody and an unmatched row waits for its speaker.
    make();
    history.clear();
    turn({system_batch({row(">> Over to you.", 50.0, 51.0, seq++)})});
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 1);
    EXPECT_EQ(stored().back(), "7|(pending)|-1|Over to you.") << "the door drops the markers";
    turn({mic_batch({row("Thank you all", 52.0, 53.0, seq++)})});
    EXPECT_EQ(stored().back(), "8|You|0|Thank you all");
}

TEST_F(CommitStepTest, EchoCandidatesAreOnlyLogged) {
    turn({system_batch({row("The quarterly numbers look strong.", 1.0, 3.0, seq++)})});
    turn({mic_batch({row("The quarterly numbers look strong.", 1.2, 3.1, seq++)})});
    EXPECT_EQ(logs.lines_starting("[echo-scan] mic \"The quarterly numbers look strong.\"").size(), 1u);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(CommitStepTest, ReadErrorsGiveNoMarkerAndNoContext) {
    turn({system_batch({row("Is that clear?", 1.0, 2.0, seq++)})});
    ASSERT_TRUE(state->db.execute("ALTER TABLE segments RENAME TO segments_away"));
    turn({system_batch({row("It is now.", 2.5, 3.0, seq++)})});
    state->pending_speaker_changes.with([](const std::vector<PendingSpeakerChange>& p) {
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].signals, (Markers{"gap:0.5s"})) << "no question_response from a failed read";
        EXPECT_TRUE(p[0].context.empty());
    });
    EXPECT_DOUBLE_EQ(step.last_committed_end, 3.0) << "the turn went on past the failed store";
}

// What runs once a turn stored system rows is the program's own: the live gap repair while the
// engine is there, then the identity projection at the committed end, except while the system
// lane lags 6 s or more. The repair's decode runs on the session's rescue worker, so the turn
// after the one that found the pause stores its words. One archived token of the speaker
// identity makes the projection log its pass; two more lie just before and after 180 s before
// 3 s, where the pass at 3 s evicts.
TEST_F(CommitStepTest, StoredSystemRowsRunTheRepairThenTheProjection) {
    using namespace std::chrono_literals;
    namespace ts = diarization::token_segments;
    using diarization::IdentityAuthority;
    slots(state->speaker_identity).token_embedding_archive.with([](diarization::TokenEmbeddingArchive& archive) {
        ts::archive_segment(archive, diarization::token_vectors::axis(0), 99, -1, IdentityAuthority::Pending, 1);
        for (double end : {3.0 - 180.01, 3.0 - 179.99})
            archive.entries.push_back(
                ts::archived(diarization::token_vectors::axis(0), 98, 2, IdentityAuthority::Support, end - 0.25, end));
    });
    const auto passes = [&] { return logs.lines_starting("[em-pass] tick=").size(); };
    turn({mic_batch({row("Only me talking", 1.0, 2.0, seq++)})});
    EXPECT_EQ(passes(), 0u) << "no system row: nothing runs";
    turn({system_batch({row("Hello there everyone.", 1.0, 3.0, seq++)})});
    EXPECT_EQ(passes(), 1u) << "no engine: no repair, the projection alone";
    EXPECT_TRUE(logs.lines_starting("[live-gap-rescue]").empty());
    ASSERT_EQ(logs.lines_starting("[archive-evict] tick=").size(), 1u);
    EXPECT_NE(logs.lines_starting("[archive-evict] tick=")[0].find(" evicted=1 "), std::string::npos)
        << "the pass ran at the committed end, 3 s";

    // The pause between the two rows holds a sentence the live decode lost.
    transcription::AudioBufferManager buffer(dir.path());
    test::write_session_audio(buffer, sid, 12.0);
    test::ScriptedState script;
    test::ScriptedSegment lost{.text = " We agreed on the budget."};
    for (const auto& t : test::spoken("We agreed on the budget.", 4.0, 0.3))
        lost.tokens.push_back({.text = t.text, .t0 = std::lround((t.start - 1.0) * 100.0),
                               .t1 = std::lround((t.end - 1.0) * 100.0)});
    lost.t0 = lost.tokens.front().t0;
    lost.t1 = lost.tokens.back().t1;
    script.segments = {lost};
    state->transcription_engine.set(transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    turn({system_batch({row("Next item please.", 8.0, 10.0, seq++)})});
    const auto worker = state->live_gap_repair.with([](LiveGapRepairState& m) { return m.rescue; });
    ASSERT_TRUE(worker) << "the pause went to the rescue worker";
    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    EXPECT_EQ(script.calls.size(), 1u);
    logs.clear();
    turn({system_batch({row("And the next one.", 10.5, 11.5, seq++)})});
    const auto lines = logs.lines();
    const auto at = [&](std::string_view prefix) {
        return std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }) - lines.begin();
    };
    ASSERT_TRUE(logs.contains("[live-gap-rescue] inserted 1 recovered system span(s)"));
    ASSERT_EQ(passes(), 1u);
    EXPECT_LT(at("[live-gap-rescue] inserted"), at("[em-pass] tick=")) << "the repair, then the projection";

    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    const auto calls_before = script.calls.size();
    logs.clear();
    turn({system_batch({row("While lagging behind.", 12.0, 13.0, seq++)})}, false, 6.0);
    EXPECT_EQ(passes(), 0u) << "no projection while the lane lags 6 s";
    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    EXPECT_GT(script.calls.size(), calls_before) << "the repair runs all the same";
}

TEST_F(CommitStepTest, SlidingSystemRowsWaitInTheProvisionalBuffer) {
    state->provisional_buffer.set(transcription::ProvisionalBuffer{});
    turn({system_batch({row("Held back for now.", 1.0, 2.0, seq++)})}, true);
    EXPECT_TRUE(stored().empty());
    EXPECT_DOUBLE_EQ(step.last_committed_end, 2.0);
    EXPECT_FALSE(events.named("transcript:provisional").empty());
}

}  // namespace live_commit_step_test
}  // namespace qv::session
