// The recording control, transcript and session commands through the real bridge on a real
// listener.db. Starts that get as far as recording are the program's own end-to-end test; here
// a start fails for want of a speech model, or the recording flags are set by hand.
#include <chrono>
#include <thread>

#include "commands/recording_commands.h"
#include "commands/session_commands.h"
#include "commands/transcript_commands.h"
#include "core/page_event_counters.h"
#include "db/streams.h"
#include "db/suggestions.h"
#include "db/topics.h"
#include "main/command_table.h"
#include "session/session_start.h"
#include "recording_fixture.h"

namespace qv::commands {
namespace session_commands_test {

using nlohmann::json;

// Runs the recording, transcript, suggestion, session, stream and topic commands by name and
// checks each answer against what the commands leave behind. A test first brings the database and
// the shared state into a known condition, by direct inserts or by setting the recording flags by
// hand. It then sends JSON arguments through call or call_json and compares the answer with rows,
// flags, log lines or events. Sessions of a second account sit beside the active one's in many
// tests, so a query that forgets the scope filter shows up as an extra row. The transcript tests
// build on the session fixture and add a fixed three-row meeting.
const std::string kSid = "0b3c9a6e-5d2f-4e1a-8b7c-6d5e4f3a2b10";
const std::string kOld = "1c4d0b7f-6e3a-4f2b-9c8d-7e6f5a4b3c21";
const std::string kTheirs = "8c7b6a59-4e3d-4c2b-a1f0-9e8d7c6b5a43";

// Helpers shared by the tests below. They write to the same state the commands read, so a test
// must put its rows and flags in place before it makes the call.
struct SessionCommandTest : test::RecordingCommandTest {
    // Inserts a session with a chosen start time, because several tests compare the order of lists
    // and rows made by the clock could tie. A null title is stored as SQL NULL, which the commands
    // treat differently from an empty string. ended_at is not written, so the row counts as open.
    void dated(const std::string& id, const char* title, const char* started_at,
               std::string_view scope = db::kLocalLegacyScope) {
        ASSERT_TRUE(state->db.execute("INSERT INTO sessions (id, title, started_at, local_scope) VALUES (?1, ?2, ?3, ?4)",
                                      {id, title ? db::Param(title) : db::Param(nullptr), started_at, scope}));
    }
    // Puts rows into conditions a test needs at once, such as archived or ended. A failed ASSERT
    // leaves only this helper, not the test that called it, so the test goes on with its later
    // checks.
    void sql(const std::string& text, db::Params params = {}) {
        auto r = state->db.execute(text, params);
        ASSERT_TRUE(r) << r.error().describe();
    }
    // The answer is JSON null, not an error, for an id that is unknown or belongs to another
    // account, so callers can compare it with nullptr.
    json info(const std::string& id) { return call_json("get_session_info", json{{"sessionId", id}}.dump()); }
    // The error text of a call that must fail.
    std::string refused(const std::string& command, const json& args) {
        auto r = call(command, args.dump());
        // EXPECT and not ASSERT, because the fatal form returns without a value and compiles only
        // in a void function.
        EXPECT_NE(r.status, 200) << command << " answered " << r.body;
        return r.body;
    }
    // Sets the flags alone: no session row is made and no time is recorded. A test that needs the
    // row inserts it itself. The paused flag is written on each call, so a loop does not carry it
    // over from the round before.
    void recording(const std::string& id, bool paused = false) {
        state->current_session_id.set(id);
        state->is_recording.set(true);
        state->is_paused.set(paused);
    }
};

// Keeps the order of the answer, so comparing the result with a list of ids checks the sorting as
// well as the members.
std::vector<std::string> ids_of(const json& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s["id"]);
    return out;
}

// A body whose service the program does not hand over would stay unregistered and answer "Command
// not implemented yet" in the program while its own tests, which add their services, pass. The
// update relaunch needs the running program and is registered on its own
// (register_relaunch_for_update).
TEST_F(SessionCommandTest, TheProgramHandsEveryBuiltBodyItsService) {
    // The same service bundle the program builds, made from this test's state and shell, so a
    // service left out there is missing here too.
    const auto services = main::app_command_services(*state, *shell);
    for (const auto& row : main::command_table()) {
        // A row without a body has nothing to bind and is passed over.
        if (!row.body || row.name == "relaunch_for_update") continue;
        EXPECT_TRUE(row.body(services)) << row.name << " finds no service";
    }
}

// --- recording control ---

TEST_F(SessionCommandTest, StartingTheSessionAlreadyRecordingAnswersWithoutAStart) {
    session(kSid);
    // Both a running and a paused recording must be answered this way, and the call must not
    // resume the paused one.
    for (bool paused : {false, true}) {
        recording(kSid, paused);
        // The flag starts as the opposite of the argument sent below. If both were true, a start
        // that ran and set the mute could not be told from one that did not.
        state->mic_muted.set(false);
        EXPECT_EQ(call_json("start_existing_session", json{{"sessionId", kSid}, {"micMuted", true}}.dump()), kSid);
        EXPECT_EQ(state->is_paused.get(), paused);
        EXPECT_FALSE(state->mic_muted.get()) << "no start ran: it would have set the mute";
        EXPECT_EQ(call_json("get_active_recording_state")["recording_state"], paused ? "paused" : "recording");
    }
}

// Each failed start, three times over, leaves no session row at all: open rows would show in
// the meeting lists and count as crashed recordings at the next launch.
TEST_F(SessionCommandTest, FailedStartsLeaveNoRow) {
    // Compared in full, so a change to the list of accepted models in the message must be made
    // here as well.
    const std::string no_model = "No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.";
    for (int i = 0; i < 3; ++i) {
        // A title and a mute are given so that the only thing wanting is the model.
        EXPECT_EQ(refused("start_session", {{"title", "Standup"}, {"micMuted", true}}), no_model);
        // The stream is looked up before a row is written: an unknown stream id must not leave a
        // session outside any stream.
        EXPECT_EQ(refused("start_session_in_stream", {{"streamId", "no-such-stream"}}),
                  "Meeting stream not found: no-such-stream");
    }
    EXPECT_EQ(call_json("get_sessions").size(), 0u);
    // Counts the table itself. get_sessions leaves out archived rows and those of other accounts,
    // so an empty list alone would not prove that nothing was written.
    auto rows = state->db.query_one("SELECT count(*) FROM sessions", {}, [](const db::Statement& r) { return r.int64(0); });
    // The first test is for a query that failed, the second for one that gave no row. Only after
    // both may the value be read with two dereferences.
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, 0);
    EXPECT_FALSE(state->is_recording.get());
}

