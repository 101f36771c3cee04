// The recording's identity aggregator on a real SQLite file, its scratch folder on disk and its
// own fold thread: the start with each PLDA outcome and the folder clean-up, the event tap
// applied to rows and told to the page, the utterances and the tick of a loop turn, the
// commit step's cues, user corrections, the stop, and the two switches.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "core/clock.h"
#include "core/fs.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/live/identity_aggregator.h"
#include "diarization/oracle.h"
#include "session/live_commit_step.h"
#include "session/session_fixture.h"
#include "speaker/attribution_trace.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::session {
namespace identity_aggregator_test {

namespace fs = std::filesystem;
namespace diar = diarization;
namespace w11 = diarization::wave11;
namespace oracle = diarization::oracle;
using namespace std::chrono_literals;

// Gives a unit vector along dimension k. Two calls with the same k have cosine 1 and two with
// different k have cosine 0, so each k stands for one perfectly separable voice. k must stay below
// EMBEDDING_DIM, as the index is not checked.
std::vector<float> axis(std::size_t k) {
    std::vector<float> v(diar::EMBEDDING_DIM, 0.0f);
    v[k] = 1.0f;
    return v;
}

// What a test wants in the segments table before it runs. insert() writes it as a system row of
// the current session, and -1 as index marks a row that has no speaker yet.
struct Row {
    std::int32_t seq;
    std::int32_t index;
    double start, end;
    std::string speaker = "";   // "Speaker <index>", or "(pending)" for -1, when empty
};

// The sending ends of a hand-made event tap. A test queues events here and the next
// drain_event_tap call reads them from the receiving ends in the slot.
struct TapSenders {
    Sender<w11::DiarizationEvent> diarization;
    Sender<w11::MergeEvent> merge;
    Sender<w11::CorrectionEvent> correction;
};

struct AggregatorTest : ::testing::Test {
    test::TempDir dir{"identity-aggregator"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    ManualClock clock;
    // Its hooks hold a plain pointer to clock above, so it has to be destroyed first. The member
    // order ensures that, and make() and TearDown also reset it by hand.
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();
    diarization::DiarizeHistory history;
    Sender<diar::IdentityTapItem> utterances_tx;
    Receiver<diar::IdentityTapItem> utterances_rx;

    // Builds a complete new session. SetUp calls it with the default switches; a test that needs
    // other switches calls it again before it does anything else, because state, sid and the
    // utterance channel are all replaced and the earlier ones are of no more use.
    void make(SessionSwitches switches = {}) {
        if (state) oracle::end_session();
        // Dropped before the new one is made. A plain assignment would build the new state first,
        // and two would then be alive over the same directory.
        state.reset();
        SessionHooks hooks;
        hooks.clock = &clock;
        state = test::make_session_state(dir.path(), events, std::move(hooks), switches);
        sid = new_uuid_v4();
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        state->current_session_id.set(sid);
        oracle::begin_session(sid);
        auto [tx, rx] = make_channel<diar::IdentityTapItem>();
        utterances_tx = std::move(tx);
        utterances_rx = std::move(rx);
    }
    void SetUp() override { make(); }
    void TearDown() override {
        oracle::end_session();
        state.reset();
    }

    // Whole seconds of the manual clock, which moves only when a test advances it. Read after a
    // start, it therefore still gives the key that the start used for its session and folder, with
    // no tolerance needed.
    std::uint64_t now_s() const { return static_cast<std::uint64_t>(epoch_seconds(clock.system_now())); }
    fs::path scratch(std::uint64_t t) const { return dir / "wave11_scratch" / fmt::format("session_{}", t); }
    // The aggregator in the slot; tests use it from this thread only.
    w11::Wave11Diarizer* aggregator() {
        // The raw pointer leaves the with() call, so it is good only until a start, a stop or
        // make() replaces the aggregator. Fetch it again after each of those. It is null when the
        // slot is empty.
        return slots(state->speaker_identity).identity_aggregator.with([](auto& a) { return a.get(); });
    }

    // Writes through the oracle's insert route, as a first insert, and not by direct SQL. A failed
    // ASSERT here ends just this helper; the test itself goes on with the failure recorded.
    void insert(const Row& r) {
        std::string speaker = r.speaker;
        if (speaker.empty()) speaker = r.index == -1 ? "(pending)" : fmt::format("Speaker {}", r.index);
        ASSERT_TRUE(oracle::route_insert_segment(state->db,
                                                 {.session_id = sid, .sequence_number = r.seq, .speaker = speaker,
                                                  .speaker_index = r.index, .text = "words", .start_time = r.start,
                                                  .end_time = r.end, .audio_source = "system"},
                                                 diar::WriteSource::initial_insert_tick));
    }
    // "seq|speaker|index", in sequence order.
    std::vector<std::string> rows() {
        return test::texts(state->db, fmt::format("SELECT sequence_number || '|' || speaker || '|' || speaker_index "
                                                  "FROM segments WHERE session_id = '{}' ORDER BY sequence_number",
                                                  sid));
    }
    // "<name> <payload>" of every page event, with the session id shown as $sid.
    std::vector<std::string> page_events() {
        std::vector<std::string> out;
        // Events come out grouped by name in this fixed order, not in the order they were sent.
        // Expected lists must follow it: a segment:update stands before a transcript:relabeled
        // even if the latter came first.
        for (const char* name : {"segment:relabel", "segment:update", "speakers:renamed", "transcript:relabeled"})
            for (const auto& p : events.payloads(name)) {
                std::string shown = p;
                // The id is random for each session, so the expected payloads could not be
                // constants without this. Only the first occurrence in a payload is replaced.
                if (auto at = shown.find(sid); at != std::string::npos) shown.replace(at, sid.size(), "$sid");
                out.push_back(fmt::format("{} {}", name, shown));
            }
        return out;
    }

    // Fills the slot's tap without starting an aggregator. No fold thread runs then, so a drain
    // sees exactly the events the test has sent and nothing has to be waited for.
    TapSenders install_tap() {
        auto [dtx, drx] = make_channel<w11::DiarizationEvent>();
        auto [mtx, mrx] = make_channel<w11::MergeEvent>();
        auto [ctx, crx] = make_channel<w11::CorrectionEvent>();
        slots(state->speaker_identity).event_tap.set(std::make_unique<w11::EventTap>(
            w11::EventTap{.diarization = std::move(drx), .merge = std::move(mrx), .correction = std::move(crx)}));
        return {std::move(dtx), std::move(mtx), std::move(ctx)};
    }

    // Queues one utterance; nothing happens to it until ingest(). The embedding is stamped with
    // the middle of the range, for example 1.5 for 1.0 to 2.0. A test that expects conf=0.80 in a
    // signal line relies on the confidence set here.
    void utter(std::vector<float> embedding, double start, double end, float overlap = 0.0f, bool change = false) {
        ASSERT_TRUE(utterances_tx.send({.event = {.speaker = 0, .start = start, .end = end, .confidence = 0.8f,
                                                  .overlap_ratio = overlap, .is_change = change},
                                        .embedding = {.embedding = std::move(embedding), .time = (start + end) / 2}}));
    }
    // Plays the part of one loop turn: a single call handles all utterances queued so far, in the
    // order they were sent, and may add to history.
    void ingest() {
        ingest_utterances(state->speaker_identity, state->speaker_registry, state->current_session_id.get(),
                          utterances_rx, history);
    }

    // Clusters 1 and 2 founded the way new voices are: evidence first, then three utterances each.
    void found_two_clusters() {
        // Works on the aggregator directly, past the utterance channel and its numbering, so a
        // start must have come first. As in insert(), a failed ASSERT leaves only the helper.
        auto* a = aggregator();
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->record_signal(w11::AcousticNewVoice{}, w11::SignalSource::Acoustic, 0.0, 1.0f));
        ASSERT_TRUE(a->record_signal(w11::TextQuestionTerminal{}, w11::SignalSource::Text, 0.0, 1.0f));
        // The ids run from 100 to 105, three for each voice.
        std::uint64_t id = 100;
        for (std::size_t k = 0; k < 2; ++k) {
            // Voice 1 speaks at 1-2, 3-4 and 5-6, voice 2 at 11-12, 13-14 and 15-16. Tests that
            // insert rows for these clusters use the same times.
            const double t = 1.0 + 10.0 * static_cast<double>(k);
            w11::AttributionResult last;
            for (int i = 0; i < 3; ++i)
                last = a->ingest_utterance_raw_with_fp({.id = id++, .embedding = axis(k), .turn_signals = {1},
                                                        .start = t + 2 * i, .end = t + 2 * i + 1, .quality = 0.9f});
            // Only the third result of each voice is checked: the first two may have no owner yet,
            // and the third must be attributed for the cluster to count as founded.
            ASSERT_TRUE(last) << "voice " << k + 1 << " founds its cluster";
        }
        // The snapshot can lag behind the ingest calls, so the test polls for both clusters. Code
        // that runs after this helper can count on seeing them there.
        ASSERT_TRUE(test::wait_until([&] { return a->snapshot().clusters.size() == 2; }, 5s));
    }
};

// ---- Start ----------------------------------------------------------------------------------

struct PldaCase {
    const char* name;
    // Runs after the models folder exists and before the start, so whatever it leaves there is
    // what the start finds. An ASSERT that fails inside it leaves only the callback.
    std::function<void(const fs::path& models)> install;
    const char* line;   // whole, or a prefix ending in ": "
};

class AggregatorStart : public AggregatorTest, public ::testing::WithParamInterface<PldaCase> {};

TEST_P(AggregatorStart, MakesTheAggregatorItsFolderAndTapAndWiresThePlda) {
    const auto& c = GetParam();
    fs::create_directories(dir / "models");
    c.install(dir / "models");
    // Values that a fresh session cannot have. If the start did not reset them, the checks at the
    // end would see 40, 7 and 33 instead of 1, 0 and 0.
    slots(state->speaker_identity).next_utterance_id.store(40);
    slots(state->speaker_identity).aggregator_tick_count.store(7);
    slots(state->speaker_identity).last_aggregator_tick_at.set(33.0);

    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});

    const auto t = now_s();
    EXPECT_TRUE(logs.contains(fmt::format("[wave11] session start sid={} scratch={}", t, scratch(t).string())));
    EXPECT_TRUE(logs.contains("[wave11] event tap installed — DB + UI will be driven by Wave 11"));
    const std::string line = c.line;
    // The text after the colon is the cause of the load failure, which this test does not pin
    // down. It checks that exactly one such line was logged and that something follows the prefix.
    if (line.ends_with(": ")) {
        const auto got = logs.lines_starting(line);
        ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(logs.lines());
        EXPECT_GT(got[0].size(), line.size()) << "the cause follows";
    } else {
        EXPECT_TRUE(logs.contains(line)) << ::testing::PrintToString(logs.lines());
    }
    // perms::all covers read, write and execute for owner, group and others. Equality with
    // owner_all therefore means mode 0700: full access for the owner and none for anyone else.
    EXPECT_EQ(fs::status(scratch(t)).permissions() & fs::perms::all, fs::perms::owner_all);

    auto* a = aggregator();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->session_key(), t);
    EXPECT_EQ(a->archive().scratch_dir(), scratch(t));
    // The log starts with this one entry, written by the start itself. Other tests depend on it:
    // they find their own first signal at index 1 and count one entry more than they caused.
    ASSERT_EQ(a->signal_log().entries().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<w11::SessionStart>(a->signal_log().entries()[0].kind));
    EXPECT_EQ(a->signal_log().entries()[0].source, w11::SignalSource::System);
    EXPECT_TRUE(slots(state->speaker_identity).event_tap.with([](auto& tap) { return tap != nullptr; }));
    EXPECT_EQ(slots(state->speaker_identity).next_utterance_id.load(), 1u);
    EXPECT_EQ(slots(state->speaker_identity).aggregator_tick_count.load(), 0u);
    EXPECT_EQ(slots(state->speaker_identity).last_aggregator_tick_at.get(), 0.0);
    // The slot holds an optional value: the session's start in epoch seconds while it runs, and
    // empty after a stop.
    EXPECT_EQ(slots(state->speaker_identity).session_started_at.get(), static_cast<double>(t));
}

