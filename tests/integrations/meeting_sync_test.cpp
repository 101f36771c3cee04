// The workspace meeting sync against a scripted double of the workspace service on loopback, a
// real listener.db and an in-memory secret store: who pushes, what the body holds, the retries
// and their messages, the state events and what never leaves the machine.
#include "integrations/meeting_sync.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "integrations/meeting_sync_payload.h"
#include "integrations/time_text.h"
#include "memory/qel_session.h"
#include "shell/shell_switches.h"
#include "support/fake_llm_server.h"
#include "support/fake_secrets.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::integrations::meeting_sync {
namespace {

using namespace std::chrono_literals;

// TearDown searches the log for the address and the token, so both must be texts that no log line
// would hold by chance.
constexpr const char* kEmail = "dana@acme.example";
constexpr const char* kToken = "tok-7d1e-device";
constexpr const char* kSession = "s1";

// The secret store is shared with the code under test, so a test changes the account by editing
// `secrets->names`. Requests really travel over loopback, while time and the waits between
// attempts are simulated.
struct SyncTest : ::testing::Test {
    test::TempDir dir{"meeting-sync"};
    test::LogCapture log{true};
    std::shared_ptr<test::FakeSecrets> secrets = std::make_shared<test::FakeSecrets>();
    std::optional<db::Database> database;
    test::RecordedEvents events;
    test::FakeLlmServer workspace;
    ManualClock clock;
    // Guards `waits`, since a push that runs on a runtime would record its waits from another
    // thread.
    std::mutex waits_mutex;
    std::vector<std::chrono::milliseconds> waits;

    void SetUp() override {
        // The .125 tells the two kinds of time apart: times taken from the clock keep it, times
        // stored with the session have whole seconds.
        clock.advance(*parse_sqlite_utc("2025-06-02 13:45:00.125") - clock.system_now());
        auto opened = db::Database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().describe();
        database.emplace(std::move(*opened));
        memory::install_account_secrets(secrets);
        // A workspace account that can sync: corporate mode, an organisation, a token and a device
        // id. The organisation's id is also part of the setting names, as in
        // "meeting_sync_auto:org-1".
        secrets->names = {{"account-email", kEmail}, {"account-mode", "corporate"}, {"account-org-id", "org-1"},
                          {"device-token", kToken},  {"device-id", "dev-1"}};
    }
    // Applies to every test of this fixture, failed pushes included: neither the token nor the
    // full address may reach the log.
    void TearDown() override {
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_EQ(line.find(kEmail), std::string::npos) << line;
        }
    }
    // Without an argument the requests go to the scripted server. An empty string is a given
    // address and is not replaced. The sleep callback only notes the wait, so 10 s and 30 s cost
    // no time, but the request timeout runs in real time.
    SyncApp app(std::optional<std::string> base = std::nullopt) {
        return {.db = &*database,
                .events = &events,
                .options = {.request_timeout = 5s,
                            .sleep =
                                [this](std::chrono::milliseconds wait) {
                                    std::lock_guard lock(waits_mutex);
                                    waits.push_back(wait);
                                },
                            .base_address = base.value_or(workspace.url()),
                            .clock = &clock}};
    }
    // `manual` false stands for the push at the end of a recording, true for one the user asks
    // for.
    Status sync(bool manual = false) { return sync_meeting_to_platform(app(), kSession, manual); }