// Covers two points at which a continued start can fail, and checks the continuation row after
// both.
TEST_F(SessionCommandTest, AFailedContinuedStartLeavesNoOpenRow) {
    dated(kOld, "Planning", "2026-01-05 09:00:00");
    // The earlier meeting is ended, so it is a finished session that is being continued and not
    // one still open.
    sql("UPDATE sessions SET ended_at = '2026-01-05 10:00:00' WHERE id = ?1", {kOld});
    // No speech model is installed: the start fails before it makes the continuation row.
    EXPECT_EQ(refused("start_continued_session", {{"sessionId", kOld}, {"micMuted", true}}),
              "No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.");
    // Another start in progress: refused before any row is made.
    state->session_start_in_progress.set(true);
    // The model is still missing here, yet the answer names the other start: the guard is tested
    // before the model is looked for.
    EXPECT_EQ(refused("start_continued_session", {{"sessionId", kOld}}), "Session start already in progress");
    // The test set the guard itself, so no start will release it.
    state->session_start_in_progress.set(false);

    // Rows are found by the link to the earlier session, so the earlier session itself is not
    // counted.
    auto rows = state->db.query("SELECT title, ended_at IS NOT NULL FROM sessions WHERE continued_from = ?1", {kOld},
                                [](const db::Statement& r) {
                                    // Each column reads as an optional. A NULL title becomes an
                                    // empty string, so a leftover row still appears in the
                                    // comparison.
                                    return std::pair(r.get<std::string>(0).value_or(""), r.get<std::int64_t>(1).value_or(0));
                                });
    ASSERT_TRUE(rows);
    // Comparing with an empty list instead of a count makes a failure print the title and the
    // ended flag of each leftover row.
    EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::int64_t>>{}));
    EXPECT_FALSE(state->is_recording.get());
    EXPECT_EQ(call_json("get_current_session_id"), nullptr);
}

// These two commands write a session row and start no recording, so they succeed without a speech
// model.
TEST_F(SessionCommandTest, SessionsMadeWithoutRecordingTakeTheirTitleAndStream) {
    auto stream = db::create_stream(state->db, "Weekly", std::nullopt, std::nullopt);
    ASSERT_TRUE(stream);
    // An empty title is a title that was given, and it is kept as it is. Only a missing one gets
    // the default, as the next call shows.
    const auto in_stream = call_json("start_session_in_stream", json{{"streamId", *stream}, {"title", ""}}.dump());
    EXPECT_EQ(info(in_stream)["title"], "");
    EXPECT_EQ(info(in_stream)["stream_id"], *stream);
    EXPECT_TRUE(logs.contains(fmt::format("[session] Created session {} in stream {}", in_stream.get<std::string>(),
                                          *stream)));

    const auto default_title = call_json("start_session_in_stream", json{{"streamId", *stream}}.dump());
    EXPECT_EQ(info(default_title)["title"], "New Meeting");

    // The new session takes the stream of the one it continues. An empty title has nothing to
    // carry on, so the new title is built from the words \"Untitled Meeting\" and the suffix.
    const auto next = call_json("continue_session", json{{"sessionId", in_stream}}.dump());
    EXPECT_EQ(info(next)["title"], "Untitled Meeting (continued)");
    EXPECT_EQ(info(next)["stream_id"], *stream);
    // The continuation is a row of its own and begins open, whatever its predecessor's end.
    EXPECT_EQ(info(next)["ended_at"], nullptr);
    EXPECT_FALSE(state->is_recording.get());

    // The count is taken before the refused call, so the check after it does not depend on how
    // many sessions the steps above made.
    const auto before = call_json("get_sessions").size();
    // No session with this id was inserted in this test. Only the start of the message is fixed
    // here, because the reason after it comes from further down.
    EXPECT_TRUE(refused("continue_session", {{"sessionId", kTheirs}}).starts_with("Failed to continue session: "));
    EXPECT_EQ(call_json("get_sessions").size(), before);
}

