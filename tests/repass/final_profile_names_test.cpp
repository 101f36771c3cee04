// The final profile-name resolution over a real listener.db, with a scripted name extractor in
// place of the local model.
#include "repass/final_profile_names.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "speaker/speaker_registry.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace {

// Ignores the segments it is given and returns a copy of its list, so the names come from the test
// and not from the row texts.
struct ScriptedNames final : speaker::NameExtractor {
    std::vector<speaker::NameCandidate> candidates;
    std::vector<speaker::NameCandidate> extract(std::span<const speaker::SegmentWithSpeaker>) override {
        return candidates;
    }
};

// All scripted names share one confidence, high enough for the resolution to accept them in these
// tests.
speaker::NameCandidate name(std::string n, std::int32_t index) {
    return {.name = std::move(n), .evidence = "", .speaker_index = index, .confidence = 0.95f};
}

// Member order matters: the folder must exist before the home is pointed at it and the database
// opened in it, and the session id before its short form is cut from it.
struct ProfileNamesTest : ::testing::Test {
    test::TempDir dir;
    test::ScopedHome home{dir.path()};
    db::Database db = test::open_db(dir.path());
    speaker::SpeakerRegistry registry;
    test::RecordedEvents events;
    std::string sid = new_uuid_v4();
    // The log lines name a session by these first eight characters.
    std::string short_id = sid.substr(0, 8);
    bool ready = true;
    int extractors = 0;
    std::vector<speaker::NameCandidate> candidates;

    void SetUp() override { ASSERT_TRUE(db::create_session(db, sid, std::nullopt)); }
    // Rows are numbered from 1 and placed by their number: the second runs from 2.0 to 2.9 s, so
    // none overlap. Numbering restarts with each call, so a test adds all its rows in one. Index 0
    // is stored as microphone, the others, -1 included, as system.
    void add_rows(std::initializer_list<std::pair<std::int32_t, const char*>> rows) {
        std::int32_t seq = 0;
        for (const auto& [index, text] : rows)
            ASSERT_TRUE(db::insert_segment(db, {.session_id = sid, .sequence_number = ++seq, .speaker = "Speaker",
                                                .speaker_index = index, .text = text, .start_time = 1.0 * seq,
                                                .end_time = 1.0 * seq + 0.9,
                                                .audio_source = index == 0 ? "microphone" : "system"}));
    }
    // The fields are filled by position and must follow the order of the struct. Both callbacks
    // read the fixture when they are called, so a test can change readiness or the scripted names
    // after building this.
    ProfileNaming naming(db::Database* app_db) {
        return {dir.path(), app_db, &registry, {}, &events, [this] { return ready; }, [this] {
                    ++extractors;
                    auto x = std::make_unique<ScriptedNames>();
                    x->candidates = candidates;
                    return x;
                }};
    }
};

TEST_F(ProfileNamesTest, SkipsWithoutAModelOrProfileRows) {
    test::LogCapture log(true);
    ready = false;
    // Not ready: skipped before the database is touched (there is none to touch).
    ASSERT_TRUE(run_final_profile_name_resolution(naming(nullptr), sid));
    ready = true;
    // Microphone, pending and blank rows are no profile rows.
    add_rows({{0, "Hi, I'm the user."}, {-1, "I'm Jane."}, {1, "   "}});
    ASSERT_TRUE(run_final_profile_name_resolution(naming(&db), sid));
    // The whole list is compared, so each run must log exactly one line, in this order.
    EXPECT_EQ(log.lines_starting("[profile-name-resolve]"),
              (std::vector<std::string>{"[profile-name-resolve] skipped session=" + short_id + " reason=llm_not_ready",
                                        "[profile-name-resolve] skipped session=" + short_id +
                                            " reason=no_profile_segments"}));
    // Both skips come before an extractor is made, so no model is set up for nothing.
    EXPECT_EQ(extractors, 0);
    EXPECT_TRUE(events.payloads("speakers:renamed").empty());
}

TEST_F(ProfileNamesTest, CountsResolvedAndNewNamesAndTellsThePage) {
    // Three of these four rows are considered; the one with index 0 is the microphone's.
    add_rows({{1, "Hi, I'm Jane."}, {2, "Hello."}, {3, "Joan here."}, {0, "Hi all."}});
    {
        // The scope ends this capture before the next one is created below.
        test::LogCapture log(true);
        ASSERT_TRUE(run_final_profile_name_resolution(naming(&db), sid));   // the model names nobody
        EXPECT_TRUE(log.contains("[profile-name-resolve] session=" + short_id + " considered=3 resolved=0 new=0"));
        EXPECT_TRUE(events.payloads("speakers:renamed").empty());
    }
    candidates = {name("Jane", 1), name("Joan", 3)};
    ASSERT_TRUE(run_final_profile_name_resolution(naming(&db), sid));
    // The first naming of Jane and Joan sends its own event; dropping it leaves only the second
    // run's to check.
    events.clear();

    test::LogCapture log(true);
    candidates = {name("Jane", 1), name("Bob", 2), name("Joan", 3)};   // only Bob is new
    ASSERT_TRUE(run_final_profile_name_resolution(naming(&db), sid));
    // Names already known still count as resolved, so three are resolved while one is new.
    EXPECT_TRUE(log.contains("[profile-name-resolve] session=" + short_id + " considered=3 resolved=3 new=1"));
    // The page is told the 3 of the resolved count, not the 1 of the new names.
    EXPECT_EQ(events.payloads("speakers:renamed"), std::vector<std::string>{"3"});
    EXPECT_EQ(registry.get(2), "Bob");
}

TEST_F(ProfileNamesTest, AFolderThatHoldsNoDatabaseIsAnError) {
    add_rows({{1, "Hi, I'm Jane."}});
    auto n = naming(&db);
    // The path lies below a plain file, so the folder cannot be created and the open must fail.
    // The database handed over is valid, which shows that the resolver opens its own from the
    // folder.
    n.app_data_dir = dir / "missing" / "deeper";
    std::ofstream(dir / "missing") << "a file where a folder should be";
    test::LogCapture log(true);
    // This entry point returns nothing to check; its failure shows only in the log.
    run_final_profile_name_resolver(n, sid);
    ASSERT_EQ(log.lines_starting("[profile-name-resolve] failed: db open: ").size(), 1u);
}

}  // namespace
}  // namespace qv::repass
