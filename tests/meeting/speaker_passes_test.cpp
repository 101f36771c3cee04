// The two page-driven speaker passes on a real listener.db and the real label arbiter, with the
// model scripted as its reply text (read by the real reply parsers) and the debounce on a
// hand-driven clock: the verdict score, what the focused review commits, asks or drops, and what
// the correction pass applies, spreads and re-segments.
#include "meeting/correct_and_attribute.h"
#include "meeting/focused_diarization.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "db/state.h"
#include "diarization/live/live_speaker_identity.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::meeting {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using speaker::ChangeVerdict;
using speaker::PendingSpeakerChange;

// The slots of the running program that the passes read and write, under the program's names.
struct PassSlots {
    // Declared before speaker_identity, which is constructed with its address; members are built
    // in declaration order and destroyed in reverse.
    db::Database db;
    Guarded<std::vector<PendingSpeakerChange>> pending_speaker_changes;
    speaker::SpeakerRegistry speaker_registry;
    diarization::LiveSpeakerIdentity speaker_identity;

    // The identity receives a pointer to this object's own db, so a PassSlots has to stay where it
    // was built. open_slots therefore constructs it directly on the heap and hands out a
    // unique_ptr.
    PassSlots(db::Database opened, EventSink& events)
        : db(std::move(opened)), speaker_identity({.db = &db, .events = &events}) {}
};

std::unique_ptr<PassSlots> open_slots(const std::filesystem::path& dir, EventSink& events) {
    auto db = db::Database::open(dir);
    EXPECT_TRUE(db) << db.error().describe();
    return std::make_unique<PassSlots>(std::move(*db), events);
}