// The probe joins two sources: the recording state comes from the flags and the start time from
// the session row. The steps change one source at a time to show which field follows which.
TEST_F(SessionCommandTest, RecordingStateProbeReadsTheFlagsAndTheRow) {
    EXPECT_EQ(call("stop_session").body, "null") << "a stop with nothing recording does nothing";
    // The argument names no real session and the call still works: pausing acts on the one shared
    // flag and not on a session looked up by id.
    EXPECT_EQ(call("pause_session", R"({"sessionId":"ignored"})").body, "null");
    EXPECT_TRUE(state->is_paused.get());
    // The paused flag is set at this point, yet the state is \"idle\": without a recording the
    // paused flag has no say. The raw text is compared, so the order of the fields and the
    // explicit nulls are fixed too.
    EXPECT_EQ(call("get_active_recording_state").body,
              R"({"session_id":null,"recording_state":"idle","started_at":null,"elapsed_seconds":0,"audio_saved":true,)"
              R"("mic_muted":false})");
    EXPECT_EQ(call("resume_session").body, "null");
    EXPECT_FALSE(state->is_paused.get());

    dated(kSid, "Sync", "2026-02-01 08:30:00");
    recording(kSid);
    // The start time lies in the past and the elapsed time is still 0. It is taken from the
    // recorded time in the shared state, which the helper does not set, and not worked out from
    // started_at.
    EXPECT_EQ(call("get_active_recording_state").body,
              R"({"session_id":")" + kSid +
                  R"(","recording_state":"recording","started_at":"2026-02-01 08:30:00","elapsed_seconds":0,)"
                  R"("audio_saved":true,"mic_muted":false})");
    EXPECT_EQ(call_json("get_current_session_id"), kSid);
    // With the row gone, only the field read from it turns null. The recording goes on being
    // reported, because the flags have not changed.
    sql("DELETE FROM sessions WHERE id = ?1", {kSid});
    auto probe = call_json("get_active_recording_state");
    EXPECT_EQ(probe["started_at"], nullptr);
    EXPECT_EQ(probe["recording_state"], "recording");

    // The recording's writer says its disk does not keep up (a full disk, a write a second late):
    // the probe says so until it keeps up again.
    auto progress = std::make_shared<session::LaneProgress>();
    // The test keeps its own shared pointer to the same object, so the flag it changes below is
    // the one the probe reads.
    state->lane_progress.set(progress);
    progress->saving_behind = true;
    EXPECT_EQ(call_json("get_active_recording_state")["audio_saved"], false);
    progress->saving_behind = false;
    EXPECT_EQ(call_json("get_active_recording_state")["audio_saved"], true);

    // Muting comes first because the flag starts as false. In the other order the first round
    // would pass even if the command did nothing.
    for (bool muted : {true, false}) {
        EXPECT_EQ(call("set_mic_muted", json{{"muted", muted}}.dump()).body, "null");
        EXPECT_EQ(state->mic_muted.get(), muted);
        EXPECT_TRUE(logs.contains(muted ? "[mic] Mic MUTED" : "[mic] Mic UNMUTED"));
        EXPECT_EQ(call_json("get_active_recording_state")["mic_muted"], muted) << "the page's button reads it";
    }
}

// A page opened in the middle of a meeting shows the time recorded so far: the probe answers it,
// the pauses left out, held while paused.
TEST_F(SessionCommandTest, TheProbeAnswersTheTimeRecordedLessItsPauses) {
    using namespace std::chrono_literals;
    session(kSid);
    recording(kSid);
    // Started 100 seconds ago with 30 of them paused gives 70 seconds recorded, the lower bound
    // below. The steady clock is used, so a change of the system time cannot move the result.
    state->recorded_time.set({.started = std::chrono::steady_clock::now() - 100s, .paused = 30s});
    const auto elapsed = [&] { return call_json("get_active_recording_state")["elapsed_seconds"].get<std::int64_t>(); };
    // Read once into a variable, because each call asks the probe anew and a second call could
    // already answer a later second.
    const auto recorded = elapsed();
    EXPECT_GE(recorded, 70);
    EXPECT_LE(recorded, 75) << "a slow call takes a few seconds at most";
    EXPECT_EQ(call("pause_session").body, "null");
    const auto held = elapsed();
    // Not an exact match: a second may have passed between the first reading and the pause.
    EXPECT_GE(held, recorded);
    // The answer is in whole seconds, so the wait has to be longer than one second for a clock
    // that still runs to show a change.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(elapsed(), held) << "the clock stands while paused";
    state->is_recording.set(false);
    // The recorded time is still set in the shared state. It is the cleared recording flag that
    // brings the answer to 0.
    EXPECT_EQ(elapsed(), 0) << "idle";
}