INSTANTIATE_TEST_SUITE_P(
    Plda, AggregatorStart,
    ::testing::Values(
        PldaCase{"missing", [](const fs::path&) {}, "[wave11] WARNING: PLDA NPZ files missing — running without whitening"},
        PldaCase{"fixture",
                 [](const fs::path& models) {
                     ASSERT_TRUE(test::generated_file_ready(test::voices_plda()));
                     // The transform is copied along with the PLDA file because the start looks
                     // for the pair.
                     fs::copy_file(test::voices_xvec_transform(), models / "xvec_transform.npz");
                     fs::copy_file(test::voices_plda(), models / "plda.npz");
                 },
                 "[wave11] PLDA normalizer wired — whitened-space active"},
        PldaCase{"damaged",
                 [](const fs::path& models) {
                     // The files exist but cannot be read as archives, which separates a failed
                     // load from absent files. Each stream is a temporary, so it is flushed and
                     // closed at the end of its statement, before the start reads the file.
                     std::ofstream(models / "xvec_transform.npz") << "not a zip";
                     std::ofstream(models / "plda.npz") << "not a zip";
                 },
                 "[wave11] WARNING: PLDA load failed — running without whitening: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AggregatorTest, ANewStartDropsTheOldAggregatorAndTheFoldersOfEarlierSessions) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    const auto first = now_s();
    ASSERT_TRUE(fs::is_directory(scratch(first)));
    // Leftovers: an older session, a name that only looks similar, and a link to somewhere else.
    const fs::path root = dir / "wave11_scratch";
    // The nested folder with a file in it shows that the clean-up removes whole trees; removing
    // only empty folders would leave this one behind.
    fs::create_directories(root / "session_12" / "inner");
    std::ofstream(root / "session_12" / "inner" / "session_12.audio") << "audio";
    // Has the prefix but no number after it, so the clean-up must leave it alone.
    fs::create_directories(root / "session_x1");
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "keep.audio") << "audio";
    // The name does match an earlier session, yet it is a link. Both the link and the file behind
    // it must survive.
    fs::create_directory_symlink(dir / "elsewhere", root / "session_99");

    // The folder name is made of whole seconds. Without this step both starts would get the same
    // key and share one folder, and the first folder's removal could not be seen.
    clock.advance(3s);
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    const auto second = now_s();
    ASSERT_NE(first, second);
    // The pointer is fetched only now, since the second start dropped the first aggregator. No
    // stop was called in between: a start has to clear away a session that was never ended.
    auto* a = aggregator();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->session_key(), second);
    EXPECT_TRUE(fs::is_directory(scratch(second)));
    EXPECT_FALSE(fs::exists(scratch(first)));
    EXPECT_FALSE(fs::exists(root / "session_12"));
    EXPECT_TRUE(fs::is_directory(root / "session_x1"));
    EXPECT_TRUE(fs::is_symlink(root / "session_99"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.audio")) << "a link is not followed";
}

TEST_F(AggregatorTest, AScratchFolderThatCannotBeMadeLeavesTheArchiveInMemory) {
    // A plain file under the root's name makes creating any folder below it fail, whatever rights
    // the test runs with.
    std::ofstream(dir / "wave11_scratch") << "a file where the folder goes";
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    const auto t = now_s();
    ASSERT_EQ(logs.lines_starting(fmt::format("[wave11] scratch dir create failed ({}): ", scratch(t).string())).size(),
              1u);
    auto* a = aggregator();
    ASSERT_TRUE(a);
    a->archive().ingest_audio(std::vector<float>(8000, 0.1f), a->session_key(), 0.0);
    // 8000 float samples of 4 bytes each are 32000 bytes, all held in memory. The session still
    // starts and the archive still takes audio, but nothing goes to disk.
    EXPECT_EQ(a->archive().usage().ram_bytes, 32000u);
    EXPECT_EQ(a->archive().usage().disk_bytes, 0u);
    // A failed folder must not lead to a second try in the system's temporary directory.
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "wave11_scratch" / fmt::format("session_{}", t)));
}

