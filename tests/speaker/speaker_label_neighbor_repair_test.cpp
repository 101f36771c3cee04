// Label islands: finding them, the acoustic guard every relabel passes, the acoustic pass, and
// the neighbour review's structural rules and model cases against the scripted model server.
#include "speaker/speaker_label_neighbor_repair.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "label_review_rows.h"
#include "llm/llm_priority.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"

namespace qv::speaker {
namespace speaker_label_neighbor_repair_test {

using namespace speaker_label_neighbor_repair;
using test::labelled;
using test::ReviewLists;
using test::RowSpec;
using test::speaker;

// A unit vector whose cosine to {1, 0} is `c`.
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1.0f - c * c)}; }

// Turns the candidates into pairs of first and last row, both inclusive, and checks on the way
// that ids run C1, C2 and so on. Texts aren't passed, so labels, timing and split marks alone
// decide what an island is.
std::vector<std::pair<std::size_t, std::size_t>> islands(const ReviewLists& l) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const auto found = collect_candidates(l.rows, l.labels);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].case_id, "C" + std::to_string(i + 1));
        out.emplace_back(found[i].start_row, found[i].end_row);
    }
    return out;
}

// ---- islands ---------------------------------------------------------------------------------

struct IslandCase {
    const char* name;
    std::vector<RowSpec> rows;
    std::vector<std::pair<std::size_t, std::size_t>> want;
};

// Edits the row in place, so fields the change doesn't touch keep their values. The parameter is a
// plain function pointer, which lambdas without captures convert to.
std::vector<RowSpec> with(std::vector<RowSpec> rows, std::size_t at, void (*change)(RowSpec&)) {
    change(rows[at]);
    return rows;
}

class FindsIslands : public ::testing::TestWithParam<IslandCase> {};

TEST_P(FindsIslands, InRowOrder) { EXPECT_EQ(islands(ReviewLists(GetParam().rows)), GetParam().want); }