// Short of a running session, the probe says "starting" while a control-folder start waits for
// either side or the core's start runs, and while any start holds the guard: a page that missed
// "control:start" and asks before the core's own start must not take idle for an answer.
TEST_F(SessionCommandTest, RecordingStateProbeSaysStartingWhileAStartIsPending) {
    // A reference and not a copy: the probe must see the announcements made through it.
    auto& starts = state->control_starts;
    const auto probe = [&] { return call_json("get_active_recording_state")["recording_state"].get<std::string>(); };

    // The value returned identifies this announcement, and the claim and the completion below must
    // both be given it.
    const auto announced = starts.announce({.title = "Standup"});
    EXPECT_EQ(probe(), "starting") << "announced, taken by neither side";
    // A claim can be refused, and the steps after it make sense only for a start the core has
    // taken.
    ASSERT_TRUE(starts.core_claim(announced));
    EXPECT_EQ(probe(), "starting") << "the core's own start runs";
    recording(kSid);
    EXPECT_EQ(probe(), "recording") << "a running session is the answer, pending or not";
    // Completing with a session id ends the pending start. The answer must not drop back to
    // \"starting\" or \"idle\" at that moment, since the session is already running.
    starts.core_done(announced, kSid);
    EXPECT_EQ(probe(), "recording");

    // Both values set by the helper are taken back, so the next part begins with nothing
    // recording.
    state->is_recording.set(false);
    state->current_session_id.set(std::nullopt);
    const auto skipped = starts.announce({});
    ASSERT_TRUE(starts.core_claim(skipped));
    // Completing without an id says that the start made no session. It must still end the pending
    // state, or the probe would say \"starting\" for good.
    starts.core_done(skipped, std::nullopt);
    EXPECT_EQ(probe(), "idle") << "the core's start came to nothing";

    // This announcement is taken up by the page through the same title, so its identifier is not
    // needed.
    starts.announce({.title = "Retro"});
    EXPECT_EQ(starts.page_start({.title = "Retro"}), std::nullopt);
    EXPECT_EQ(probe(), "idle") << "the page took it; its own start holds the guard while it runs";
    // The guard alone is enough for \"starting\": no announcement is pending any more when it is
    // set.
    state->session_start_in_progress.set(true);
    EXPECT_EQ(probe(), "starting");
    state->session_start_in_progress.set(false);
    EXPECT_EQ(probe(), "idle");
}

// --- transcript and suggestions ---

struct TranscriptCommandTest : SessionCommandTest {
    void SetUp() override {
        // The base must run first, because it prepares the database and state that the inserts
        // below write to.
        SessionCommandTest::SetUp();
        // A fatal failure in the base returns only from the base. Without this check the inserts
        // would run on a state that may not have been built.
        if (HasFatalFailure()) return;
        session(kSid);
        session(kTheirs, test::kOtherAccountScope);
        // Another session's rows come first, so row ids run ahead of sequence numbers.
        for (int seq = 1; seq <= 4; ++seq) row(kTheirs, seq, "Speaker 1", 1, "Not yours.");
        // The sequence starts at 3 and not at 1, so a position in the answer, a sequence number
        // and a row id are three different numbers for the same row.
        you = row(kSid, 3, "You", 0, "Morning all.");
        first = row(kSid, 4, "Speaker 1", 1, "Let us start with the budget.");
        second = row(kSid, 5, "Speaker 1", 1, "It is tight this quarter.");
    }
    // Passes the arguments on unchanged, so one helper serves both kinds of cursor as well as a
    // call with none.
    std::vector<std::string> texts(const json& args) {
        std::vector<std::string> out;
        for (const auto& r : call_json("get_transcript_segments", args.dump())) out.push_back(r["text"]);
        return out;
    }
    // The creation time is replaced after the insert, and only when one is given. The parameters
    // are bound by number, so it does not matter that ?2 stands before ?1 in the statement.
    void suggest(const db::NewSuggestion& s, const char* created_at = nullptr) {
        ASSERT_TRUE(db::add_suggestion(state->db, s));
        if (created_at) sql("UPDATE transcript_suggestions SET created_at = ?2 WHERE id = ?1", {s.id, created_at});
    }
    // Gives an empty string both for a failed read and for a missing suggestion. No status
    // compared below is empty, so neither can pass for a match.
    std::string status_of(const std::string& id) {
        auto s = state->db.query_one("SELECT status FROM transcript_suggestions WHERE id = ?1", {id},
                                     [](const db::Statement& r) { return r.get<std::string>(0); });
        return s && *s ? **s : "";
    }
    // Row ids as the database gave them, filled in by SetUp. Tests use them as cursors instead of
    // assuming fixed numbers.
    std::int64_t you = 0, first = 0, second = 0;
};

