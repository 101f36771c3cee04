// Name resolution on a real listener.db with a second connection for the people memory: a
// scripted extractor for the resolver's rules, and the model extractors against the scripted
// model-server double on /completion.
#include "speaker/name_resolver.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speakers.h"
#include "db_test_support.h"
#include "llm/scripted_engine.h"
#include "memory/person_store.h"
#include "speaker/attribution_trace.h"
#include "speaker/speaker_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trace_files.h"

namespace qv::speaker {
namespace {

// Runs resolve_names on a real database and then looks at each place a name can reach: the people
// table, the registry, the speaker's person link, the segment titles and the link channel. The
// fixture's resolve() loads this extractor with candidates, so no model takes part in the rule
// tests. State stays in the fixture between calls, which lets a test resolve twice and look at the
// second run. The LlmExtractorTest cases cover the other half, from transcript rows through an
// HTTP request to parsed candidates.
struct ScriptedExtractor final : NameExtractor {
    std::vector<NameCandidate> candidates;
    std::vector<std::vector<SegmentWithSpeaker>> calls;
    std::vector<NameCandidate> extract(std::span<const SegmentWithSpeaker> segments) override {
        // The span only views the caller's rows, so they are copied to be looked at after the
        // call.
        calls.emplace_back(segments.begin(), segments.end());
        return candidates;
    }
};

// Forwards the resolver's people calls to a real PersonStore on its own connection, so uniqueness
// and meeting counts come from the actual table.
struct MemoryPeople final : PersonDirectory {
    explicit MemoryPeople(std::shared_ptr<db::Database> db) : store(std::move(db)) {}
    Result<std::string> upsert_by_name(std::string_view name) override { return store.upsert_by_name(name); }
    Status link_session(std::string_view id, std::string_view sid) override { return store.link_session(id, sid); }
    memory::PersonStore store;
};

// Members are built in this order and destroyed in reverse: the folder exists before the databases
// open in it and outlives both connections. Two connections also let a test make the people writes
// fail without touching the session writes, or the other way round.
struct NameResolverTest : ::testing::Test {
    qv::test::TempDir dir{"name-resolver"};
    qv::test::ScopedHome home{dir.path()};
    qv::test::LogCapture logs{true};
    db::Database db = qv::test::open_db(dir.path());
    std::shared_ptr<db::Database> people_db = std::make_shared<db::Database>(qv::test::open_db(dir.path()));
    MemoryPeople people{people_db};
    SpeakerRegistry registry;
    ScriptedExtractor extractor;
    std::string sid = new_uuid_v4();
    // These rows go to the extractor. They are separate from the five stored by SetUp, which are
    // the ones that get retitled.
    std::vector<SegmentWithSpeaker> rows = {{"Hi, I'm Jane.", 1}, {"Hello.", 2}, {"Joan here.", 3}};

    void SetUp() override {
        ASSERT_TRUE(db::create_session(db, sid, std::nullopt));
        std::int32_t seq = 1;
        // Sequence numbers 1 to 5 get these speakers. Speaker 3 owns two rows, to show that a
        // rename reaches all of them, and the -1 row stands for a row without a speaker yet.
        for (std::int32_t index : {1, 2, 3, 3, -1}) {
            ASSERT_TRUE(db::insert_segment(db, {.session_id = sid, .sequence_number = seq, .speaker = "Speaker",
                                                .speaker_index = index, .text = "row", .start_time = 1.0 * seq,
                                                .end_time = 1.0 * seq + 0.9, .audio_source = "system"}));
            ++seq;
        }
    }

