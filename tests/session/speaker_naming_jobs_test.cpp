// The audio loop's periodic speaker jobs on a hand-driven clock, a real listener.db and the
// scripted model-server double: which pending rows the relabel moves, when each job runs, the
// name pass with its hand-off question, and the jobs inside a loop turn.
#include "session/speaker_naming_jobs.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/page_event_counters.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speakers.h"
#include "db/state.h"
#include "llm/llm_rollups.h"
#include "llm/scripted_engine.h"
#include "session/audio_loop.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;

// Fixture shared by the tests here. Each test inserts transcript rows and fills the diarization
// history by hand. It then either calls the relabel directly or moves the manual clock through
// turn_at, and reads the outcome from the database, the recorded events and the captured log.
// Member order matters because members are built top to bottom: state needs dir and events, and
// jobs needs clock.
struct SpeakerJobsTest : ::testing::Test {
    test::TempDir dir{"speaker-jobs"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    ManualClock clock;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();
    diarization::DiarizeHistory history;
    SpeakerNamingJobs jobs{clock};
    double now_s = 0.0;

    void SetUp() override {
        test::reset_lanes();
        // The in-flight counter is global, so a value left by one test would make the next one's
        // name pass look busy. It is cleared both before and after.
        llm::INFLIGHT_GEN = 0;
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        state->current_session_id.set(sid);
    }
    void TearDown() override {
        llm::INFLIGHT_GEN = 0;
        test::reset_lanes();
    }

    // The index decides the rest of the row: 0 is the user on the microphone, a negative index is
    // a pending system row, and a positive one is a system row that already has a speaker.
    void add_row(std::int32_t seq, std::int32_t index, double start, double end, std::string text = "row") {
        ASSERT_TRUE(db::insert_segment(state->db, {.session_id = sid, .sequence_number = seq,
                                                   .speaker = index == 0 ? "You" : index < 0 ? "(pending)" : "Speaker",
                                                   .speaker_index = index, .text = std::move(text),
                                                   .start_time = start, .end_time = end,
                                                   .audio_source = index == 0 ? "microphone" : "system"}));
    }
    // A column name cannot be bound as an SQL parameter, so it is formatted into the statement
    // while the value and sequence number are bound. There is no session filter, which works
    // because the fixture's database holds a single session.
    void set_column(std::int32_t seq, std::string_view column, std::string_view value) {
        ASSERT_TRUE(state->db.execute(fmt::format("UPDATE segments SET {} = ?1 WHERE sequence_number = ?2", column),
                                      {value, seq}));
    }
    // (speaker, index) of the row.
    std::pair<std::string, std::int32_t> speaker_of(std::int32_t seq) {
        auto rows = db::get_segments(state->db, sid);
        for (const auto& r : *rows)
            if (r.sequence_number == seq) return {r.speaker, r.speaker_index};
        // The sentinel index differs from -1, so a missing row cannot pass for a pending one.
        return {"missing", -99};
    }
    // Moves session time to `s` and runs one turn.
    void turn_at(double s, bool turn_stream_on = false) {
        // Subtracting two rounded absolute times, rather than rounding the difference, keeps the
        // clock exactly in step with session time over many turns. Going from 29.9 to 30.0
        // advances 30000000000 - 29900000000 = 100000000 ns, so the thresholds are hit without
        // drift.
        clock.advance(std::chrono::nanoseconds(std::llround(s * 1e9) - std::llround(now_s * 1e9)));
        now_s = s;
        jobs.run(*state, history, {.session_time_s = s, .turn_stream_on = turn_stream_on});
    }
};

TEST_F(SpeakerJobsTest, PendingRowsTakeTheLongestOverlap) {
    state->speaker_registry.set(2, "Dana");
    history = {{"Speaker 1", 9.0, 11.0, 1, false},   // row 1: 1.0 s
               {"Dana", 10.5, 12.0, 2, true},        // row 1: 1.5 s, the longest
               {"Speaker 1", 19.0, 21.0, 1, false},  // row 2: 1.0 s, the earlier of two equal
               {"Speaker 3", 21.0, 23.0, 3, true}};  // row 2: 1.0 s
    add_row(1, -1, 10.0, 12.0);
    add_row(2, -1, 20.0, 22.0);
    add_row(3, -1, 10.0, 12.0);   // identity final
    add_row(4, -1, 10.0, 12.0);   // pinned by the user
    add_row(5, -1, 10.0, 12.0);   // a span the arbiter finds no eligible row in
    add_row(6, 3, 10.0, 12.0);    // already has a speaker
    add_row(7, -1, 30.0, 31.0);   // overlaps nothing
    add_row(8, 0, 10.0, 12.0);    // the microphone
    set_column(3, "speaker_identity_status", "final");
    set_column(5, "span_status", "overlap");
    // Pins are keyed by session id and sequence number, so this holds row 4 of this session.
    state->pinned_segments.with([&](auto& p) { p.emplace(sid, 4); });
    // The counter is process-wide and may already be above zero, so the test compares the
    // difference.
    const auto emitted_before = page_events::EMIT_TRANSCRIPT_RELABELED.load();

    EXPECT_EQ(relabel_pending_rows(*state, sid, history), 2);
    EXPECT_EQ(speaker_of(1), std::make_pair(std::string("Dana"), 2));
    EXPECT_EQ(speaker_of(2), std::make_pair(std::string("Speaker 1"), 1));
    // Rows 3, 4 and 5 have the same span as row 1 and would match Dana just as well, so their own
    // state is what holds them back. Row 7 stays pending because no history entry reaches 30 to 31
    // s.
    for (std::int32_t untouched : {3, 4, 5, 7}) EXPECT_EQ(speaker_of(untouched).second, -1) << untouched;
    EXPECT_EQ(speaker_of(6).second, 3);
    EXPECT_EQ(speaker_of(8), std::make_pair(std::string("You"), 0));
    // Row 5's skipped write is not counted.
    EXPECT_TRUE(logs.contains("[relabel] Re-labeled 2 segments with improved speaker profiles"));
    EXPECT_EQ(events.payloads("transcript:relabeled"), std::vector<std::string>{"2"});
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_RELABELED.load(), emitted_before + 1);