TEST_F(TranscriptCommandTest, PollsByRowIdOrBySequenceNumberInTimeOrder) {
    const std::vector<std::string> all = {"Morning all.", "Let us start with the budget.", "It is tight this quarter."};
    EXPECT_EQ(texts({{"sessionId", kSid}}), all);
    // The sequence cursor of 99 alone would leave nothing, since the last row is number 5. All
    // three rows come back, so it was not applied.
    EXPECT_EQ(texts({{"sessionId", kSid}, {"afterRowId", 0}, {"afterSequence", 99}}), all) << "the row id wins";
    // A cursor means strictly after: the row it names is not sent a second time.
    EXPECT_EQ(texts({{"sessionId", kSid}, {"afterRowId", first}}), std::vector<std::string>{all[2]});
    // The row ids are past 4: as a row id the sequence cursor would return every row.
    ASSERT_GT(you, 4);
    // Sequence 4 is the second row, so only number 5 is left.
    EXPECT_EQ(texts({{"sessionId", kSid}, {"afterSequence", 4}}), std::vector<std::string>{all[2]});
    // The cursor need not match a row. Nothing has number 2, and the rows 3, 4 and 5 all follow
    // it.
    EXPECT_EQ(texts({{"sessionId", kSid}, {"afterSequence", 2}}), all);

    // Another account's meeting must answer just like an id that does not exist, so the answer
    // does not tell that it exists.
    for (const auto& other : {kTheirs, std::string("unknown")}) {
        EXPECT_EQ(call("get_transcript_segments", json{{"sessionId", other}}.dump()).body, "[]");
        EXPECT_EQ(call("get_session_transcript", json{{"sessionId", other}}.dump()).body, "[]");
    }
    auto whole = call_json("get_session_transcript", json{{"sessionId", kSid}}.dump());
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0]["speaker"], "You");
}

TEST_F(TranscriptCommandTest, ListsTheTwentyNewestPendingSuggestionsOfTheActiveScope) {
    // The names s00 to s24 follow the creation times, one second apart, so the expected order can
    // be read from the ids.
    for (int i = 0; i < 25; ++i)
        suggest({.id = fmt::format("s{:02}", i), .session_id = kSid, .suggestion_type = "text_correction",
                 .sequence_number = 4, .suggested_text = "x", .reason = "asr"},
                fmt::format("2026-03-01 10:00:{:02}", i).c_str());
    suggest({.id = "theirs", .session_id = kTheirs, .suggestion_type = "text_correction", .sequence_number = 4,
             .suggested_text = "x", .reason = "asr"});

    auto listed = call_json("get_transcript_suggestions", json{{"sessionId", kSid}}.dump());
    ASSERT_EQ(listed.size(), 20u);
    EXPECT_EQ(listed.front()["id"], "s24");
    // The twenty newest of 25 run from s24 down to s05, and s00 to s04 are cut off.
    EXPECT_EQ(listed.back()["id"], "s05");
    EXPECT_EQ(listed.front()["type"], "text_correction");
    // s02 exists and is pending, but it is not among the twenty listed. Accepting finds only what
    // the list shows, so a change to the limit changes what can be accepted.
    EXPECT_EQ(refused("accept_suggestion", {{"suggestionId", "s02"}, {"sessionId", kSid}}), "Suggestion not found");

    EXPECT_EQ(call("get_transcript_suggestions", json{{"sessionId", kTheirs}}.dump()).body, "[]");
    EXPECT_EQ(refused("accept_suggestion", {{"suggestionId", "theirs"}, {"sessionId", kTheirs}}), "Suggestion not found");
    EXPECT_EQ(refused("dismiss_suggestion", {{"suggestionId", "theirs"}}), "Suggestion not found");
    // Read from the table, because the list does not show this suggestion to the active account at
    // all.
    EXPECT_EQ(status_of("theirs"), "pending");
    EXPECT_EQ(refused("dismiss_suggestion", {{"suggestionId", "no-such"}}), "Suggestion not found");
    // Dismissing takes the suggestion id alone, without the session id that accepting is given
    // here.
    EXPECT_EQ(call("dismiss_suggestion", R"({"suggestionId":"s10"})").body, "null");
    EXPECT_EQ(status_of("s10"), "dismissed");
}

