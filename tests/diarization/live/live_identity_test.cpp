// The boundary detectors' reports (event, side file, lists), the identity maintenance schedule,
// and the EM projection onto stored rows through the real arbiter on a real SQLite file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/page_event_counters.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "diarization/tokens/token_vectors.h"
#include "diarization/live/identity_projection.h"
#include "diarization/live/live_boundary_detectors.h"
#include "live_identity_fixture.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace live_identity_test {

using S = WriteSource;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

// The names cycle through six entries, so the default of six features gives one more name than a
// report prints, and the cut to five shows. Every candidate carries the same score and feature
// values; only time, tier and feature count tell two of them apart.
BoundaryCandidate candidate(double t, Tier tier = Tier::Confirmed, std::size_t features = 6) {
    static constexpr std::string_view kNames[] = {"zcr_mean", "rms_mean", "f0_mean", "naq", "hnr_db", "formant_f1"};
    BoundaryCandidate c{.time = t, .feature_count = features, .score = 7.25f, .tier = tier};
    for (std::size_t i = 0; i < features; ++i) c.features.push_back({kNames[i % 6], 3.0f, 1.0f});
    return c;
}

// The base constructor has already opened the database and built the record when SetUp runs, so
// SetUp only adds the session. Each test gets a session id and a folder of its own.
struct LiveIdentityTest : test::LiveIdentityFixture {
    test::LogCapture logs{true};
    std::string sid = new_uuid_v4();

    void SetUp() override {
        // A failed ASSERT here makes gtest skip the test body, so no test runs against a database
        // without its session row.
        ASSERT_TRUE(db::create_session(*db, sid, std::nullopt));
        oracle::begin_session(sid);
    }
    // The record again, with these switches, on the same file.
    void use(LiveIdentitySwitches switches) { make(switches); }
    // Pairs with begin_session in SetUp. Oracle sessions are opened through free functions, not
    // held by the fixture, so they have to be ended by hand. gtest also calls this when SetUp
    // stopped at its ASSERT.
    void TearDown() override { oracle::end_session(); }

    // Writes one segment through the same routing call that carries a WriteSource, because the
    // source recorded at insertion decides later whether the identity pass may relabel the row.
    // Times follow from the sequence number: row 3 runs from 6.0 to 7.5 s, half a second before
    // row 4 would start.
    void insert(std::int32_t seq, std::int32_t index, S source) {
        auto id = oracle::route_insert_segment(
            *db,
            {.session_id = sid, .sequence_number = seq, .speaker = fmt::format("Speaker {}", index),
             .speaker_index = index, .text = "words here", .start_time = seq * 2.0, .end_time = seq * 2.0 + 1.5,
             .audio_source = "system"},
            source);
        // ASSERT leaves only this helper, not the calling test, which goes on and fails later at
        // its own checks.
        ASSERT_TRUE(id) << id.error().message();
    }
    // Joins name and number into one string such as "Speaker 4|4", so a single comparison catches
    // a relabel that changed one column and left the other behind.
    std::string row(std::int32_t seq) {
        return test::text_of(*db, fmt::format("SELECT speaker || '|' || speaker_index FROM segments WHERE "
                                                    "session_id = '{}' AND sequence_number = {}",
                                                    sid, seq));
    }
};

TEST_F(LiveIdentityTest, FaithfulBoundariesReachThePageTheListsAndTheLog) {
    // The first candidate has six features, to show the cut to five names; the second has two, and
    // its different time proves the order of the lists.
    const BoundaryCandidate found[] = {candidate(12.5), candidate(14.0, Tier::Confirmed, 2)};
    report_faithful_boundaries(*identity, sid, found);
    const auto payloads = events.payloads("diar:boundary");
    ASSERT_EQ(payloads.size(), 2u);
    const auto first = nlohmann::json::parse(payloads[0]);
    // The exact key count makes an added or dropped field fail here, even when the five fields
    // checked below are still right.
    EXPECT_EQ(first.size(), 5u);
    EXPECT_EQ(first["session_id"], sid);
    EXPECT_DOUBLE_EQ(first["t"].get<double>(), 12.5);
    EXPECT_DOUBLE_EQ(first["composite_z"].get<double>(), 7.25);
    // The count covers all six features although the next field names only five: the sixth,
    // formant_f1, is counted but not listed.
    EXPECT_EQ(first["n_contrib"], 6);
    EXPECT_EQ(first["top"], "zcr_mean,rms_mean,f0_mean,naq,hnr_db") << "at most five layers";
    EXPECT_TRUE(logs.contains("[cp-faithful] t=12.50 Σz=7.25 n=6 layers=zcr_mean,rms_mean,f0_mean,naq,hnr_db"));
    EXPECT_EQ(slots(*identity).faithful_candidates.get().size(), 2u);
    // The same report fills a second list for the token identity loop, whose entries also carry
    // the session id.
    const auto recent = slots(*identity).token_identity_loop.recent_boundaries.get();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[1].session_id, sid);
    EXPECT_EQ(recent[1].t, 14.0);
    EXPECT_FALSE(std::filesystem::exists(boundary_sidecar_path(dir.path()))) << "side file off by default";
}