    // Rows 1 and 2 now carry a speaker index and no longer count as pending, and the rows still at
    // -1 are held back for the same reasons as before.
    EXPECT_EQ(relabel_pending_rows(*state, sid, history), 0) << "nothing left to move";
    EXPECT_EQ(events.payloads("transcript:relabeled").size(), 1u) << "no event for an empty run";
}

TEST_F(SpeakerJobsTest, RelabelEveryThirtySecondsNamesFromFortySeconds) {
    add_row(1, -1, 1.0, 2.0);
    history = {{"Speaker 1", 0.5, 2.5, 1, true}};
    turn_at(29.9);
    EXPECT_EQ(speaker_of(1).second, -1);
    turn_at(30.0);
    EXPECT_EQ(speaker_of(1).second, 1) << "the relabel runs at 30 s";
    EXPECT_TRUE(logs.lines_starting("[name-resolve]").empty()) << "no name pass before 40 s";

    turn_at(39.9);
    EXPECT_TRUE(logs.lines_starting("[name-resolve]").empty());
    turn_at(40.0);
    // No model is loaded here: the pass runs and finds nothing.
    EXPECT_EQ(logs.lines_starting("[name_resolver] extractor failed: LLM engine not ready (call=name_extraction)").size(), 1u);
    auto passes = logs.lines_starting("[name-resolve] ");
    ASSERT_EQ(passes.size(), 1u);
    // The elapsed milliseconds vary from run to run, so the match starts after them. Speaker 1 is
    // a candidate because the relabel at 30 s gave row 1 that index.
    EXPECT_TRUE(passes[0].ends_with("ms, 1 candidates, 0 new linkage(s), unresolved={1}")) << passes[0];
    // The next pass is due 30 s after the one at 40 s, so 69.9 is just short of it and 70.0
    // reaches it.
    turn_at(69.9);
    EXPECT_EQ(logs.lines_starting("[name-resolve] ").size(), 1u);
    turn_at(70.0);
    EXPECT_EQ(logs.lines_starting("[name-resolve] ").size(), 2u);
}

