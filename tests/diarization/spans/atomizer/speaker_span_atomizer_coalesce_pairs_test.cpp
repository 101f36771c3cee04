// The last four phases of the final coalescing on real SQLite sessions: contained, recent and
// neighbour duplicates, the pair walk's duplicate repairs, the adjacent-row merge and the partial
// prefix move; an edit whose write fails leaves its rows as they were; and a session holding one
// of each shape coalesced to its end.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/token_features.h"
#include "diarization/spans/coalesce_session.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"

namespace qv::diarization {
namespace speaker_span_atomizer_coalesce_pairs_test {

using namespace coalesce_test;
using coalesce_test::Tokens;
namespace coalesce = speaker_span_atomizer::coalesce;
using speaker_span_atomizer::coalesce_final_labeled_spans;

// One pass of one phase over the session's rows as they are now; nothing when they cannot be read.
std::size_t run_phase(db::Database& db, std::string_view sid, coalesce::Phase phase) {
    auto rows = speaker_span_atomizer::session_system_rows(db, sid);
    if (!rows) return 0;
    coalesce::CoalescePass pass(db, sid, std::move(*rows));
    return phase(pass);
}

// Span status, boundary source, confidence (2 places), evidence and identity status.
std::string span_of(db::Database& db, std::int64_t id) {
    return test::text_of(db, fmt::format("SELECT coalesce(span_status, '-') || '|' || coalesce(span_boundary_source, "
                                         "'-') || '|' || coalesce(round(span_confidence, 2), '-') || '|' || "
                                         "coalesce(span_evidence_json, '-') || '|' || "
                                         "coalesce(speaker_identity_status, '-') FROM segments WHERE id = {}",
                                         id));
}

std::string token_sources(db::Database& db, std::int64_t id) {
    return test::text_of(db, fmt::format("SELECT group_concat(token_index || ':' || source, ',') FROM (SELECT * FROM "
                                         "segment_tokens WHERE segment_id = {} ORDER BY token_index)",
                                         id));
}

Meta speaker(std::int32_t index) { return {.speaker = index, .name = fmt::format("Speaker {}", index)}; }

using CoalescePairsTest = CoalesceTest;

// ---- Contained, recent and neighbour duplicates ----

// "the budget" (1.4 s) lies inside "we looked at the budget today" (3 s) around it.
TEST_F(CoalescePairsTest, ContainedSplitChild) {
    for (const bool split_child : {true, false}) {
        SCOPED_TRACE(split_child ? "split_child" : "no_parent");
        auto s = fresh();
        const auto owner = s.add(words("we looked at the budget today", 4.0, "live_split", 0.9f, 0.5, 0.5));
        const auto child = s.add(words("the budget", 5.0, "live_split", 0.9f, 0.75, 0.65));
        if (split_child) {
            ASSERT_TRUE(db.execute("UPDATE segments SET parent_segment_id = ?1 WHERE id = ?2", {owner, child}));
        }
        test::LogCapture log(true);
        EXPECT_EQ(run_phase(db, s.sid, coalesce::delete_contained_duplicate), split_child ? 1u : 0u);
        EXPECT_EQ(s.exists(child), !split_child);
        if (split_child) {
            EXPECT_TRUE(log.contains(
                fmt::format("[span-coalesce] deleted contained duplicate id={} text=\"the budget\"", child)));
        }
    }
}

// The rows before said "we need to ship the release before friday"; a repair row repeats it.
TEST_F(CoalescePairsTest, RecentDuplicateRepair) {
    struct Case {
        const char* name;
        std::string repair;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"in_order", "ship the release before friday", true},
        // "we" comes too late: 4 of 6 words matched.
        {"out_of_place_early", "ship the release before we need", false},
        // 4 of 5 matched, but not the last word.
        {"last_word_out_of_place", "the release before friday ship", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        s.add(words("we need to ship the release before friday", 0.0, "live_split"));
        const auto r = s.add(words(c.repair, 3.0, "span_atomizer_split"));
        test::LogCapture log(true);
        EXPECT_EQ(run_phase(db, s.sid, coalesce::delete_recent_duplicate_repair), c.deleted ? 1u : 0u);
        EXPECT_EQ(s.exists(r), !c.deleted);
        if (c.deleted) {
            EXPECT_TRUE(log.contains(
                fmt::format("[span-coalesce] deleted recent duplicate repair id={} text=\"{}\"", r, c.repair)));
        }
    }
}

// A confirmed row ends "... to next week"; the row it overlaps opens with those three words.
TEST_F(CoalescePairsTest, NeighbourCoveredPrefixTrim) {
    for (const std::optional<std::string>& status : {std::optional<std::string>{}, std::optional<std::string>{"TooShort"}}) {
        SCOPED_TRACE(status.value_or("no status"));
        auto s = fresh();
        const auto o = s.add(words("We should move the launch to next week", 10.0, "live_split"), settled());
        Meta m;
        m.span_status = status;
        const auto c = s.add(words("to next week because the vendor is late", 12.0, "live_split"), m);
        test::LogCapture log(true);
        EXPECT_EQ(run_phase(db, s.sid, coalesce::trim_neighbour_covered_prefix), 1u);
        EXPECT_EQ(s.text(c), "because the vendor is late");
        EXPECT_EQ(s.times(c), std::pair(12.9, 14.35));
        EXPECT_EQ(s.source_of(c), "span_atomizer_neighbor_prefix_dedup");
        // The identity status asked for is "refining"; the store keeps "pending" for any row
        // that is not clean and final.
        EXPECT_EQ(span_of(db, c),
                  fmt::format("{}|TokenOverlap|0.73|{{\"owner_segment_id\":{},\"source\":\"span_atomizer_neighbor_"
                              "prefix_dedup\",\"trimmed_preview\":\"to next week\",\"trimmed_segment_id\":{},"
                              "\"trimmed_tokens\":3}}|pending",
                              status.value_or("disputed"), o, c));
        EXPECT_TRUE(log.contains(fmt::format(
            "[span-coalesce] trimmed neighbor-covered prefix id={} owner_id={} text=\"to next week\"", c, o)));
    }
}

TEST_F(CoalescePairsTest, TwoLetterPrefixIsNeverTrimmed) {
    auto s = fresh();
    s.add(words("and that is really up to us", 10.0, "live_split"), settled());
    const auto c = s.add(words("to us the vendor is late now", 11.8, "live_split"));
    const std::string before = s.state(c);
    EXPECT_EQ(run_phase(db, s.sid, coalesce::trim_neighbour_covered_prefix), 0u);
    EXPECT_EQ(s.state(c), before);
}

// An unsettled full-decode row repeats "to next week" and trails off in 4 words, the last two of
// which collapsed to no time.
TEST_F(CoalescePairsTest, NeighbourPrefixResidualStopTail) {
    auto s = fresh();
    const auto o = s.add(words("We should move the launch to next week.", 10.0, "live_split"), settled());
    auto tok = [](const char* text, double start, double end, float prob = 0.95f) {
        return db::SegmentTokenRow{.t_start = start, .t_end = end, .token_text = text, .token_prob = prob,
                                   .source = "full_decode_reconcile"};
    };
    const Tokens tail = {tok(" to", 12.26, 12.36), tok(" next", 12.38, 12.48), tok(" week", 12.5, 12.6),
                         tok(" and", 12.65, 12.8, 0.5f), tok(" then", 12.8, 12.95), tok(" we", 13.0, 13.0),
                         tok(" could", 13.0, 13.0)};
    const auto c = s.add(tail);
    test::LogCapture log(true);
    EXPECT_EQ(run_phase(db, s.sid, coalesce::trim_neighbour_covered_prefix), 1u);
    EXPECT_FALSE(s.exists(c));
    EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] deleted neighbor-prefix residual stop-tail id={} owner_id={} "
                                         "prefix=\"to next week\" tail=\"and then we could\"",
                                         c, o)));
}