// ---- Event tap --------------------------------------------------------------------------------

struct TapCase {
    const char* name;
    std::vector<Row> rows;
    // Gets the fixture as well as the senders, so that a case can also prepare history, registry
    // names or a user's rename after its rows are in the table.
    std::function<void(AggregatorTest&, TapSenders&)> send;
    std::vector<std::string> want_rows;
    std::vector<std::string> want_events;
};

class AggregatorTap : public AggregatorTest, public ::testing::WithParamInterface<TapCase> {};

TEST_P(AggregatorTap, AppliesTheAggregatorsDecisionsToRowsAndTellsThePage) {
    const auto& c = GetParam();
    for (const auto& r : c.rows) insert(r);
    // The order matters: rows first, then the tap, then the events, then one drain. The senders
    // stay alive in this variable until the test ends, so the channels are open while they are
    // drained.
    auto tap = install_tap();
    c.send(*this, tap);
    drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
    EXPECT_EQ(rows(), c.want_rows);
    EXPECT_EQ(page_events(), c.want_events);
}

INSTANTIATE_TEST_SUITE_P(
    Events, AggregatorTap,
    ::testing::Values(
        TapCase{"merge_moves_rows_but_not_the_users",
                {{1, 3, 1.0, 2.0}, {2, 3, 3.0, 4.0}, {3, 2, 5.0, 6.0}},
                [](AggregatorTest& t, TapSenders& tap) {
                    // Turns row 2 into one the user has named. The merge of 3 into 2 then moves
                    // row 1 to index 2 but leaves "Ann" at 3, so the page is told of 1 changed
                    // row, not 2. Row 1 keeps its text label; only its index moves.
                    ASSERT_TRUE(oracle::route_update_segment_speaker(t.state->db, t.sid, 2, "Ann", 3,
                                                                     diar::WriteSource::user_rename));
                    t.history = {{"Speaker 3", 1.0, 2.0, 3, false}, {"Speaker 2", 5.0, 6.0, 2, false}};
                    tap.merge.send({.loser = 3, .winner = 2});
                },
                {"1|Speaker 3|2", "2|Ann|3", "3|Speaker 2|2"},
                {R"(segment:relabel {"session_id":"$sid","from_speaker_index":3,"to_speaker_index":2})",
                 "transcript:relabeled 1"}},
        TapCase{"merge_without_rows_still_tells_the_page",
                {},
                [](AggregatorTest&, TapSenders& tap) { tap.merge.send({.loser = 4, .winner = 1}); },
                {},
                {R"(segment:relabel {"session_id":"$sid","from_speaker_index":4,"to_speaker_index":1})"}},
        TapCase{"committed_cluster_with_no_pending_row",
                {{1, 1, 2.0, 3.0}},
                [](AggregatorTest&, TapSenders& tap) {
                    // The row lies inside 1.0 to 5.0 but already belongs to speaker 1, so it is
                    // not touched. The page still gets the segment:update for the span, but no
                    // transcript:relabeled, as no row changed.
                    tap.diarization.send(w11::ClusterCommitted{.start = 1.0, .end = 5.0, .cluster_id = 2});
                },
                {"1|Speaker 1|1"},
                {R"(segment:update {"session_id":"$sid","start_time_seconds":1.0,"end_time_seconds":5.0,"speaker_index":2,"speaker":"Speaker 2"})"}},
        TapCase{"committed_cluster_takes_its_pending_rows",
                {{1, -1, 2.0, 3.0}, {2, -1, 4.5, 6.0}},
                [](AggregatorTest&, TapSenders& tap) {
                    // Covers the same span as the commit that follows and adds neither a row
                    // change nor a page event of its own.
                    tap.diarization.send(w11::OverlapClassified{.start = 1.0, .end = 5.0});
                    // The row at 2.0 to 3.0 lies within the span and is taken. The one at 4.5 to
                    // 6.0 shares only half a second with it and runs past its end, so it stays
                    // pending.
                    tap.diarization.send(w11::ClusterCommitted{.start = 1.0, .end = 5.0, .cluster_id = 2});
                },
                {"1|Speaker 2|2", "2|(pending)|-1"},
                {R"(segment:update {"session_id":"$sid","start_time_seconds":1.0,"end_time_seconds":5.0,"speaker_index":2,"speaker":"Speaker 2"})",
                 "transcript:relabeled 1"}},
        TapCase{"labeled_renames_the_speakers_rows",
                {{1, 2, 1.0, 2.0}, {2, 1, 3.0, 4.0}},
                [](AggregatorTest&, TapSenders& tap) {
                    // The label goes by cluster, not by time: every row with index 2 takes the
                    // name, whatever its range, and index 1 keeps its own.
                    tap.correction.send(w11::Labeled{.label = "Host", .cluster_id = 2});
                },
                {"1|Host|2", "2|Speaker 1|1"},
                {"speakers:renamed null"}},
        TapCase{"patched_pending_rows_are_upgraded",
                {{1, -1, 2.0, 3.0}},
                [](AggregatorTest& t, TapSenders& tap) {
                    // The name is in the registry before the drain, so the upgraded row gets
                    // "Host" instead of the default "Speaker 2".
                    t.state->speaker_registry.set(2, "Host");
                    // A from_cluster of -1 stands for pending rows. Those in the range move to
                    // cluster 2, and the relabel event carries the -1 on to the page.
                    tap.correction.send(w11::AttributionPatched{.start = 1.0, .end = 4.0, .from_cluster = -1, .to_cluster = 2});
                },
                {"1|Host|2"},
                {R"(segment:relabel {"session_id":"$sid","from_speaker_index":-1,"to_speaker_index":2})",
                 "transcript:relabeled 1"}},
        TapCase{"patched_from_a_cluster_only_logs",
                {{1, 3, 2.0, 3.0}},
                [](AggregatorTest&, TapSenders& tap) {
                    // With a real cluster as the source, the patch changes no row and sends
                    // nothing to the page. The row at 2.0 to 3.0 lies in the range and has index
                    // 3, so it would have matched.
                    tap.correction.send(w11::AttributionPatched{.start = 1.0, .end = 4.0, .from_cluster = 3, .to_cluster = 2});
                    tap.correction.send(w11::LabelConfidenceChanged{.cluster_id = 2, .to = w11::LabelConfidence::Locked});
                },
                {"1|Speaker 3|3"},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the registry, the history and the log, which the parameterised cases leave out, and then
// the behaviour with no current session.
TEST_F(AggregatorTest, TapEffectsThatAreNotRows) {
    insert({1, 2, 1.0, 2.0});
    history = {{"Speaker 3", 1.0, 2.0, 3, false}};
    auto tap = install_tap();
    tap.correction.send(w11::Labeled{.label = "Host", .cluster_id = 2});
    tap.merge.send({.loser = 3, .winner = 2, .reason = w11::MergeReason::CosineConvergence});
    tap.correction.send(w11::LabelConfidenceChanged{.cluster_id = 2, .from = w11::LabelConfidence::High,
                                                    .to = w11::LabelConfidence::Locked});
    drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
    EXPECT_EQ(state->speaker_registry.get(2), "Host");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].speaker_index, 2);
    // Because the correction is handled before the merge, "Host" is already known when the history
    // entry moves from speaker 3 to 2.
    EXPECT_EQ(history[0].label, "Host") << "the winner's name";
    // Corrections first, then merges, whatever order they were sent in.
    EXPECT_EQ(logs.lines_starting("[wave11-tap]"),
              (std::vector<std::string>{"[wave11-tap] Labeled cluster 2 → Host",
                                        "[wave11-tap] LabelConfidenceChanged cluster 2 High→Locked",
                                        "[wave11-tap] Merge 3 → 2 (CosineConvergence)"}));

    // Without a session the tap is drained and logged, and nothing else happens.
    events.clear();
    // Applied in full, the next merge would move the history entry and the row from 2 to 1. Both
    // must stay at 2, and the event list, cleared just before, must stay empty.
    state->current_session_id.set(std::nullopt);
    tap.merge.send({.loser = 2, .winner = 1});
    drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
    EXPECT_TRUE(page_events().empty());
    EXPECT_EQ(history[0].speaker_index, 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|Host|2"}));
}

// The rename is reported to the attribution trace as one bulk write of the name resolver.
TEST_F(AggregatorTest, ALabeledCorrectionIsTracedAsOneBulkWrite) {
    // Has to be in place before the trace begins, because the test reads the trace back from under
    // app_data_dir().
    test::ScopedHome home{dir.path()};
    ASSERT_TRUE(speaker::attrib_trace::begin_session(sid));
    // As the start-up installs it.
    diarization::set_write_reporter(speaker::attrib_trace::record_write_report);
    // The reporter is already installed, so these inserts may be reported as well. The filter on
    // name_resolver further down keeps them out of the comparison.
    insert({1, 2, 1.0, 2.0});
    insert({2, 2, 3.0, 4.0});
    insert({3, 1, 5.0, 6.0});
    auto tap = install_tap();
    tap.correction.send(w11::Labeled{.label = "Host", .cluster_id = 2});
    // Cluster 7 has no rows, so its write reports a count of 0, against 2 for cluster 2.
    tap.correction.send(w11::Labeled{.label = "Guest", .cluster_id = 7});
    drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
    // The reporter is global, not part of this session. Left in place, it would go on receiving
    // the writes of later tests after this trace has ended.
    diarization::set_write_reporter(nullptr);
    speaker::attrib_trace::end_session();

    const auto app = app_data_dir();
    ASSERT_TRUE(app);
    std::vector<std::string> bulk;
    std::ifstream csv(*app / "attrib" / sid / "write_events.csv");
    for (std::string line; std::getline(csv, line);)
        if (const auto at = line.find(",name_resolver,"); at != std::string::npos) bulk.push_back(line.substr(at));
    // Each line is cut to start at the source column, so the columns before it are not compared.
    // The 40 is the same number that the log lines below show as prio.
    EXPECT_EQ(bulk, (std::vector<std::string>{",name_resolver,40,Applied,update_all_segments_speaker,bulk,2",
                                              ",name_resolver,40,Applied,update_all_segments_speaker,bulk,0"}))
        << "a cluster without rows is reported too";
    std::vector<std::string> lines;
    for (const auto& l : logs.lines_starting("[oracle-write] "))
        if (l.find(" fn=update_all_segments_speaker ") != std::string::npos) lines.push_back(l.substr(l.find(" fn=")));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         " fn=update_all_segments_speaker cluster=2 source=name_resolver prio=40 outcome=Applied n=2",
                         " fn=update_all_segments_speaker cluster=7 source=name_resolver prio=40 outcome=Applied n=0"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|Host|2", "2|Host|2", "3|Speaker 1|1"}));
}

// ---- Utterances and tick -----------------------------------------------------------------------

TEST_F(AggregatorTest, UtterancesAreNumberedFromOneClassedByOverlapAndCheckedForRange) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    utter(axis(0), 4.0, 4.0);                      // not positive: no id
    utter(axis(0), std::nan(""), 2.0);             // non-finite
    // Exactly on the threshold still counts as Solo. The test also pins the precision: 0.3f is
    // slightly more than the double 0.30, so a greater-than test against the double would make
    // this one BlendedAB.
    utter(axis(0), 1.0, 2.0, 0.3f);
    utter(axis(0), 3.0, 4.0, 0.31f, true);
    ingest();
    // One probe line for the whole call, although four utterances were queued.
    EXPECT_EQ(logs.lines_starting("[lag-probe] wave11 lock_wait=").size(), 1u);
    EXPECT_EQ(logs.lines_starting("[wave11] invalid utterance range"),
              (std::vector<std::string>{"[wave11] invalid utterance range 4.00-4.00: not positive",
                                        "[wave11] invalid utterance range nan-2.00: non-finite"}));
    EXPECT_EQ(logs.lines_starting("[wave11] overlap_ratio="),
              (std::vector<std::string>{"[wave11] overlap_ratio=0.300 (threshold=0.30) → Solo",
                                        "[wave11] overlap_ratio=0.310 (threshold=0.30) → BlendedAB"}));
    // The two rejected ranges used up no number, so the first valid utterance has id 1. The
    // blended one gets an id and a Pending result like any other.
    EXPECT_EQ(logs.lines_starting("[wave11] ingest utterance"),
              (std::vector<std::string>{"[wave11] ingest utterance id=1 range=1.00-2.00 → Pending",
                                        "[wave11] ingest utterance id=2 range=3.00-4.00 → Pending"}));
    // The signal carries the end of the utterance, 4.00, not its start at 3.00. Only the utterance
    // flagged as a change raises one, which makes two log entries together with the session start.
    EXPECT_TRUE(logs.contains("[wave11] signal AcousticNewVoice src=Acoustic ts=4.00 conf=0.80"));
    const auto& entries = aggregator()->signal_log().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<w11::AcousticNewVoice>(entries[1].kind));
    EXPECT_EQ(entries[1].time, 4.0);
    EXPECT_EQ(aggregator()->pending().entries().size(), 1u) << "the blended one is not a voice sample";
}