TEST_F(SpeakerJobsTest, TheTurnStreamDefersEveryNamePass) {
    add_row(1, -1, 1.0, 2.0);
    history = {{"Speaker 2", 0.5, 2.5, 2, true}};
    // Fifteen passes, from 40 s to 460 s, go beyond the 12 attempts that trigger a hand-off
    // question, so a deferred pass that still counted as an attempt would show up below.
    for (int pass = 0; pass < 15; ++pass) turn_at(40.0 + 30.0 * pass, true);
    EXPECT_EQ(logs.lines_starting("[name-resolve] deferred during live turn-stream recording; transcription "
                                  "liveness owns the audio loop")
                  .size(),
              15u);
    EXPECT_TRUE(jobs.name_attempts().empty());
    EXPECT_TRUE(events.payloads("user_question:created").empty());
}

TEST_F(SpeakerJobsTest, ABusyModelPostponesThePassToTheNextTurn) {
    add_row(1, -1, 1.0, 2.0);
    history = {{"Speaker 2", 0.5, 2.5, 2, true}};
    llm::INFLIGHT_GEN = 1;
    turn_at(40.0);
    // A second skip line only 50 ms later shows that a busy turn does not use up the 30 s
    // interval.
    turn_at(40.05);
    EXPECT_EQ(logs.lines_starting("[name-resolve] skipped (LLM busy, inflight_gen=1)").size(), 2u);
    EXPECT_TRUE(jobs.name_attempts().empty());
    llm::INFLIGHT_GEN = 0;
    turn_at(40.1);
    // The attempt is counted even though no model is installed in this test, so a pass that gets
    // no answer still moves a speaker towards the hand-off.
    EXPECT_EQ(jobs.name_attempts().at(2), 1u) << "no 30 s wait after a busy turn";
}

TEST_F(SpeakerJobsTest, NamesFromTheModelAndAHandOffForTheSpeakerItNeverNames) {
    test::FakeLlmServer srv;
    srv.answer_probes();
    state->llm_engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    srv.push(test::props_reply(8192));
    ASSERT_TRUE(state->llm_engine.is_ready());
    // The reply gives the name in lower case, while the registry and the row are expected to hold
    // "Jane Doe".
    srv.push({.body = nlohmann::json{{"content", "[idx=1] name=jane doe confidence=0.95 evidence=\"I'm Jane Doe\""}}.dump()});
    // Later requests get an empty answer, so speaker 2 stays unnamed however many passes run.
    srv.set_fallback({.body = nlohmann::json{{"content", ""}}.dump()});
    auto [link_tx, link_rx] = make_channel<std::pair<std::int32_t, std::string>>();
    state->speaker_name_tx.set(std::move(link_tx));

    add_row(1, 1, 1.0, 2.0, "I'm Jane Doe.");
    add_row(2, 0, 2.0, 3.0, "my own words");
    // Five rows for speaker 2, more than the three samples the hand-off question quotes, so the
    // test can tell which ones are picked.
    for (std::int32_t seq = 3; seq <= 7; ++seq) add_row(seq, 2, 1.0 * seq, 1.0 * seq + 0.5, fmt::format("two says {}", seq));
    history = {{"Speaker 1", 0.5, 2.5, 1, true}, {"Speaker 2", 3.0, 7.5, 2, true}};

    turn_at(40.0);
    EXPECT_EQ(state->speaker_registry.get(1), "Jane Doe");
    EXPECT_EQ(speaker_of(1).first, "Jane Doe");
    auto link = link_rx.try_recv();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->first, 1);
    // The id sent over the channel must be the one stored for speaker 1 in the database.
    EXPECT_EQ(db::get_speaker_people_id(state->db, sid, 1), link->second);
    EXPECT_EQ(events.payloads("speakers:renamed"), std::vector<std::string>{"null"});
    // Read before any further turn, while the latest request is still the first pass's extraction
    // prompt.
    const std::string prompt = srv.requests().back().json()["prompt"];
    // The lines carry the speaker index, not the sequence number. Row 3 follows row 1 directly
    // because row 2 came from the microphone.
    EXPECT_NE(prompt.find("  [idx=1] I'm Jane Doe.\n  [idx=2] two says 3\n"), std::string::npos);
    EXPECT_EQ(prompt.find("my own words"), std::string::npos) << "microphone rows are not asked about";

    // Ten more passes, from 70 s to 340 s, bring speaker 2 to 11 attempts, one short of the
    // hand-off.
    for (int pass = 1; pass < 11; ++pass) turn_at(40.0 + 30.0 * pass);
    EXPECT_EQ(jobs.name_attempts().at(2), 11u);
    EXPECT_EQ(jobs.name_attempts().at(1), 1u) << "named on the first pass: counted only then";
    EXPECT_TRUE(events.payloads("user_question:created").empty());

    turn_at(370.0);   // the 12th pass
    turn_at(400.0);
    EXPECT_EQ(jobs.name_attempts().at(2), 13u) << "attempts go on after the hand-off";
    // The 13th attempt must not ask again, so one question remains after both turns.
    EXPECT_EQ(events.payloads("user_question:created").size(), 1u);
    EXPECT_EQ(logs.lines_starting("[name-resolve] Speaker 2 exhausted after 12 attempts — handed off to user").size(), 1u);
    auto questions = db::get_pending_user_questions(state->db, sid);
    ASSERT_TRUE(questions);
    ASSERT_EQ(questions->size(), 1u);
    EXPECT_EQ(questions->front().kind, "speaker_identity_unknown");
    EXPECT_EQ(questions->front().prompt, "Who is Speaker 2?");
    // The context is compared as text, so key order matters as well as values. The samples are the
    // three latest rows, newest first.
    EXPECT_EQ(questions->front().context,
              R"({"attempts":12,"sample_text":["two says 7","two says 6","two says 5"],"speaker_index":2})");
    EXPECT_EQ(events.payloads("speakers:renamed").size(), 1u) << "no event for passes that linked nothing";
}