// Holds everything a pass touches, plus the scripted answers and the records of what the pass
// asked. Member order matters: debounce is built from clock, and state from dir and events, so
// those have to come first.
struct SpeakerPassTest : ::testing::Test {
    test::TempDir dir{"speaker-passes"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    ManualClock clock;
    CorrectionDebounce debounce{clock};
    std::unique_ptr<PassSlots> state = open_slots(dir.path(), events);
    std::string sid = new_uuid_v4();

    // The model: its reply text, or an error.
    Result<std::string> reply = std::string("none");
    // The answer of the model_ready callback in both apps, read anew at each call.
    bool ready = true;
    std::optional<std::string> blocked;
    // Runs inside the focused pass's readiness check, which lets a test change the pending list
    // while a pass is under way.
    std::function<void()> on_ready_check;
    // One entry for each validation call, whether the scripted reply is text or an error; its size
    // is the number of times the model was reached.
    std::vector<speaker::ChangeValidationInput> asked;
    std::vector<std::pair<std::string, std::string>> chats;
    std::vector<std::pair<diarization::wave11::TurnSignal, double>> signals;
    // While false, record_signal stays an empty function and signals stays empty.
    bool aggregator_on = false;

    // Creates the session before a test adds rows to it. A derived fixture that overrides this has
    // to call it first.
    void SetUp() override { ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt)); }

    // The audio source follows from the index: 0 is stored as "microphone", any other index as
    // "system".
    void add_row(std::int32_t seq, std::int32_t index, double start, double end, std::string speaker,
                 std::string text = "words") {
        ASSERT_TRUE(db::insert_segment(state->db, {.session_id = sid, .sequence_number = seq,
                                                   .speaker = std::move(speaker), .speaker_index = index,
                                                   .text = std::move(text), .start_time = start, .end_time = end,
                                                   .audio_source = index == 0 ? "microphone" : "system"}));
    }
    // Returns a list because a split leaves several rows under one sequence number. A failed load
    // gives an empty list, which the callers see as no rows.
    std::vector<db::TranscriptSegment> rows_of(std::int32_t seq) {
        std::vector<db::TranscriptSegment> out;
        auto all = db::get_segments(state->db, sid);
        if (!all) return out;
        for (auto& r : *all)
            if (r.sequence_number == seq) out.push_back(r);
        return out;
    }
    // Looks at the first row of that number only, so after a split it tells the speaker of the
    // first piece. "missing" keeps an absent row from comparing equal to a real label.
    std::string speaker_of(std::int32_t seq) {
        auto rows = rows_of(seq);
        return rows.empty() ? "missing" : rows.front().speaker;
    }
    void pend(PendingSpeakerChange change) {
        state->pending_speaker_changes.with([&](auto& p) { p.push_back(std::move(change)); });
    }
    // Copies the numbers out under the guard, in list order, so tests can also check where
    // returned changes were placed.
    std::vector<std::uint32_t> pending_seqs() {
        return state->pending_speaker_changes.with([](const auto& p) {
            std::vector<std::uint32_t> out;
            for (const auto& c : p) out.push_back(c.sequence_number);
            return out;
        });
    }

    // The callbacks capture the fixture and read its fields when called, not when the app is
    // built. Setting reply, ready or blocked between two passes is therefore enough to change the
    // next one.
    FocusedDiarizationApp focused_app() {
        FocusedDiarizationApp app{
            .db = &state->db,
            .events = &events,
            .pending = &state->pending_speaker_changes,
            .identity = &state->speaker_identity,
            .registry = &state->speaker_registry,
            .background_blocked = [this] { return blocked; },
            .model_ready = [this] {
                // The hook comes before the answer, so what it changes, ready included, already
                // applies to this check.
                if (on_ready_check) on_ready_check();
                return ready;
            },
            .validate = [this](const speaker::ChangeValidationInput& input)
                -> Result<std::vector<ChangeVerdict>> {
                // Recorded before the reply is looked at, so failed calls count too.
                asked.push_back(input);
                if (!reply) return std::unexpected(reply.error());
                // The real parser reads the scripted text, so a reply in a test has to be in the
                // form the model would write.
                return speaker::ChangeValidationCall{}.parse_output(*reply);
            },
        };
        if (aggregator_on)
            app.record_signal = [this](const diarization::wave11::TurnSignal& kind, diarization::wave11::SignalSource,
                                       double t, float) { signals.emplace_back(kind, t); };
        return app;
    }
    FocusedDiarizationResult focus() { return focused_diarization(focused_app(), sid); }

    // Uses the fixture's one debounce, so a second pass in the same test is skipped unless the
    // clock moves on by 30 seconds or the test puts in a debounce of its own.
    CorrectAttributeApp correct_app() {
        return {.db = &state->db,
                .events = &events,
                .identity = &state->speaker_identity,
                .registry = &state->speaker_registry,
                .models_dir = dir.path() / "models",
                .debounce = &debounce,
                .model_ready = [this] { return ready; },
                .ask = [this](std::string_view system, std::string_view user) -> Result<std::string> {
                    // Keeps the system and user prompts as a pair; the tests use the number of
                    // pairs as the number of model calls.
                    chats.emplace_back(system, user);
                    return reply;
                }};
    }
    Result<std::uint32_t> correct() { return correct_and_attribute(correct_app(), sid); }
};

// Eight tokens of one second each from `start`.
std::vector<transcription::TokenTiming> eight_tokens(double start) {
    // Each token lasts 0.9 s and leaves 0.1 s before the next. From 10.0 the tokens run 10.0 to
    // 10.9, 11.0 to 11.9 and so on, the last ending at 17.9.
    std::vector<transcription::TokenTiming> out;
    for (int i = 0; i < 8; ++i)
        out.push_back({.text = fmt::format(" w{}", i), .start = start + i, .end = start + i + 0.9, .prob = 0.9f});
    return out;
}

// The text has the same eight words as the tokens, so a split at token 4 should leave "w0 w1 w2
// w3" in the first piece. The change always carries speaker index 1, so rows it refers to are
// added with index 1 as well.
PendingSpeakerChange change_at(std::uint32_t seq, double start, std::vector<std::string> signals) {
    return {.sequence_number = seq, .speaker_index = 1, .text = "w0 w1 w2 w3 w4 w5 w6 w7", .start_s = start,
            .tokens = eight_tokens(start), .signals = std::move(signals)};
}

// Together with p_different 0.9 and confidence 1.0 these score 0.71, which is in the commit band.
// Tests that need a change to go through use this list.
const std::vector<std::string> kCommitSignals = {">>", "cosine_drop:0.4", "gap:1.0s"};