TEST_F(AggregatorTest, AnOwnedUtteranceJoinsTheHistoryAndSilentlyUpgradesItsPendingRows) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    // Row 1 has the range of the third utterance, the one that founds the cluster. Row 2 lies
    // after all three and must stay pending.
    insert({1, -1, 5.0, 6.0});
    insert({2, -1, 7.0, 8.0});
    // Three utterances of one voice, each heard as a change, found the first cluster.
    utter(axis(0), 1.0, 2.0, 0.0f, true);
    utter(axis(0), 3.0, 4.0, 0.0f, true);
    utter(axis(0), 5.0, 6.0, 0.0f, true);
    ingest();
    ASSERT_TRUE(logs.contains("[wave11] ingest utterance id=3 range=5.00-6.00 → Owned { cluster_id: 1, "
                              "observation_confidence: 1, overlap_seconds: 1 }"))
        << ::testing::PrintToString(logs.lines());
    // Only the utterance with an owner enters the history. The first two were still pending when
    // they were ingested, and founding the cluster does not add them afterwards.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].speaker_index, 1);
    EXPECT_EQ(history[0].label, "Speaker 1");
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|Speaker 1|1", "2|(pending)|-1"}));
    // The tap is not drained in this test, so the row was upgraded by the ingest call itself, and
    // that path sends the page nothing.
    EXPECT_TRUE(page_events().empty());
}

