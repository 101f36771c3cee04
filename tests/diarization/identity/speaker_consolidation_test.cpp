// The speaker evidence of the whole-session decode at stop: folding near-duplicate clusters,
// relabelling short-lived ones, and the pick for one decoded segment.
#include "diarization/identity/speaker_consolidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace qv::diarization::speaker_consolidation {
namespace {

// Copies into an ordered map so the comparison does not depend on the order or type of MergeMap.
std::map<std::int32_t, std::int32_t> sorted(const MergeMap& map) { return {map.begin(), map.end()}; }

// Pairs are taken as already sorted from most to least similar. 9 joins 7, whose root is 3 by
// then, so both map to 3. The pair at 0.80 ends the walk, so 5 and 6 stay apart even at 0.99.
TEST(CentroidMergeMap, FoldsIntoTheSmallerIdAndStopsAtTheFirstPairBelowTheBar) {
    const std::vector<CentroidPair> pairs{{3, 7, 0.91f}, {7, 9, 0.88f}, {2, 4, 0.80f}, {5, 6, 0.99f}};
    auto map = build_centroid_merge_map(pairs);
    EXPECT_EQ(sorted(map), (std::map<std::int32_t, std::int32_t>{{7, 3}, {9, 3}}));
    EXPECT_EQ(count_centroid_merges(map), 2u);
    EXPECT_EQ(merge_map_find(map, 9), 3);
    EXPECT_EQ(merge_map_find(map, 5), 5) << "a cluster the map does not hold is its own root";
}

TEST(CentroidMergeMap, ChainsEndAtTheirRootAndANaNPairStillMerges) {
    const std::vector<CentroidPair> pairs{
        {8, 9, 0.97f}, {6, 8, 0.95f}, {1, 2, std::nanf("")}, {4, 6, 0.90f}, {1, 3, 0.84f}};
    auto map = build_centroid_merge_map(pairs);
    EXPECT_EQ(sorted(map), (std::map<std::int32_t, std::int32_t>{{2, 1}, {6, 4}, {8, 4}, {9, 4}}));
    EXPECT_TRUE(build_centroid_merge_map({}).empty());
}

struct HistoryCase {
    const char* name;
    std::vector<HistoryEntry> in;
    std::vector<HistoryEntry> want;
};

class ConsolidateHistory : public ::testing::TestWithParam<HistoryCase> {};

// Time is summed per cluster: 4 s is still short and 5 s is kept. A reversed entry such as 10 to 0
// adds nothing and so counts as short. The result is sorted by start, except when no cluster is
// kept; then the input comes back as it was.
TEST_P(ConsolidateHistory, RelabelsShortClustersWithoutMovingTimes) {
    EXPECT_EQ(consolidate_wave11_history(GetParam().in), GetParam().want);
}

// A = 1 (12 s), B = 2 (2 s), C = 3 (4 s).
INSTANTIATE_TEST_SUITE_P(
    Stop, ConsolidateHistory,
    ::testing::Values(
        HistoryCase{"short_clusters_take_the_next_kept",
                    {{0, 6, 1}, {6, 8, 2}, {8, 12, 3}, {12, 18, 1}},
                    {{0, 6, 1}, {6, 8, 1}, {8, 12, 1}, {12, 18, 1}}},
        HistoryCase{"a_short_last_cluster_takes_the_one_before", {{0, 12, 1}, {12, 14, 2}}, {{0, 12, 1}, {12, 14, 1}}},
        HistoryCase{"sorted_by_start_before_relabelling",
                    {{12, 18, 4}, {0, 1, 2}, {1, 6, 4}},
                    {{0, 1, 4}, {1, 6, 4}, {12, 18, 4}}},
        HistoryCase{"nothing_kept_comes_back_unchanged_and_unsorted",
                    {{8, 12, 3}, {0, 2, 2}, {3, 4.5, 1}},
                    {{8, 12, 3}, {0, 2, 2}, {3, 4.5, 1}}},
        HistoryCase{"reversed_times_count_nothing", {{10, 0, 5}, {0, 5, 6}}, {{0, 5, 6}, {10, 0, 6}}},
        HistoryCase{"empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

db::TranscriptSegment stored(std::int32_t index, std::string speaker, double start, double end) {
    db::TranscriptSegment row;
    row.speaker_index = index;
    row.speaker = std::move(speaker);
    // Index 0 stands for the microphone; the others, -1 included, are system audio.
    row.audio_source = index == 0 ? "microphone" : "system";
    row.start_time_seconds = start;
    row.end_time_seconds = end;
    return row;
}

struct PickCase {
    const char* name;
    std::vector<HistoryEntry> history;
    std::vector<db::TranscriptSegment> rows;
    double start, end;
    SpeakerPick want;
    // 1 when the history decided the pick, 0 when it fell through to the rows or the default.
    std::size_t hits;
};

class PickSpeaker : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickSpeaker, ChoosesFromHistoryThenRowsThenSpeakerOne) {
    std::size_t hits = 0;
    const auto& c = GetParam();
    EXPECT_EQ(pick_speaker_for_segment(c.history, c.rows, hits, c.start, c.end), c.want);
    EXPECT_EQ(hits, c.hits);
}

// For 3 to 9 s, cluster 3 overlaps by 5 s against 1 s for cluster 2, and its "(pending)" row is
// passed over for the next one. An empty name is passed over too, leaving "Speaker 4". Without a
// history hit, the row with index -1 is ignored despite its 7 s, and index 6 wins with 5 s over 1
// s.
INSTANTIATE_TEST_SUITE_P(
    Stop, PickSpeaker,
    ::testing::Values(
        PickCase{"largest_history_overlap_named_by_its_first_named_row",
                 {{0, 4, 2}, {4, 10, 3}},
                 {stored(3, "(pending)", 0, 1), stored(3, "Dana", 5, 6), stored(3, "Lee", 7, 8)},
                 3, 9, {3, "Dana"}, 1},
        PickCase{"equal_overlaps_go_to_the_earlier_entry", {{0, 5, 2}, {5, 10, 3}}, {}, 4, 6, {2, "Speaker 2"}, 1},
        PickCase{"a_hit_without_a_named_row_is_speaker_n",
                 {{0, 10, 4}}, {stored(4, "(pending)", 0, 10), stored(4, "", 0, 10)}, 1, 2, {4, "Speaker 4"}, 1},
        PickCase{"no_history_overlap_takes_the_stored_row",
                 {{20, 30, 2}}, {stored(-1, "(pending)", 0, 10), stored(5, "Kim", 2, 3), stored(6, "Ann", 3, 9)},
                 1, 8, {6, "Ann"}, 0},
        PickCase{"only_microphone_rows_give_speaker_one",
                 {}, {stored(0, "You", 0, 10)}, 1, 2, {1, "Speaker 1"}, 0},
        PickCase{"touching_is_no_overlap", {{0, 1, 2}}, {stored(3, "Kim", 2, 3)}, 1, 2, {1, "Speaker 1"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::diarization::speaker_consolidation