// An island is one or two rows with the same label on both sides, so the first and last rows can't
// be one. Islands may overlap: in ABABA rows 1, 2 and 3 each qualify while also serving as
// neighbours. Both limits are inclusive, 1.5 s for a gap and 8 s for the island. A neighbour with
// a parent or a split index of 1 rules the island out, while index 0 does not count as a split.
INSTANTIATE_TEST_SUITE_P(
    LabelIslands, FindsIslands,
    ::testing::Values(
        IslandCase{"one_row", labelled("ABA"), {{1, 1}}},
        IslandCase{"two_rows", labelled("ABBA"), {{1, 2}}},
        IslandCase{"three_rows_too_long", labelled("ABBBA"), {}},
        IslandCase{"neighbours_differ", labelled("ABC"), {}},
        IslandCase{"first_row_never", labelled("BAA"), {}},
        IslandCase{"last_row_never", labelled("AAB"), {}},
        IslandCase{"alternating", labelled("ABABA"), {{1, 1}, {2, 2}, {3, 3}}},
        IslandCase{"unlabelled_neighbour", labelled("-BA"), {}},
        IslandCase{"neighbour_with_parent", with(labelled("ABA"), 0, [](RowSpec& r) { r.parent = 7; }), {}},
        IslandCase{"neighbour_with_split_1", with(labelled("ABA"), 2, [](RowSpec& r) { r.split = 1; }), {}},
        IslandCase{"split_index_0_is_no_child", with(labelled("ABA"), 0, [](RowSpec& r) { r.split = 0; }), {{1, 1}}},
        IslandCase{"gap_of_exactly_1_5", with(labelled("ABA"), 1, [](RowSpec& r) { r.gap_before = 1.5; }), {{1, 1}}},
        IslandCase{"gap_of_1_6", with(labelled("ABA"), 2, [](RowSpec& r) { r.gap_before = 1.625; }), {}},
        IslandCase{"exactly_8_seconds", with(labelled("ABA"), 1, [](RowSpec& r) { r.duration = 8.0; }), {{1, 1}}},
        IslandCase{"over_8_seconds", with(labelled("ABA"), 1, [](RowSpec& r) { r.duration = 8.125; }), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- profiles and the guard ------------------------------------------------------------------

TEST(LabelProfiles, MeanOfTheFirstUsableLength) {
    // The first non-empty vector sets the length to 2. The missing, empty and three-number entries
    // are skipped and don't count in the divisor, so {1, 0} and {0, 1} average to {0.5, 0.5}. With
    // nothing usable there is no mean.
    const std::vector<Embedding> mixed = {std::nullopt, std::vector<float>{}, std::vector<float>{1.0f, 0.0f},
                                          std::vector<float>{1.0f, 1.0f, 1.0f}, std::vector<float>{0.0f, 1.0f}};
    EXPECT_EQ(mean_embedding(mixed), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(mean_embedding(std::vector<Embedding>{std::nullopt}), std::nullopt);

    // The last two arguments are the first and last row to leave out. Leaving out row 1, Speaker 1
    // has rows 0 and 2, {2, 0} and {0, 2}, so the mean is {1, 1}. Leaving out row 0, just row 2
    // remains. Speaker 2's one row is the excluded one, so it has no mean. An embedding list
    // shorter than the labels is tolerated.
    const std::vector<Label> labels = {"Speaker 1", "Speaker 2", "Speaker 1", "Speaker 1"};
    const std::vector<Embedding> embeddings = {std::vector<float>{2.0f, 0.0f}, std::vector<float>{9.0f, 9.0f},
                                               std::vector<float>{0.0f, 2.0f}};   // the last row has none
    EXPECT_EQ(mean_label_embedding(labels, embeddings, "Speaker 1", 1, 1), (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(mean_label_embedding(labels, embeddings, "Speaker 1", 0, 0), (std::vector<float>{0.0f, 2.0f}));
    EXPECT_EQ(mean_label_embedding(labels, embeddings, "Speaker 2", 1, 1), std::nullopt);

    // Words are summed over the rows, with a no-break space as a separator: two, words, and,
    // three, more.
    EXPECT_EQ(island_token_count(std::vector<std::string>{" two  words\t", "and\u00A0three\nmore", ""}), 5u);
}

struct GuardCase {
    const char* name;
    std::optional<float> target;    // cosine of the proposed speaker's other rows to the island
    std::optional<float> current;   // ... of the current speaker's other row; none: no such row
    std::string proposed;
    bool allowed;
    // The reason is compared exactly, since it also appears in the log lines when a relabel is
    // blocked.
    std::string_view reason;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

// Rows A, B (the island, row 1), A, B; the island's voice is {1, 0}.
TEST_P(Guard, Decides) {
    const GuardCase& c = GetParam();
    const std::vector<Label> labels = {speaker('A'), speaker('B'), speaker('A'), speaker('B')};
    std::vector<Embedding> embeddings = {std::nullopt, std::vector<float>{1.0f, 0.0f}, std::nullopt, std::nullopt};
    // Both rows of A get the same vector, so their mean keeps the cosine the case asks for. Row 3
    // is the current speaker's one row outside the island.
    if (c.target) embeddings[0] = embeddings[2] = at_cosine(*c.target);
    if (c.current) embeddings[3] = at_cosine(*c.current);
    const auto d = acoustic_relabel_guard(labels, embeddings, 1, 1, c.proposed);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.reason, c.reason);
    // These three reasons are decided after the fits are known, so the decision carries them. The
    // other reasons are reached earlier and leave both fits empty. An absent current profile is no
    // obstacle.
    if (c.reason == "current_profile_fits_better" || c.reason == "target_profile_supported" ||
        c.reason == "weak_target_profile_fit") {
        ASSERT_TRUE(d.target_fit);
        EXPECT_NEAR(*d.target_fit, *c.target, 1e-5);
        ASSERT_EQ(d.current_fit.has_value(), c.current.has_value());
        if (c.current) {
            EXPECT_NEAR(*d.current_fit, *c.current, 1e-5);
        }
    } else {
        EXPECT_FALSE(d.target_fit);
        EXPECT_FALSE(d.current_fit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LabelGuard, Guard,
    ::testing::Values(
        GuardCase{"already_target", std::nullopt, std::nullopt, speaker('B'), true, "already_target"},
        GuardCase{"current_fits_better", 0.70f, 0.76f, speaker('A'), false, "current_profile_fits_better"},
        GuardCase{"current_within_margin", 0.70f, 0.74f, speaker('A'), true, "target_profile_supported"},
        GuardCase{"current_better_but_weak", 0.60f, 0.67f, speaker('A'), false, "weak_target_profile_fit"},
        GuardCase{"weak_without_current_profile", 0.60f, std::nullopt, speaker('A'), false, "weak_target_profile_fit"},
        GuardCase{"label_used_nowhere_else", 0.9f, std::nullopt, speaker('C'), false, "missing_target_profile"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LabelGuardRows, IslandRowsNeverFeedAProfile) {
    // The island is rows 1..2; the proposed label sits only on row 2, inside it.
    const std::vector<Label> labels = {speaker('C'), speaker('B'), speaker('A'), speaker('C')};
    const std::vector<Embedding> same(4, std::vector<float>{1.0f, 0.0f});
    // A occurs just on row 2, inside the island, so it has no profile to compare with. Counting
    // that row would let the island vouch for itself.
    EXPECT_EQ(acoustic_relabel_guard(labels, same, 1, 2, speaker('A')).reason, "missing_target_profile");
    // Here the missing embedding is the island's own; C still has a profile from rows 0 and 3.
    const std::vector<Embedding> island_without = {same[0], std::nullopt, std::nullopt, same[3]};
    EXPECT_EQ(acoustic_relabel_guard(labels, island_without, 1, 2, speaker('C')).reason, "missing_target_embedding");
    EXPECT_EQ(acoustic_relabel_guard(labels, same, 1, 2, speaker('C')).reason, "target_profile_supported");
}

// ---- the acoustic pass -----------------------------------------------------------------------

TEST(AcousticIslands, TakeTheNeighboursLabelWhenBothVoicesMatch) {
    // Each island is judged with the labels as they stand at that moment. Rows 1 and 2 become A,
    // then row 4 becomes A with a cosine of 0.80 on both sides. Row 5, an A between two C rows at
    // the start, now follows an A and is left alone; with the old labels its cosines of 0.80 and
    // 1.00 would have turned it into C. The result counts rows and not islands, hence 3.
    qv::test::LogCapture log(true);
    ReviewLists l(labelled("ABBACAC"));
    l.embeddings[4] = at_cosine(0.80f);   // the second island: C, A, C around row 4 (and row 5 is one too)
    EXPECT_EQ(repair_acoustic_singleton_islands(l.rows, l.labels, l.texts, l.embeddings), 3u);
    EXPECT_EQ(l.labels, (std::vector<Label>{speaker('A'), speaker('A'), speaker('A'), speaker('A'), speaker('A'),
                                            speaker('A'), speaker('C')}));
    EXPECT_EQ(log.lines_starting("[span-label-acoustic]"),
              (std::vector<std::string>{
                  "[span-label-acoustic] relabel rows=1..2 seq=11 Speaker 2 -> Speaker 1 prev_cos=1.000 next_cos=1.000",
                  "[span-label-acoustic] relabel rows=1..2 seq=12 Speaker 2 -> Speaker 1 prev_cos=1.000 next_cos=1.000",
                  "[span-label-acoustic] relabel rows=4..4 seq=14 Speaker 3 -> Speaker 1 prev_cos=0.800 next_cos=0.800"}));
}

// Each change breaks one condition of an ABA island whose voices otherwise agree.
struct AcousticSkip {
    const char* name;
    void (*change)(ReviewLists&);
};

class AcousticLeavesAlone : public ::testing::TestWithParam<AcousticSkip> {};

TEST_P(AcousticLeavesAlone, TheIsland) {
    ReviewLists l(labelled("ABA"));
    GetParam().change(l);
    const auto before = l.labels;
    EXPECT_EQ(repair_acoustic_singleton_islands(l.rows, l.labels, l.texts, l.embeddings), 0u);
    EXPECT_EQ(l.labels, before);
}

// The voice limits are tested apart. With cosines 1.00 and 0.70 the mean is 0.85, so the limit of
// 0.72 per side is what refuses; with 0.74 on both sides each passes that limit, but the mean
// falls short of 0.75. Spaces and line breaks after the question mark don't hide the question.
// Vectors of different lengths can't be compared, so they count against the island.
INSTANTIATE_TEST_SUITE_P(
    AcousticIslands, AcousticLeavesAlone,
    ::testing::Values(
        AcousticSkip{"three_words", [](ReviewLists& l) { l.texts[1] = "yes, of course"; }},
        AcousticSkip{"after_a_question", [](ReviewLists& l) { l.texts[0] = "Are we ready? \n"; }},
        AcousticSkip{"neighbour_without_voice", [](ReviewLists& l) { l.embeddings[2].reset(); }},
        AcousticSkip{"neighbour_of_another_length", [](ReviewLists& l) { l.embeddings[0] = {1.0f, 0.0f, 0.0f}; }},
        AcousticSkip{"one_side_below_0_72", [](ReviewLists& l) { l.embeddings[2] = at_cosine(0.70f); }},
        AcousticSkip{"mean_below_0_75",
                     [](ReviewLists& l) { l.embeddings[0] = l.embeddings[2] = at_cosine(0.74f); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The four lists are indexed by the same row number, so unequal lengths stop the pass before it
// reads any of them.
TEST(AcousticIslands, LengthMismatchChangesNothing) {
    qv::test::LogCapture log(true);
    ReviewLists l(labelled("ABA"));
    l.embeddings.pop_back();
    EXPECT_EQ(repair_acoustic_singleton_islands(l.rows, l.labels, l.texts, l.embeddings), 0u);
    EXPECT_TRUE(log.contains(
        "[span-label-acoustic] skipped: length mismatch segments=3 labels=3 texts=3 embeddings=2"));
    EXPECT_EQ(l.labels[1], speaker('B'));
}

// ---- text shape ------------------------------------------------------------------------------

TEST(NeighborText, ContinuationShapes) {
    // Leading spaces are ignored, then an ASCII lowercase letter or certain marks are accepted.
    for (std::string_view yes : {", and then", "  ) so", "'cause", "and then", "; fine"})
        EXPECT_TRUE(starts_with_continuation_shape(yes)) << yes;
    // Capitals, digits, dashes and double quotes don't read as a continuation. Neither does
    // anything outside ASCII, so a lowercase accented letter or a curly apostrophe fails where the
    // plain apostrophe in "'cause" passes.
    for (std::string_view no : {"", "   ", "And then", "- so", "\"quoted\"", "42 things", "\u00E9t\u00E9", "\u2019cause"})
        EXPECT_FALSE(starts_with_continuation_shape(no)) << no;

    // Both halves matter: the earlier text must be left open and the later one must start like a
    // continuation.
    EXPECT_TRUE(continues_sentence("we looked at the numbers and", "so the plan for next quarter is"));
    EXPECT_TRUE(continues_sentence("we could move it to (the launch", ", maybe"));
    EXPECT_FALSE(continues_sentence("we looked at the numbers.", "so the plan"));
    // The closing quote, bracket and spaces are looked through to find the question mark that ends
    // the sentence.
    EXPECT_FALSE(continues_sentence("did you see it?\")  ", "so the plan"));
    EXPECT_FALSE(continues_sentence("  ", "so the plan"));
    EXPECT_FALSE(continues_sentence("we looked", "   "));
    EXPECT_FALSE(continues_sentence("we looked", "So the plan"));
}

// ---- the neighbour review --------------------------------------------------------------------

struct NeighborReview : ::testing::Test {
    qv::test::LogCapture log{true};
    void SetUp() override { qv::test::reset_lanes(); }
    void TearDown() override { qv::test::reset_lanes(); }

    // The summary comes back with its measured latency, so tests that reach the server clear it or
    // compare single counts.
    LabelReviewSummary run(ReviewLists& l, const qv::test::FakeLlmServer& srv) {
        return repair_neighbor_label_noise_with_llm(l.rows, l.labels, l.texts, l.embeddings, srv.url());
    }
    // Filters by this review's tag, so lines from other components can't disturb the exact
    // comparisons.
    std::vector<std::string> lines() const { return log.lines_starting("[span-label-llm]"); }
};

// Structural rules run before islands are collected. This relabel thus counts in `changed` while
// `candidates` stays 0, and nothing goes to the server.
TEST_F(NeighborReview, PunctuationRuleRelabelsWhenTheGuardAllows) {
    qv::test::FakeLlmServer srv;
    auto specs = labelled("ABA");
    specs[1].text = ", and then we ship it";
    specs[1].gap_before = 0.3;
    ReviewLists l(specs);
    EXPECT_EQ(run(l, srv), (LabelReviewSummary{.changed = 1}));
    EXPECT_EQ(l.labels[1], speaker('A'));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[span-label-llm] structural punctuation relabel row=1 seq=11 Speaker 2 -> Speaker 1"});
    EXPECT_EQ(srv.request_count(), 0u) << "no island is left for the model";
}

TEST_F(NeighborReview, GuardRefusalLeavesTheIslandToTheModel) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SAME_PREV 0.95 continues")}});
    auto specs = labelled("ABA");
    specs[1].text = ", and then we ship it";
    // At right angles to the neighbours, this voice has a cosine of 0 to A. The guard therefore
    // refuses the punctuation rule first and later the model's SAME_PREV too, whatever its
    // confidence.
    specs[1].embedding = std::vector<float>{0.0f, 1.0f};
    ReviewLists l(specs);
    const auto summary = run(l, srv);
    EXPECT_EQ(summary.candidates, 1u);
    EXPECT_EQ(summary.changed, 0u);
    EXPECT_EQ(summary.keep, 1u) << "a model relabel the guard refuses counts as keep";
    EXPECT_EQ(l.labels[1], speaker('B'));
    // The two blocked lines format the fit differently: the structural one prints Some(0), the
    // model one Some(0.000). current_fit is None because no other row has B. The latency is taken
    // from the summary since it can't be known beforehand.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "[span-label-llm] acoustic guard blocked structural punctuation row=1 seq=11 Speaker 2 -> Speaker 1 "
                  "reason=weak_target_profile_fit target_fit=Some(0) current_fit=None",
                  "[span-label-llm] verifying 1 neighbor label candidates",
                  "[span-label-llm] acoustic guard blocked llm relabel rows=1..1 seq=11 Speaker 2 -> Speaker 1 "
                  "verdict=SAME_PREV conf=0.95 reason=weak_target_profile_fit target_fit=Some(0.000) current_fit=None",
                  "[span-label-llm] done candidates=1 changed=0 keep=1 unsure=0 failures=0 latency_ms=" +
                      std::to_string(summary.latency_ms)}));
}

TEST_F(NeighborReview, AdjacentContinuationNeedsAShortGap) {
    qv::test::FakeLlmServer srv;
    for (double gap : {0.2, 1.6}) {
        SCOPED_TRACE(gap);
        // The fixture's log spans the whole test, so lines from the first round would otherwise be
        // counted in the second.
        log.clear();
        auto specs = labelled("AB");
        specs[0].text = "we looked at the numbers and";
        specs[1].text = "so the plan for next quarter is";
        specs[1].gap_before = gap;
        ReviewLists l(specs);
        run(l, srv);
        if (gap < 1.5) {
            EXPECT_EQ(l.labels[1], speaker('A'));
            EXPECT_EQ(lines(), std::vector<std::string>{"[span-label-llm] structural adjacent continuation relabel "
                                                        "row=1 seq=11 Speaker 2 -> Speaker 1"});
        } else {
            EXPECT_EQ(l.labels[1], speaker('B'));
            EXPECT_TRUE(lines().empty());
        }
    }
}

// The earlier row ends in a short question and the next row, starting before that ends, is a
// question too. The rule takes overlaps from 0.05 to 1.25 s, both ends included; less is treated
// as no real overlap, and more as two people talking.
TEST_F(NeighborReview, OverlapQuestionWindow) {
    qv::test::FakeLlmServer srv;
    // Overlap of the previous row's end over the current row's start, in seconds.
    for (auto [overlap, relabels] : {std::pair{0.04, false}, {0.05, true}, {1.25, true}, {1.3, false}}) {
        SCOPED_TRACE(overlap);
        log.clear();
        auto specs = labelled("AB");
        specs[0].text = "We tested it. Ready?";
        specs[1].text = "yes we are ready now?";
        specs[0].duration = 4.0;
        // A negative gap starts the row before the previous one ends. The 4 s duration keeps even
        // the 1.3 s overlap well inside that row.
        specs[1].gap_before = -overlap;
        ReviewLists l(specs);
        run(l, srv);
        EXPECT_EQ(l.labels[1], speaker(relabels ? 'A' : 'B'));
        EXPECT_EQ(lines().size(), relabels ? 1u : 0u);
        if (relabels) {
            EXPECT_EQ(lines()[0], fmt::format("[span-label-llm] structural overlap-question relabel row=1 seq=11 "
                                              "Speaker 2 -> Speaker 1 overlap={:.2f}",
                                              overlap));
        }
    }
}

// "to the second" and "week of May" have three words each, too few for the adjacent rule, but six
// together, which is enough for the island rule. Both rows are relabelled and logged one by one,
// and `changed` counts both.
TEST_F(NeighborReview, ContinuationIslandOfTwoRowsIsRelabelledStructurally) {
    qv::test::FakeLlmServer srv;
    auto specs = labelled("ABBA");
    specs[0].text = "we moved the launch";
    specs[1].text = "to the second";
    specs[2].text = "week of May";
    specs[3].text = "because of it.";   // under 4 words: the adjacent rule leaves it alone
    ReviewLists l(specs);
    EXPECT_EQ(run(l, srv).changed, 2u);
    EXPECT_EQ(l.labels, (std::vector<Label>(4, speaker('A'))));
    // The adjacent rule needs 4 words in one row; the island rule counts the island's rows together.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[span-label-llm] structural continuation relabel row=1 seq=11 Speaker 2 -> Speaker 1",
                           "[span-label-llm] structural continuation relabel row=2 seq=12 Speaker 2 -> Speaker 1"}));
}

// Three words are too few for the structural rules even though the text starts in lowercase, so
// the island is left for the model.
TEST_F(NeighborReview, ThreeWordIslandGoesToTheModelWithItsContext) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 KEEP 0.9 reply")}});
    auto specs = labelled("ABA");
    // Outer spaces, quotes and a tab check how a row is written into the prompt: trimmed at the
    // ends, with quotes and tabs escaped so that a row stays on one line.
    specs[0].text = "  So \"we\" said ";
    specs[1].text = "sure thing, yes";
    specs[2].text = "And\tthen it shipped.";
    ReviewLists l(specs);
    const auto summary = run(l, srv);
    EXPECT_EQ(summary.keep, 1u);
    ASSERT_EQ(srv.request_count(), 1u);
    const auto body = srv.requests()[0].json();
    // The first request is already the chat completion: this review sends no health probe, which
    // is why its tests don't call answer_probes().
    EXPECT_EQ(srv.requests()[0].path, "/v1/chat/completions");
    // One case fits 48 + 28 tokens, the same scale as the leading-edge review.
    EXPECT_EQ(body["max_tokens"], 76);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"],
              "You repair noisy speaker labels in meeting transcripts.\n\nEach case shows nearby transcript rows and "
              "the current speaker labels. Decide if the TARGET row(s) are:\nSAME_PREV: the same person as the "
              "previous context,\nSAME_NEXT: the same person as the next context,\nKEEP: a real different speaker,"
              "\nUNSURE: ambiguous.\n\nUse text and turn-taking semantics only. Do not infer names. Do not use "
              "outside knowledge.\nSpeaker means acoustic person, not quoted speech. A quotation, imagined thought, "
              "aside,\nemphasis, or sentence fragment spoken by the same acoustic person is SAME_PREV/SAME_NEXT.\nUse "
              "KEEP only for an actual reply, interjection, answer, or floor handoff by another person.\nWhen previous "
              "and next labels are the same, default to SAME_PREV/SAME_NEXT unless\nthe target clearly reads as a "
              "standalone response from someone else.\nAnswer one compact line per case and nothing else:\nC1 "
              "SAME_PREV 0.91 short_reason");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][1]["content"],
              "Answer exactly one line per case: C1 SAME_PREV 0.91 reason. Valid verdicts: SAME_PREV, SAME_NEXT, "
              "KEEP, UNSURE. No prose.\n\nCase C1\n"
              "Before label=Speaker 1 t=10.00-12.00: \"So \\\"we\\\" said\"\n"
              "TARGET label=Speaker 2 t=12.40-14.40: \"sure thing, yes\"\n"
              "After label=Speaker 1 t=14.80-16.80: \"And\\tthen it shipped.\"");
    // Thinking is switched off in the request, as the token limit leaves room for little more than
    // the answer line.
    EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
}

struct VerdictCase {
    const char* name;
    std::string answer;
    LabelReviewSummary want;   // latency not compared
    bool relabelled;
};

// Not built on the NeighborReview fixture, so the test body resets the lanes itself.
class NeighborVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(NeighborVerdict, Counts) {
    qv::test::reset_lanes();
    qv::test::LogCapture log(true);
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply(GetParam().answer)}});
    ReviewLists l(labelled("ABA"));
    auto got = repair_neighbor_label_noise_with_llm(l.rows, l.labels, l.texts, l.embeddings, srv.url());
    got.latency_ms = 0;
    EXPECT_EQ(got, GetParam().want);
    EXPECT_EQ(l.labels[1], speaker(GetParam().relabelled ? 'A' : 'B'));
}