// ---- Score -----------------------------------------------------------------------------------

TEST(ChangeScore, PartsAndBands) {
    struct Case {
        const char* name;
        float p, c;
        std::vector<std::string> signals;
        float want;
        speaker::Zone zone;
    };
    // The model alone adds at most a small share: 0.9 gives 0.135, which is 0.15 of it, and is
    // rejected. Chevrons add 0.15, making 0.285, and the drop and gap add another 0.425, making
    // 0.71. A p of 0.4 gives 0.012 and not the proportional 0.06, so a low p counts for less. In
    // the last case "gap:soon" adds nothing and does not stop "gap:2s" from reaching the 0.25 cap.
    const Case cases[] = {
        {"model_alone", 0.9f, 1.0f, {}, 0.135f, speaker::Zone::Reject},
        {"with_chevrons", 0.9f, 1.0f, {">>"}, 0.285f, speaker::Zone::Uncertain},
        {"chevrons_drop_gap", 0.9f, 1.0f, kCommitSignals, 0.71f, speaker::Zone::Commit},
        {"same_speaker_lean", 0.4f, 1.0f, {}, 0.012f, speaker::Zone::Reject},
        {"drop_capped", 0.0f, 0.0f, {"cosine_drop:0.8"}, 0.3f, speaker::Zone::Uncertain},
        {"gap_capped", 0.0f, 0.0f, {"gap:3.0s"}, 0.25f, speaker::Zone::Uncertain},
        {"token_gap_and_tags", 0.0f, 0.0f, {"token_gap:1.0s", "-", "question_response"}, 0.1f, speaker::Zone::Reject},
        {"unreadable_signal", 0.0f, 0.0f, {"gap:soon", "gap:2s"}, 0.25f, speaker::Zone::Uncertain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = score_change(ChangeVerdict{.p_different = c.p, .confidence = c.c}, c.signals);
        // The score is a sum of floats, so it is compared with a tolerance. The zone is then taken
        // from the computed score, not from the expected one.
        EXPECT_NEAR(s.score, c.want, 1e-5);
        EXPECT_EQ(speaker::zone_for(s.score), c.zone);
    }
}

// ---- Focused review --------------------------------------------------------------------------

TEST_F(SpeakerPassTest, SplitMarkerWinsOverTheModelsSplit) {
    // The earlier row has the same index as the row under review, so there is no other earlier
    // speaker to attribute the new voice to.
    add_row(4, 1, 0.0, 4.0, "Speaker 1");
    add_row(5, 1, 10.0, 18.0, "Speaker 1", "w0 w1 w2 w3 w4 w5 w6 w7");
    auto change = change_at(5, 10.0, kCommitSignals);
    // The marker says 4 while the reply says 6. The pieces below show which was used: the first
    // one ends after w3.
    change.split_marker = 4;
    pend(std::move(change));
    reply = "[seq=5] p_different=0.9 confidence=1.0 split_at_token=6 reasoning=\"new voice\"";

    const auto r = focus();
    EXPECT_EQ(r.outcome, FocusedDiarizationResult::Outcome::Done);
    // A split change counts as committed and as a split, so the two counters overlap and do not
    // add up to the number of changes.
    EXPECT_EQ((std::array{r.committed, r.splits, r.rejected, r.uncertain}), (std::array{1u, 1u, 0u, 0u}));
    EXPECT_TRUE(logs.contains("[diarization-validate] split index override at seq 5 — marker=Some(4) LLM=Some(6)"));

    const auto pieces = rows_of(5);
    // Both pieces keep sequence number 5; the split index and the row id tell them apart.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, "w0 w1 w2 w3");
    EXPECT_EQ(pieces[1].speaker_index, 2);   // no centroid, no other earlier speaker: highest + 1
    EXPECT_EQ(pieces[1].speaker, "Speaker 2");
    // A commit also moves the live identity on, so the speaker after the split becomes the current
    // one.
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 2);

    const auto split = events.payloads("transcript:split");
    ASSERT_EQ(split.size(), 1u);
    const auto payload = json::parse(split[0]);
    EXPECT_EQ(payload["session_id"], sid);
    EXPECT_EQ(payload["parent_sequence_number"], 5);
    ASSERT_EQ(payload["children"].size(), 2u);
    // Compares the exact set of keys, so an added key fails the test as well as a missing one.
    // Sorting makes the order in the payload irrelevant.
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload["children"][1].items()) keys.push_back(k);
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"audio_source", "confidence", "end_time", "id", "is_final",
                                              "parent_segment_id", "sequence_number", "speaker", "speaker_index",
                                              "split_index", "start_time", "text"}));
    // The event has to carry the id of the stored row, so that a listener can match the child to
    // the database.
    EXPECT_EQ(payload["children"][1]["id"], pieces[1].id);
    EXPECT_EQ(payload["children"][1]["split_index"], 1);
    // The payload is the number of corrections as text. One split is one correction, although it
    // leaves two rows.
    EXPECT_EQ(events.payloads("transcript:corrected"), std::vector<std::string>{"1"});
    EXPECT_TRUE(pending_seqs().empty());
}