// One accepted or refused suggestion with the transcript expected after it. The test fills in the
// id, session and reason, so a case gives only the fields that decide the outcome.
struct AcceptCase {
    const char* name;
    db::NewSuggestion suggestion;
    const char* error;   // null: accepted
    // Expected (speaker, speaker_index, text) of the three rows afterwards.
    std::vector<std::tuple<std::string, int, std::string>> rows;
};

struct AcceptSuggestion : TranscriptCommandTest, ::testing::WithParamInterface<AcceptCase> {};

// The three rows as SetUp writes them. A case names these for the rows that must stay as they
// were, so an edit that reaches too far fails the comparison.
const std::tuple<std::string, int, std::string> kYou{"You", 0, "Morning all."};
const std::tuple<std::string, int, std::string> kFirst{"Speaker 1", 1, "Let us start with the budget."};
const std::tuple<std::string, int, std::string> kSecond{"Speaker 1", 1, "It is tight this quarter."};

TEST_P(AcceptSuggestion, AppliesToTheRowItNames) {
    const auto& c = GetParam();
    // A copy, because the parameter is const and shared by the whole run of the case.
    db::NewSuggestion s = c.suggestion;
    s.id = "sg";
    s.session_id = kSid;
    s.reason = "review";
    suggest(s);
    // Counted beforehand, so the event checked below is one this call sent and not one left from
    // the setup.
    const auto events_before = events_named("transcript:corrected").size();

    auto r = call("accept_suggestion", json{{"suggestionId", "sg"}, {"sessionId", kSid}}.dump());
    if (c.error) {
        EXPECT_EQ(r.body, c.error);
        // A failed accept leaves the suggestion open, as if the call had not been made.
        EXPECT_EQ(status_of("sg"), "pending");
    } else {
        EXPECT_EQ(r.body, "null");
        EXPECT_EQ(status_of("sg"), "accepted");
        // The event carries only the session id, not the changed text, so a listener has to read
        // the transcript again.
        EXPECT_EQ(events_named("transcript:corrected", events_before + 1).back(), (json{{"session_id", kSid}}));
    }
    // The whole transcript is compared in each case, the refused one included, to show that no
    // other row was touched.
    std::vector<std::tuple<std::string, int, std::string>> rows;
    for (const auto& row : call_json("get_session_transcript", json{{"sessionId", kSid}}.dump()))
        rows.emplace_back(row["speaker"], row["speaker_index"], row["text"]);
    EXPECT_EQ(rows, c.rows);
}

// A suggested \"Speaker 2\" sets index 2 on a system row, while a plain name such as \"Dana\"
// keeps the index the row had. On the microphone row the name changes and the index stays 0.
// Without a sequence number the suggestion applies to each row whose speaker is the original one.
// Cases that change no text still end as accepted and send the event.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptSuggestion,
    ::testing::Values(
        AcceptCase{"TextEditsOneRow",
                   {.suggestion_type = "text_correction", .sequence_number = 5, .suggested_text = "It is tight."},
                   nullptr,
                   {kYou, kFirst, {"Speaker 1", 1, "It is tight."}}},
        AcceptCase{"TextWithoutSuggestedText", {.suggestion_type = "text_correction", .sequence_number = 5}, nullptr,
                   {kYou, kFirst, kSecond}},
        AcceptCase{"SpeakerOnTheSystemLane",
                   {.suggestion_type = "speaker_identification", .sequence_number = 4, .suggested_speaker = "Speaker 2"},
                   nullptr,
                   {kYou, {"Speaker 2", 2, "Let us start with the budget."}, kSecond}},
        AcceptCase{"SpeakerByNameKeepsTheIndex",
                   {.suggestion_type = "speaker_identification", .sequence_number = 5, .suggested_speaker = "Dana"},
                   nullptr,
                   {kYou, kFirst, {"Dana", 1, "It is tight this quarter."}}},
        AcceptCase{"SpeakerWithoutRowRenamesEveryRowShownSo",
                   {.suggestion_type = "speaker_identification", .original_speaker = "Speaker 1",
                    .suggested_speaker = "Dana"},
                   nullptr,
                   {kYou, {"Dana", 1, "Let us start with the budget."}, {"Dana", 1, "It is tight this quarter."}}},
        AcceptCase{"MicrophoneRowStaysOnItsLane",
                   {.suggestion_type = "speaker_identification", .sequence_number = 3, .suggested_speaker = "Speaker 2"},
                   nullptr,
                   {{"Speaker 2", 0, "Morning all."}, kFirst, kSecond}},
        AcceptCase{"NoSuchRow",
                   {.suggestion_type = "speaker_identification", .sequence_number = 9, .suggested_speaker = "Dana"},
                   "Suggestion row not found",
                   {kYou, kFirst, kSecond}},
        AcceptCase{"QuestionWritesNothing", {.suggestion_type = "question", .sequence_number = 4}, nullptr,
                   {kYou, kFirst, kSecond}}),
    [](const auto& info) { return info.param.name; });