// ---- The pair walk's duplicate repairs ----

// "to next week" repeats the previous row's tail, but as a compact turn between two long rows.
TEST_F(CoalescePairsTest, CompactTurnBetweenLongRowsIsLeftAlone) {
    auto s = fresh();
    s.add(words("We should move the launch to next week.", 10.0, "live_split"), speaker(1));
    const auto c = s.add(words("to next week", 12.5, "live_split"), speaker(1));
    s.add(words("and then the vendor can deliver the parts", 13.6, "live_split"), speaker(1));
    const std::string before = s.state(c);
    EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), 0u);
    EXPECT_EQ(s.state(c), before);
}

TEST_F(CoalescePairsTest, PreviousTailDuplicateWithoutTheCompactTurn) {
    auto s = fresh();
    const auto p = s.add(words("We should move the launch to next week.", 10.0, "live_split"), speaker(1));
    const auto c = s.add(words("to next week", 12.5, "live_split"), speaker(1));
    s.add(words("right", 18.0, "live_split"), speaker(1));
    test::LogCapture log(true);
    EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), 1u);
    EXPECT_FALSE(s.exists(c));
    EXPECT_TRUE(log.contains(fmt::format(
        "[span-coalesce] deleted previous-tail duplicate current_id={} prev_id={} text=\"to next week\"", c, p)));
}

