// The meeting tick's bookkeeping: which notes are live, the note state text and its handles
// under their budgets, the reading of replies (current and older shapes, cut-off replies,
// topic change, sealed summary, drift), the tags of new notes, the topic collectors and the
// opening context of the meeting-notes target.
#include "meeting/live_notes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/text.h"

namespace qv::meeting {

// Found by the test printer through the type's namespace.
void PrintTo(const NoteOp& op, std::ostream* os) {
    *os << (op.type == NoteOp::Type::Upsert ? "Upsert(" : "Resolve(") << op.kind << ", " << op.id.value_or("-")
        << ", " << op.payload.dump() << ")";
}

namespace {

using nlohmann::json;

// Builds a note that is live by default: an AI key point with no status and no topic. A test
// overrides just what its case is about.
db::MeetingNote note(std::string id, std::string text, std::string tags = R"(["ai","key-point"])",
                     std::optional<std::string> status = std::nullopt,
                     std::optional<std::string> topic = std::nullopt) {
    db::MeetingNote n;
    n.id = std::move(id);
    n.text = std::move(text);
    n.tags = std::move(tags);
    n.status = std::move(status);
    n.topic_id = std::move(topic);
    return n;
}

// A UUID-shaped id whose first 8 characters are the number.
std::string nid(int i) { return fmt::format("{:08d}-aaaa-4bbb-8ccc-dddddddddddd", i); }
// The handle of nid(i): "k_" and the first eight characters of the id, so nid(7) has the handle
// k_00000007.
std::string handle(int i) { return fmt::format("k_{:08d}", i); }

// Both headings are compared to the byte. Their leading newline gives the blank line after the
// notes, and it is there even when no notes precede the block.
constexpr std::string_view kAlsoActive = "\n=== Also active (older; refine or resolve by handle) ===\n";
constexpr std::string_view kSettled = "\n=== Settled topics (closed; context only, not addressable) ===\n";

// ---- live scope ----------------------------------------------------------------------------

struct ScopeCase {
    // A note, the topic that is current, if there is one, and whether the model should see the
    // note.
    const char* name;
    db::MeetingNote note;
    std::optional<std::string> current_topic;
    bool live;
};
// Makes a failure show the case's name instead of a dump of its bytes.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }
class LiveScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(LiveScope, DecidesWhichNotesTheModelSees) {
    const auto& c = GetParam();
    EXPECT_EQ(is_in_live_scope(c.note, c.current_topic), c.live);
    // The note state lists exactly the live notes.
    const auto state = build_live_note_state({c.note}, c.current_topic, {});
    // Ties the two functions together: a note that is out of scope must not get a handle either,
    // or the model could address it.
    EXPECT_EQ(state.handles.size(), c.live ? 1u : 0u);
}

// A note needs the "ai" tag and must not carry "meeting-document". A decision or action item is
// then live under any topic, and a sealed decision still is. Everything else is a key point, which
// must be active, or have no status, and belong to the current topic or to none. Tags that are not
// a JSON array of strings make the note not live instead of raising an error.
INSTANTIATE_TEST_SUITE_P(
    Notes, LiveScope,
    ::testing::Values(
        ScopeCase{"ai_key_point_without_topic", note("a", "t"), std::nullopt, true},
        ScopeCase{"absent_status_is_active", note("a", "t", R"(["ai"])"), "t1", true},
        ScopeCase{"meeting_document_action_item",
                  note("a", "t", R"(["ai","action-item","meeting-document"])"), std::nullopt, false},
        ScopeCase{"decision_without_ai", note("a", "t", R"(["decision"])"), std::nullopt, false},
        ScopeCase{"key_point_of_another_topic", note("a", "t", R"(["ai","key-point"])", "active", "t2"), "t1", false},
        ScopeCase{"key_point_of_a_topic_without_current", note("a", "t", R"(["ai"])", "active", "t1"), std::nullopt,
                  false},
        ScopeCase{"key_point_of_the_current_topic", note("a", "t", R"(["ai"])", "active", "t1"), "t1", true},
        ScopeCase{"sealed_key_point", note("a", "t", R"(["ai","key-point"])", "sealed"), std::nullopt, false},
        ScopeCase{"sealed_decision_of_another_topic", note("a", "t", R"(["ai","decision"])", "sealed", "t2"), "t1",
                  true},
        ScopeCase{"action_item_of_another_topic", note("a", "t", R"(["ai","action-item"])", "active", "t2"), "t1",
                  true},
        ScopeCase{"tags_not_json", note("a", "t", "ai,key-point"), std::nullopt, false},
        ScopeCase{"tags_with_a_number", note("a", "t", R"(["ai",1])"), std::nullopt, false},
        ScopeCase{"tags_an_object", note("a", "t", R"({"ai":true})"), std::nullopt, false},
        ScopeCase{"tags_invalid_utf8", note("a", "t", "[\"ai\",\"\xff\"]"), std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- note state ----------------------------------------------------------------------------

TEST(LiveNoteState, NothingLiveAndNothingSettledIsEmpty) {
    // The one note lacks the "ai" tag, so there is no line for it, and no heading is written for
    // empty blocks.
    const auto state = build_live_note_state({note("a", "t", R"(["key-point"])")}, std::nullopt, {});
    EXPECT_EQ(state.text, "");
    EXPECT_TRUE(state.handles.empty());
}

TEST(LiveNoteState, ActionsComeFirstThenKeyPointsEachOldestFirst) {
    // Note 3 carries both action tags and must be listed as an action item. Its newline becomes a
    // space and its trailing space goes, since a note has to stay on one line of the state.
    const std::vector<db::MeetingNote> notes{
        note(nid(1), "first point"),
        note(nid(2), "ship friday", R"(["ai","decision"])"),
        note(nid(3), "call\nBob ", R"(["ai","action-item","decision"])"),
        note(nid(4), "second point"),
    };
    const auto state = build_live_note_state(notes, std::nullopt, {});
    // Decisions and action items form one group in note order, so 2 comes before 3, and the key
    // points 1 and 4 follow although note 1 is the oldest.
    EXPECT_EQ(state.text, fmt::format("[{}] (decision) ship friday\n"
                                      "[{}] (action-item) call Bob\n"
                                      "[{}] (key-point) first point\n"
                                      "[{}] (key-point) second point\n",
                                      handle(2), handle(3), handle(1), handle(4)));
    // A handle leads back to the full note id and the kind it was shown with.
    EXPECT_EQ(state.handles.at(handle(3)), (LiveNoteHandle{nid(3), "action-item"}));
    EXPECT_EQ(state.handles.at(handle(2)), (LiveNoteHandle{nid(2), "decision"}));
}

TEST(LiveNoteState, SeventyKeyPointsFillTheirShareAndTheOverflow) {
    std::vector<db::MeetingNote> notes;
    // With no actions in the way, the key points may use all 60 lines of the main list. That
    // leaves ten for the block of older notes.
    for (int i = 0; i < 70; ++i) notes.push_back(note(nid(i), fmt::format("point {}", i)));
    const auto state = build_live_note_state(notes, std::nullopt, {});

    std::string want;
    // The newest 60 notes, 10 to 69, are chosen, but written oldest first.
    for (int i = 10; i < 70; ++i) want += fmt::format("[{}] (key-point) point {}\n", handle(i), i);
    want += kAlsoActive;
    // The overflow block runs the other way, from the newest of the remaining notes, 9, down to 0.
    for (int i = 9; i >= 0; --i) want += fmt::format("[{}] (key-point) point {}\n", handle(i), i);
    EXPECT_EQ(state.text, want);
    ASSERT_EQ(state.handles.size(), 70u);
    // Notes in the overflow block can be addressed like the ones in the main list.
    for (int i = 0; i < 70; ++i) EXPECT_EQ(state.handles.at(handle(i)).note_id, nid(i));
}

TEST(LiveNoteState, AlsoActiveStopsAtTwentyLines) {
    std::vector<db::MeetingNote> notes;
    // 90 notes: 60 fill the main list, 20 go to the block, and the oldest ten are not shown.
    for (int i = 0; i < 90; ++i) notes.push_back(note(nid(i), "p"));
    const auto state = build_live_note_state(notes, std::nullopt, {});
    const auto block = state.text.substr(state.text.find(kAlsoActive) + kAlsoActive.size());
    EXPECT_EQ(split(block, '\n').size(), 21u);   // 20 lines and the empty piece after the last
    // The block starts with the newest note that the main list left out: 89 down to 30 are in the
    // main list, so 29 comes next.
    EXPECT_TRUE(block.starts_with(fmt::format("[{}]", handle(29))));
    // 60 + 20 handles. A note that is not shown, such as 9, has none, so a reply cannot refer to
    // it.
    EXPECT_EQ(state.handles.size(), 80u);
    EXPECT_FALSE(state.handles.contains(handle(9)));
}

TEST(LiveNoteState, LongNotesMeetTheByteBudgets) {
    // 200 two-byte characters per note: 419 budget bytes a line, so 28 fit the key-point share
    // and 19 more the rest of the 20000; the older ones show 140 characters each, 4 within
    // the block's 1500 bytes.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
    std::vector<db::MeetingNote> notes;
    for (int i = 0; i < 60; ++i) notes.push_back(note(nid(i), accented));
    const auto state = build_live_note_state(notes, std::nullopt, {});

    const auto also = state.text.find(kAlsoActive);
    ASSERT_NE(also, std::string::npos);
    // This is a view into state.text, not a copy; state has to outlive its use.
    const auto main_lines = split(std::string_view(state.text).substr(0, also), '\n');
    // 47 lines of 419 are 19693 budget bytes, and a 48th would make 20112, over the 20000. The
    // extra piece is the empty one after the last newline.
    EXPECT_EQ(main_lines.size(), 47u + 1);
    // The main list holds the newest 47 of the 60 notes, so the oldest in it is number 13.
    EXPECT_TRUE(main_lines.front().starts_with(fmt::format("[{}]", handle(13))));

    std::string cut;
    for (int i = 0; i < 140; ++i) cut += "\xC3\xA9";
    std::string want(kAlsoActive);
    // A line here is 25 bytes of handle and kind, 280 of text and a newline, so 306. With the 58
    // bytes of the heading, four lines make 1282; a fifth would bring the block to 1588. The cut
    // texts get no dots.
    for (int i = 12; i >= 9; --i) want += fmt::format("[{}] (key-point) {}\n", handle(i), cut);
    EXPECT_EQ(state.text.substr(also), want);
    EXPECT_LE(want.size(), 1500u);
    // 47 in the main list and 4 in the block; notes 0 to 8 have no handle.
    EXPECT_EQ(state.handles.size(), 51u);
}

TEST(LiveNoteState, ActionsTakeWhatTheKeyPointsLeave) {
    // 3 key points leave 33 lines of their share unused: 24 + 33 = 57 action lines fit.
    std::vector<db::MeetingNote> notes;
    for (int i = 0; i < 3; ++i) notes.push_back(note(nid(i), "kp"));
    // 70 actions compete for 57 lines. The newest win, so 113 to 169 are in the main list.
    for (int i = 100; i < 170; ++i) notes.push_back(note(nid(i), "act", R"(["ai","action-item"])"));
    const auto state = build_live_note_state(notes, std::nullopt, {});
    // Cuts off the block of older notes, which would otherwise add to the line count.
    const auto main = std::string_view(state.text).substr(0, state.text.find(kAlsoActive));
    // 57 actions and 3 key points fill the 60 lines, plus the empty piece after the last newline.
    EXPECT_EQ(split(main, '\n').size(), 60u + 1);
    EXPECT_TRUE(main.starts_with(fmt::format("[{}] (action-item) act\n", handle(113))));
    EXPECT_TRUE(main.ends_with(fmt::format("[{}] (key-point) kp\n", handle(2))));
}

TEST(LiveNoteState, IdsSharingEightCharactersGetALongerHandle) {
    // Both ids begin with the same eight characters and differ right after the first hyphen.
    const std::string a = "abcdef12-3456-4aaa-8aaa-aaaaaaaaaaaa";
    const std::string b = "abcdef12-9999-4bbb-8bbb-bbbbbbbbbbbb";
    const auto state = build_live_note_state({note(a, "one"), note(b, "two")}, std::nullopt, {});
    // The first note listed takes the short handle. The second gets four more characters of its
    // id, with the hyphen left out. A handle therefore has to be looked up in the map, not matched
    // as a prefix of an id.
    EXPECT_EQ(state.text, "[k_abcdef12] (key-point) one\n[k_abcdef129999] (key-point) two\n");
    EXPECT_EQ(state.handles.at("k_abcdef12").note_id, a);
    EXPECT_EQ(state.handles.at("k_abcdef129999").note_id, b);

    // The same in the "Also active" block: 61 notes, the two oldest share their start.
    std::vector<db::MeetingNote> notes{note(a, "one"), note(b, "two")};
    // The 60 newer notes fill the main list and push both of these into the overflow block.
    for (int i = 0; i < 60; ++i) notes.push_back(note(nid(i), "p"));
    const auto older = build_live_note_state(notes, std::nullopt, {});
    EXPECT_TRUE(older.text.ends_with(
        fmt::format("{}[k_abcdef12] (key-point) two\n[k_abcdef123456] (key-point) one\n", kAlsoActive)));
    // The block lists newer notes first, so here the second note takes the short handle and the
    // first gets the long one, the reverse of the case above. Which note a handle means depends on
    // the state text it was shown in.
    EXPECT_EQ(older.handles.at("k_abcdef12").note_id, b);
    EXPECT_EQ(older.handles.at("k_abcdef123456").note_id, a);
}

TEST(LiveNoteState, SettledTopicsAreTheLastTwelveWithinTheirBytes) {
    std::vector<SettledTopic> settled;
    // The name has a newline inside and the summary spaces around it; each topic must still come
    // out as one tidy line.
    for (int i = 0; i < 15; ++i) settled.push_back({fmt::format("Topic\n{}", i), fmt::format(" done {} ", i)});
    std::string want(kSettled);
    // Of 15 topics the last twelve, 3 to 14, are kept, in their original order.
    for (int i = 3; i < 15; ++i) want += fmt::format("- Topic {}: done {}\n", i, i);
    const auto state = build_live_note_state({}, std::nullopt, settled);
    EXPECT_EQ(state.text, want);
    // Settled topics are there to be read: they get no handle, so a reply cannot change them.
    EXPECT_TRUE(state.handles.empty());

    // 200-byte summaries: the header and 6 lines of 209 bytes stay within 1500, a seventh would not.
    std::vector<SettledTopic> long_ones(12, {"Name", std::string(200, 's')});
    // Heading and six lines are 64 + 6 * 209 = 1318 bytes; a seventh line would make 1527.
    const auto big = build_live_note_state({}, std::nullopt, long_ones);
    // The pieces are the empty one before the leading newline, the heading, six lines, and the
    // empty one after the last newline.
    EXPECT_EQ(split(big.text, '\n').size(), 2u + 1 + 6);
    EXPECT_LE(big.text.size(), 1500u);

    // Notes first, then the settled block.
    const auto both = build_live_note_state({note(nid(1), "p")}, std::nullopt, {{"A", "B"}});
    // The newline that opens the heading leaves one blank line between the notes and the block.
    EXPECT_EQ(both.text, fmt::format("[{}] (key-point) p\n{}- A: B\n", handle(1), kSettled));
}

// ---- topic collectors ------------------------------------------------------------------------

TEST(TopicCollectors, SettledEndedAndCurrentKeyPoints) {
    // Entries in several states of completeness: a full one, one still open with nulls, one
    // without a name, one with wrong types and a blank summary, and one that is not an object.
    const std::vector<json> topics{
        {{"topic_name", " Budget "}, {"summary", " Agreed \n"}, {"end_time", 10.0}},
        {{"topic_name", "Open"}, {"summary", nullptr}, {"end_time", nullptr}},
        {{"summary", "No name"}, {"end_time", 3}},
        {{"topic_name", 7}, {"summary", "   "}},
        json::array(),
    };
    // A summary with text is what makes a topic settled. A missing name becomes "(topic)", and
    // both parts are trimmed.
    EXPECT_EQ(settled_topic_pairs(topics),
              (std::vector<SettledTopic>{{"Budget", "Agreed"}, {"(topic)", "No name"}}));
    // A numeric end_time, whole or fractional, marks a topic as ended, and a null does not. The
    // result points into topics, so this compares addresses, and the pointers hold just as long as
    // the vector is left unchanged.
    EXPECT_EQ(ended_topics(topics), (std::vector<const json*>{&topics[0], &topics[2]}));

    // Narrower than the live scope: note 6 has no topic and would be live, but it is not a key
    // point of "t1". The sealed note, the decision, the meeting document and the notes with no
    // usable "ai" tag drop out too.
    const std::vector<db::MeetingNote> notes{
        note("1", "kp", R"(["ai","key-point"])", std::nullopt, "t1"),
        note("2", "sealed", R"(["ai"])", "sealed", "t1"),
        note("3", "decision", R"(["ai","decision"])", "active", "t1"),
        note("4", "other topic", R"(["ai"])", "active", "t2"),
        note("5", "no ai", R"(["key-point"])", "active", "t1"),
        note("6", "no topic", R"(["ai"])"),
        note("7", "document", R"(["ai","meeting-document"])", "active", "t1"),
        note("8", "bad tags", "[ai]", "active", "t1"),
        note("9", "second", R"(["ai"])", "active", "t1"),
    };
    std::vector<std::string> ids;
    // The returned pointers refer to elements of notes; the ids are copied out in the order given.
    for (const auto* n : current_topic_key_points(notes, "t1")) ids.push_back(n->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "9"}));
}

// ---- reply reading -------------------------------------------------------------------------

NoteOp upsert(std::string kind, std::optional<std::string> id, json payload) {
    // An upsert carries the source object as its payload, so comparing two operations also checks
    // that nothing in it was changed or lost.
    return {.type = NoteOp::Type::Upsert, .kind = std::move(kind), .id = std::move(id), .payload = std::move(payload)};
}
// Kind and payload keep their defaults, so a collected resolve that filled either of them would
// not compare equal.
NoteOp resolve(std::string id) { return {.type = NoteOp::Type::Resolve, .id = std::move(id)}; }

// A parsed reply and the operations expected from it, in order.
struct OpsCase {
    const char* name;
    json reply;
    std::vector<NoteOp> want;
};
// Prints the case's name when a case fails.
void PrintTo(const OpsCase& c, std::ostream* os) { *os << c.name; }
class NoteOperations : public ::testing::TestWithParam<OpsCase> {};

TEST_P(NoteOperations, ReadTheReply) { EXPECT_EQ(collect_note_operations(GetParam().reply), GetParam().want); }

// These objects are constants because each serves twice, as an operation in the reply and as the
// payload expected back unchanged. Here the capital letter matters: "Resolve" is not the word
// "resolve", so the operation is read as an upsert.
const json kResolveUpper = {{"op", "Resolve"}, {"id", "k_1"}};
// An id of "NULL", in either letter case, means no id, so this becomes a new note.
const json kNullId = {{"id", "NULL"}, {"kind", "decision"}, {"text", "t"}};
// The id is trimmed, the kind is not.
const json kKindAsWritten = {{"op", "refine"}, {"kind", " decision "}, {"id", " k_2 "}, {"text", "t"}};
// Numbers where strings belong count as absent: the kind falls back to "key-point" and the id to
// none.
const json kNoKind = {{"kind", 3}, {"id", 5}};

// An operations array decides alone, even when empty; just when the key holds something else are
// the older arrays read, as topics, decisions, actions and questions in that order. There a topic
// without a name becomes "Discussion: ...", one with empty content and entries of the wrong type
// are skipped, and actions pass through as they are. Decisions are trimmed, but a topic's content
// is not, hence the two spaces in "Risks:  late ". A reply that is not an object gives no
// operations.
INSTANTIATE_TEST_SUITE_P(
    Replies, NoteOperations,
    ::testing::Values(
        OpsCase{"empty_operations_win_over_older_arrays",
                {{"operations", json::array()}, {"new_decisions", {"Ship it"}}}, {}},
        OpsCase{"capital_resolve_is_an_upsert", {{"operations", {kResolveUpper}}},
                {upsert("key-point", "k_1", kResolveUpper)}},
        OpsCase{"resolve_without_id_is_nothing", {{"operations", {{{"op", "resolve"}}}}}, {}},
        OpsCase{"resolve_words",
                {{"operations",
                  {{{"op", "dismiss"}, {"id", " k_2 "}}, {{"op", "remove"}, {"id", "k_3"}},
                   {{"op", "delete"}, {"id", "k_4"}}, {{"op", "resolve"}, {"id", "null"}}}}},
                {resolve("k_2"), resolve("k_3"), resolve("k_4")}},
        OpsCase{"null_id_is_a_new_note", {{"operations", {kNullId}}}, {upsert("decision", std::nullopt, kNullId)}},
        OpsCase{"kind_as_written_id_trimmed", {{"operations", {kKindAsWritten}}},
                {upsert(" decision ", "k_2", kKindAsWritten)}},
        OpsCase{"wrong_types_take_defaults", {{"operations", {kNoKind}}}, {upsert("key-point", std::nullopt, kNoKind)}},
        OpsCase{"older_shape",
                {{"operations", "not an array"},
                 {"new_topics",
                  {{{"content", "budget talk"}}, {{"name", "Hiring"}, {"content", ""}}, "bad",
                   {{"name", "Risks"}, {"content", " late "}}}},
                 {"new_decisions", {" Ship friday ", "", 3}},
                 {"new_actions", {{{"task", "send deck"}}, "call Bob"}},
                 {"new_questions", {"Who owns QA?", "  "}}},
                {upsert("key-point", std::nullopt, {{"text", "Discussion: budget talk"}}),
                 upsert("key-point", std::nullopt, {{"text", "Risks:  late "}}),
                 upsert("decision", std::nullopt, {{"text", "Ship friday"}}),
                 upsert("action-item", std::nullopt, {{"task", "send deck"}}),
                 upsert("action-item", std::nullopt, "call Bob"),
                 upsert("key-point", std::nullopt, {{"text", "Question: Who owns QA?"}})}},
        OpsCase{"reply_an_array", json::array({{{"op", "resolve"}, {"id", "k_1"}}}), {}},
        OpsCase{"reply_a_string", "operations", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SalvageTickJson, KeepsTheCompleteOperationsOfACutReply) {
    // The reply ends inside its third operation. The first two have braces, a bracket, escaped
    // quotes and an escaped backslash inside strings, so a scan that counts braces without
    // following strings would end an object in the wrong place.
    const std::string cut =
        R"({"topic_status": "new", "operations": [)"
        R"({"op": "upsert", "kind": "key-point", "text": "a } brace and ] bracket"},)"
        R"({"op": "resolve", "id": "k_1", "text": "say \"done}\" \\"},)"
        R"({"op": "upsert", "text": "cut he)";
    const auto salvaged = salvage_truncated_tick_json(cut);
    ASSERT_TRUE(salvaged);
    // The result is a new object with an operations key, so it can go through the same readers as
    // a complete reply.
    EXPECT_EQ(*salvaged, json::parse(R"({"operations": [
        {"op": "upsert", "kind": "key-point", "text": "a } brace and ] bracket"},
        {"op": "resolve", "id": "k_1", "text": "say \"done}\" \\"}]})"));
    // Nothing else of the reply is read: the topic status of a salvaged reply is the default.
    EXPECT_FALSE(topic_is_new(*salvaged));
    // The salvaged object gives one upsert and one resolve; the cut third operation leaves no
    // trace.
    EXPECT_EQ(collect_note_operations(*salvaged).size(), 2u);
}