    Result<std::vector<ResolvedName>> resolve(std::vector<NameCandidate> candidates, float min_confidence = 0.85f,
                                              const PeopleLinkSender* links = nullptr) {
        // Replaces the candidates of an earlier call, while the registry and the database keep
        // what that call wrote.
        extractor.candidates = std::move(candidates);
        return name_resolver::resolve_names(extractor, people, registry, db, sid, rows, min_confidence, links);
    }
    // "name|count" of every person, by name.
    std::vector<std::string> people_rows() {
        return qv::test::texts(db, "SELECT name || '|' || meeting_count FROM people ORDER BY name");
    }
    std::vector<std::string> row_speakers() {
        return qv::test::texts(db, "SELECT speaker FROM segments ORDER BY sequence_number");
    }
    std::string person_id(std::string_view name) {
        return qv::test::text_of(db, fmt::format("SELECT id FROM people WHERE name = '{}'", name));
    }
};

NameCandidate candidate(std::string name, std::int32_t index, float confidence = 0.95f) {
    return {.name = std::move(name), .evidence = "", .speaker_index = index, .confidence = confidence};
}

TEST_F(NameResolverTest, AppliesANameEverywhereAndTellsTheDiarizer) {
    auto [tx, rx] = make_channel<std::pair<std::int32_t, std::string>>();
    auto names = resolve({candidate("Jane", 1)}, 0.85f, &tx);
    ASSERT_TRUE(names) << names.error().describe();
    ASSERT_EQ(extractor.calls.size(), 1u);
    // Three is the size of the rows passed in, not of the five stored segments.
    EXPECT_EQ(extractor.calls[0].size(), 3u);

    const std::string jane = person_id("Jane");
    EXPECT_EQ(*names, (std::vector<ResolvedName>{{"Jane", jane, 1, 0.95f, true}}));
    EXPECT_EQ(people_rows(), (std::vector<std::string>{"Jane|1"}));
    EXPECT_EQ(registry.get(1), "Jane");
    EXPECT_EQ(db::get_speaker_people_id(db, sid, 1), jane);
    // Sequence 1 is the one row of speaker 1, so the other four keep their title.
    EXPECT_EQ(row_speakers(), (std::vector<std::string>{"Jane", "Speaker", "Speaker", "Speaker", "Speaker"}));
    // try_recv does not wait, so the link must already be in the channel when resolve returns.
    auto link = rx.try_recv();
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, std::make_pair(1, jane));
}

TEST_F(NameResolverTest, DropsTheUserPendingRowsAndWeakCandidates) {
    // Each candidate fails for its own reason: index 0 is the user, -1 is a pending row, and 0.84
    // is under the minimum of 0.85. They must be dropped before the people lookup, or the people
    // table would not stay empty.
    auto names = resolve({candidate("Jane", 0), candidate("Joan", -1), candidate("Orrin", 2, 0.84f)});
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
    EXPECT_TRUE(people_rows().empty());
    EXPECT_TRUE(registry.snapshot().empty());
    EXPECT_EQ(qv::test::count_rows(db, "speakers"), 0);

    // 0.75 has an exact binary form, so this tests equality with the minimum without rounding.
    names = resolve({candidate("Orrin", 2, 0.75f)}, 0.75f);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u) << "the minimum itself passes";
}

TEST_F(NameResolverTest, ASecondRunOfTheSameNameWritesNothing) {
    ASSERT_TRUE(resolve({candidate("Jane", 1)}));
    // A marker to detect writes: if the second run retitled the rows again, "Edited" would turn
    // back into "Jane".
    ASSERT_TRUE(db.execute("UPDATE segments SET speaker = 'Edited' WHERE speaker_index = 1"));
    auto [tx, rx] = make_channel<std::pair<std::int32_t, std::string>>();

    // The lower-case spelling finds the same person. The result repeats the candidate's own
    // spelling and confidence, with applied false, and the meeting count stays at 1.
    auto names = resolve({candidate("jane", 1, 0.9f)}, 0.85f, &tx);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<ResolvedName>{{"jane", person_id("Jane"), 1, 0.9f, false}}));
    EXPECT_EQ(people_rows(), (std::vector<std::string>{"Jane|1"}));
    EXPECT_EQ(row_speakers().front(), "Edited");
    EXPECT_FALSE(rx.try_recv()) << "nothing sent";
}

TEST_F(NameResolverTest, ANameAnotherSpeakerCarriesIsNotMovedToASecondSpeaker) {
    ASSERT_TRUE(resolve({candidate("Jane", 1)}));
    // Speaker 1 holds Jane from the call before. The candidate still appears in the result, marked
    // as not applied, so a caller must read that flag and not just the size of the list.
    auto names = resolve({candidate("Jane", 2)});
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    EXPECT_FALSE(names->front().applied);
    EXPECT_TRUE(logs.contains("[name_resolver] 'Jane' already mapped to cluster 1; skipping assignment to cluster 2"));
    EXPECT_EQ(registry.get(2), std::nullopt);
    EXPECT_EQ(db::get_speaker_people_id(db, sid, 2), std::nullopt);
    EXPECT_EQ(row_speakers()[1], "Speaker");
}

TEST_F(NameResolverTest, TheLastOfTwoNamesForOneSpeakerWins) {
    // Candidates are applied in list order, so Joan overwrites Jane in the registry, the person
    // link and both rows of speaker 3. Jane's person is not taken back and keeps her meeting count
    // of 1.
    auto names = resolve({candidate("Jane", 3), candidate("Joan", 3)});
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    EXPECT_TRUE((*names)[0].applied);
    EXPECT_TRUE((*names)[1].applied);
    EXPECT_EQ(registry.get(3), "Joan");
    EXPECT_EQ(db::get_speaker_people_id(db, sid, 3), person_id("Joan"));
    EXPECT_EQ(row_speakers(), (std::vector<std::string>{"Speaker", "Speaker", "Joan", "Joan", "Speaker"}));
    EXPECT_EQ(people_rows(), (std::vector<std::string>{"Jane|1", "Joan|1"}));
}

