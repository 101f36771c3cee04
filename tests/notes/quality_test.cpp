#include "notes/quality.h"

#include <gtest/gtest.h>

namespace qv::notes::quality {
namespace {

using Json = nlohmann::json;
using meeting::grounding::QualityStatus;

struct GateCase {
    const char* text;
    bool flagged;
};

TEST(PlaceholderGate, FlagsTemplatesPlaceholdersAndFiller) {
    const GateCase cases[] = {
        {"", true},
        {"   ", true},
        {"abc", true},
        {"[Project name] kickoff", true},
        {"Revenue TBD", true},
        {"tbd.", true},
        {"Decision", true},
        {" Follow up ", true},
        {"\u00a0Follow up\u3000", true},
        {"hahahaha", true},
        {"aaaa aaaa", true},
        {"see [1] and [2] for details", true},
        {"This is a test testcase", true},
        {"Lorem ipsum dolor sit amet", true},
        {"Placeholders for the Q3 plan", true},
        {"ASDF jkl", true},
        {"Next step: define owners", true},
        {"[Owner] sends the draft", true},
        {"ab c", false},
        {"see [1] for details", false},
        {"Follow up with legal about pricing", false},
        {"Meetings", false},
        {"abab", false},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
        {"Ship the release on Friday", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_placeholder_or_low_value(c.text), c.flagged);
    }
}

TEST(LensNames, DecideTheArtifactTypeAndTheFallbackStatus) {
    struct Case {
        const char* lens;
        const char* type;
        const char* status;
    };
    for (auto c : {Case{"topics", "topic", "active"}, Case{"actions", "action", "open"},
                   Case{"decisions", "decision", "decided"}, Case{"meetings", "brief", "changed"},
                   Case{"Topics", "note", "active"}, Case{"", "note", "active"}, Case{"ideas", "note", "active"}}) {
        SCOPED_TRACE(c.lens);
        EXPECT_EQ(meeting::grounding::artifact_type_name(lens_artifact_type(c.lens)), c.type);
        EXPECT_EQ(lens_fallback_status(c.lens), c.status);
    }
}

struct LensInputCase {
    const char* name;
    Json item;
    const char* why;
    double confidence;
    const char* owner;
    const char* due;
};

TEST(LensBenchmarkInput, TakesTheItemsFieldsOfTheRightTypeAndDefaultsTheRest) {
    const LensInputCase cases[] = {
        {"empty_item", Json::object(), "This actions item should help the user act on the note.", 0.72, "unknown",
         "unknown"},
        {"not_an_object", Json::array({1}), "This actions item should help the user act on the note.", 0.72, "unknown",
         "unknown"},
        {"integer_confidence", {{"confidence", 1}}, "This actions item should help the user act on the note.", 1.0,
         "unknown", "unknown"},
        {"given", {{"why", ""}, {"confidence", 1.5}, {"owner", "Ann"}, {"due", "Friday"}}, "", 1.5, "Ann", "Friday"},
        {"wrong_types", {{"why", 3}, {"confidence", "0.9"}, {"owner", nullptr}, {"due", 5}},
         "This actions item should help the user act on the note.", 0.72, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = lens_benchmark_input("actions", "Send the contract", "Summary text", "open", c.item, Json::array());
        EXPECT_EQ(in.artifact_type, ArtifactType::Action);
        EXPECT_EQ(in.content, "Summary text");
        EXPECT_EQ(in.title, "Send the contract");
        EXPECT_EQ(in.why_it_matters, c.why);
        EXPECT_EQ(in.confidence, c.confidence);
        EXPECT_EQ(in.source_context, "Summary text");
        EXPECT_EQ(in.metadata, (Json{{"title", "Send the contract"},
                                     {"status", "open"},
                                     {"owner", c.owner},
                                     {"due", c.due},
                                     {"confidence", c.confidence}}));
        EXPECT_TRUE(in.metadata["confidence"].is_number_float());
        EXPECT_EQ(in.acceptance_criteria, meeting::grounding::default_acceptance_criteria(ArtifactType::Action));
    }
}

TEST(LensBenchmarkInput, EvidenceIsTheGivenReferencesOrTheSummaryAsANoteBlock) {
    const Json fallback = Json::array({{{"type", "note_block"}, {"quote", "Summary text"}}});
    for (const auto& refs : {Json::array(), Json::object(), Json("x"), Json(nullptr)}) {
        SCOPED_TRACE(refs.dump());
        auto in = lens_benchmark_input("topics", "T", "Summary text", "active", Json::object(), refs);
        EXPECT_EQ(Json(in.evidence_refs), fallback);
    }
    const Json given = Json::array({{{"type", "highlight"}}, "plain"});
    EXPECT_EQ(Json(lens_benchmark_input("topics", "T", "S", "active", Json::object(), given).evidence_refs), given);
}

NoteBlock lens_block(std::optional<std::string> page_title, std::vector<std::string> source_types) {
    NoteBlock b{.id = "b1",
                .page_id = "p1",
                .page_title = std::move(page_title),
                .kind = "decision",
                .content = "  Legal approved the new pricing for the enterprise plan starting in March.\n",
                .semantic = {{"topics", {"pricing"}}},
                .ai_context = {{"origin", "user"}}};
    int n = 0;
    for (auto& type : source_types) {
        ++n;
        b.sources.push_back(NoteSource{.id = "s" + std::to_string(n),
                                       .block_id = "b1",
                                       .source_type = std::move(type),
                                       .source_id = "src" + std::to_string(n),
                                       .quote = n == 1 ? std::optional<std::string>("Pricing is approved") : std::nullopt,
                                       .speaker = n == 1 ? std::optional<std::string>("Speaker 1") : std::nullopt,
                                       .timestamp_seconds = n == 1 ? std::optional<double>(12.5) : std::nullopt,
                                       .segment_seq = n == 1 ? std::optional<std::int32_t>(4) : std::nullopt});
    }
    return b;
}

TEST(SourceRefsForBlock, ListsEachSourceThenTheBlockItself) {
    auto refs = source_refs_for_block(lens_block("Pricing review", {"meeting_note", "highlight"}));
    EXPECT_EQ(refs.dump(),
              R"([{"id":"s1","quote":"Pricing is approved","segment_seq":4,"source_id":"src1","speaker":"Speaker 1",)"
              R"("timestamp_seconds":12.5,"type":"meeting_note"},)"
              R"({"id":"s2","quote":null,"segment_seq":null,"source_id":"src2","speaker":null,)"
              R"("timestamp_seconds":null,"type":"highlight"},)"
              R"({"quote":"Legal approved the new pricing for the enterprise plan starting in March.",)"
              R"("source_id":"b1","title":"Pricing review","type":"note_block"}])");
    auto bare = source_refs_for_block(lens_block(std::nullopt, {}));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_TRUE(bare[0]["title"].is_null());
}

TEST(FallbackLensItem, SummaryAndItemNameThePageOrSayWhenThereIsNone) {
    const auto block = lens_block("Pricing review", {});
    const std::string content = "Legal approved the new pricing for the enterprise plan starting in March.";
    struct Case {
        const char* lens;
        std::string summary;
    };
    const Case cases[] = {
        {"topics", "Pricing: current note context from Pricing review is " + content +
                       " Evidence: this topic is derived from the note block, not from a standalone keyword."},
        {"actions", "Action captured from Pricing review: " + content +
                        " Owner is unknown unless the note names one. Due date is unknown unless the note names one. "
                        "Evidence: the user note says this directly."},
        {"decisions", "Decision captured from Pricing review: " + content +
                          " Rationale is limited to the surrounding note unless explicit reasoning is written. "
                          "Evidence: the user note says this directly."},
        {"meetings", "Meeting-linked item from Pricing review: " + content +
                         " It is shown here because the note has a meeting or transcript source reference. Evidence: "
                         "linked meeting source attached to the note block."},
        {"other", block.content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lens);
        EXPECT_EQ(fallback_lens_summary(c.lens, block, "Pricing"), c.summary);
    }
    EXPECT_EQ(fallback_lens_summary("actions", lens_block(std::nullopt, {}), "Pricing"),
              "Action captured from this note: " + content +
                  " Owner is unknown unless the note names one. Due date is unknown unless the note names one. "
                  "Evidence: the user note says this directly.");

    EXPECT_EQ(fallback_lens_item_payload(block, "Pricing", std::nullopt).dump(),
              R"({"ai_context":{"origin":"user"},"context":"Captured from the note page Pricing review.",)"
              R"("due":"unknown","evidence":")" +
                  content + R"(","kind":"decision","owner":"unknown","page_title":"Pricing review",)"
                            R"("semantic":{"topics":["pricing"]},"source_quote":")" +
                  content + R"(","status":"review_needed","topic":"Pricing",)"
                            R"("why":"This item is visible because it passed the primitive notes quality gate."})");
    auto untitled = fallback_lens_item_payload(lens_block(std::nullopt, {}), "Pricing", std::nullopt);
    EXPECT_EQ(untitled["context"], "Captured from the note page Untitled.");
    EXPECT_TRUE(untitled["page_title"].is_null());
    EXPECT_FALSE(untitled.contains("quality_benchmark"));

    auto result = meeting::grounding::benchmark_artifact({ArtifactType::Note, "x"});
    auto with = fallback_lens_item_payload(block, "Pricing", result);
    EXPECT_EQ(with["quality_benchmark"], Json(result.to_json()));
}