// A 0.04 s "ok" at confidence 0.4 with nothing for 2.5 s after it.
TEST_F(CoalescePairsTest, IsolatedOrphan) {
    for (const std::string word : {"ok", "ok?"}) {
        SCOPED_TRACE(word);
        auto s = fresh();
        Meta m;
        m.confidence = 0.4;
        const auto c = s.add(words(word, 5.0, "live_split", 0.9f, 0.3, 0.04), m);
        s.add(words("so the plan is set", 7.54, "live_split"));
        test::LogCapture log(true);
        const bool deleted = word == "ok";
        EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), deleted ? 1u : 0u);
        EXPECT_EQ(s.exists(c), !deleted);
        if (deleted) {
            EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] deleted isolated orphan current_id={} text=\"ok\"", c)));
        }
    }
}

TEST_F(CoalescePairsTest, ExactDuplicateRemovesTheNextRow) {
    auto s = fresh();
    const auto c = s.add(words("we can ship it on friday", 20.0, "live_split"));
    const auto n = s.add(words("we can ship it on friday", 20.1, "live_split"));
    test::LogCapture log(true);
    EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), 1u);
    EXPECT_TRUE(s.exists(c));
    EXPECT_FALSE(s.exists(n));
    EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] deleted overlapping duplicate current_id={} next_id={} "
                                         "text=\"we can ship it on friday\"",
                                         c, n)));
}

// "so the numbers look fine" and a next row that opens with a sentence repeating it.
TEST_F(CoalescePairsTest, DuplicateSuffixPrefix) {
    struct Case {
        const char* name;
        std::string opening;
        bool trimmed;
    };
    for (const auto& c : {Case{"one_word_sentence", "Fine.", true}, Case{"four_word_sentence", "Yes we saw that.", false}}) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const auto cur = s.add(words("so the numbers look fine", 30.0, "live_split"));
        const auto next = s.add(words(c.opening + " We will send the report tomorrow", 31.35, "live_split"));
        const std::string before = s.state(next);
        test::LogCapture log(true);
        EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), c.trimmed ? 1u : 0u);
        if (!c.trimmed) {
            EXPECT_EQ(s.state(next), before);
            continue;
        }
        EXPECT_EQ(s.text(next), "We will send the report tomorrow");
        EXPECT_EQ(s.source_of(next), "span_atomizer_suffix_prefix_dedup");
        EXPECT_EQ(span_of(db, next),
                  fmt::format("disputed|TokenOverlap|0.74|{{\"previous_segment_id\":{},\"source\":\"span_atomizer_"
                              "suffix_prefix_dedup\",\"trimmed_preview\":\"Fine.\",\"trimmed_segment_id\":{},"
                              "\"trimmed_tokens\":1}}|pending",
                              cur, next));
        EXPECT_TRUE(log.contains(fmt::format(
            "[span-coalesce] trimmed duplicate suffix-prefix next_id={} prev_id={} text=\"Fine.\"", next, cur)));
    }
}