    // Fixed times let the body be compared as exact text. Passing nullopt stores NULL, which
    // leaves the session open.
    void add_session(std::optional<std::string> ended = "2025-06-02 13:30:00") {
        ASSERT_TRUE(db::create_session(*database, kSession, "Weekly sync"));
        ASSERT_TRUE(database->execute("UPDATE sessions SET started_at = '2025-06-02 13:00:00', ended_at = ?1",
                                      {ended}));
    }
    // Each row lasts two seconds, so a turn joined from several rows ends at the last start plus
    // 2.0.
    void add_row(std::int32_t seq, const std::string& speaker, std::int32_t index, const std::string& source,
                 const std::string& text, double start) {
        ASSERT_TRUE(db::insert_segment(*database, {.session_id = kSession,
                                                   .sequence_number = seq,
                                                   .speaker = speaker,
                                                   .speaker_index = index,
                                                   .text = text,
                                                   .start_time = start,
                                                   .end_time = start + 2.0,
                                                   .audio_source = source}));
    }
    // `tags` is the JSON array as text, in the form it is stored; the tags decide which part of
    // the digest a note joins.
    void add_note(const std::string& id, const std::string& text, const std::string& tags,
                  std::optional<double> at = std::nullopt) {
        ASSERT_TRUE(db::add_note(*database, id, kSession, text, at, std::nullopt, tags));
    }
    // One entry per state event, with the error appended after a colon if there is one, so order
    // and messages are checked in a single comparison.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& p : events.payloads("meeting-sync://state")) {
            auto j = nlohmann::json::parse(p);
            out.push_back(j["state"].get<std::string>() + (j["error"].is_string() ? ": " + j["error"].get<std::string>() : ""));
        }
        return out;
    }
    // at() throws when there was no such request, which fails the test instead of reading past the
    // end.
    nlohmann::json sent(std::size_t i = 0) { return workspace.requests().at(i).json(); }
    // Gives each segment as "label number", for instance "You (Note) -1", which shows both the
    // order and the numbering.
    std::vector<std::string> labels_and_sequence(const nlohmann::json& body) {
        std::vector<std::string> out;
        for (const auto& s : body["transcript_segments"])
            out.push_back(s["speaker_label"].get<std::string>() + " " + std::to_string(s["sequence_number"].get<int>()));
        return out;
    }
};