// Index 40 cannot divide eight tokens, but the score still commits the change. The new speaker
// then goes to the whole row, and the commit is counted once, with no split.
TEST_F(SpeakerPassTest, AFailedSplitRelabelsTheRowAndCountsOnce) {
    add_row(5, 1, 10.0, 18.0, "Speaker 1");
    auto change = change_at(5, 10.0, kCommitSignals);
    change.split_marker = 40;   // past the row's tokens
    pend(std::move(change));
    reply = "[seq=5] p_different=0.9 confidence=1.0 split_at_token=none reasoning=\"x\"";

    const auto r = focus();
    EXPECT_EQ((std::array{r.committed, r.splits}), (std::array{1u, 0u}));
    ASSERT_EQ(rows_of(5).size(), 1u);
    EXPECT_EQ(speaker_of(5), "Speaker 2");
    EXPECT_TRUE(events.payloads("transcript:split").empty());
    EXPECT_EQ(events.payloads("transcript:corrected"), std::vector<std::string>{"1"});
}

// The reply judges row 9, which is not pending, and says nothing about row 5. Neither is counted,
// yet row 5 has left the list: the second pass finds nothing pending and does not call the model
// again.
TEST_F(SpeakerPassTest, OnlyPendingChangesCountAndEachIsJudgedOnce) {
    add_row(5, 1, 10.0, 18.0, "Speaker 1");
    pend(change_at(5, 10.0, {}));
    reply = "[seq=9] p_different=0.9 confidence=1.0 split_at_token=none reasoning=\"x\"";
    const auto r = focus();
    EXPECT_EQ(r.outcome, FocusedDiarizationResult::Outcome::Done);
    EXPECT_EQ((std::array{r.committed, r.splits, r.rejected, r.uncertain}), (std::array{0u, 0u, 0u, 0u}));
    EXPECT_TRUE(events.payloads("transcript:corrected").empty());
    EXPECT_EQ(focus().outcome, FocusedDiarizationResult::Outcome::NoPending);
    EXPECT_EQ(asked.size(), 1u);
}

// Three ways for a pass to stop early, in the order they are met. A block is found before anything
// is taken from the list; an unready model or a failed call is found afterwards, and the taken
// changes have to be put back.
TEST_F(SpeakerPassTest, BlockedWorkTakesNothingAndAModelNotThereKeepsTheChanges) {
    pend(change_at(5, 10.0, {}));
    blocked = "user_priority_active";
    auto r = focus();
    EXPECT_EQ(r.outcome, FocusedDiarizationResult::Outcome::Blocked);
    EXPECT_EQ(r.blocked_reason, "user_priority_active");
    EXPECT_EQ(pending_seqs(), std::vector<std::uint32_t>{5});

    blocked.reset();
    ready = false;
    // A change the live loop adds while the call runs stays ahead of the taken ones.
    on_ready_check = [this] { pend(change_at(7, 30.0, {})); };
    EXPECT_EQ(focus().outcome, FocusedDiarizationResult::Outcome::NotReady);
    // Change 5 was taken out, 7 was added during the readiness check, and then 5 was put back at
    // the end, hence 7 before 5.
    EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{7, 5}));

    // Without this the hook would add change 7 again on the next pass.
    on_ready_check = nullptr;
    ready = true;
    reply = std::unexpected(Error("LLM request preempted by higher-priority work (user)"));
    EXPECT_EQ(focus().outcome, FocusedDiarizationResult::Outcome::ModelFailed);
    // Both changes were taken together this time, so they come back in the order they had.
    EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{7, 5}));
    EXPECT_TRUE(logs.contains(
        "[diarization-validate] LLM/parse failed: LLM request preempted by higher-priority work (user)"));
    // The blocked and unready passes never reached the model. The one call that did carried both
    // changes in a single input.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].requests.size(), 2u);
}

