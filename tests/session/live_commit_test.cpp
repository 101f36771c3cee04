// The one door of live rows on a real SQLite file through the real span commit and arbiter:
// which rows are bounded and how their pieces are numbered, the lane of a row, a rejected
// bounding, the page events, the sync client and the shadow file; and the helpers that decide
// where a live commit ends.
#include "session/live_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/page_event_counters.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "diarization/diarization_switches.h"
#include "diarization/oracle.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"

namespace qv::session {
namespace live_commit_test {

namespace fs = std::filesystem;
namespace oracle = diarization::oracle;
using Tokens = std::vector<TokenTiming>;
using nlohmann::json;
using nlohmann::ordered_json;

// The direct commits in these tests carry this source. The failure log prints it by name, so the
// expected lines there contain source=initial_insert_turn_stream.
constexpr WriteSource kSource = WriteSource::initial_insert_turn_stream;

// A word's text starts with a space and punctuation has none. row_of joins the texts without a
// separator, so " Friday" and "." become "Friday." in the row.
TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    return TokenTiming{.text = std::move(text), .start = start, .end = end, .prob = prob};
}

// Capitalised four-word sentences of `length` seconds each, all different.
Tokens sentences(std::size_t count, double length) {
    // Sentences are picked by s % 5, so a count above five would start to repeat them; the tests
    // ask for five at most.
    static const std::vector<std::vector<const char*>> kSentences = {
        {" We", " met", " at", " noon."},     {" The", " plan", " looks", " fine."},
        {" Send", " it", " to", " Ana."},    {" Budget", " comes", " up", " next."},
        {" Nobody", " objected", " so", " far."}};
    Tokens out;
    // The four words share the sentence evenly and leave no gaps. With a length of 4.0 a word
    // lasts 1 s, sentences start at 0, 4 and 8, and a row of three ends at 12.0.
    const double each = length / 4.0;
    for (std::size_t s = 0; s < count; ++s)
        for (std::size_t w = 0; w < 4; ++w) {
            // Taken from the indexes and not from a running sum, so rounding does not build up
            // along the row. For length 3.34 the third sentence starts at 6.68 and the last word
            // ends at about 10.02.
            const double start = length * static_cast<double>(s) + each * static_cast<double>(w);
            out.push_back(tok(kSentences[s % kSentences.size()][w], start, start + each));
        }
    return out;
}

// Derives text, times, label and lane from the tokens and the index: 2 gives "Speaker 2" on
// system, 0 gives "You" on microphone, -1 gives "(pending)" on system. Expected log lines with
// seq=7 rely on the default sequence number.
Segment row_of(Tokens tokens, std::uint32_t seq = 7, std::int32_t index = 2) {
    Segment s;
    s.sequence_number = seq;
    s.speaker = index > 0 ? fmt::format("Speaker {}", index) : index == 0 ? "You" : "(pending)";
    s.speaker_index = index;
    // The row's own lane follows the index, while commit takes a separate source argument. A row
    // of index 0 committed as "system" therefore disagrees with itself, which two tests use to get
    // a refusal.
    s.audio_source = index == 0 ? "microphone" : "system";
    s.tokens = std::move(tokens);
    for (const auto& t : s.tokens) s.text += t.text;
    // Drops the leading space of the first word. If the text is empty or all spaces,
    // find_first_not_of returns npos and erase clears the string.
    s.text.erase(0, s.text.find_first_not_of(' '));
    // front() and back() are undefined on an empty vector, so a row without tokens keeps the
    // default times of Segment.
    if (!s.tokens.empty()) {
        s.start_time_seconds = s.tokens.front().start;
        s.end_time_seconds = s.tokens.back().end;
    }
    s.confidence = 0.9;
    s.is_final = true;
    // Runs last, when text, tokens and times are in place. A test that changes the text or the end
    // afterwards keeps the features computed here.
    transcription::populate_segment_text_features(s);
    return s;
}

// Records what the workspace sync client is asked to send.
class RecordingSync final : public WorkspaceSync {
public:
    Status start_session(std::optional<std::string>, std::optional<std::vector<std::string>>) override {
        return {};
    }
    Status end_session() override { return {}; }
    // Notes the text first and then fails, so a test sees what was handed over and also that a
    // failed send stops neither the storing nor the events of the row.
    Status send_segment(const Segment& row) override {
        sent.push_back(row.text);
        return fail("Not connected");
    }
    Status send_highlight(std::string_view, std::string_view, std::optional<std::string_view>, std::int64_t) override {
        return fail("Not connected");
    }
    // Stays false, yet the tests expect rows in `sent`: the commit must hand rows over without a
    // connection.
    bool is_connected() const override { return false; }
    std::vector<std::string> sent;
};

// Members are built in declaration order and destroyed in reverse: the folder and the event
// recorder exist before the state that is given them, and the state is gone before they are.
struct LiveCommitTest : ::testing::Test {
    test::TempDir dir{"live-commit"};
    test::RecordedEvents events;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();
    std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
    // Puts default-constructed switches in force for each test. A test can lay its own change over
    // them for its scope, as the bounding test does with live_spans.
    test::ScopedSwitches<diarization::DiarizationSwitches> spans{diarization::DiarizationSwitches{}};
    test::LogCapture logs{true};

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // session row.
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        oracle::begin_session(sid);
        state->sync_client.set(sync);
        // The counter is shared by the whole process and would carry over from an earlier test;
        // the tests compare it with exact numbers.
        page_events::EMIT_TRANSCRIPT_SEGMENT.store(0);
    }
    void TearDown() override { oracle::end_session(); }