// Rows 2 and 3 have the same speaker and become one turn from 3.0 to 7.5 (5.5 + 2.0). Turns are
// numbered anew from 0, whatever numbers the rows had.
TEST_F(SyncTest, AMeetingIsPushedWithItsBearerTokenInFieldOrder) {
    add_session();
    add_row(1, "You", 0, "microphone", "Hello there.", 0.0);
    add_row(2, "Speaker 1", 1, "system", "Hi, shall we start?", 3.0);
    add_row(3, "Speaker 1", 1, "system", "First the budget.", 5.5);
    ASSERT_TRUE(db::add_commitment_with_assignment(
        *database, {.id = "c1", .session_id = kSession, .type = "action_item", .owner = "Dana", .description = " Send the deck "}));
    // Only a commitment marked as the user's own is sent. "c2" is not marked and does not appear
    // in the body; the description of "c1" loses its outer spaces.
    ASSERT_TRUE(db::update_commitment_mine(*database, "c1", true));
    ASSERT_TRUE(db::add_commitment_with_assignment(
        *database, {.id = "c2", .session_id = kSession, .type = "action_item", .owner = "Lee", .description = "Book room"}));
    workspace.push({.body = R"({"receipt":"r-1"})"});

    ASSERT_TRUE(sync());
    ASSERT_EQ(workspace.request_count(), 1u);
    // The list is kept in a local because `request` refers to an element of it.
    const auto requests = workspace.requests();
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/listener/meetings/sync");
    EXPECT_EQ(request.headers.find("Authorization")->second, std::string("Bearer ") + kToken);
    EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
    // Compared as raw text to check the order of the fields. "You" carries the address since it
    // was heard on the microphone; "Speaker 1" came from the system sound and has no email key.
    EXPECT_EQ(request.body,
              R"({"device_id":"dev-1","local_meeting_id":"s1","started_at":"2025-06-02T13:00:00Z",)"
              R"("ended_at":"2025-06-02T13:30:00Z","title":"Weekly sync","participants":[)"
              R"({"speaker_label":"You","email":"dana@acme.example"},{"speaker_label":"Speaker 1"}],)"
              R"("transcript_segments":[)"
              R"({"speaker_label":"You","text":"Hello there.","start_time":0.0,"end_time":2.0,"sequence_number":0},)"
              R"({"speaker_label":"Speaker 1","text":"Hi, shall we start? First the budget.","start_time":3.0,)"
              R"("end_time":7.5,"sequence_number":1}],)"
              R"("claimed_action_items":[{"description":"Send the deck","owner_email":"dana@acme.example",)"
              R"("context":"From meeting: Weekly sync"}]})");
    // lastSyncedAt stays null until the push succeeds and then holds the clock's time, fraction
    // included.
    EXPECT_EQ(events.payloads("meeting-sync://state"),
              (std::vector<std::string>{
                  R"({"state":"syncing","lastSyncedAt":null,"error":null,"session_id":"s1"})",
                  R"({"state":"synced","lastSyncedAt":"2025-06-02T13:45:00.125+00:00","error":null,"session_id":"s1"})"}));
    // The log shows the address only in masked form, which is what lets TearDown's search pass.
    EXPECT_TRUE(log.contains(
        R"([meeting_sync] identity read mode=corporate email=d***@a***.example org_id="org-1")"));
    EXPECT_TRUE(log.contains(R"([meeting_sync] sync success session=s1 attempt=1 receipt="{\"receipt\":\"r-1\"}")"));
}

// With no stored end, the clock's time is sent. It has the form +00:00 with a fraction, while the
// stored start ends in Z with whole seconds. With nothing claimed, the key of the action items is
// left out altogether.
TEST_F(SyncTest, AnOpenSessionEndsNowWithTheClocksFraction) {
    add_session(std::nullopt);
    workspace.push({});
    ASSERT_TRUE(sync());
    EXPECT_EQ(sent()["started_at"], "2025-06-02T13:00:00Z");
    EXPECT_EQ(sent()["ended_at"], "2025-06-02T13:45:00.125+00:00");
    EXPECT_FALSE(sent().contains("claimed_action_items"));
}

// The call hands the push to the runtime and returns no result, so the log is the only place where
// a failure shows. One scripted reply is enough, because a 401 is not tried again.
TEST_F(SyncTest, TheStopEntryPushesOnTheRuntimeAndLogsAFailure) {
    add_session();
    workspace.push({.status = 401});
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    auto on_runtime = app();
    on_runtime.runtime = &runtime;
    start_sync_on_stop(on_runtime, kSession);
    EXPECT_TRUE(test::wait_until([&] {
        return log.contains("[meeting_sync] sync ultimately failed: You're signed out. Sign in to sync this meeting.");
    }));
    EXPECT_TRUE(log.contains("[meeting_sync] entry session=s1 manual=false"));
}

struct AccountCase {
    const char* name;
    std::map<std::string, std::string> identity;
};

struct NonWorkspaceAccount : SyncTest, ::testing::WithParamInterface<AccountCase> {};

// The token is put back, so it is the kind of account and not a missing token that stops the push.
// Both calls count as success and raise no state event, even the manual one.
TEST_P(NonWorkspaceAccount, NeverSendsAnything) {
    add_session();
    secrets->names = GetParam().identity;
    secrets->names["device-token"] = kToken;
    EXPECT_TRUE(sync(false));
    EXPECT_TRUE(sync(true));
    EXPECT_EQ(workspace.request_count(), 0u);
    EXPECT_TRUE(states().empty());
}

INSTANTIATE_TEST_SUITE_P(
    MeetingSync, NonWorkspaceAccount,
    ::testing::Values(AccountCase{"signed_out", {}},
                      AccountCase{"personal", {{"account-email", kEmail}, {"account-mode", "personal"}}}),
    [](const auto& info) { return std::string(info.param.name); });

class AutoSyncOff : public SyncTest, public ::testing::WithParamInterface<const char*> {};

// The setting belongs to one organisation and holds back only the automatic push. The skipped push
// raises no state event: the two states at the end come from the manual one. Other tests push
// automatically with no setting stored.
TEST_P(AutoSyncOff, SkipsTheStopPushButNotAManualOne) {
    add_session();
    ASSERT_TRUE(db::set_setting(*database, "meeting_sync_auto:org-1", GetParam()));
    EXPECT_TRUE(sync(false));
    EXPECT_EQ(workspace.request_count(), 0u);
    EXPECT_TRUE(log.contains("[meeting_sync] auto-sync OFF for org — skipping on-stop sync"));
    workspace.push({});
    EXPECT_TRUE(sync(true));
    EXPECT_EQ(workspace.request_count(), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{"syncing", "synced"}));
}

// "TRUE" counts as off too, so the stored text is not read without regard to case.
INSTANTIATE_TEST_SUITE_P(MeetingSync, AutoSyncOff, ::testing::Values("false", "TRUE"));

struct DigestCase {
    const char* name;
    std::size_t note_bytes;   // the user note's text; the digest adds "[User Note] " (12 bytes)
    bool include_raw;
    std::vector<std::string> want;
};

struct DigestSize : SyncTest, ::testing::WithParamInterface<DigestCase> {};

// The spoken turns go along while the digest is under 80 bytes, or whenever the organisation asked
// for the raw transcript. The note leads in each case and keeps its own time of 12.5.
TEST_P(DigestSize, TurnsGoAlongWithAShortDigestOrWhenAsked) {
    const auto& c = GetParam();
    add_session();
    add_row(1, "You", 0, "microphone", "Morning.", 0.0);
    add_note("n1", std::string(c.note_bytes, 'x'), "[]", 12.5);
    if (c.include_raw) {
        ASSERT_TRUE(db::set_setting(*database, "meeting_sync_include_raw:org-1", "true"));
    }
    workspace.push({});
    ASSERT_TRUE(sync());
    EXPECT_EQ(labels_and_sequence(sent()), c.want);
    EXPECT_EQ(sent()["transcript_segments"][0]["start_time"], 12.5);
}

// With the 12 bytes of the prefix, 67 gives 79 and 68 gives 80. At 80 the digest stands alone, so
// "You 0" disappears unless the raw transcript was asked for.
INSTANTIATE_TEST_SUITE_P(
    MeetingSync, DigestSize,
    ::testing::Values(DigestCase{"under_80_bytes", 67, false, {"You (Note) -1", "You 0"}},
                      DigestCase{"80_bytes", 68, false, {"You (Note) -1"}},
                      DigestCase{"80_bytes_with_raw_asked", 68, true, {"You (Note) -1", "You 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Digest parts are numbered -1, -2 and so on, which keeps them apart from spoken turns, numbered
// from 0. Their order is fixed: meeting info, structured notes, document, then the user's notes
// one by one.
TEST_F(SyncTest, TheDigestComesFirstWithFallingSequenceNumbers) {
    add_session();
    // The title is trimmed, and the field holding only spaces adds no line to the meeting info.
    // The update that follows ties the prep to the session, which is how the sync finds it.
    ASSERT_TRUE(db::create_meeting_prep(*database, "prep-1", " Budget review ", "Dana, Lee", std::nullopt, "  "));
    ASSERT_TRUE(db::update_meeting_prep_field(*database, "prep-1", "session_id", kSession));
    add_note("a1", "Ship on Friday", R"(["ai","decision"])", 1.0);
    add_note("a2", "Costs are flat", R"(["ai","key-point"])", 2.0);
    // Counted as the assistant's, it is not sent as a user note, and it belongs to neither
    // decisions nor key points, so its text appears nowhere in the body.
    add_note("e1", "Mail the client", R"(["email"])", 3.0);   // "ai" inside the text: an assistant note
    add_note("d1", "  The document  ", R"(["ai","meeting-document"])", 4.0);
    add_note("u1", "Ask about hiring", "[]", 5.0);
    // An empty note is still sent, as the bare prefix with its time.
    add_note("u2", "", R"(["user"])", 6.0);
    workspace.push({});
    ASSERT_TRUE(sync());
    const auto body = sent();
    EXPECT_EQ(labels_and_sequence(body),
              (std::vector<std::string>{"Meeting info -1", "Structured notes -2", "Meeting document -3",
                                        "You (Note) -4", "You (Note) -5"}));
    const auto& s = body["transcript_segments"];
    EXPECT_EQ(s[0]["text"], "Meeting: Budget review\nParticipants: Dana, Lee");
    EXPECT_EQ(s[1]["text"], "Decisions:\n- Ship on Friday\n\nKey points:\n- Costs are flat");
    EXPECT_EQ(s[2]["text"], "The document");
    EXPECT_EQ(s[3]["text"], "[User Note] Ask about hiring");
    EXPECT_EQ(s[4]["text"], "[User Note] ");
    EXPECT_EQ(s[4]["start_time"], 6.0);
}

// The label decides, not the speaker index: Sam has indexes 2 and 0 but is one participant, and
// one microphone row is enough to add the address. Participants keep the order in which they were
// first heard, so Sam comes before Lee.
TEST_F(SyncTest, OnlyLabelsHeardOnTheMicrophoneGetTheAccountsAddress) {
    add_session();
    add_row(1, "Sam", 2, "system", "I'll start.", 0.0);
    add_row(2, "Lee", 1, "system", "Go ahead.", 3.0);
    add_row(3, "Sam", 0, "microphone", "Thanks.", 6.0);
    workspace.push({});
    ASSERT_TRUE(sync());
    EXPECT_EQ(sent()["participants"],
              nlohmann::json::parse(R"([{"speaker_label":"Sam","email":"dana@acme.example"},{"speaker_label":"Lee"}])"));
}

// `statuses` holds one reply per expected request, so its length is also the number of attempts
// that must be made.
struct RetryCase {
    const char* name;
    std::vector<int> statuses;
    std::vector<std::string> want_states;
    std::string want_error;   // empty: success
    std::vector<std::chrono::milliseconds> want_waits;
};

struct Retries : SyncTest, ::testing::WithParamInterface<RetryCase> {};

// The waits are compared exactly, so an extra wait or a missing one fails the case just as a wrong
// message would.
TEST_P(Retries, RetryOnlyWhatMayPass) {
    const auto& c = GetParam();
    add_session();
    for (int status : c.statuses) workspace.push({.status = status, .body = "{}"});
    auto done = sync();
    EXPECT_EQ(done ? std::string() : done.error().message(), c.want_error);
    EXPECT_EQ(workspace.request_count(), c.statuses.size());
    EXPECT_EQ(states(), c.want_states);
    EXPECT_EQ(waits, c.want_waits);
}

// 503 and 429 are tried again, after 10 s and then 30 s, and the third failure ends the push with
// no further wait. 401, 500 and 413 end it at the first reply. Retries raise no events: two
// failures before a success still show only "syncing" and "synced".
INSTANTIATE_TEST_SUITE_P(
    MeetingSync, Retries,
    ::testing::Values(
        RetryCase{"unavailable_twice", {503, 503, 200}, {"syncing", "synced"}, "", {10s, 30s}},
        RetryCase{"signed_out",
                  {401},
                  {"syncing", "failed: You're signed out. Sign in to sync this meeting."},
                  "You're signed out. Sign in to sync this meeting.",
                  {}},
        RetryCase{"rate_limited_three_times",
                  {429, 429, 429},
                  {"syncing", "failed: Couldn't sync this meeting. We'll keep trying."},
                  "Couldn't sync this meeting. We'll keep trying.",
                  {10s, 30s}},
        RetryCase{"server_error_is_not_retried",
                  {500},
                  {"syncing", "failed: Quorvane is having trouble right now. We'll keep trying."},
                  "Quorvane is having trouble right now. We'll keep trying.",
                  {}},
        RetryCase{"too_large",
                  {413},
                  {"syncing", "failed: This meeting is too large to sync. Sorry — please contact support."},
                  "This meeting is too large to sync. Sorry — please contact support.",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server holds its reply for 3 s and the client gives up after 200 ms. The request had already
// arrived by then, as the count of 1 shows, and it is not sent a second time.
TEST_F(SyncTest, ATimeOutIsNeverRetried) {
    add_session();
    workspace.push({.delay = 3s});
    auto app_with_timeout = app();
    app_with_timeout.options.request_timeout = 200ms;
    auto done = sync_meeting_to_platform(app_with_timeout, kSession, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kTimeoutMessage);
    EXPECT_EQ(workspace.request_count(), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{"syncing", "failed: " + std::string(kTimeoutMessage)}));
    EXPECT_TRUE(waits.empty());
}

// Unlike a timeout, a connection that cannot be made is tried three times, with the same waits as
// a 503.
TEST_F(SyncTest, NoReplyThreeTimesAsksToSyncAgain) {
    add_session();
    std::string closed;
    {
        // The server lives only long enough to yield an address on loopback; once it is destroyed,
        // nothing listens there.
        test::FakeLlmServer gone;
        closed = gone.url();
    }
    auto done = sync_meeting_to_platform(app(closed), kSession, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kUnreachableMessage);
    EXPECT_EQ(states(), (std::vector<std::string>{"syncing", "failed: " + std::string(kUnreachableMessage)}));
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10s, 30s}));
    EXPECT_EQ(log.lines_starting("[meeting_sync] post failed attempt=").size(), 3u);
}

// A plain http address off the machine, an empty one and another scheme on loopback are all
// refused. "syncing" is still raised first, and the message is the one for an unreachable service.
TEST_F(SyncTest, TheTokenGoesOnlyToHttpsOrLoopback) {
    add_session();
    for (const char* base : {"http://10.20.30.40:8080", "", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(base);
        // Cleared in each round, so that the states compared below belong to this address alone.
        events.clear();
        auto done = sync_meeting_to_platform(app(base), kSession, true);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), kUnreachableMessage);
        EXPECT_EQ(states(), (std::vector<std::string>{"syncing", "failed: " + std::string(kUnreachableMessage)}));
    }
    // A refused address is final: no attempt is repeated, so no wait was recorded in any round.
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(bearer_address_allowed("https://workspace.example/api/listener/meetings/sync"));
    EXPECT_TRUE(bearer_address_allowed("http://localhost:9/api"));
    EXPECT_TRUE(bearer_address_allowed("http://[::1]:9/api"));
}

// `want_error` is the error returned to the caller and `want_states` holds what the events say;
// the two texts may differ.
struct EarlyFailureCase {
    const char* name;
    bool session;
    std::optional<std::string> unreadable_secret;
    bool no_token;
    std::vector<std::string> want_states;
    std::string want_error;
};

struct EarlyFailures : SyncTest, ::testing::WithParamInterface<EarlyFailureCase> {};

// The cases fail at successive steps: reading the account, gathering the meeting, finding the
// token. The first two end before "syncing" is raised, the third after it.
TEST_P(EarlyFailures, NothingIsSent) {
    const auto& c = GetParam();
    if (c.session) add_session();
    if (c.unreadable_secret) secrets->failing_reads.insert(*c.unreadable_secret);
    if (c.no_token) secrets->names.erase("device-token");
    auto done = sync(true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.want_error);
    EXPECT_EQ(states(), c.want_states);
    EXPECT_EQ(workspace.request_count(), 0u);
}

// The events put a short explanation before the cause, as in "Couldn't read account: ...". For the
// missing token they differ outright: the page is told "You're not signed in." while the caller
// gets "missing auth token".
INSTANTIATE_TEST_SUITE_P(
    MeetingSync, EarlyFailures,
    ::testing::Values(
        EarlyFailureCase{"identity_unreadable", true, "account-email", false,
                         {"failed: Couldn't read account: Keyring error: read refused"}, "Keyring error: read refused"},
        EarlyFailureCase{"session_missing", false, std::nullopt, false,
                         {"failed: Couldn't bundle meeting: Session not found locally"}, "Session not found locally"},
        EarlyFailureCase{"no_token", true, std::nullopt, true, {"syncing", "failed: You're not signed in."},
                         "missing auth token"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second push sends the same id, so the one made by the first was stored.
TEST_F(SyncTest, TheDeviceIdIsMadeOnceOnFirstUse) {
    add_session();
    secrets->names.erase("device-id");
    workspace.push({});
    workspace.push({});
    ASSERT_TRUE(sync(true));
    ASSERT_TRUE(sync(true));
    const std::string first = sent(0)["device_id"];
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(sent(1)["device_id"], first);

    secrets->names.erase("device-id");
    // With the id gone and storing refused, a new one cannot be kept. The push still succeeds and
    // sends "unknown" instead of an id that would change each time.
    secrets->failing_stores.insert("device-id");
    workspace.push({});
    ASSERT_TRUE(sync(true));
    EXPECT_EQ(sent(2)["device_id"], "unknown");
}

struct TimeTextCase {
    const char* name;
    std::string stored;
    std::string want;
};

class NormalizeTime : public ::testing::TestWithParam<TimeTextCase> {};

// `now` is the fallback for a text that cannot be read. Its half second is dropped as well, so the
// fallback reads 13:45:00Z.
TEST_P(NormalizeTime, WritesUtcWithWholeSeconds) {
    const auto now = *parse_sqlite_utc("2025-06-02 13:45:00.5");
    EXPECT_EQ(normalize_sqlite_datetime(GetParam().stored, now), GetParam().want);
}

// Text in SQLite's form is taken as UTC. Outer spaces are ignored, an offset is converted (16:03
// at +02:00 is 14:03), and .75 is cut off, not rounded up. A T without an offset is not readable
// and gives `now`.
INSTANTIATE_TEST_SUITE_P(
    MeetingSync, NormalizeTime,
    ::testing::Values(TimeTextCase{"sqlite_text", "2024-05-01 14:03:09", "2024-05-01T14:03:09Z"},
                      TimeTextCase{"offset", " 2024-05-01T16:03:09.75+02:00 ", "2024-05-01T14:03:09Z"},
                      TimeTextCase{"no_offset_with_t", "2024-05-01T14:03:09", "2025-06-02T13:45:00Z"},
                      TimeTextCase{"not_a_time", "yesterday", "2025-06-02T13:45:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fraction has 0, 3, 6 or 9 digits, the fewest that hold the value exactly: 250 us needs six,
// 7 ns needs nine.
TEST(MeetingSyncTime, TheFractionHasThePrecisionTheClockGives) {
    const auto t = *parse_sqlite_utc("2025-06-02 13:45:00");
    EXPECT_EQ(to_rfc3339_utc(t), "2025-06-02T13:45:00+00:00");
    EXPECT_EQ(to_rfc3339_utc(t + 250ms), "2025-06-02T13:45:00.250+00:00");
    EXPECT_EQ(to_rfc3339_utc(t + 250us), "2025-06-02T13:45:00.000250+00:00");
    EXPECT_EQ(to_rfc3339_utc(t + 7ns), "2025-06-02T13:45:00.000000007+00:00");
}

// Which variable wins is the start-up reader's table.
TEST(MeetingSyncSettings, BaseAddressIsTheAccountServiceSetting) {
    {
        // The inner block ends this setting before the next one is made. The address comes back as
        // it was set, trailing slash included.
        test::ScopedSwitches page(&shell::ShellSwitches::account_service_base, "https://page.example/");
        EXPECT_EQ(qel_api_base(), "https://page.example/");
    }
    test::ScopedSwitches core(&shell::ShellSwitches::account_service_base, "https://core.example");
    EXPECT_EQ(qel_api_base(), "https://core.example");
}

}  // namespace
}  // namespace qv::integrations::meeting_sync
