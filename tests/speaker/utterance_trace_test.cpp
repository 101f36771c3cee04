/*
 * Checks the trace's utterance rows, console lines and per-speaker statistics against values
 * worked out by hand. A test builds records with utt, hands them in order to a fresh
 * UtteranceTrail, and passes what observe returns on to serialize_utt_row or
 * utterance_console_lines. The order matters, because the trail remembers earlier records and
 * several cells compare a record with them. The parameterised cases find their cells by header
 * name, so they do not depend on column positions, while the later tests look at raw text and
 * accumulated sums.
 */
#include "speaker/utterance_trace.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/text.h"
#include "trace_files.h"

namespace qv::speaker::attrib_trace {
namespace {

// A one-second system utterance at `t_start` written to `written`, confidently matched to it.
UtteranceRecord utt(double t_start, std::int32_t written, const std::function<void(UtteranceRecord&)>& edit = {}) {
    // The defaults give a margin of 0.8 (0.9 against 0.1) and let the token, wave11 and written
    // indexes agree, so a case states just what differs. seq is ten times the start: 1.5 gives 15.
    UtteranceRecord r{.seq = static_cast<std::int32_t>(t_start * 10), .t_start = t_start, .t_end = t_start + 1.0,
                      .duration_s = 1.0, .text = "words", .source = "sys", .nearest_cluster = written,
                      .nearest_cos = 0.9f, .second_cluster = -1, .second_cos = 0.1f, .centroid_count = 4,
                      .token_diar_dominant = written, .wave11_cluster_id = written, .written_idx = written,
                      .written_path = "turn_stream_commit"};
    // Runs last so that it can override the defaults. Nothing is derived again afterwards: setting
    // duration_s to 0.6 leaves t_end one second after t_start.
    if (edit) edit(r);
    return r;
}

// Finds a cell's position by its exact header name. An unknown name fails the test and yields 0,
// so the caller goes on with a valid index and the message names the column.
std::size_t column(std::string_view name) {
    const auto names = split(utterances_header(), ',');
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    ADD_FAILURE() << "no column " << name;
    return 0;
}

struct UttCase {
    // Also becomes the suffix of the generated test's name, so it must be unique in the suite and
    // hold just letters, digits and underscores.
    const char* name;
    std::vector<UtteranceRecord> utterances;   // traced in order; the last one's row is checked
    // Header name and exact cell text after unquoting; columns not listed here are not compared.
    std::vector<std::pair<const char*, std::string>> want;
};

class UtteranceRow : public ::testing::TestWithParam<UttCase> {};

TEST_P(UtteranceRow, Cells) {
    UtteranceTrail trail;
    std::string row;
    for (const auto& r : GetParam().utterances) {
        // observe compares r with the earlier records and also remembers it, so it runs once for
        // each record, even for those whose row is overwritten in the next round.
        row = serialize_utt_row(r, trail.observe(r));
        // Guards the lookup below: in a row with fewer cells than header names,
        // cells[column(name)] could read past the end.
        ASSERT_EQ(qv::test::csv_cells(row).size(), 90u) << row;
    }
    const auto cells = qv::test::csv_cells(row);
    for (const auto& [name, want] : GetParam().want) EXPECT_EQ(cells[column(name)], want) << name;
}

// Some expected values need working out. With no cosines the z-score is 0.5 / 1e-6 = 500000. In
// the window of five seconds the last start is 6, so the record at 0 drops out and the indexes 2,
// 3, 3 leave two distinct values; a record exactly five seconds older stays in. A pending index of
// -1 counts as a value of its own, both as the previous index and in the window. The interjection
// cases shorten duration_s alone, and an index of 0 just before turns the result to false.
INSTANTIATE_TEST_SUITE_P(
    Trace, UtteranceRow,
    ::testing::Values(
        UttCase{"first_utterance",
                {utt(0.5, 1)},
                {{"t_gap_to_prev", "0.000"}, {"wespeaker_cos_to_prev", "1.000"}, {"plda_cos_to_prev", "1.000"},
                 {"vbx_post_change", "0.000"}, {"rms_delta", "0.0000"}, {"prev_written_idx", "-999"},
                 {"boundary_evidence_score", "0"}, {"is_likely_interjection", "false"}, {"t_start", "0.500"},
                 {"orphan_risk", "false"}}},
        UttCase{"compared_with_previous",
                {utt(0.0, 1, [](auto& r) {
                     r.wespeaker_embedding = {1, 0};
                     r.plda_embedding = {1, 0, 0};
                     r.vbx_best_post = 0.2f;
                     r.rms_mean = 0.1f;
                 }),
                 utt(1.5, 2, [](auto& r) {
                     // At a right angle to the {1, 0} before it, hence cosine 0.000. The gap of
                     // 0.500 is this start, 1.5, minus the earlier end, 1.0.
                     r.wespeaker_embedding = {0, 1};
                     // Two values against three before: the expected cosine is 0.000 although the
                     // leading values match.
                     r.plda_embedding = {1, 0};
                     r.vbx_best_post = 0.6f;
                     r.rms_mean = 0.15f;
                 })},
                {{"t_gap_to_prev", "0.500"}, {"wespeaker_cos_to_prev", "0.000"}, {"plda_cos_to_prev", "0.000"},
                 {"vbx_post_change", "0.400"}, {"rms_delta", "0.0500"}, {"prev_written_idx", "1"},
                 {"boundary_evidence_score", "2"}, {"identity_margin", "0.800"}, {"bayes_factor_log", "0.800"}}},
        UttCase{"every_boundary_signal",
                {utt(0.0, 1, [](auto& r) { r.vbx_best_post = 0.9f; }), utt(1.0, 2, [](auto& r) {
                     // A weak nearest cosine, overlap, a posterior that moves by 0.4 and a written
                     // index that goes from 1 to 2 meet in one record, and the expected score is
                     // 4.
                     r.nearest_cos = 0.4f;
                     r.pyannote_overlap = true;
                     r.vbx_best_post = 0.5f;
                 })},
                {{"boundary_evidence_score", "4"}, {"pyannote_overlap", "true"}}},
        UttCase{"short_embedding",
                {utt(0.0, 1, [](auto& r) { r.wespeaker_embedding = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}; })},
                {{"wespeaker_dim_4", "0.5000"}, {"wespeaker_dim_5", "0.0000"}, {"wespeaker_dim_7", "0.0000"},
                 {"plda_dim_0", "0.0000"}}},
        UttCase{"cosines_for_clusters_2_and_9",
                {utt(0.0, 2, [](auto& r) {
                     // Cluster 9 counts in the z-score too: the mean of 0.8 and 0.2 is 0.5, the
                     // population deviation is 0.3, and (0.8 - 0.5) / 0.3 is 1. A cluster without
                     // a cosine gets an empty cell, not 0.
                     r.cluster_cosines = {{2, 0.8f}, {9, 0.2f}};
                     r.nearest_cos = 0.8f;
                 })},
                {{"cos_to_c1", ""}, {"cos_to_c2", "0.800"}, {"cos_to_c3", ""}, {"cos_to_c8", ""},
                 {"embedding_z_score", "1.000"}}},
        UttCase{"no_cosines",
                {utt(0.0, 2, [](auto& r) { r.nearest_cos = 0.5f; })},
                {{"embedding_z_score", "500000.000"}}},
        UttCase{"window_of_five_seconds",
                {utt(0.0, 1), utt(2.0, 2), utt(4.0, 3), utt(6.0, 3)},
                {{"attribution_stability_5s", "2"}}},
        UttCase{"window_keeps_exactly_five_seconds",
                {utt(1.0, 1), utt(6.0, 2)},
                {{"attribution_stability_5s", "2"}}},
        UttCase{"pending_row_becomes_previous",
                {utt(0.0, -1), utt(1.0, 2)},
                {{"prev_written_idx", "-1"}, {"attribution_stability_5s", "2"}}},
        UttCase{"interjection",
                {utt(0.0, 1), utt(1.5, 1), utt(3.0, 2, [](auto& r) { r.duration_s = 0.6; })},
                {{"is_likely_interjection", "true"}, {"duration_s", "0.600"}}},
        UttCase{"no_interjection_after_the_microphone",
                {utt(0.0, 1), utt(1.5, 0), utt(3.0, 2, [](auto& r) { r.duration_s = 0.6; })},
                {{"is_likely_interjection", "false"}}},
        UttCase{"oracle_keeps_previous_at_0_45",
                {utt(0.0, 2), utt(1.0, 3, [](auto& r) {
                     // The cosine to the previous index 2 lies exactly on the limit, which is
                     // inclusive, so the oracle stays with 2 although 3 is nearer.
                     r.cluster_cosines = {{2, 0.45f}, {3, 0.9f}};
                     r.second_cos = 0.45f;
                 })},
                {{"oracle_hypothetical", "2"}, {"oracle_agrees", "false"}}},
        UttCase{"oracle_takes_nearest_below_0_45",
                {utt(0.0, 2), utt(1.0, 3, [](auto& r) {
                     // One hundredth lower, the previous cluster no longer holds. The nearest one,
                     // 3, is taken, which is also what was written.
                     r.cluster_cosines = {{2, 0.44f}, {3, 0.9f}};
                     r.second_cos = 0.44f;
                 })},
                {{"oracle_hypothetical", "3"}, {"oracle_agrees", "true"}}},
        UttCase{"margin_of_0_1_does_not_qualify",
                {utt(0.0, 3, [](auto& r) {
                     // In float, 0.7f minus 0.6f is about 0.09999996, so the margin prints as
                     // 0.100 but lies just below 0.1.
                     r.nearest_cos = 0.7f;
                     r.second_cos = 0.6f;
                 })},
                {{"oracle_hypothetical", "-1"}, {"oracle_agrees", "false"}, {"identity_margin", "0.100"}}},
        UttCase{"margin_above_0_1_qualifies",
                {utt(0.0, 3, [](auto& r) {
                     // A margin of 0.15 is clearly above the limit. There is no earlier record to
                     // stay with, so the oracle takes the nearest cluster.
                     r.nearest_cos = 0.75f;
                     r.second_cos = 0.6f;
                 })},
                {{"oracle_hypothetical", "3"}, {"oracle_agrees", "true"}}},
        UttCase{"all_agree", {utt(0.0, 1)}, {{"attribution_agreement", "all_agree"}}},
        UttCase{"token_wave11_agree_write_diff",
                {utt(0.0, 2, [](auto& r) { r.token_diar_dominant = r.wave11_cluster_id = 1; })},
                {{"attribution_agreement", "token_wave11_agree_write_diff"}}},
        UttCase{"token_write_agree_wave11_diff",
                {utt(0.0, 1, [](auto& r) { r.wave11_cluster_id = 2; })},
                {{"attribution_agreement", "token_write_agree_wave11_diff"}}},
        UttCase{"wave11_write_agree_token_diff",
                {utt(0.0, 2, [](auto& r) { r.token_diar_dominant = 1; })},
                {{"attribution_agreement", "wave11_write_agree_token_diff"}}},
        UttCase{"all_disagree",
                {utt(0.0, 3, [](auto& r) {
                     // Together with the written index 3, no two of the three values agree.
                     r.token_diar_dominant = 1;
                     r.wave11_cluster_id = 2;
                 })},
                {{"attribution_agreement", "all_disagree"}}},
        UttCase{"text_cells_escaped",
                {utt(0.0, 1, [](auto& r) {
                     // A comma, quotes and a line feed in one cell. csv_cells undoes the quoting,
                     // so the expected text equals the input.
                     r.text = "yes, \"sure\"\nok";
                     r.wave11_outcome = "a,b";
                 })},
                {{"text", "yes, \"sure\"\nok"}, {"wave11_outcome", "a,b"}, {"source", "sys"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at the raw row, which the cell cases cannot do because csv_cells removes the quoting
// before they compare. The cell must be wrapped in quotes, with the inner quotes doubled, right
// before the source cell.
TEST(UtteranceTrace, QuotesATextWithACommaAndCountsNinetyHeaderNames) {
    UtteranceTrail trail;
    auto r = utt(0.0, 1, [](auto& u) { u.text = "well, \"no\""; });
    const std::string row = serialize_utt_row(r, trail.observe(r));
    EXPECT_NE(row.find(",\"well, \"\"no\"\"\",sys,"), std::string::npos) << row;
    EXPECT_EQ(split(utterances_header(), ',').size(), 90u);
}

TEST(UtteranceTrace, ConsoleLines) {
    UtteranceTrail trail;
    auto r = utt(1.0, 2, [](auto& u) {
        u.utt_id = 1;
        u.seq = 7;
        u.t_end = 2.5;
        // The cut falls after 60 characters, counted before escaping: the é, a quote and the tab
        // are one each, which ends the text at "char". Counting bytes would stop one letter
        // earlier.
        u.text = "Café, \"world\"\tand then some more words to go past sixty chars, ok";
        u.pyannote_local = "spk_00";
        u.pyannote_n_speakers = 1;
        u.wespeaker_norm = 1.0f;
        u.vbx_best_cluster = 2;
        u.vbx_best_post = 0.9f;
        u.vbx_entropy = 0.1f;
        // The mean 0.55 and the deviation 0.25 give z = (0.8 - 0.55) / 0.25 = 1.00, and the margin
        // is 0.8 - 0.3 = 0.50.
        u.cluster_cosines = {{1, 0.3f}, {2, 0.8f}};
        u.nearest_cos = 0.8f;
        u.second_cluster = 1;
        u.second_cos = 0.3f;
        u.centroid_count = 2;
    });
    const auto lines = utterance_console_lines(r, trail.observe(r));
    EXPECT_EQ(lines[0], "[attrib-trace] utt=1 seq=7 t=1.00-2.50 idx_written=2 "
                        "text=\"Café, \\\"world\\\"\\tand then some more words to go past sixty char…\"");
    EXPECT_EQ(lines[1], "  pyannote: local=spk_00 overlap=false n=1 ; wespeaker: norm=1.00 ; vbx: best=2 post=0.90 "
                        "ent=0.10");
    EXPECT_EQ(lines[2], "  nearest=2 cos=0.80 second=1 cos=0.30 margin=0.50 z=1.00");
    EXPECT_EQ(lines[3], "  boundary_score=0 orphan_risk=true interjection=false agreement=all_agree oracle_h=2 "
                        "oracle_agrees=true stability_5s=1 path=turn_stream_commit");

    // A text below the limit is printed whole, without the ellipsis. The trail already holds the
    // first record, so just the end of the line is compared.
    auto short_text = utt(3.0, 2, [](auto& u) { u.text = "short"; });
    EXPECT_TRUE(utterance_console_lines(short_text, trail.observe(short_text))[0].ends_with(" text=\"short\""));
}

// Feeds four records and expects a single entry, for index 2, because indexes 0 and -1 add none.
TEST(UtteranceTrail, OnlyWrittenSpeakersGetStatistics) {
    UtteranceTrail trail;
    for (const auto& r : {utt(0.0, 0), utt(1.0, -1), utt(2.0, 2, [](auto& u) {
                              u.wespeaker_embedding = {3, 4};
                              u.f0_mean = 120.0f;
                              u.rms_mean = 0.2f;
                          }),
                          utt(4.0, 2, [](auto& u) {
                              // Ends after half a second while duration_s stays 1.0. The expected
                              // total of 1.5 is thus 1.0 plus 0.5, taken from the times and not
                              // from duration_s.
                              u.t_end = 4.5;
                              u.wespeaker_embedding = {1, 2, 3};   // another length: not summed
                              // An f0_mean of 0 is not counted, so the f0 sum and count keep the
                              // values of the record before, while rms_mean is added both times.
                              u.f0_mean = 0.0f;
                              u.rms_mean = 0.4f;
                          })})
        trail.observe(r);

    // ASSERT rather than EXPECT: with no entry at all, at(2) below would throw.
    ASSERT_EQ(trail.clusters().size(), 1u);
    const ClusterStats& c = trail.clusters().at(2);
    EXPECT_EQ(c.n_utterances, 2u);
    EXPECT_DOUBLE_EQ(c.total_duration_s, 1.5);
    EXPECT_DOUBLE_EQ(c.first_seen, 2.0);
    EXPECT_DOUBLE_EQ(c.last_seen, 4.5);
    EXPECT_EQ(c.embedding_sum, (std::vector<float>{3, 4}));
    EXPECT_EQ(c.embedding_count, 1u);
    // The squared length of {3, 4}, 9 + 16; the record with three values adds nothing.
    EXPECT_FLOAT_EQ(c.sum_sq_norms, 25.0f);
    EXPECT_EQ(c.f0_count, 1u);
    EXPECT_FLOAT_EQ(c.f0_sum, 120.0f);
    EXPECT_EQ(c.rms_count, 2u);
    EXPECT_FLOAT_EQ(c.rms_sum, 0.6f);
}

}  // namespace
}  // namespace qv::speaker::attrib_trace