TEST(SalvageTickJson, FindsNothingToSave) {
    // Each text lacks something different, and the answer is no value rather than an object with
    // an empty list, so a caller can tell that nothing was saved.
    for (const char* text : {
             R"({"topic": "x")",                              // no operations key
             R"({"operations": )",                            // no array
             R"({"operations": [)",                           // nothing after the bracket
             R"({"operations": [{"op": "upsert", "text": )",  // no complete object
             R"({"operations": [{"op": upsert}, )",           // complete but not JSON
             R"({"operations": []})",                         // an empty array
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(salvage_truncated_tick_json(text));
    }
    // The array's end ends the scan: objects after it are not operations.
    EXPECT_EQ(salvage_truncated_tick_json(R"({"operations": [{"a": 1}], "x": {"b": 2}})"),
              json::parse(R"({"operations": [{"a": 1}]})"));
}

TEST(SalvageTickJson, EveryByteCutOfANonAsciiReply) {
    const std::string reply = R"({"operations": [{"op": "upsert", "text": "Caf\u00e9 \u2192 ok"},)"
                              "{\"op\": \"upsert\", \"text\": \"Z\xC3\xBCrich \xE2\x82\xAC 5\"},"
                              R"({"op": "resolve", "id": "k_1"}]})";
    std::size_t most = 0;
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        SCOPED_TRACE(n);
        const auto salvaged = salvage_truncated_tick_json(std::string_view(reply).substr(0, n));
        // No salvage counts as zero operations, which lets the comparison below start from the
        // empty cut.
        const std::size_t ops = salvaged ? collect_note_operations(*salvaged).size() : 0;
        // The count may just stay or grow as bytes are added, going from 0 to 3 as each object
        // gets its closing brace.
        EXPECT_GE(ops, most) << "a longer cut never saves less";
        most = ops;
    }
    // At full length the reply is valid JSON, and salvaging it yields all three operations.
    EXPECT_EQ(most, 3u);
    // Note texts cut anywhere still give a note state.
    const std::string text = "Z\xC3\xBCrich \xE2\x82\xAC 5 \xF0\x9F\x92\xB6";
    // The cuts include the empty text and ones that end inside a character. The note must still be
    // listed and get its handle.
    for (std::size_t n = 0; n <= text.size(); ++n)
        EXPECT_EQ(build_live_note_state({note(nid(1), text.substr(0, n))}, std::nullopt, {}).handles.size(), 1u);
}