// Chevrons alone bring the score to 0.135 + 0.15 = 0.285, which is between reject and commit. The
// row keeps its label and a question is stored for the user.
TEST_F(SpeakerPassTest, AnUncertainChangeAsksTheUser) {
    add_row(5, 1, 10.0, 18.0, "Speaker 1", "so what now");
    pend(change_at(5, 10.0, {">>"}));
    // The name differs from the row's label on purpose: the question's context has to show "Dana",
    // the identity's current speaker, and not "Speaker 1".
    state->speaker_identity.set_current_speaker({.name = "Dana", .index = 1});
    reply = "[seq=5] p_different=0.9 confidence=1.0 split_at_token=none reasoning=\"maybe\"";
    const auto r = focus();
    EXPECT_EQ(r.uncertain, 1u);
    EXPECT_EQ(speaker_of(5), "Speaker 1");
    auto questions = db::get_pending_user_questions(state->db, sid);
    ASSERT_TRUE(questions);
    ASSERT_EQ(questions->size(), 1u);
    const auto& q = questions->front();
    EXPECT_EQ(q.kind, "speaker_change_ambiguous");
    EXPECT_EQ(q.prompt, "Did the speaker change here?");
    const auto context = json::parse(q.context);
    EXPECT_EQ(context["segment_seq"], 5);
    EXPECT_EQ(context["current_speaker"], "Dana");
    EXPECT_EQ(context["reasoning"], "maybe");
    EXPECT_EQ(context["signals"], json::array({">>"}));
    EXPECT_NEAR(context["score"].get<double>(), 0.285, 1e-5);
    EXPECT_EQ(events.payloads("user_question:created").size(), 1u);
    // 0.285 lies on the rounding edge between 0.28 and 0.29, and a float cannot hold it exactly,
    // so either text is accepted.
    EXPECT_TRUE(logs.contains("[diarization-validate] UNCERTAIN [5] — p=0.28, surfaced as chat card") ||
                logs.contains("[diarization-validate] UNCERTAIN [5] — p=0.29, surfaced as chat card"));
}

// Neither change has a transcript signal to support it, yet both verdicts are reported: the
// aggregator gets the model's opinion apart from what the pass decides about the row.
TEST_F(SpeakerPassTest, EachVerdictIsOneAggregatorSignal) {
    aggregator_on = true;
    add_row(5, 1, 10.0, 18.0, "Speaker 1");
    add_row(6, 1, 20.0, 28.0, "Speaker 1");
    pend(change_at(5, 10.0, {}));
    pend(change_at(6, 20.0, {}));
    reply = "[seq=5] p_different=0.9 confidence=0.8 split_at_token=none reasoning=\"a\"\n"
            "[seq=6] p_different=0.2 confidence=0.5 split_at_token=none reasoning=\"b\"";
    focus();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_NEAR(std::get<diarization::wave11::LlmTurnVerdict>(signals[0].first).p_diff, 0.9f, 1e-6);
    // The time is the middle of the tokens, from the first start at 10.0 to the last end at 17.9,
    // which is 13.95. The row's own end of 18.0 would give 14.0.
    EXPECT_NEAR(signals[0].second, (10.0 + 17.9) / 2.0, 1e-9);
    EXPECT_TRUE(logs.contains("[wave11] signal LlmTurnVerdict src=Llm ts=13.95 conf=0.80 p_diff=0.90"));
}