TEST_F(LiveIdentityTest, SideFileOnlyWhenSwitchedOn) {
    const auto path = boundary_sidecar_path(dir.path());
    const BoundaryCandidate found[] = {candidate(3.0)};
    // Off has to come first: both rounds share one folder, and a file written in the "on" round
    // would still exist when the "off" round looks for it.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        use({.boundary_sidecar = on});
        report_faithful_boundaries(*identity, sid, found);
        EXPECT_EQ(std::filesystem::exists(path), on);
    }
    // stat also returns the file type in st_mode, so the mask 0777 keeps just the permission bits;
    // 0600 means read and write for the owner and nothing for anyone else.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto line = read_text(path);
    // Only the start of the line can be compared, because the wall clock value differs on each
    // run. Time is written with three decimals and the score with two. The doubled braces are
    // fmt's escape for a literal one.
    EXPECT_TRUE(line.starts_with(fmt::format(
        R"({{"session_id":"{}","t":3.000,"composite_z":7.25,"n_contrib":6,"top":"zcr_mean,rms_mean,f0_mean,naq,hnr_db","wall_clock_ms":)",
        sid)))
        << line;
    // Together with the prefix this shows the record is closed and ended by a newline, so that the
    // next one starts on its own line.
    EXPECT_TRUE(line.ends_with("}\n"));
}

TEST_F(LiveIdentityTest, SideFileIsNeverWrittenThroughALink) {
    const auto path = boundary_sidecar_path(dir.path());
    const auto target = dir.path() / "elsewhere.txt";
    write_text(target, "keep\n");
    // The link has to be in place before the report, so that the writer meets an existing path
    // that leads to another file. The target already has content, which would show both an append
    // and a truncation.
    std::filesystem::create_symlink(target, path);
    use({.boundary_sidecar = true});
    const BoundaryCandidate found[] = {candidate(3.0)};
    report_faithful_boundaries(*identity, sid, found);
    EXPECT_EQ(read_text(target), "keep\n");
    EXPECT_EQ(events.payloads("diar:boundary").size(), 1u) << "the event goes out all the same";
}

TEST_F(LiveIdentityTest, ChangePointsOfEveryTierAreKeptAndOnlyConfirmedMarked) {
    // Unlike the faithful report, this call takes one candidate at a time and stores it whatever
    // its tier; the tier survives in the list only as the confirmed flag.
    record_change_point_candidate(*identity, candidate(4.0, Tier::Reject));
    record_change_point_candidate(*identity, candidate(6.0, Tier::Confirmed));
    const auto list = slots(*identity).change_point_candidates.get();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].confirmed);
    EXPECT_TRUE(list[1].confirmed);
    EXPECT_TRUE(logs.contains("[cp-detector] t=4.00 tier=Reject Σz=7.25 n=6 top=zcr_mean,rms_mean,f0_mean,naq,hnr_db"));
}