    // Takes the row by value, so a caller may pass the same row again after changing it. With
    // announce false a default-constructed CommitAnnouncements is passed in place of kAnnounceAll.
    void commit(Segment row, std::string_view source = "system", bool announce = true) {
        commit_segment_span_aware(*state, &events, sid, std::move(row), source, kSource,
                                  announce ? kAnnounceAll : CommitAnnouncements{});
    }
    // "seq|speaker|index|source|text" of the session's rows, by sequence number.
    std::vector<std::string> rows() {
        // Children of a split share their parent's sequence number, so id breaks the tie. In SQL a
        // NULL column would turn the whole joined string into NULL.
        return test::texts(state->db, fmt::format("SELECT sequence_number || '|' || speaker || '|' || speaker_index || "
                                                  "'|' || audio_source || '|' || text FROM segments WHERE "
                                                  "session_id = '{}' ORDER BY sequence_number, id",
                                                  sid));
    }
    std::vector<std::string> shadow_lines() {
        // A file that is not there fails to open and yields an empty list, just as an empty file
        // does. A test that needs to tell them apart must check that the file exists.
        std::ifstream in(shadow_file_path(dir.path(), sid));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(LiveCommitTest, OnlyLongSystemRowsOfSeveralTokensAreBounded) {
    struct Case {
        const char* name;
        Segment row;
        std::string_view source;
        double end;   // the row's end; its start is 0
        std::size_t want_rows;
    };
    // Rows otherwise stored whole, so that only the bounding cuts them.
    test::ScopedSwitches whole(&diarization::DiarizationSwitches::live_spans, false);
    // Three sentences over 10.02 s: the row's own times decide whether it is bounded.
    const Tokens three = sentences(3, 3.34);
    // The cap is 10 s and belongs to the unbounded side: 10.0 stays one row, 10.01 becomes three.
    // The other two last 25 s, well past the cap, so the microphone lane or the single token is
    // what keeps them whole.
    const Case cases[] = {
        {"exactly_the_cap", row_of(three), "system", 10.0, 1},
        {"just_past_the_cap", row_of(three), "system", 10.01, 3},
        {"microphone", row_of(sentences(5, 5.0), 7, 0), "microphone", 25.0, 1},
        {"one_token", row_of({tok(" Hello.", 0.0, 25.0)}), "system", 25.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one session and sequence number 7, and the check counts the rows of the
        // table, so leftovers would add to the next case.
        ASSERT_TRUE(db::delete_segments_for_session(state->db, sid));
        logs.clear();
        Segment row = c.row;
        // Set after row_of, which had put the last token's end, about 10.02, here. The tokens
        // still run to that time in both cap cases.
        row.end_time_seconds = c.end;
        commit(std::move(row), c.source);
        EXPECT_EQ(rows().size(), c.want_rows);
        // The split is logged once for the row, not once for each piece.
        EXPECT_EQ(logs.lines_starting("[lane] split long system row").size(), c.want_rows > 1 ? 1u : 0u);
    }

    // A system-audio row of the microphone's index is never bounded; the insert refuses it.
    logs.clear();
    commit(row_of(sentences(5, 5.0), 5, 0), "system");
    // The row lasts 25 s, far past the cap, so the missing lane line shows that the index and not
    // the length kept it from being bounded.
    EXPECT_TRUE(logs.lines_starting("[lane]").empty());
    EXPECT_EQ(logs.lines_starting("[live-span] commit failed seq=5 source=initial_insert_turn_stream: ").size(), 1u);
}

TEST_F(LiveCommitTest, TheLaneComesFromTheSourceOrElseTheIndex) {
    struct Case {
        std::string_view source;
        std::int32_t index;
        const char* stored;
    };
    std::uint32_t seq = 1;
    // The source is compared without outer spaces and case. "speakers" names no lane, so the index
    // decides: 3 gives system, 0 gives microphone.
    for (const Case c : {Case{" SYSTEM ", 2, "system"}, Case{"speakers", 3, "system"},
                         Case{"speakers", 0, "microphone"}, Case{"Microphone", 0, "microphone"}}) {
        SCOPED_TRACE(c.source);
        Segment row = row_of({tok(" Fine", 1.0, 1.3), tok(" thanks.", 1.3, 1.7)}, seq, c.index);
        // A value that matches no lane shows that the row's own field is not what gets stored.
        row.audio_source = "garbage";
        commit(std::move(row), c.source);
        EXPECT_EQ(
            test::text_of(state->db, fmt::format("SELECT audio_source FROM segments WHERE sequence_number = {}", seq)),
            c.stored);
        // Events pile up over the cases, so back() is the one just sent. It must carry the lane
        // that was stored, not "garbage".
        EXPECT_EQ(json::parse(events.named("transcript:segment").back().second)["audio_source"], c.stored);
        ++seq;
    }
}

TEST_F(LiveCommitTest, BoundedPiecesNumberOnFromTheRow) {
    // The counter stands below the row's own number 41. The first piece keeps 41, the next two
    // take 42 and 43, and the counter must end at 44, one past the last piece.
    state->next_sequence_number.store(40);
    commit(row_of(sentences(3, 4.0), 41));
    EXPECT_EQ(rows(), (std::vector<std::string>{"41|Speaker 2|2|system|We met at noon.",
                                                "42|Speaker 2|2|system|The plan looks fine.",
                                                "43|Speaker 2|2|system|Send it to Ana."}));
    EXPECT_EQ(state->next_sequence_number.load(), 44);
    EXPECT_TRUE(logs.contains("[lane] split long system row seq=41 into 3 bounded rows (cap=10.0s)"));
    // From here each piece counts as a row of its own: three events, three counted emits, three
    // shadow lines and three sends.
    EXPECT_EQ(events.named("transcript:segment").size(), 3u);
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_SEGMENT.load(), 3u);
    EXPECT_EQ(shadow_lines().size(), 3u);
    EXPECT_EQ(sync->sent.size(), 3u);
}

TEST_F(LiveCommitTest, ARejectedBoundingCommitsTheRowWhole) {
    // The first three words have no length and the fourth starts with them: the piece they
    // would make has no duration.
    const Tokens tokens = {tok(" one", 0, 0), tok(" two", 0, 0), tok(" three", 0, 0), tok(" four", 0, 13),
                           tok(" five", 13, 13.5), tok(" six", 13.5, 14)};
    // The row lasts 14 s, past the cap. The single cut before token 3 would leave tokens 0 to 2,
    // which all run from 0 to 0, as the first piece; the range 0..3 in the log leaves out its end.
    commit(row_of(tokens));
    EXPECT_TRUE(logs.contains("[lane] max-duration split rejected seq=7 points=1 err=split child has non-positive "
                              "duration for token range 0..3"));
    EXPECT_EQ(rows(), std::vector<std::string>{"7|Speaker 2|2|system|one two three four five six"});
    EXPECT_EQ(state->next_sequence_number.load(), 1) << "no number taken";
}

TEST_F(LiveCommitTest, AWholeRowIsAnnouncedSentAndShadowed) {
    Segment row = row_of({tok(" Hello", 1.5, 1.8), tok(" there.", 1.8, 2.25)});
    commit(row);
    const auto sent = events.named("transcript:segment");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as raw text, so key order and number format are fixed too: times appear here as 1.5
    // and 2.25, but with three decimals in the shadow line.
    EXPECT_EQ(
        sent[0].second,
        R"({"sequence_number":7,"speaker":"Speaker 2","speaker_index":2,"audio_source":"system","text":"Hello there.",)"
        R"("start_time_seconds":1.5,"end_time_seconds":2.25,"confidence":0.9,"is_final":true})");
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_SEGMENT.load(), 1u);
    EXPECT_EQ(sync->sent, std::vector<std::string>{"Hello there."});
    // "cluster" holds the speaker index and "tokens" the number of tokens, here 2.
    EXPECT_EQ(shadow_lines(),
              std::vector<std::string>{R"({"cluster":2,"start":1.500,"end":2.250,"tokens":2,"text":"Hello there."})"});
    struct stat st {};
    ASSERT_EQ(::stat(shadow_file_path(dir.path(), sid).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. File and folder must be open to their owner
    // alone, because the file holds spoken text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(shadow_file_path(dir.path(), sid).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Switched off, each announcement stays away; the row is still stored.
    row.sequence_number = 8;
    // A second row in the table beside unchanged counts of 1 shows that storing does not depend on
    // the announcements.
    commit(row, "system", false);
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(events.named("transcript:segment").size(), 1u);
    EXPECT_EQ(sync->sent.size(), 1u);
    EXPECT_EQ(shadow_lines().size(), 1u);
}

TEST_F(LiveCommitTest, ShadowLinesEscapeLikeJsonAndStayOutOfLinks) {
    Segment row = row_of({tok(" Tab", 1.0, 1.2), tok(" quote", 1.2, 1.5)});
    // The text is replaced after row_of, so it no longer matches the tokens, whose count of 2
    // still goes into the line. The space after \x01 matters: a hex digit such as "c" right there
    // would be read as part of the escape.
    row.text = "Tab\there \"q\" back\\slash\x01 caf\u00e9\nend\r";
    commit(row);
    ASSERT_EQ(shadow_lines().size(), 1u);
    const std::string line = shadow_lines()[0];
    EXPECT_EQ(line, "{\"cluster\":2,\"start\":1.000,\"end\":1.500,\"tokens\":2,\"text\":\"Tab\\there \\\"q\\\" "
                    "back\\\\slash\\u0001 caf\u00e9\\nend\\r\"}");
    EXPECT_EQ(json::parse(line)["text"], row.text) << "a JSON reader gets the text back";

    // A link planted at the session's file is not followed.
    const fs::path target = dir.path() / "elsewhere.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // commit runs.
    std::ofstream(target) << "keep\n";
    const std::string other = new_uuid_v4();
    ASSERT_TRUE(db::create_session(state->db, other, std::nullopt));
    // create_symlink throws if the parent folder is missing; the first commit above has already
    // made it. The link must stand before the other session's first commit, which would otherwise
    // create a plain file there.
    fs::create_symlink(target, shadow_file_path(dir.path(), other));
    commit_segment_span_aware(*state, &events, other, row, "system", kSource, kAnnounceAll);
    std::ifstream in(target);
    // The target must be neither appended to nor cut short.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");

    // A session id that is not a UUID names no file.
    ASSERT_TRUE(db::create_session(state->db, "../escape", std::nullopt));
    commit_segment_span_aware(*state, &events, "../escape", row, "system", kSource, kAnnounceAll);
    // Joined to the shadow folder, "../escape.jsonl" would land one level up, in the test's own
    // folder.
    EXPECT_FALSE(fs::exists(dir.path() / "escape.jsonl"));
    std::size_t files = 0;
    // is_regular_file follows a link and is_symlink does not; the || counts an entry once. The two
    // entries are the first session's file and the planted link.
    for (auto& e : fs::directory_iterator(dir.path() / "shadow_iter41")) files += e.is_regular_file() || e.is_symlink();
    EXPECT_EQ(files, 2u);
}

// "We can ship it Friday." from one voice, then "Sounds good to me." from another, with the
// feature rows that make the span commit split it.
TEST_F(LiveCommitTest, ASplitRowIsAnnouncedAsItsChildren) {
    const Tokens tokens = {tok(" We", 10.0, 10.25),    tok(" can", 10.25, 10.5), tok(" ship", 10.5, 10.8),
                           tok(" it", 10.8, 10.95),    tok(" Friday", 10.95, 11.4), tok(".", 11.4, 11.45),
                           tok(" Sounds", 11.7, 12.0), tok(" good", 12.0, 12.2),  tok(" to", 12.2, 12.3),
                           tok(" me.", 12.3, 12.6)};
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        // Tokens 0 to 5, "We" up to the lone ".", belong to voice 1 and tokens 6 to 9 to voice 2.
        const std::int64_t voice = k < 6 ? 1 : 2;
        // Keyed by session, sequence number and token index. The number must be the 7 that row_of
        // gives by default, and the features must be stored before the commit that uses them.
        db::TokenFeatureRecord r{.session_id = sid, .segment_seq = 7, .token_index = static_cast<std::int32_t>(k),
                                 .t_start = tokens[k].start, .t_end = tokens[k].end, .token_text = tokens[k].text};
        r.segmentation = db::SegmentationWindowStats{.dom_speaker = voice, .frames_in_window = 10};
        std::vector<float> emb(4, 0.05f);
        // The voices peak at different places, {0.05, 1, 0.05, 0.05} against {0.05, 0.05, 1,
        // 0.05}. Their cosine is 0.105 / 1.0075, about 0.10, so the change at token 6 is plain.
        emb[static_cast<std::size_t>(voice)] = 1.0f;
        r.plda_whitened_emb = std::move(emb);
        ASSERT_TRUE(state->db.add_token_features(r));
    }
    commit(row_of(tokens));

    // A split row sends one "transcript:split" in place of segment events, so a page does not get
    // the sentence twice.
    ASSERT_TRUE(events.named("transcript:segment").empty());
    const auto split = events.named("transcript:split");
    ASSERT_EQ(split.size(), 1u);
    // ordered_json keeps the keys in the order of the text; plain json sorts them, and the order
    // could not be checked.
    const auto payload = ordered_json::parse(split[0].second);
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"session_id", "parent_segment_id", "parent_sequence_number", "children"}));
    EXPECT_EQ(payload["session_id"], sid);
    EXPECT_EQ(payload["parent_sequence_number"], 7);
    ASSERT_EQ(payload["children"].size(), 2u);
    const auto& second = payload["children"][1];
    keys.clear();
    for (const auto& [k, v] : second.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sequence_number", "split_index", "speaker", "speaker_index",
                                              "audio_source", "text", "start_time_seconds", "end_time_seconds",
                                              "confidence", "is_final", "parent_segment_id", "span_status",
                                              "span_boundary_source", "span_confidence", "span_evidence_json",
                                              "speaker_identity_status"}));
    EXPECT_EQ(payload["children"][0]["span_status"], "clean");
    EXPECT_EQ(payload["children"][0]["speaker_identity_status"], "assigned");
    // The child keeps the parent's number 7; split_index tells it from its sibling.
    EXPECT_EQ(second["sequence_number"], 7);
    EXPECT_EQ(second["split_index"], 1);
    EXPECT_EQ(second["speaker_index"], -1);
    EXPECT_EQ(second["span_status"], "pending_identity") << "clean, but its speaker is not known yet";
    EXPECT_EQ(second["speaker_identity_status"], "pending");
    EXPECT_EQ(second["span_boundary_source"], "EmbeddingShift");
    EXPECT_EQ(second["parent_segment_id"], payload["parent_segment_id"]);
    EXPECT_EQ(second["text"], "Sounds good to me.");
    // The second child is inserted last and so has the highest id. The event must carry the id
    // under which the row is stored.
    EXPECT_EQ(second["id"], test::int_of(state->db, "SELECT max(id) FROM segments"));

    // Counts the children, not the events: two here, although a single event was sent. Sync client
    // and shadow file get the children one by one as well.
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_SEGMENT.load(), 2u);
    EXPECT_EQ(sync->sent, (std::vector<std::string>{"We can ship it Friday.", "Sounds good to me."}));
    ASSERT_EQ(shadow_lines().size(), 2u);
    EXPECT_EQ(shadow_lines()[1],
              R"({"cluster":-1,"start":11.700,"end":12.600,"tokens":4,"text":"Sounds good to me."})");
}