// "so today we reviewed the budget." (its "budget." ends at 11.75 s) and a next row that opens
// with "budget" or "the budget", starting `lead_s` before that end.
TEST_F(CoalescePairsTest, DuplicateBoundaryPrefix) {
    struct Case {
        const char* name;
        std::string next;
        double lead_s;
        std::string after;   // the next row's text afterwards; "gone" when deleted
    };
    const std::vector<Case> cases = {
        {"one_word_1_2_s_early", "budget and the timeline are next", 1.2, "and the timeline are next"},
        {"two_words_0_2_s_early", "the budget and the timeline are next", 0.2, "and the timeline are next"},
        {"two_words_0_3_s_early", "the budget and the timeline are next", 0.3, "the budget and the timeline are next"},
        {"punctuation_only_rest", "budget .", -0.1, "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const auto cur = s.add(words("so today we reviewed the budget.", 10.0, "live_split"));
        const auto next = s.add(words(c.next, 11.75 - c.lead_s, "live_split"));
        test::LogCapture log(true);
        const bool changed = c.after != c.next;
        EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), changed ? 1u : 0u);
        if (c.after == "gone") {
            EXPECT_FALSE(s.exists(next));
            EXPECT_TRUE(log.contains(fmt::format(
                "[span-coalesce] deleted punctuation-only boundary residue next_id={} prev_id={} text=\".\"", next, cur)));
            continue;
        }
        EXPECT_EQ(s.text(next), c.after);
        if (changed) {
            const std::size_t removed = c.next.starts_with("the") ? 2 : 1;
            EXPECT_EQ(span_of(db, next),
                      fmt::format("disputed|TokenOverlap|0.72|{{\"previous_segment_id\":{},\"source\":\"span_atomizer_"
                                  "boundary_dedup\",\"trimmed_preview\":\"{}\",\"trimmed_segment_id\":{},"
                                  "\"trimmed_tokens\":{},\"trimmed_words\":{}}}|pending",
                                  cur, removed == 2 ? "the budget" : "budget", next, removed, removed));
        }
    }
}

// ---- Merge and partial prefix move ----

// "we should check the" (40.0 to 40.95 s) and a next row 0.3 s later.
TEST_F(CoalescePairsTest, MergeDecision) {
    struct Case {
        const char* name;
        std::string current;
        double current_start;   // the row's own start, earlier than its words for a long row
        std::string next;
        std::int32_t next_speaker;
        std::string merged;   // the current row's text afterwards
    };
    const std::string seventeen = "one two three four five six seven eight nine ten eleven twelve thirteen "
                                  "fourteen fifteen sixteen the";
    const std::vector<Case> cases = {
        {"open_continuation_other_speaker", "we should check the", 40.0, "numbers again today", 2,
         "we should check the numbers again today"},
        {"open_continuation_same_speaker", "we should check the", 40.0, "numbers again today", 1,
         "we should check the numbers again today"},
        {"question", "should we check the numbers?", 40.0, "and the totals", 1, "should we check the numbers?"},
        {"over_8_s", "we should check the", 31.9, "numbers again today", 1, "we should check the"},
        {"seventeen_words", seventeen, 40.0, "numbers again today", 1, seventeen},
        {"short_sentence_before_lower_case", "We shipped it.", 40.0, "and then we left", 1, "We shipped it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const Tokens ct = words(c.current, 40.0, "live_split");
        Meta cm = speaker(1);
        cm.start = c.current_start;
        const auto cur = s.add(ct, cm);
        const auto next = s.add(words(c.next, ct.back().t_end + 0.3, "live_split"), speaker(c.next_speaker));
        test::LogCapture log(true);
        const bool merged = c.merged != c.current;
        EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), merged ? 1u : 0u);
        EXPECT_EQ(s.text(cur), c.merged);
        EXPECT_EQ(s.exists(next), !merged);
        if (merged) {
            const bool same = c.next_speaker == 1;
            EXPECT_TRUE(span_of(db, cur).starts_with(same ? "clean|TokenPause|0.74|" : "pending_identity|TokenPause|0.58|"))
                << span_of(db, cur);
        }
    }
}