TEST(TickReply, TopicChangeSummaryAndDrift) {
    struct Case {
        json reply;
        bool is_new;
        std::optional<std::string> summary;
        std::optional<std::string> drift;
    };
    // The text used when the model answers with a bare true instead of saying what has changed.
    const std::string fixed = "the model flagged that the target no longer matches the discussion (no detail given)";
    // A topic_status string decides before new_topic, which is read when the status is not a
    // string and must be a real boolean, not "true". Code fences are stripped from a summary
    // before it is compared with words such as "N/A". For the drift, "None" and "FALSE" mean none,
    // true gives the fixed text, and the number 1 is ignored. An array or string reply gives the
    // defaults.
    const std::vector<Case> cases{
        {{{"topic_status", " NEW "}}, true, std::nullopt, std::nullopt},
        {{{"topic_status", "continue"}, {"new_topic", true}}, false, std::nullopt, std::nullopt},
        {{{"topic_status", 1}, {"new_topic", true}}, true, std::nullopt, std::nullopt},
        {{{"new_topic", "true"}}, false, std::nullopt, std::nullopt},
        {{{"sealed_topic_summary", "``` N/A ```"}}, false, std::nullopt, std::nullopt},
        {{{"sealed_topic_summary", "``````We chose Acme```"}}, false, "We chose Acme", std::nullopt},
        {{{"sealed_topic_summary", " NULL "}}, false, std::nullopt, std::nullopt},
        {{{"sealed_topic_summary", nullptr}}, false, std::nullopt, std::nullopt},
        {{{"target_drift", "None"}}, false, std::nullopt, std::nullopt},
        {{{"target_drift", " FALSE "}}, false, std::nullopt, std::nullopt},
        {{{"target_drift", true}}, false, std::nullopt, fixed},
        {{{"target_drift", false}}, false, std::nullopt, std::nullopt},
        {{{"target_drift", 1}}, false, std::nullopt, std::nullopt},
        {{{"target_drift", " Now about hiring "}}, false, std::nullopt, "Now about hiring"},
        {json::array({"topic_status", "new"}), false, std::nullopt, std::nullopt},
        {json("new"), false, std::nullopt, std::nullopt},
    };
    // Each reply goes through all three readers, so a case also shows that one field does not leak
    // into another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        EXPECT_EQ(topic_is_new(c.reply), c.is_new);
        EXPECT_EQ(extract_sealed_topic_summary(c.reply), c.summary);
        EXPECT_EQ(extract_target_drift(c.reply), c.drift);
    }
}