// The calls ask who speaks at 3.0 s when the current index is 1. Only the centroids and the
// embedding history change between them, so each answer shows one step of the fallback order.
TEST_F(SpeakerPassTest, AttributionPrefersACentroidThenAnEarlierSpeakerThenANewIndex) {
    add_row(1, 3, 0.0, 2.0, "Speaker 3");
    add_row(2, 1, 2.0, 4.0, "Speaker 1");
    const auto app = focused_app();
    // No embedding near: the last earlier speaker other than the current one, when it has a centroid.
    slots(state->speaker_identity).speaker_centroids.set({{.speaker = 3, .centroid = {1.0f, 0.0f}}});
    // Row 1 belongs to index 3 and lies before 3.0 s, and index 3 has a centroid, so it is chosen.
    EXPECT_EQ(attribute_new_speaker_index(app, sid, 1, 3.0), 3);
    // Without its centroid: a fresh index.
    slots(state->speaker_identity).speaker_centroids.set({{.speaker = 2, .centroid = {1.0f, 0.0f}}});
    // Speaker 2's centroid does not help without an embedding to compare it with. The highest
    // index among the rows is 3, so the fresh one is 4.
    EXPECT_EQ(attribute_new_speaker_index(app, sid, 1, 3.0), 4);
    // An embedding within 10 s that matches a centroid from 0.72 on.
    state->speaker_identity.embedding_history()->set({{.embedding = {0.8f, 0.6f}, .time = 9.0}});
    // The vectors have length 1, so the similarity is their dot product: 0.8, above 0.72. The
    // embedding at 9.0 is 6 s away from 3.0, within the 10 s allowed.
    EXPECT_EQ(attribute_new_speaker_index(app, sid, 1, 3.0), 2);
    // The same time with a similarity of 0.6 is too weak, and the choice falls back to a fresh
    // index as before.
    state->speaker_identity.embedding_history()->set({{.embedding = {0.6f, 0.8f}, .time = 9.0}});
    EXPECT_EQ(attribute_new_speaker_index(app, sid, 1, 3.0), 4);
    EXPECT_TRUE(logs.contains("[attribute] no centroid match above 0.72 (best=0.60); falling back to DB/fresh"));
}

// ---- Correction and attribution --------------------------------------------------------------

struct CorrectionTest : SpeakerPassTest {
    // Rows 13 and 14 share index 3 under two different generic labels, "Speaker 3" and "Others";
    // the test on spreading names relies on that.
    void SetUp() override {
        SpeakerPassTest::SetUp();
        add_row(10, 0, 0.0, 2.0, "You");
        add_row(11, 1, 2.0, 4.0, "Speaker 1");
        add_row(12, 2, 4.0, 6.0, "Speaker 2", "shipit friday");
        add_row(13, 3, 6.0, 8.0, "Speaker 3");
        add_row(14, 3, 8.0, 10.0, "Others");
    }
};

// The skipped pass returns 0 as a success, not an error, and does not reach the model. The steps
// of 10 s and 20 s add up to exactly 30 s, so the window is already over at its limit.
TEST_F(CorrectionTest, DebounceHoldsForThirtySeconds) {
    ASSERT_TRUE(correct());
    EXPECT_EQ(chats.size(), 1u);
    clock.advance(10s);
    EXPECT_EQ(correct(), 0u);
    EXPECT_TRUE(logs.contains("[diarization-lm] Skipping — debounce (10s since last)"));
    EXPECT_EQ(chats.size(), 1u);
    clock.advance(20s);
    ASSERT_TRUE(correct());
    EXPECT_EQ(chats.size(), 2u);
}

TEST_F(CorrectionTest, ReplyFormsReadAlike) {
    const char* forms[] = {"[12] SPEAKER: Dana", "```\n[12] SPEAKER: Dana\n```", "- [12] speaker: Dana",
                           "**[12] SPEAKER: Dana**"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        // Undoes the previous form's work. Without resetting the row and the registry, "Dana"
        // would still be there and the form under test would have nothing to prove.
        ASSERT_TRUE(db::update_segment_speaker(state->db, sid, 12, "Speaker 2", 2));
        state->speaker_registry.clear();
        // The clock stands still in this loop, so the fixture's debounce would skip every form
        // after the first.
        CorrectionDebounce fresh{clock};
        auto app = correct_app();
        app.debounce = &fresh;
        reply = std::string(form);
        auto count = correct_and_attribute(app, sid);
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 1u);
        EXPECT_EQ(speaker_of(12), "Dana");
        EXPECT_EQ(state->speaker_registry.get(2), "Dana");
    }
}