// A relabel needs 0.78 or more, so 77% is unsure and 78% passes. KEEP needs confidence as well:
// 0.9 keeps, 0.5 is unsure. UNSURE stays unsure at any confidence. An answer about C2, which was
// not asked, leaves C1 without one and makes it a failure, and so does the bracket that turns the
// reply into broken JSON. SAME_NEXT and SAME_PREV lead to the same label here, because both
// neighbours are A.
INSTANTIATE_TEST_SUITE_P(
    NeighborReview, NeighborVerdict,
    ::testing::Values(
        VerdictCase{"same_next_without_confidence", "C1 SAME_NEXT", {.candidates = 1, .unsure = 1}, false},
        VerdictCase{"keep", "C1 KEEP 0.9", {.candidates = 1, .keep = 1}, false},
        VerdictCase{"keep_unsure", "C1 KEEP 0.5", {.candidates = 1, .unsure = 1}, false},
        VerdictCase{"just_below_threshold", "C1 SAME_PREV 77%", {.candidates = 1, .unsure = 1}, false},
        VerdictCase{"at_threshold", "C1 SAME_PREV 78%", {.candidates = 1, .changed = 1}, true},
        VerdictCase{"same_next", "C1 next 0.9", {.candidates = 1, .changed = 1}, true},
        VerdictCase{"unsure_confident", "C1 UNSURE 0.99", {.candidates = 1, .unsure = 1}, false},
        VerdictCase{"other_case_only", "C2 SAME_PREV 0.9", {.candidates = 1, .failures = 1}, false},
        VerdictCase{"later_line_wins", "C1 SAME_PREV 0.9\nC1 KEEP 0.9", {.candidates = 1, .keep = 1}, false},
        VerdictCase{"unreadable", "C1 SAME_PREV 0.9 [voice]", {.candidates = 1, .failures = 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One case covers two rows, so one decision changes both and writes a line for each, with the same
// row range but its own seq. The other two of the four lines announce the review and close it.
TEST_F(NeighborReview, ARelabelLineNamesTheDecision) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SAME_PREV 0.9 same topic")}});
    ReviewLists l(labelled("ABBA"));
    EXPECT_EQ(run(l, srv).changed, 2u);
    const auto got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "[span-label-llm] relabel rows=1..2 seq=11 Speaker 2 -> Speaker 1 verdict=SAME_PREV conf=0.90 "
                      "reason=same topic");
    EXPECT_EQ(got[2], "[span-label-llm] relabel rows=1..2 seq=12 Speaker 2 -> Speaker 1 verdict=SAME_PREV conf=0.90 "
                      "reason=same topic");
}

// Case ids run on across requests, so the second one starts at C25 and its reply has to use those
// numbers. The first 24 cases fail together with the 500, and the remaining six are still asked
// and kept.
TEST_F(NeighborReview, ThirtyIslandsGoInTwoRequestsAndAFailedFirstDoesNotStopTheSecond) {
    std::string second;
    for (int c = 25; c <= 30; ++c) second += fmt::format("C{} KEEP 0.9\n", c);
    qv::test::FakeLlmServer srv({{.status = 500}, {.body = qv::test::chat_reply(second)}});
    ReviewLists l(labelled("ABABABABABABABABABABABABABABABAB"));   // 32 rows, 30 islands
    const auto summary = run(l, srv);
    EXPECT_EQ(summary.candidates, 30u);
    EXPECT_EQ(summary.failures, 24u);
    EXPECT_EQ(summary.keep, 6u);
    ASSERT_EQ(srv.request_count(), 2u);
    // 48 + 24 * 28 = 720 and 48 + 6 * 28 = 216.
    EXPECT_EQ(srv.requests()[0].json()["max_tokens"], 720);
    EXPECT_EQ(srv.requests()[1].json()["max_tokens"], 216);
    const std::string user = srv.requests()[1].json()["messages"][1]["content"];
    EXPECT_TRUE(user.find("\n\nCase C25\n") != std::string::npos && user.find("Case C24") == std::string::npos);
    // The 500 did reach the server, so it is logged as a parse skip; a request refused before
    // sending is logged as a transport skip.
    EXPECT_EQ(log.lines_starting("[span-label-llm] parse skipped 24 cases: ").size(), 1u);
}

// The cases are applied in order on live labels. C1 turns row 1 into B, so when C2 asks for the
// label before row 2 it gets B, which row 2 already has. With the starting labels it would have
// become A. Such a case adds to none of the counts, which is why changed and keep come to 2 for
// three candidates.
TEST_F(NeighborReview, ARelabelByAnEarlierCaseCanMakeALaterProposalItsOwnLabel) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SAME_PREV 0.9\nC2 SAME_PREV 0.9\nC3 KEEP 0.9")}});
    ReviewLists l(labelled("BABAB"));
    auto summary = run(l, srv);
    summary.latency_ms = 0;
    EXPECT_EQ(summary, (LabelReviewSummary{.candidates = 3, .changed = 1, .keep = 1}));
    EXPECT_EQ(l.labels, (std::vector<Label>{speaker('B'), speaker('B'), speaker('B'), speaker('A'), speaker('B')}));
    EXPECT_EQ(log.lines_starting("[span-label-llm] relabel").size(), 1u);
}

// The B run lies between A and C, and the C between B and A, so no run has the same label on both
// sides.
TEST_F(NeighborReview, NoIslandsMeansNoRequestAndNoLines) {
    qv::test::FakeLlmServer srv;
    ReviewLists l(labelled("AABBCA"));
    EXPECT_EQ(run(l, srv), LabelReviewSummary{});
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_TRUE(lines().empty());
}

// One failure stands for the whole call, and neither the structural rules nor the model get to see
// the lists.
TEST_F(NeighborReview, LengthMismatchFailsOnce) {
    qv::test::FakeLlmServer srv;
    ReviewLists l(labelled("ABA"));
    l.texts.pop_back();
    EXPECT_EQ(run(l, srv), LabelReviewSummary{.failures = 1});
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[span-label-llm] skipped: length mismatch segments=3 labels=3 texts=2 embeddings=3"});
    EXPECT_EQ(srv.request_count(), 0u);
}

// A live request holds the lane, so the review's own request is refused before anything is sent
// and the scripted reply stays unused. The case counts as a failure and its label stays. The
// fixture's TearDown releases the lane for the tests that follow.
TEST_F(NeighborReview, HeldLiveLaneRefusesTheRequest) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SAME_PREV 0.9")}});
    ASSERT_TRUE(llm::llm_priority::request_live_priority("live answer"));
    ReviewLists l(labelled("ABA"));
    EXPECT_EQ(run(l, srv), (LabelReviewSummary{.candidates = 1, .failures = 1}));
    EXPECT_EQ(l.labels[1], speaker('B'));
    EXPECT_EQ(srv.request_count(), 0u);
    // The match stops at the opening bracket, leaving the details inside it open.
    EXPECT_EQ(log.lines_starting("[span-label-llm] transport skipped 1 cases: LLM request preempted by "
                                 "higher-priority work (")
                  .size(),
              1u);
}

}  // namespace speaker_label_neighbor_repair_test
}  // namespace qv::speaker