TEST(TickReply, TagsOfANewNote) {
    // Compared as text, without spaces, because a note stores its tags as a JSON string.
    EXPECT_EQ(tags_for_note_kind("decision"), R"(["ai","decision"])");
    EXPECT_EQ(tags_for_note_kind("action-item"), R"(["ai","action-item"])");
    // The kind must match exactly: "Decision" with a capital, an empty kind and an unknown one all
    // become key points, so a new note always gets a kind the live scope can handle.
    for (const char* kind : {"key-point", "Decision", "", "question"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(tags_for_note_kind(kind), R"(["ai","key-point"])");
    }
}

// ---- contract context ----------------------------------------------------------------------

db::TranscriptSegment row(double start, std::string text, std::string speaker = "You") {
    // Sets just the three fields that the opening context is tested with.
    db::TranscriptSegment r;
    r.start_time_seconds = start;
    r.text = std::move(text);
    r.speaker = std::move(speaker);
    return r;
}

TEST(MeetingContractContext, OpeningRows) {
    // A row at exactly 150.0 seconds still belongs to the opening, one at 150.5 does not. The row
    // at 10 seconds stays last: rows keep the order in which they are given and are not sorted by
    // time.
    EXPECT_EQ(build_meeting_contract_context("Acme renewal", {row(0, "hi"), row(150.0, "edge"), row(150.5, "late"),
                                                              row(10, "again", "Speaker 2")}),
              "=== Meeting ===\nAcme renewal\n\n=== Opening transcript ===\nYou: hi\nYou: edge\nSpeaker 2: again");

    // No row falls within the first 150 seconds, as when the recording starts late. The first 12
    // of the 15 rows then stand in for the opening.
    std::vector<db::TranscriptSegment> late;
    for (int i = 0; i < 15; ++i) late.push_back(row(200.0 + i, fmt::format("r{}", i)));
    std::string want = "=== Opening transcript ===\n";
    for (int i = 0; i < 12; ++i) want += fmt::format("{}You: r{}", i ? "\n" : "", i);
    // An empty title leaves out the whole meeting section, heading included.
    EXPECT_EQ(build_meeting_contract_context("", late), want);

    // Without rows the transcript heading is still written, with nothing under it.
    EXPECT_EQ(build_meeting_contract_context("", {}), "=== Opening transcript ===\n");
}

TEST(MeetingContractContext, OpeningCutOnACharacterBoundary) {
    // "You: " and 1000 three-byte characters: the 2400-byte cut falls inside one.
    std::string text;
    // 5 + 3000 bytes, well over the limit of 2400.
    for (int i = 0; i < 1000; ++i) text += "\xE2\x82\xAC";
    const auto context = build_meeting_contract_context("", {row(0, text)});
    // Takes off the heading, which does not count towards the limit.
    const std::string opening = context.substr(std::string_view("=== Opening transcript ===\n").size());
    // "You: " takes 5 of the 2400 bytes, and 2395 / 3 gives 798 whole characters, so 2394 bytes.
    // The opening is 2399 bytes long, as byte 2400 would be the first of a split character.
    EXPECT_EQ(opening.size(), 5u + 2395 / 3 * 3);
    EXPECT_TRUE(is_valid_utf8(opening));
}

}  // namespace
}  // namespace qv::meeting