// "we should check the" + "numbers first Then we can plan the next release properly": only
// "numbers first" continues the current row.
TEST_F(CoalescePairsTest, PartialPrefixMove) {
    for (const std::int32_t next_speaker : {1, 2}) {
        SCOPED_TRACE(next_speaker);
        auto s = fresh();
        const auto cur = s.add(words("we should check the", 40.0, "live_split"), speaker(1));
        const auto next = s.add(words("numbers first", 41.25, "live_unsplit") +
                                    words("Then we can plan the next release properly", 42.0, "full_decode_reconcile"),
                                speaker(next_speaker));
        test::LogCapture log(true);
        EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), 1u);
        EXPECT_EQ(s.text(cur), "we should check the numbers first");
        EXPECT_EQ(s.text(next), "Then we can plan the next release properly");
        EXPECT_EQ(s.times(cur), std::pair(40.0, 41.8));
        EXPECT_EQ(s.times(next), std::pair(42.0, 44.35));
        // The stored rows moved with their own sources, renumbered from 0.
        EXPECT_EQ(token_sources(db, cur), "0:live_split,1:live_split,2:live_split,3:live_split,4:live_unsplit,5:live_unsplit");
        EXPECT_EQ(token_sources(db, next), "0:full_decode_reconcile,1:full_decode_reconcile,2:full_decode_reconcile,"
                                           "3:full_decode_reconcile,4:full_decode_reconcile,5:full_decode_reconcile,"
                                           "6:full_decode_reconcile,7:full_decode_reconcile");
        const std::string evidence = fmt::format(
            "{{\"current_speaker_index\":1,\"from_segment_id\":{},\"moved_words\":2,\"next_speaker_index\":{},"
            "\"retained_words\":8,\"source\":\"span_atomizer_final_coalesce_prefix\",\"split_token_index\":2,"
            "\"to_segment_id\":{}}}",
            next, next_speaker, cur);
        const std::string span = next_speaker == 1 ? "clean|TokenPunctuation|0.76|" + evidence + "|final"
                                                   : "pending_identity|TokenPunctuation|0.6|" + evidence + "|pending";
        EXPECT_EQ(span_of(db, cur), span);
        EXPECT_EQ(span_of(db, next), span);
        EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] partial prefix appended current_id={} next_id={} "
                                             "moved=\"numbers first\" retained=\"Then we can plan the next release "
                                             "properly\"",
                                             cur, next)));
    }
}

// The next row has no tokens of its own: its words come from the feature rows, and the move
// writes them under the move's own source.
TEST_F(CoalescePairsTest, PartialPrefixMoveOfRecoveredTokens) {
    auto s = fresh();
    const auto cur = s.add(words("we should check the", 40.0, "live_split"), speaker(1));
    const Tokens nt = words("numbers first", 41.25) + words("Then we can plan the next release properly", 42.0);
    const auto next = s.add(nt, speaker(1));
    ASSERT_TRUE(db.execute("DELETE FROM segment_tokens WHERE segment_id = ?1", {next}));
    std::int32_t index = 0;
    for (const auto& t : nt)
        ASSERT_TRUE(db.add_token_features(db::TokenFeatureRecord{.session_id = s.sid, .segment_seq = s.seq,
                                                                 .token_index = index++, .t_start = t.t_start,
                                                                 .t_end = t.t_end, .token_text = t.token_text}));
    EXPECT_EQ(run_phase(db, s.sid, coalesce::repair_adjacent_pairs), 1u);
    EXPECT_EQ(s.text(cur), "we should check the numbers first");
    EXPECT_EQ(s.text(next), "Then we can plan the next release properly");
    EXPECT_EQ(s.source_of(cur), "span_atomizer_final_coalesce_prefix");
    EXPECT_EQ(s.source_of(next), "span_atomizer_final_coalesce_prefix");
}

// ---- Failed writes ----

TEST(CoalescePairsFaults, PartialPrefixMoveIsWholeOrNothing) {
    expect_whole_edits(
        [](Session& s) {
            const auto c = s.add(words("we should check the", 40.0, "live_split"), speaker(1));
            return std::pair{c, s.add(words("numbers first", 41.25, "live_split") +
                                          words("Then we can plan the next release properly", 42.0, "live_split"),
                                      speaker(2))};
        },
        "prefix-move", coalesce_final_labeled_spans);
}

// Phases up to the neighbour prefix: after a failed trim the pair walk would cut the same words.
TEST(CoalescePairsFaults, NeighbourPrefixTrimIsWholeOrNothing) {
    expect_whole_edits(
        [](Session& s) {
            const auto o = s.add(words("We should move the launch to next week", 10.0, "live_split"), settled());
            return std::pair{o, s.add(words("to next week because the vendor is late", 12.0, "live_split"))};
        },
        "neighbour-trim", [](db::Database& db, std::string_view sid) {
            return coalesce::coalesce_with_phases(db, sid, coalesce::coalesce_phases().first(11));
        });
}