TEST_F(AggregatorTest, TicksAtMostEveryHalfSecondAndLogsEveryTenth) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    // The start sets the last tick to 0.0, so session time 0.3 is still inside the first half
    // second.
    tick_identity_aggregator(state->speaker_identity, 0.3);
    EXPECT_EQ(slots(state->speaker_identity).aggregator_tick_count.load(), 0u) << "0.3 s after the start";
    tick_identity_aggregator(state->speaker_identity, 1.0);
    // Only 0.3 s after the tick at 1.0, so it is skipped.
    tick_identity_aggregator(state->speaker_identity, 1.3);
    EXPECT_EQ(slots(state->speaker_identity).aggregator_tick_count.load(), 1u) << "two turns 0.3 s apart";
    // Runs from 1.5 to 6.0 in steps of exactly 0.5, each of which must fire: 1 + 10 = 11 ticks.
    // Multiples of 0.5 are exact in binary, so rounding cannot drop a tick at the limit.
    for (int i = 1; i <= 10; ++i) tick_identity_aggregator(state->speaker_identity, 1.0 + 0.5 * i);
    EXPECT_EQ(slots(state->speaker_identity).aggregator_tick_count.load(), 11u);
    const auto lines = logs.lines_starting("[wave11] tick fired");
    // Ticks 1 and 11 are logged: the first one, then each tenth after it. The second line's time
    // is 1.0 + 0.5 * 10 = 6.00.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[wave11\] tick fired — tick#=1 clusters=0 pending=0 turn_signals=\d+ attributions=0 ts=1\.00)")))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[wave11] tick fired — tick#=11 ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" ts=6.00")) << lines[1];
}