TEST_F(LiveIdentityTest, ListsAreBounded) {
    // 600 candidates go into a list capped at 500, so the times 0 to 99 are dropped and the front
    // is 100.0.
    for (int i = 0; i < 600; ++i) record_change_point_candidate(*identity, candidate(i, Tier::Provisional, 1));
    EXPECT_EQ(slots(*identity).change_point_candidates.get().size(), 500u);
    EXPECT_EQ(slots(*identity).change_point_candidates.get().front().time, 100.0) << "the oldest go first";
    std::vector<BoundaryCandidate> many;
    // Here all 250 arrive in one call, so the cap of 200 must also hold when a single report is
    // larger than the list. Both lists that the report fills have that cap.
    for (int i = 0; i < 250; ++i) many.push_back(candidate(i, Tier::Confirmed, 1));
    report_faithful_boundaries(*identity, sid, many);
    EXPECT_EQ(slots(*identity).faithful_candidates.get().size(), 200u);
    EXPECT_EQ(slots(*identity).token_identity_loop.recent_boundaries.get().size(), 200u);
}

TEST(CosineDrop, AbsentWithoutAComparableVector) {
    // The drop is one minus the cosine, so it runs from 0 to 2: a with itself gives 0, a with the
    // perpendicular b gives 1, and a with its opposite c gives 2. A missing, empty, differently
    // sized or nearly zero vector has no usable cosine and yields no value, which callers must
    // keep apart from a drop of 0.
    const std::vector<float> a{1, 0}, b{0, 1}, c{-1, 0}, tiny{1e-9f, 0}, longer{1, 0, 0}, empty;
    EXPECT_FALSE(cosine_drop(&a, nullptr)) << "first token of a session";
    EXPECT_FALSE(cosine_drop(&empty, &a));
    EXPECT_FALSE(cosine_drop(&a, &longer));
    EXPECT_FALSE(cosine_drop(&a, &tiny));
    EXPECT_FLOAT_EQ(*cosine_drop(&a, &a), 0.0f);
    EXPECT_FLOAT_EQ(*cosine_drop(&a, &b), 1.0f);
    EXPECT_FLOAT_EQ(*cosine_drop(&a, &c), 2.0f);
}

TEST(IdentityMaintenance, RunsEveryThirdTickWhileDecodingKeepsUp) {
    struct Case {
        std::uint64_t tick;
        double lag;
        bool due;
    };
    // Tick 0 is not due although it is divisible by three. The lag limit is exclusive: 5.9 at tick
    // 6 still runs, while 6.0 at tick 9 is held back.
    for (const Case c : {Case{0, 0, false}, Case{3, 0, true}, Case{4, 0, false}, Case{6, 5.9, true},
                         Case{9, 0, true}, Case{9, 6.0, false}}) {
        // Tick 9 appears twice in the trace, but the two cases expect opposite results, so a
        // failure message still tells them apart.
        SCOPED_TRACE(c.tick);
        EXPECT_EQ(identity_maintenance_due(c.tick, c.lag), c.due);
    }
}

TEST(IdentityMaintenance, MergeThresholdFollowsTheOverrideSwitch) {
    struct Case {
        std::optional<float> thresh;
        bool override_on;
        float want;
    };
    // A threshold that is set wins over the switch: 0.9 stays 0.9. Without one the switch chooses,
    // 0.85 when on and 0.8 when off.
    for (const Case c : {Case{std::nullopt, true, 0.85f}, Case{std::nullopt, false, 0.8f}, Case{0.9f, false, 0.9f}}) {
        EXPECT_FLOAT_EQ(maintenance_merge_threshold({.cp_attrib_override = c.override_on, .em_merge_thresh = c.thresh}),
                        c.want);
    }
}

TEST_F(LiveIdentityTest, EmptyArchiveDoesNothingButTakeATick) {
    const std::uint64_t before = slots(*identity).token_identity_tick.load();
    // Building the record and the session may have logged something; clearing makes the check for
    // no lines speak about this one call.
    logs.clear();
    EXPECT_TRUE(identity->project_identity(sid, &events, 30.0).empty());
    EXPECT_EQ(slots(*identity).token_identity_tick.load(), before + 1);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(events.payloads("transcript:relabeled").empty());
}