TEST(BlockCanFeedLens, MeetingsNeedAMeetingSourceBeforeAnyBenchmark) {
    struct Case {
        const char* source_type;
        bool feeds;
    };
    for (auto c : {Case{"meeting_note", true}, Case{"meeting", true}, Case{"session", true}, Case{"highlight", true},
                   Case{"transcript", true}, Case{"local_insight", true}, Case{"session_summary", true},
                   Case{"transcript_line", true}, Case{"user_note", false}, Case{"Meeting", false},
                   Case{"meetings", false}, Case{"note_block", false}}) {
        SCOPED_TRACE(c.source_type);
        auto block = lens_block("Pricing review", {c.source_type});
        EXPECT_EQ(block_can_feed_lens(block, "meetings", "Pricing approval"), c.feeds);
        // The same block is ready for the lens benchmark whatever its source type.
        auto summary = fallback_lens_summary("meetings", block, "Pricing approval");
        auto r = benchmark_lens_parts("meetings", "Pricing approval", summary, "changed",
                                      fallback_lens_item_payload(block, "Pricing approval", std::nullopt),
                                      source_refs_for_block(block));
        EXPECT_EQ(r.status, QualityStatus::Ready) << r.summary();
    }
}

TEST(BlockCanFeedLens, TheCandidateKeepsWhatTheGateBuiltAndJudged) {
    auto block = lens_block("Pricing review", {"meeting_note"});
    auto c = lens_candidate(block, "decisions", "Pricing approval", "decided");
    ASSERT_TRUE(c);
    const auto refs = source_refs_for_block(block);
    const auto summary = fallback_lens_summary("decisions", block, "Pricing approval");
    const auto result = benchmark_lens_parts("decisions", "Pricing approval", summary, "decided",
                                             fallback_lens_item_payload(block, "Pricing approval", std::nullopt), refs);
    EXPECT_EQ(c->summary, summary);
    EXPECT_EQ(c->source_refs, refs);
    EXPECT_EQ(c->benchmark.score, result.score);
    EXPECT_EQ(c->item, fallback_lens_item_payload(block, "Pricing approval", result));
    EXPECT_FALSE(lens_candidate(block, "decisions", "Decision", "decided"));
    EXPECT_FALSE(lens_candidate(lens_block("Pricing review", {"user_note"}), "meetings", "Pricing approval", "changed"));
}

TEST(BlockCanFeedLens, PlaceholderContentOrTitleNeverFeedsALens) {
    auto block = lens_block("Pricing review", {});
    EXPECT_TRUE(block_can_feed_lens(block, "decisions", "Pricing approval"));
    EXPECT_FALSE(block_can_feed_lens(block, "decisions", "Decision"));
    block.content = "Pricing TBD after the review";
    EXPECT_FALSE(block_can_feed_lens(block, "decisions", "Pricing approval"));
}

}  // namespace
}  // namespace qv::notes::quality