TEST_F(NameResolverTest, AFailedRowRenameOrLinkSendStillCountsAsApplied) {
    auto [tx, rx] = make_channel<std::pair<std::int32_t, std::string>>();
    // With the receiving end closed, the send of the link fails.
    rx.close();
    // The fault is set on the session connection and matches the row rename alone, so the people
    // and speaker writes still go through.
    db.inject_fault({.sql_contains = "UPDATE segments SET speaker = ?1"});
    auto names = resolve({candidate("Jane", 1)}, 0.85f, &tx);
    ASSERT_TRUE(names) << names.error().describe();
    ASSERT_EQ(names->size(), 1u);
    // Applied means that the registry and the person link were set. The rename and the send come
    // on top, and their failures are only logged.
    EXPECT_TRUE(names->front().applied);
    EXPECT_TRUE(logs.contains("[name_resolver] retitle segments failed for idx=1: disk I/O error"));
    EXPECT_TRUE(logs.contains("[name_resolver] people-link channel send failed (diarization thread likely exited): "
                              "sending on a closed channel"));
    EXPECT_EQ(registry.get(1), "Jane");
    EXPECT_EQ(db::get_speaker_people_id(db, sid, 1), person_id("Jane"));
    EXPECT_EQ(people_rows(), (std::vector<std::string>{"Jane|1"}));
    EXPECT_EQ(row_speakers().front(), "Speaker");
}

TEST_F(NameResolverTest, AStoreErrorEndsTheCallAndKeepsWhatWasApplied) {
    // The second person's insert fails.
    people_db->inject_fault({.sql_contains = "INSERT INTO people", .skip = 1});
    // skip = 1 lets Jane's insert pass and fails Joan's. Jane is already applied by then, and the
    // error does not undo her: speaker 1 keeps the name while speaker 3 has none.
    auto names = resolve({candidate("Jane", 1), candidate("Joan", 3)});
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), "disk I/O error");
    EXPECT_EQ(registry.get(1), "Jane");
    EXPECT_EQ(registry.get(3), std::nullopt);
}

TEST_F(NameResolverTest, TheRowRenameReachesTheTrace) {
    // The trace must be open before the rename for the write to be recorded.
    ASSERT_TRUE(attrib_trace::begin_session(sid));
    ASSERT_TRUE(resolve({candidate("Joan", 3)}));
    attrib_trace::end_session();
    // n=2 counts the two stored rows of speaker 3.
    EXPECT_TRUE(logs.contains("[oracle-write] id=1 fn=update_all_segments_speaker cluster=3 source=name_resolver "
                              "prio=40 outcome=Applied n=2"));
}

// The model extractors on the scripted server: the request they send, the answer they read, and
// what a failed request leaves.
struct LlmExtractorTest : ::testing::Test {
    qv::test::LogCapture logs{true};
    qv::test::ScriptedEngine scripted;
    std::vector<SegmentWithSpeaker> rows = {{"Hi, I'm Jane Doe.", 2}};
    void SetUp() override { scripted.settle_readiness(); }
};

TEST_F(LlmExtractorTest, SendsTheCallAsARawCompletion) {
    // The name comes back in lower case, and the expected "Jane Doe" shows that the answer passes
    // through the shared parser.
    scripted.srv.push({.body = nlohmann::json{{"content", "[idx=2] name=jane doe confidence=0.95 evidence=\"I'm Jane Doe\""}}.dump()});
    LlmNameExtractor extractor(scripted.engine);
    EXPECT_EQ(extractor.extract(rows), (std::vector<NameCandidate>{{"Jane Doe", "I'm Jane Doe", 2, 0.95f}}));
    const auto requests = scripted.srv.requests();
    // back() takes the latest request, so earlier traffic to the server does not matter.
    ASSERT_EQ(requests.back().path, "/completion");
    const auto body = requests.back().json();
    EXPECT_EQ(body["prompt"], NameExtractionCall{}.format_prompt(rows));
    EXPECT_EQ(body["n_predict"], 384);
    // The value is read back as a float because 0.2f widened to double differs from the double
    // 0.2.
    EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.2f);

    // An empty answer is a normal reply without names. The profile call is checked for its own
    // prompt and its larger token limit, 768 against 384.
    scripted.srv.push({.body = nlohmann::json{{"content", ""}}.dump()});
    LlmProfileNameExtractor profiles(scripted.engine);
    EXPECT_TRUE(profiles.extract(rows).empty());
    EXPECT_EQ(scripted.last_chat()["n_predict"], 768);
    EXPECT_EQ(scripted.last_chat()["prompt"], ProfileNameResolutionCall{}.format_prompt(rows));
}

TEST_F(LlmExtractorTest, AFailedRequestGivesNoCandidates) {
    scripted.srv.push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    // The extractor's interface returns a plain list, so a server error shows up as no candidates
    // and one log line.
    EXPECT_TRUE(LlmNameExtractor(scripted.engine).extract(rows).empty());
    EXPECT_EQ(logs.lines_starting("[name_resolver] extractor failed: ").size(), 1u);

    // An engine that was never given a server fails as not ready, and the log names the call that
    // needed it.
    llm::SharedLlmEngine empty;
    EXPECT_TRUE(LlmProfileNameExtractor(empty).extract(rows).empty());
    EXPECT_TRUE(logs.contains("[profile_name_resolver] extractor failed: LLM engine not ready (call=profile_name_resolution)"));
}

}  // namespace
}  // namespace qv::speaker
