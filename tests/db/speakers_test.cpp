#include "db/speakers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

struct SpeakersTest : ::testing::Test {
    test::TempDir dir{"db-speakers"};
    Database db = test::open_db(dir.path());

    void SetUp() override { ASSERT_TRUE(create_session(db, "sess", "Meeting")); }

    void row(std::int32_t seq, std::int32_t index, std::string_view speaker, std::optional<std::string> span = {},
             std::optional<std::string> identity = {}, std::optional<std::string> lane = "system") {
        ASSERT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, "
                               "audio_source, text, span_status, speaker_identity_status) "
                               "VALUES ('sess', ?1, ?2, ?3, ?4, 'w', ?5, ?6)",
                               {seq, speaker, index, lane, span, identity}));
    }
    void person(std::string_view id) {
        ASSERT_TRUE(db.execute("INSERT INTO people (id, name) VALUES (?1, ?2)", {id, fmt::format("Name {}", id)}));
    }
    std::vector<SpeakerName> speakers() {
        auto all = get_session_speakers(db, "sess").value();
        std::ranges::sort(all);
        return all;
    }
};

TEST_F(SpeakersTest, RenameKeepsThePeopleLinkAndLinkKeepsTheName) {
    ASSERT_TRUE(upsert_speaker(db, "sess", 2, "First"));
    ASSERT_TRUE(set_speaker_people_id(db, "sess", 2, "p-1", "Ignored"));
    ASSERT_TRUE(upsert_speaker(db, "sess", 2, "Second"));
    ASSERT_TRUE(upsert_speaker(db, "sess", 0, "Me"));
    ASSERT_TRUE(set_speaker_people_id(db, "sess", 5, "p-5", "Linked"));
    EXPECT_EQ(speakers(), (std::vector<SpeakerName>{{0, "Me"}, {2, "Second"}, {5, "Linked"}}));
    EXPECT_EQ(get_speaker_people_id(db, "sess", 2), "p-1");
    EXPECT_EQ(get_speaker_people_id(db, "sess", 5), "p-5");
    EXPECT_EQ(get_speaker_people_id(db, "sess", 3), std::nullopt);
    EXPECT_EQ(test::count_rows(db, "speakers"), 3);
}

TEST_F(SpeakersTest, MicrophoneAndPendingLanesAreNeverLinked) {
    ASSERT_TRUE(upsert_speaker(db, "sess", 0, "Me"));
    ASSERT_TRUE(db.execute("UPDATE speakers SET people_id = 'p-0'"));
    for (std::int32_t index : {0, -1}) {
        SCOPED_TRACE(index);
        auto r = set_speaker_people_id(db, "sess", index, "p-9", "X");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "microphone and pending speaker lanes cannot be linked to people");
        EXPECT_EQ(get_speaker_people_id(db, "sess", index), std::nullopt);
    }
    EXPECT_EQ(test::count_rows(db, "speakers"), 1);
    EXPECT_EQ(test::text_of(db, "SELECT people_id FROM speakers"), "p-0");
}

TEST_F(SpeakersTest, IdentifiedSpeakersAreTheFirstNamedRowPerIndex) {
    row(1, 1, "Speaker 1");
    row(2, 2, "Chair");
    row(3, 3, "speaker 3");
    row(4, 4, "Others");
    row(5, 2, "Host");
    row(6, 6, "OTHERS talking");
    row(7, 0, "Me", {}, {}, "microphone");
    row(8, 7, "Guest");
    EXPECT_EQ(get_identified_speakers(db, "sess").value(), (std::vector<SpeakerName>{{2, "Chair"}, {7, "Guest"}}));
    ASSERT_TRUE(db.set_active_local_account("ann@example.com"));
    EXPECT_TRUE(get_identified_speakers(db, "sess").value().empty());
}