TEST_F(AggregatorTest, ChangePointsAndArchiveAudioReachTheAggregator) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    // The first point has no centroid after the change. The second has a drop of 1.7, possible
    // because a cosine spans -1 to 1, and its confidence must be capped at 1.00.
    const diar::ChangePoint points[] = {{.t = 2.0, .cosine_drop = 0.4f, .cosine_at = 0.5f, .prev_centroid = 1},
                                        {.t = 3.0, .cosine_drop = 1.7f, .prev_centroid = 2, .curr_centroid = 1}};
    record_change_signals(state->speaker_identity, points);
    EXPECT_EQ(logs.lines_starting("[wave11] signal AcousticCosineDrop"),
              (std::vector<std::string>{"[wave11] signal AcousticCosineDrop src=Acoustic ts=2.00 conf=0.40",
                                        "[wave11] signal AcousticCosineDrop src=Acoustic ts=3.00 conf=1.00"}));
    const auto& entries = aggregator()->signal_log().entries();
    ASSERT_EQ(entries.size(), 3u);
    const auto& first = std::get<w11::AcousticCosineDrop>(entries[1].kind);
    EXPECT_FALSE(first.next_label) << "no centroid after the change";
    EXPECT_EQ(first.prev_label, 1);
    EXPECT_EQ(std::get<w11::AcousticCosineDrop>(entries[2].kind).next_label, 1);

    // The tap stamps each step with its end; the archive keeps its start.
    auto [tx, rx] = make_channel<diar::AudioTapChunk>();
    // Half a second of audio ending at 0.5 and another ending at 1.0, so their starts are 0.0 and
    // 0.5.
    tx.send({std::vector<float>(8000, 0.1f), 0.5});
    tx.send({std::vector<float>(8000, 0.1f), 1.0});
    ingest_archive_audio(state->speaker_identity, rx);
    const auto usage = aggregator()->archive().usage();
    // Two chunks of 8000 samples at 4 bytes each: 2 * 32000 = 64000 bytes.
    EXPECT_EQ(usage.ram_bytes, 64000u);
    EXPECT_DOUBLE_EQ(usage.seconds, 1.0);
    // Each chunk is one record of 16 extra bytes and 32000 bytes of samples, 64032 bytes in all.
    // The size is read while the aggregator is still running, so the records must reach the file
    // without waiting for the stop.
    EXPECT_EQ(fs::file_size(w11::AudioArchive::record_path(scratch(now_s()), now_s())), 2u * (16 + 32000));
}