// --- sessions, archive, streams and topics ---

TEST_F(SessionCommandTest, ListsAndSearchFindTranscriptTextAndArchivedSessions) {
    // Inserted oldest first, so a list in insertion order differs from the newest-first order
    // expected below.
    dated(kOld, "Budget", "2026-01-01 09:00:00");
    dated(kSid, "Sync", "2026-01-02 09:00:00");
    dated("archived", "Quarterly review", "2026-01-03 09:00:00");
    // The title matches the search on purpose: only the scope can keep it out of the result.
    dated(kTheirs, "Quarterly secret", "2026-01-04 09:00:00", test::kOtherAccountScope);
    sql("UPDATE sessions SET archived = 1, archive_reason = 'idle' WHERE id = 'archived'");
    // The title of this session does not contain the word, so it can be found only through its
    // transcript, and only if case is ignored.
    row(kSid, 1, "Speaker 1", 1, "The QUARTERLY numbers are in.");

    const auto visible = call_json("get_sessions");
    EXPECT_EQ(ids_of(visible), (std::vector<std::string>{kSid, kOld}));
    // A query of blanks and a tab counts as no query and gives the plain list, without the
    // archived session.
    EXPECT_EQ(call_json("search_sessions", R"({"query":"  \t "})"), visible);
    auto found = call_json("search_sessions", R"({"query":"quarterly"})");
    // A real query reaches archived sessions too, though the plain list hides them. The order is
    // still newest first.
    EXPECT_EQ(ids_of(found), (std::vector<std::string>{"archived", kSid}));
    // The key is absent altogether and not null, unlike in the answer of get_session_info.
    for (const auto& s : found) EXPECT_FALSE(s.contains("stream_id"));
    EXPECT_EQ(call("search_sessions", R"({"query":"nothing like it"})").body, "[]");

    EXPECT_EQ(info("unknown"), nullptr);
    EXPECT_EQ(info(kTheirs), nullptr);
    EXPECT_EQ(call("update_session_title", json{{"sessionId", kSid}, {"title", ""}}.dump()).body, "null");
    // An empty title is stored as given and is not replaced by a default.
    EXPECT_EQ(info(kSid)["title"], "");
    EXPECT_EQ(call("update_session_title", json{{"sessionId", kTheirs}, {"title", "Mine now"}}.dump()).body, "null");
}

TEST_F(SessionCommandTest, DeleteRefusesUnknownOtherScopeAndRecordingSessions) {
    session(kSid);
    session(kOld);
    session(kTheirs, test::kOtherAccountScope);
    // Gives the session a transcript row, so the check at the end can show that the rows go with
    // the session.
    row(kOld, 1, "You", 0, "bye");
    for (const auto& id : {std::string("unknown"), kTheirs})
        EXPECT_EQ(refused("delete_session", {{"sessionId", id}}), "Failed to delete session: Session not found: " + id);
    // A paused recording is still a recording: its session must be kept, as more rows may follow
    // after a resume.
    recording(kSid, true);
    EXPECT_EQ(refused("delete_session", {{"sessionId", kSid}}),
              "Failed to delete session: Session is being recorded: " + kSid);
    EXPECT_NE(info(kSid), nullptr);

    EXPECT_EQ(call("delete_session", json{{"sessionId", kOld}}.dump()).body, "null");
    EXPECT_EQ(info(kOld), nullptr);
    // A failed count becomes -1, so it cannot be mistaken for the 0 that is expected.
    EXPECT_EQ(db::count_segments(state->db, kOld).value_or(-1), 0);
}

TEST_F(SessionCommandTest, ArchivedSessionsAreCountedListedAndRestored) {
    // No title at all, to see what restoring answers for a session that has none.
    dated(kOld, nullptr, "2026-01-01 09:00:00");
    dated(kSid, "Retro", "2026-01-02 09:00:00");
    dated(kTheirs, "Theirs", "2026-01-03 09:00:00", test::kOtherAccountScope);
    // Without a condition on purpose: the other account's session is archived too, and the list
    // and count must still leave it out.
    sql("UPDATE sessions SET archived = 1");
    sql("UPDATE sessions SET archive_reason = 'stale' WHERE id = ?1", {kSid});

    auto archived = call_json("get_archived_sessions");
    // The values are compared as JSON, so the order of keys within an object does not matter, but
    // the order of the two sessions does. A missing title and a missing reason are both sent as
    // null.
    EXPECT_EQ(archived, json::parse(R"([
        {"archive_reason":"stale","id":")" + kSid + R"(","started_at":"2026-01-02 09:00:00","title":"Retro","total_segments":0},
        {"archive_reason":null,"id":")" + kOld + R"(","started_at":"2026-01-01 09:00:00","title":null,"total_segments":0}])"));
    // List and count must agree on what belongs to the account, here two of the three archived
    // rows.
    EXPECT_EQ(call_json("get_archived_count"), archived.size());

    // The answer is a title to show. The list above sends null for this session, while this
    // command puts \"Untitled\" in its place.
    EXPECT_EQ(call_json("unarchive_session", json{{"sessionId", kOld}}.dump()), "Untitled");
    EXPECT_EQ(call_json("unarchive_session", json{{"sessionId", kSid}}.dump()), "Retro");
    // An id of no session of this account restores nothing and says so.
    EXPECT_EQ(refused("unarchive_session", {{"sessionId", "nope"}}), "Session not found: nope");
    EXPECT_EQ(refused("unarchive_session", {{"sessionId", kTheirs}}), "Session not found: " + kTheirs);
    EXPECT_EQ(call_json("get_archived_count"), 0);
    // Restored sessions return to the place their start time gives them, not to the top in the
    // order they were restored.
    EXPECT_EQ(ids_of(call_json("get_sessions")), (std::vector<std::string>{kSid, kOld}));
}