TEST_F(SpeakersTest, VoicesAreStoredAndReadAsGiven) {
    person("with");
    person("without");
    std::string centroid("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
    EXPECT_EQ(upsert_person_voice_multimodal(db, "with", centroid, "2026-12-16T10:00:00Z", "mm", 0.5f).value(), 1);
    EXPECT_EQ(upsert_person_voice_multimodal(db, "nobody", centroid, "2026-12-16T10:00:00Z", {}, 0.5f).value(), 0);
    EXPECT_EQ(test::count_rows(db, "people"), 2);

    auto voices = get_all_voices(db).value();
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].id, "with");
    EXPECT_EQ(voices[0].voice_centroid, centroid);
    EXPECT_EQ(voices[0].voice_variance, 0.5f);
    EXPECT_EQ(voices[0].voice_last_seen, "2026-12-16T10:00:00Z");
    EXPECT_EQ(voices[0].voice_multimodal, "mm");

    // A later save without a fingerprint clears it; a NULL variance reads as 0.
    ASSERT_TRUE(upsert_person_voice_multimodal(db, "with", centroid, "2026-12-17T10:00:00Z", {}, 0.25f));
    ASSERT_TRUE(db.execute("UPDATE people SET voice_variance = NULL"));
    voices = get_all_voices(db).value();
    EXPECT_EQ(voices[0].voice_multimodal, std::nullopt);
    EXPECT_EQ(voices[0].voice_variance, 0.0f);

    ASSERT_TRUE(db.execute("UPDATE people SET voice_centroid = 'text, not bytes'"));
    EXPECT_FALSE(get_all_voices(db));
}

TEST_F(SpeakersTest, VoicePersistCountsOnlySystemRowsOfTheSpeaker) {
    for (int i = 0; i < 10; ++i) {
        const char* identity = i < 4 ? "assigned" : i < 7 ? "final" : "assign_only";
        row(i, 3, "Ann", "clean", identity, i == 9 ? std::nullopt : std::optional<std::string>("system"));
    }
    row(20, 3, "Ann", "clean", "assigned", "microphone");   // a broken lane: not counted
    row(21, 4, "Bob", "clean", "assigned");
    struct Case {
        std::int32_t index;
        std::int64_t total, clean, blocked;
    };
    for (const auto& c : {Case{3, 10, 7, 3}, Case{4, 1, 1, 0}, Case{5, 0, 0, 0}, Case{0, 0, 0, 0}, Case{-1, 0, 0, 0}}) {
        SCOPED_TRACE(c.index);
        auto e = get_speaker_voice_persist_eligibility(db, "sess", c.index).value();
        EXPECT_EQ(e.total_system_rows, c.total);
        EXPECT_EQ(e.clean_assigned_rows, c.clean);
        EXPECT_EQ(e.blocked_rows, c.blocked);
    }
}

TEST_F(SpeakersTest, GroundTruthLabelsByStartAndOnlyInTheActiveScope) {
    auto late = add_ground_truth_label(db, "sess", "Bob", 30.0, 35.0).value();
    auto early = add_ground_truth_label(db, "sess", "Ann", 5.0, 9.0).value();
    add_ground_truth_label(db, "sess", "Cy", 12.5, 14.0).value();
    auto labels = list_ground_truth_labels(db, "sess").value();
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].id, early);
    EXPECT_EQ(labels[0].speaker_name, "Ann");
    EXPECT_EQ(labels[0].t_end, 9.0);
    EXPECT_GT(labels[0].created_at, 0);
    EXPECT_EQ(labels[1].speaker_name, "Cy");
    EXPECT_EQ(labels[2].id, late);
    EXPECT_EQ(test::count_rows(db, "segments"), 0);

    ASSERT_TRUE(delete_ground_truth_label(db, late));
    ASSERT_TRUE(delete_ground_truth_label(db, late));
    EXPECT_EQ(list_ground_truth_labels(db, "sess").value().size(), 2u);

    // Another account's page cannot read, add, rename or delete in this session.
    ASSERT_TRUE(db.set_active_local_account("ann@example.com"));
    EXPECT_TRUE(list_ground_truth_labels(db, "sess").value().empty());
    ASSERT_TRUE(delete_ground_truth_label(db, early));
    auto add = add_ground_truth_label(db, "sess", "Eve", 1.0, 2.0);
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().message(), "Session not found: sess");
    auto rename = upsert_speaker(db, "sess", 2, "Eve");
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error().message(), "Session not found: sess");
    ASSERT_TRUE(db.clear_active_local_account());
    EXPECT_EQ(list_ground_truth_labels(db, "sess").value().size(), 2u);
    EXPECT_EQ(test::count_rows(db, "speakers"), 0);
}

TEST_F(SpeakersTest, UndecodableLabelRowsAreSkipped) {
    add_ground_truth_label(db, "sess", "Ann", 5.0, 9.0).value();
    add_ground_truth_label(db, "sess", "Bob", 6.0, 9.0).value();
    ASSERT_TRUE(db.execute("UPDATE ground_truth_labels SET created_at = 'soon' WHERE speaker_name = 'Ann'"));
    auto labels = list_ground_truth_labels(db, "sess").value();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].speaker_name, "Bob");
}

}  // namespace
}  // namespace qv::db