// ---- Commit step cues --------------------------------------------------------------------------

TEST_F(AggregatorTest, TheCommitStepsCuesAreAllAccepted) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    CommitStepState step;
    step.record_turn_signal = aggregator_turn_signal_recorder(state->speaker_identity);
    // The first row starts at 11.2, which leaves a gap of 1.2 s and brings the pause cue. The
    // second starts at 12.0, exactly where the first ends, and brings none.
    step.last_committed_end = 10.0;
    auto system_row = [](std::string text, double start, double end, std::uint32_t seq) {
        Segment s;
        s.sequence_number = seq;
        s.speaker = "(pending)";
        s.speaker_index = -1;
        s.text = std::move(text);
        s.start_time_seconds = start;
        s.end_time_seconds = end;
        s.confidence = 0.9;
        s.is_final = true;
        return s;
    };
    std::vector<LaneBatch> batches{
        {"Others", 1, "system", {system_row("Why?", 11.2, 12.0, 1), system_row(">> Right.", 12.0, 13.0, 2)}}};
    run_live_commit_step(*state, &events, batches, step, {.session_id = sid, .history = history});

    EXPECT_TRUE(logs.lines_starting("[wave11] turn signal rejected").empty())
        << ::testing::PrintToString(logs.lines_starting("[wave11] turn signal rejected"));
    std::vector<std::string> kinds;
    for (const auto& e : aggregator()->signal_log().entries())
        kinds.push_back(fmt::format("{}@{:.1f}", e.kind.index(), e.time));
    // Each entry is the position of the signal's type in its variant, then its time, so reordering
    // the variant changes these numbers. The list is in order of arrival, not of time: the pause
    // at 11.2 comes after the row end and the question at 12.0, and is still accepted.
    EXPECT_EQ(kinds, (std::vector<std::string>{"8@0.0", "5@12.0", "6@12.0", "1@11.2", "3@12.0", "5@13.0"}))
        << "start; row end, question, pause; chevron, row end";
}

// ---- Corrections and stop -----------------------------------------------------------------------