// The next row opens with "budget", which the current row just said. One pass of the walk: the
// time-line normalisation after it is an edit of its own.
TEST(CoalescePairsFaults, BoundaryPrefixTrimIsWholeOrNothing) {
    expect_whole_edits(
        [](Session& s) {
            const auto c = s.add(words("so today we reviewed the budget.", 10.0, "live_split"));
            return std::pair{c, s.add(words("budget and the timeline are next", 10.55, "live_split"))};
        },
        "boundary-trim",
        [](db::Database& db, std::string_view sid) { return run_phase(db, sid, coalesce::repair_adjacent_pairs); });
}

// A move whose token write fails is found again, and made, by the next run.
TEST_F(CoalescePairsTest, FailedMoveIsMadeByTheNextRun) {
    auto s = fresh();
    const auto cur = s.add(words("we should check the", 40.0, "live_split"), speaker(1));
    const auto next = s.add(words("numbers first Then we can plan the next release properly", 41.25, "live_split"),
                            speaker(1));
    const std::string before = s.state(cur) + "\n" + s.state(next);
    {
        test::LogCapture log(true);
        db.inject_fault({.sql_contains = "INSERT INTO segment_tokens"});
        EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), 0u);
        EXPECT_EQ(s.state(cur) + "\n" + s.state(next), before);
        EXPECT_EQ(log.lines_starting("[span-coalesce] partial prefix failed rewriting current tokens").size(), 1u);
    }
    EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), 1u);
    EXPECT_EQ(s.text(cur), "we should check the numbers first");
}

// ---- One session, every shape ----

TEST_F(CoalescePairsTest, SessionOfEveryShapeCoalescesToItsEnd) {
    auto s = fresh();
    std::vector<std::int64_t> kept;
    // A split child inside its longer neighbour.
    kept.push_back(s.add(words("we looked at the budget today", 4.0, "live_split", 0.9f, 0.5, 0.5), settled()));
    const auto child = s.add(words("the budget", 5.0, "live_split", 0.9f, 0.75, 0.65));
    ASSERT_TRUE(db.execute("UPDATE segments SET parent_segment_id = ?1 WHERE id = ?2", {kept.back(), child}));
    // A repair row that repeats the row before it.
    kept.push_back(s.add(words("We need to ship the release before friday.", 30.0, "live_split"), settled()));
    s.add(words("ship the release before friday", 33.0, "span_atomizer_split"));
    // A row that opens with the end of the confirmed row it overlaps.
    kept.push_back(s.add(words("We should move the launch to next week.", 60.0, "live_split"), settled()));
    const auto trimmed = s.add(words("to next week. Because the vendor is late.", 62.0, "live_split"), settled());
    kept.push_back(trimmed);
    // An orphan.
    Meta weak;
    weak.confidence = 0.4;
    s.add(words("ok", 90.0, "live_split", 0.9f, 0.3, 0.04), weak);
    // A sentence cut into two rows under two speakers, and one whose next row starts a sentence.
    const auto merged = s.add(words("we should check the", 120.0, "live_split"), speaker(1));
    kept.push_back(merged);
    s.add(words("numbers again today.", 121.25, "live_split"), speaker(2));
    const auto moved_to = s.add(words("we should plan the", 150.0, "live_split"), speaker(1));
    kept.push_back(moved_to);
    const auto moved_from = s.add(words("numbers first Then we can plan the next release properly.", 151.25,
                                        "live_split"),
                                  speaker(1));
    kept.push_back(moved_from);

    std::size_t total = 0;
    for (int round = 0; round < 5; ++round) {
        const std::size_t n = coalesce_final_labeled_spans(db, s.sid);
        if (n == 0) break;
        total += n;
    }
    EXPECT_EQ(total, 6u);
    std::vector<std::string> texts;
    auto rows = speaker_span_atomizer::session_system_rows(db, s.sid);
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id), texts.push_back(r.text);
    EXPECT_EQ(ids, kept);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "we looked at the budget today", "We need to ship the release before friday.",
                         "We should move the launch to next week.", "Because the vendor is late.",
                         "we should check the numbers again today.", "we should plan the numbers first",
                         "Then we can plan the next release properly."}));
    EXPECT_EQ(s.source_of(trimmed), "span_atomizer_neighbor_prefix_dedup");
}

}  // namespace speaker_span_atomizer_coalesce_pairs_test
}  // namespace qv::diarization