TEST_F(SessionCommandTest, StreamsGroupVisibleSessionsOfTheScope) {
    dated(kOld, "First", "2026-01-01 09:00:00");
    dated(kSid, "Second", "2026-01-08 09:00:00");
    dated("archived", "Old", "2026-01-15 09:00:00");
    dated(kTheirs, "Theirs", "2026-01-09 09:00:00", test::kOtherAccountScope);
    // An archived session can still be added to a stream below, but it is not counted or listed
    // there.
    sql("UPDATE sessions SET archived = 1 WHERE id = 'archived'");

    const std::string stream =
        call_json("create_meeting_stream", R"({"name":"Weekly","description":null,"streamType":"recurring"})");
    for (const auto& id : {kSid, kOld, std::string("archived")})
        EXPECT_EQ(call("add_session_to_stream", json{{"sessionId", id}, {"streamId", stream}}.dump()).body, "null");
    // Another account's meeting, or a stream that is not there: nothing moved, so no success.
    auto theirs = call("add_session_to_stream", json{{"sessionId", kTheirs}, {"streamId", stream}}.dump());
    EXPECT_EQ(theirs.status, 404);
    EXPECT_EQ(theirs.body, "Session not found: " + kTheirs);
    auto missing = call("add_session_to_stream", json{{"sessionId", kSid}, {"streamId", "no-such"}}.dump());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Stream not found: no-such");
    // Read from the table, because the commands show nothing of another account's session.
    // COALESCE turns a missing stream into a text, so the reader need not handle NULL.
    auto their_stream = state->db.query_one("SELECT COALESCE(stream_id, 'none') FROM sessions WHERE id = ?1", {kTheirs},
                                            [](const db::Statement& r) { return r.text(0); });
    ASSERT_TRUE(their_stream && *their_stream);
    EXPECT_EQ(**their_stream, "none") << "their meeting stayed outside the stream";

    auto streams = call_json("list_meeting_streams");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["id"], stream);
    // Three sessions were added and one of them is archived, which leaves two.
    EXPECT_EQ(streams[0]["session_count"], 2);
    EXPECT_EQ(streams[0]["description"], nullptr);
    EXPECT_EQ(streams[0]["stream_type"], "recurring");
    auto members = call_json("get_stream_sessions", json{{"streamId", stream}}.dump());
    // Oldest first, the reverse of get_sessions: a stream reads as a series of meetings.
    EXPECT_EQ(ids_of(members), (std::vector<std::string>{kOld, kSid}));
    EXPECT_EQ(members[0]["stream_id"], stream);
}

TEST_F(SessionCommandTest, TopicsOfAnotherScopeReadAsNone) {
    session(kSid);
    session(kTheirs, test::kOtherAccountScope);
    // The topic at 30.0 is written before the one at 0.0, so an answer in insertion order would
    // fail below.
    ASSERT_TRUE(db::open_topic(state->db, kSid, "Budget", std::nullopt, 30.0, 6));
    ASSERT_TRUE(db::open_topic(state->db, kSid, "Intro", "general", 0.0, 1));
    ASSERT_TRUE(db::open_topic(state->db, kTheirs, "Secret", std::nullopt, 0.0, 1));

    auto topics = call_json("get_session_topics", json{{"sessionId", kSid}}.dump());
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_EQ(topics[0]["topic_name"], "Intro");
    EXPECT_EQ(topics[0]["domain_id"], "general");
    // Nothing has closed this topic, so its end time is null and not 0, which would read as the
    // start of the meeting.
    EXPECT_EQ(topics[1]["end_time"], nullptr);
    // The topic exists in the table, and the answer is still an empty list and not an error.
    EXPECT_EQ(call("get_session_topics", json{{"sessionId", kTheirs}}.dump()).body, "[]");
}

}  // namespace session_commands_test
}  // namespace qv::commands