TEST_F(AggregatorTest, AUserCorrectionNamesTheClusterThroughTheTapAndIsRefusedOnceLocked) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    found_two_clusters();
    // The times match what the two founded voices said: cluster 2 at 11-12 and cluster 1 at 1-2.
    insert({1, 2, 11.0, 12.0});
    insert({2, 1, 1.0, 2.0});

    apply_user_correction(state->speaker_identity, clock, "Host", 2);
    EXPECT_TRUE(logs.contains("[wave11] user correction accepted (shadow): cluster=2 label=\"Host\""));
    // Accepting the correction does not rename any rows here by itself; the name reaches them, and
    // the page, through this drain.
    drain_event_tap(state->speaker_identity, state->speaker_registry, state->current_session_id.get(), history);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|Host|2", "2|Speaker 1|1"}));
    EXPECT_EQ(events.payloads("speakers:renamed").size(), 1u);

    auto* a = aggregator();
    // The lock shows up in the snapshot with a delay, so the test waits for it before it sends the
    // second name, which has to meet a locked cluster.
    ASSERT_TRUE(test::wait_until([&] { return a->snapshot().clusters_locked >= 1; }, 5s));
    apply_user_correction(state->speaker_identity, clock, "Guest", 2);
    const auto refused = logs.lines_starting("[wave11] user correction would be rejected (shadow): ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with(
        "[wave11] user correction would be rejected (shadow): cluster=2 label=\"Guest\" err=CorrectionRejected(ClusterLocked"))
        << refused[0];
}

TEST_F(AggregatorTest, StopEndsAndDropsTheAggregatorAndLaterCorrectionsAreSkipped) {
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    found_two_clusters();
    end_identity_aggregator(state->speaker_identity);
    const auto ended = logs.lines_starting("[wave11] session end");
    ASSERT_EQ(ended.size(), 1u);
    // The number of clusters is fixed by the helper. The other two counts are left open, so the
    // test does not depend on how many signals and attributions are kept.
    EXPECT_TRUE(std::regex_match(ended[0], std::regex(R"(\[wave11\] session end — clusters=2 attributions=\d+ turn_signals=\d+)")))
        << ended[0];
    EXPECT_EQ(aggregator(), nullptr);
    // Empty rather than 0.0, so a stopped session can be told from one with a start time.
    EXPECT_FALSE(slots(state->speaker_identity).session_started_at.get());

    // A correction may arrive after the stop. It is logged as skipped and must neither crash on
    // the empty slot nor count as accepted.
    apply_user_correction(state->speaker_identity, clock, "Host", 2);
    EXPECT_TRUE(logs.contains("[wave11] user correction observed but no active wave11 session — skipped"));
    EXPECT_TRUE(logs.lines_starting("[wave11] user correction accepted").empty());

    // A stop with no aggregator still says so.
    logs.clear();
    end_identity_aggregator(state->speaker_identity);
    EXPECT_TRUE(logs.contains("[wave11] session end — clusters=0 attributions=0 turn_signals=0"));
}

// ---- Switches ------------------------------------------------------------------------------------

TEST_F(AggregatorTest, NotDrivingTheAggregatorIngestsButWritesNoRowAndKeepsNoHistory) {
    SessionSwitches switches;
    switches.identity.wave11_drives = false;
    // SetUp has already built a session with the default switches, and they are handed over when
    // the state is made, so it has to be built again.
    make(switches);
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    EXPECT_TRUE(logs.lines_starting("[wave11] event tap installed").empty());
    EXPECT_FALSE(slots(state->speaker_identity).event_tap.with([](auto& tap) { return tap != nullptr; }));
    // The same row and utterances as in the test where the aggregator drives; there this row
    // became "Speaker 1", here it must stay pending.
    insert({1, -1, 5.0, 6.0});
    utter(axis(0), 1.0, 2.0, 0.0f, true);
    utter(axis(0), 3.0, 4.0, 0.0f, true);
    utter(axis(0), 5.0, 6.0, 0.0f, true);
    ingest();
    EXPECT_EQ(logs.lines_starting("[wave11] ingest utterance").size(), 3u);
    // Three ingested utterances still found a cluster, so this switch cuts off only the effects on
    // rows and history, not the learning.
    EXPECT_EQ(aggregator()->clusters().size(), 1u) << "the aggregator still learns";
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|(pending)|-1"}));
}

TEST_F(AggregatorTest, WithWave11OffNothingIsMadeOrLogged) {
    SessionSwitches switches;
    switches.identity.wave11 = false;
    make(switches);
    start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    utter(axis(0), 1.0, 2.0);
    // The utterance is queued all the same, and this call and the three after it must cope with an
    // empty slot.
    ingest();
    tick_identity_aggregator(state->speaker_identity, 5.0);
    apply_user_correction(state->speaker_identity, clock, "Host", 2);
    end_identity_aggregator(state->speaker_identity);
    EXPECT_EQ(aggregator(), nullptr);
    EXPECT_FALSE(fs::exists(dir / "wave11_scratch"));
    // The recorder comes back as an empty function, so callers must test it before use.
    EXPECT_FALSE(aggregator_turn_signal_recorder(state->speaker_identity));
    // Looks only at lines with this prefix; other parts of the program may log as they like.
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("[wave11]")) << line;
}

}  // namespace identity_aggregator_test
}  // namespace qv::session