TEST_F(LiveIdentityTest, CategoryMergesOffOnlyForZeroOrFalse) {
    using token_vectors::set_stat;
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge);
        // Each round gets a new record, so centroids, archive and tick from the "off" round cannot
        // influence the "on" round.
        use({.category_merge = merge});
        // Two centroids of one voice on four families and near embeddings, one archived token.
        slots(*identity).token_centroids.with([](TokenCentroidStore& store) {
            store.clear();
            // Both centroids receive identical statistics and member counts, so only their
            // embeddings differ, and those by little: cosines of 1.0 and 0.99 to the same axis.
            // That leaves the switch as the only thing that can stop the merge.
            for (float cos : {1.0f, 0.99f}) {
                const std::int32_t id = store.spawn(token_vectors::at_cosine(cos), 1.0);
                auto& c = *store.find(id);
                c.member_count = 4;
                set_stat(c, ProfileSlot::F0Mean, 120.0f, 100.0f, 4);
                set_stat(c, ProfileSlot::RmsMean, 0.1f, 0.0003f, 4);
                set_stat(c, ProfileSlot::HnrDb, 12.0f, 3.0f, 4);
                set_stat(c, ProfileSlot::SpectralCentroid, 1500.0f, 30000.0f, 4);
            }
        });
        // At least one archived token is needed, since with an empty archive the pass returns
        // before it logs anything.
        slots(*identity).token_embedding_archive.with([](TokenEmbeddingArchive& archive) {
            archive.clear();
            archive.append({.embedding = token_vectors::axis(0), .end_secs = 1.0, .segment_seq = 1,
                            .cluster_id = 1});
        });
        logs.clear();
        (void)identity->project_identity(sid, &events, 2.0);
        // The em-pass line must appear in both rounds. It proves that the pass ran, so that a
        // count of zero merge lines comes from the switch and not from an early return.
        EXPECT_EQ(logs.lines_starting("[cat-merge] tick=").size(), merge ? 1u : 0u);
        EXPECT_EQ(logs.lines_starting("[em-pass] tick=").size(), 1u);
    }
}

TEST_F(LiveIdentityTest, MergesAndReassignmentsGoThroughTheArbiter) {
    // Rows 1 and 2 belong to speaker 3 and row 3 to speaker 5. The merge of 3 into 4 moves the
    // first two, the reassignment moves the third, and the total is 3.
    insert(1, 3, S::initial_insert_turn_stream);
    insert(2, 3, S::initial_insert_turn_stream);
    insert(3, 5, S::initial_insert_turn_stream);
    TokenCentroidStore store;   // no centroid 4: its rows are labelled by number
    IdentityPassOutcome outcome{.merges = {{3, 4}},
                                .reassigns = {{.speaker_name = "Speaker 4", .segment_seq = 3, .to_cluster = 4}}};
    // The counter is global and other tests in the same process may have raised it, so the check
    // below compares against this earlier value.
    const auto relabels = page_events::EMIT_TRANSCRIPT_RELABELED.load();
    const std::size_t count = project_identity_outcome(*db, sid, store, outcome);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(row(1), "Speaker 4|4");
    EXPECT_EQ(row(3), "Speaker 4|4");
    // One event goes out for the whole pass, with the number of changed rows as its payload; the
    // tick, 9, appears in the log line only.
    announce_projected_relabels(&events, count, 9);
    EXPECT_EQ(events.payloads("transcript:relabeled"), std::vector<std::string>{"3"});
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_RELABELED.load(), relabels + 1);
    EXPECT_TRUE(logs.contains("[live-identity] projected 3 relabels from EM tick=9"));
}

TEST_F(LiveIdentityTest, WritesTheUserOwnsAreSkippedAndAnnounceNothing) {
    // Inserting with the user's source makes the row the user's own. The reassignment below would
    // turn it from speaker 2 into speaker 4 if the arbiter let it through.
    insert(1, 2, S::user_rename);
    TokenCentroidStore store;
    IdentityPassOutcome outcome{.reassigns = {{.speaker_name = "Speaker 4", .segment_seq = 1, .to_cluster = 4}}};
    const std::size_t count = project_identity_outcome(*db, sid, store, outcome);
    EXPECT_EQ(count, 0u);
    // A count of 0 has to stay silent, or the page would be told about a relabel that never
    // reached a row.
    announce_projected_relabels(&events, count, 3);
    EXPECT_EQ(row(1), "Speaker 2|2");
    EXPECT_TRUE(events.payloads("transcript:relabeled").empty());
}

}  // namespace live_identity_test
}  // namespace qv::diarization