TEST_F(SpeakerJobsTest, TheLoopRunsTheJobsEveryTurn) {
    SessionHooks hooks;
    // The loop shares the fixture's clock, so advancing it moves session time. The hooks must be
    // complete before they are moved into the state below.
    hooks.clock = &clock;
    // Stands in for the diarization intake: one utterance of speaker 2 over the pending row.
    hooks.loop.diarization_intake = [](LoopContext& ctx) {
        // The guard keeps repeated turns from adding the same utterance twice.
        if (ctx.diarize_history.empty()) ctx.diarize_history.push_back({"Speaker 2", 1.0, 2.0, 2, true});
    };
    // A separate directory keeps this state's database apart from the fixture's, which already
    // holds a session with the same id. The event recorder is shared by both.
    std::filesystem::create_directories(dir.path() / "loop");
    auto looped = test::make_session_state(dir.path() / "loop", events, std::move(hooks));
    ASSERT_TRUE(db::create_session(looped->db, sid, std::nullopt));
    ASSERT_TRUE(db::insert_segment(looped->db, {.session_id = sid, .sequence_number = 1, .speaker = "(pending)",
                                                .speaker_index = -1, .text = "row", .start_time = 1.0,
                                                .end_time = 2.0, .audio_source = "system"}));
    looped->current_session_id.set(sid);
    looped->is_recording.set(true);
    auto [tx, rx] = make_channel<AudioMessage>();
    // Starting the session at the manual clock's current time puts session time at zero. Nothing
    // is sent on tx, so both turns are idle and the jobs are shown to run without audio.
    AudioLoop loop(*looped, AudioLoopInputs{.session_id = sid, .session_start = clock.steady_now(), .audio = std::move(rx)});

    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Idle);
    // The row and a matching utterance are both present at 0 s, so the missing event comes from
    // the 30 s threshold.
    EXPECT_TRUE(events.payloads("transcript:relabeled").empty());
    // One jump passes both the 30 s and 40 s thresholds, so the relabel and the name pass fall in
    // the same turn.
    clock.advance(40s);
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Idle);
    EXPECT_EQ(events.payloads("transcript:relabeled"), std::vector<std::string>{"1"});
    EXPECT_EQ(logs.lines_starting("[name-resolve] deferred during live turn-stream recording").size(), 1u)
        << "the system lane runs on a turn stream by default";
}

}  // namespace
}  // namespace qv::session