TEST_F(LiveCommitTest, AFailedSpanCommitAnnouncesNothing) {
    // The source argument puts the row on the system lane, where index 0 is refused. The row is
    // short, so the bounding plays no part in the failure.
    commit(row_of({tok(" Hi", 1.0, 1.2), tok(" there.", 1.2, 1.5)}, 5, 0), "system");
    EXPECT_TRUE(
        logs.contains("[live-span] commit failed seq=5 source=initial_insert_turn_stream: speaker_index 0 is invalid "
                      "for system audio lane"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(events.named("transcript:segment").empty());
    EXPECT_TRUE(sync->sent.empty());
    EXPECT_FALSE(fs::exists(shadow_file_path(dir.path(), sid)));
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_SEGMENT.load(), 0u);
}

TEST_F(LiveCommitTest, BufferedRowsAreNumberedLabelledAndCollapsed) {
    // Both rows come in with sequence number 0 and get theirs from this counter: 12 and 13, which
    // leaves it at 14.
    state->next_sequence_number.store(12);
    // The registered name replaces the "Speaker 3" that row_of wrote. A row of index -1 is stored
    // as "(pending)", whatever label it brought.
    state->speaker_registry.set(3, "Dana");
    Segment pending = row_of({tok(" we", 1.0, 1.2), tok(" can", 1.2, 1.4), tok(" go.", 1.4, 1.8)}, 0, -1);
    // The phrase "we can" said three times in a row is stored once, giving "we can go."; the
    // tokens hold it once from the start.
    pending.text = "we can we can we can go.";
    pending.speaker = "whoever";
    flush_buffer_segment_to_db(*state, &events, sid, pending);
    flush_buffer_segment_to_db(*state, &events, sid, row_of({tok(" Right.", 2.0, 2.4), tok(" Yes.", 2.5, 2.8)}, 0, 3));
    EXPECT_EQ(rows(), (std::vector<std::string>{"12|(pending)|-1|system|we can go.", "13|Dana|3|system|Right. Yes."}));
    EXPECT_EQ(state->next_sequence_number.load(), 14);
    EXPECT_EQ(events.named("transcript:segment").size(), 2u);
    EXPECT_EQ(shadow_lines().size(), 2u);
    EXPECT_EQ(test::text_of(state->db, "SELECT speaker FROM segments WHERE sequence_number = 13"), "Dana");
}

TEST(LiveCommitTrimTime, WhereACommitEnds) {
    // The first token is a plain word and the other two end a sentence; the last one has no
    // length.
    const Tokens t = {tok(" so", 1.0, 1.3), tok(" end.", 2.0, 2.4), tok(" yes.", 3.0, 3.0)};
    struct Case {
        const char* name;
        std::vector<double> boundaries;
        std::size_t index;
        double want;
    };
    const double nan = std::nan("");
    // A plain word ends the commit at its boundary, or at its own start, 1.0, when the boundary is
    // missing or NaN. A sentence end takes a boundary after its start, 2.3 > 2.0, but falls back
    // to its end 2.4 when the boundary is 1.9. An index past the tokens gives 0.
    const Case cases[] = {
        {"plain_token_boundary", {1.25, 2.3, 3.1}, 0, 1.25},
        {"plain_token_without_boundary", {}, 0, 1.0},
        {"plain_token_nan_boundary", {nan}, 0, 1.0},
        {"sentence_end_boundary_after_start", {1.25, 2.3, 3.1}, 1, 2.3},
        {"sentence_end_boundary_before_start", {1.25, 1.9, 3.1}, 1, 2.4},
        {"sentence_end_without_end", {1.25, 1.9, 2.9}, 2, 3.0},
        {"past_the_tokens", {}, 3, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(live_commit_trim_time(t, c.boundaries, c.index), c.want);
    }
}

TEST(TailSpeech, NeedsAudibleAudioWellPastTheLastToken) {
    // One second of window from 10.0 s: silence, then loud audio from `loud_from` (window seconds).
    auto window = [](double loud_from, std::size_t total = 16000) {
        std::vector<float> s(total, 0.0f);
        // The sign alternates, so the loud part averages zero and has a level of 0.1. With
        // loud_from 1.0 and 16000 samples the loop never runs and the window stays silent.
        for (std::size_t i = static_cast<std::size_t>(loud_from * 16000); i < total; ++i) s[i] = (i % 2 ? 0.1f : -0.1f);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<float> samples;
        double t, end;
        bool speech;
    };
    // Listening starts 0.08 s after t. For t = 10.62 that leaves 0.3 s of loud audio, which is
    // enough; for t = 10.73 it leaves 0.19 s, which is not. In the 0.2 s case the window runs on
    // to 12.0, so it is the end time, and not a lack of samples, that refuses it.
    const Case cases[] = {
        {"loud_tail", window(0.5), 10.3, 11.0, true},
        {"loud_for_0_3s", window(0.0), 10.62, 11.0, true},
        {"end_exactly_0_2s_after", window(0.0, 32000), 10.75, 10.75 + 0.2, false},
        {"loud_for_0_19s_only", window(0.0), 10.73, 11.0, false},
        {"quiet_tail", window(1.0), 10.0, 11.0, false},
        // From t + 0.08 s: 18 blocks of silence, then a last block of 330 samples (too short
        // to count) or of 420 samples, each ending in 10 or 100 loud samples.
        {"short_last_block_ignored", window(1.0, 16010), 10.0, 11.0, false},
        {"last_block_of_420_counts", window(1.0, 16100), 10.0, 11.0, true},
        {"no_samples", {}, 10.0, 11.0, false},
        {"nan_time", window(0.0), std::nan(""), 11.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 10.0 is the time of the window's first sample; t and end are on the same scale, so t
        // = 10.3 lies 0.3 s into the samples.
        EXPECT_EQ(live_decode_tail_has_speech_after(c.samples, 10.0, c.t, c.end), c.speech);
    }
}

}  // namespace live_commit_test
}  // namespace qv::session