// A generic name in the reply is not taken as a real one. The row gets the registry's label for
// its own index instead, and no name is registered for index 2 here, so that label is "Speaker 2".
TEST_F(CorrectionTest, GenericSpeakerNamesTakeTheRegistryLabel) {
    struct Case {
        const char* reply;
        std::string want;
    };
    const Case cases[] = {{"[12] SPEAKER: Speaker_7", "Speaker 2"}, {"[12] SPEAKER: unknown", "Speaker 2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Starts from "x", a label neither case expects, so the result can only come from the
        // pass.
        ASSERT_TRUE(db::update_segment_speaker(state->db, sid, 12, "x", 2));
        CorrectionDebounce fresh{clock};
        auto app = correct_app();
        app.debounce = &fresh;
        reply = std::string(c.reply);
        ASSERT_TRUE(correct_and_attribute(app, sid));
        EXPECT_EQ(speaker_of(12), c.want);
        // The 7 in "Speaker_7" must not reach the stored index.
        EXPECT_EQ(rows_of(12).front().speaker_index, 2);
    }
}

TEST_F(CorrectionTest, ATextFixChangesOneRowAndAnEmptyOneNothing) {
    // Only blanks follow the key. The fix is dropped, so an empty reply cannot wipe out a row's
    // words, and a pass without changes sends no event.
    reply = std::string("[12] TEXT:   ");
    EXPECT_EQ(correct(), 0u);
    EXPECT_EQ(rows_of(12).front().text, "shipit friday");
    EXPECT_TRUE(events.payloads("transcript:corrected").empty());
    EXPECT_FALSE(logs.contains("[diarization-lm] Applied 0 corrections to session " + sid));

    // Gets past the debounce started by the first pass; otherwise the second reply would not be
    // read.
    clock.advance(30s);
    reply = std::string("[12] TEXT: Ship it Friday");
    EXPECT_EQ(correct(), 1u);
    EXPECT_EQ(rows_of(12).front().text, "Ship it Friday");
    EXPECT_EQ(events.payloads("transcript:corrected"), std::vector<std::string>{"1"});
}

TEST_F(CorrectionTest, ANameSpreadsToItsIndexsGenericRows) {
    add_row(15, 3, 10.0, 12.0, "Speaker 3");
    // Row 13 has index 3, so the name is registered for that index and goes on to its other rows
    // with a generic label.
    reply = std::string("[13] SPEAKER: Alice");
    EXPECT_EQ(correct(), 3u);   // the fix, then rows 14 ("Others") and 15
    for (std::int32_t seq : {13, 14, 15}) EXPECT_EQ(speaker_of(seq), "Alice") << seq;
    // Row 11 is generic too, but has index 1, so the name must not reach it.
    EXPECT_EQ(speaker_of(11), "Speaker 1");
    EXPECT_EQ(state->speaker_registry.get(3), "Alice");
    EXPECT_TRUE(logs.contains("[diarization-lm] Propagated speaker names to 2 additional segments"));
    // One event covers the fix and the spread together: 1 + 2 = 3.
    EXPECT_EQ(events.payloads("transcript:corrected"), std::vector<std::string>{"3"});
}

TEST_F(CorrectionTest, Errors) {
    reply = std::unexpected(Error("server gone"));
    auto r = correct();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM call failed: server gone");

    // Moves past the debounce window, so the second call gets as far as loading the rows.
    clock.advance(30s);
    // Makes the load itself fail. Only the prefix is checked below, because the rest is the
    // database's own wording.
    ASSERT_TRUE(state->db.execute("DROP TABLE segments", {}));
    r = correct();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Failed to load segments: ")) << r.error().message();
}

// The history is filled, so an empty one cannot be the reason why the re-segmentation stays out.
// The reply names a row that does not exist and gives neither a speaker nor a text, so nothing is
// applied.
TEST_F(CorrectionTest, NothingAppliedSkipsTheReSegmentation) {
    state->speaker_identity.embedding_history()->set({{.embedding = {1.0f}, .time = 3.0}});
    reply = std::string("[99] bogus\nnone");
    EXPECT_EQ(correct(), 0u);
    EXPECT_TRUE(logs.lines_starting("[seeded-vbx]").empty());
    EXPECT_TRUE(events.payloads("transcript:corrected").empty());
}

// Two voices as points near two random directions of the test PLDA's 256-value input.
struct SeededTest : SpeakerPassTest {
    // A fixed seed makes the voices the same on each run. It is declared before a and b, whose
    // initializers draw from it.
    std::mt19937 rng{7};
    std::vector<float> a = direction(), b = direction();

    // 256 independent normal values. Two such vectors are nearly at right angles in that many
    // dimensions, so the voices are far apart.
    std::vector<float> direction() {
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> v(256);
        for (auto& x : v) x = n(rng);
        return v;
    }
    // The noise is 0.05 per value against a spread of 1.0 in the base, so each point stays close
    // to its own voice.
    std::vector<float> near(const std::vector<float>& base) {
        std::normal_distribution<float> n(0.0f, 0.05f);
        auto v = base;
        for (auto& x : v) x += n(rng);
        return v;
    }
    void SetUp() override {
        SpeakerPassTest::SetUp();
        add_row(1, 1, 0.0, 10.0, "Alice");
        add_row(2, 2, 10.0, 20.0, "Bob");
        add_row(3, 2, 20.0, 30.0, "Speaker 2", "fix me");
        add_row(4, 5, 30.0, 40.0, "Others");   // an index no name reaches
        std::vector<diarization::TimedEmbedding> buffer;
        // One embedding per second, from 1.5 to 39.5. Those before 10 s and from 30 s on are voice
        // a, the others voice b, so row 4 sounds like Alice's row 1, and row 3 like Bob's row 2.
        for (int t = 1; t < 40; ++t) buffer.push_back({.embedding = near(t < 10 || t >= 30 ? a : b), .time = t + 0.5});
        state->speaker_identity.embedding_history()->set(std::move(buffer));
        // A correction has to be applied for the re-segmentation to run at all. This one changes
        // only a text, so it does not name a speaker itself.
        reply = std::string("[3] TEXT: fixed");
    }
};

TEST_F(SeededTest, OthersRowsInsideTheAnchorsTimesTakeTheirSpeaker) {
    // The same folder that correct_app passes as models_dir, with the two files the
    // re-segmentation needs.
    std::filesystem::create_directories(dir.path() / "models");
    std::filesystem::copy_file(test::voices_xvec_transform(), dir.path() / "models" / "xvec_transform.npz");
    std::filesystem::copy_file(test::voices_plda(), dir.path() / "models" / "plda.npz");
    ASSERT_TRUE(correct());
    // No name is known for index 5, so the spreading of names cannot have done this; the label
    // comes from the voice.
    EXPECT_EQ(speaker_of(4), "Alice");
    // Relabelled rows have an event and a count of their own, apart from the corrections.
    EXPECT_EQ(events.payloads("transcript:relabeled"), std::vector<std::string>{"1"});
    EXPECT_TRUE(logs.contains("[seeded-vbx] Updated 1 segment labels"));
}

// Missing model files do not fail the pass: its corrections stand and are counted, and only the
// relabelling is left out.
TEST_F(SeededTest, WithoutThePldaFilesItEndsSilently) {
    // Bob comes from row 2, which already has that name under index 2. Names spread from the
    // stored rows as well, not just from the reply.
    EXPECT_EQ(correct(), 2u);   // the text fix and "Speaker 2" named Bob
    EXPECT_EQ(speaker_of(4), "Others");
    EXPECT_TRUE(events.payloads("transcript:relabeled").empty());
    EXPECT_TRUE(logs.lines_starting("[seeded-vbx] Updated").empty());
}

}  // namespace
}  // namespace qv::meeting
