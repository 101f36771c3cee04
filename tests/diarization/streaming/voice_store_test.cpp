/*
 * Checks how speaker voices are saved to the people table and loaded back, using a database in a
 * temporary directory and captured log lines. The store tests put rows in through persist or plain
 * SQL and read them with load_all, on a clock the test controls. The shutdown tests add a session
 * and segment rows, because there the attribution of a speaker's segments also decides whether the
 * voice is saved. A people row must exist before a voice can be stored for it. One test runs real
 * embedding models to get centroids of three different lengths.
 */
#include "diarization/streaming/voice_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/le_array.h"
#include "core/time.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/speakers.h"
#include "db_test_support.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/streaming/plda.h"
#include "diarization/streaming/voice_persistence.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::diarization {
namespace voice_store_test {

using namespace std::chrono_literals;
using S = FingerprintSlot;

// Different hot positions below n give perpendicular vectors, so a mixed-up voice shows at once.
// The position wraps round at n, and n must not be 0.
std::vector<float> unit_centroid(std::size_t n, std::size_t hot = 0) {
    std::vector<float> v(n, 0.0f);
    v[hot % n] = 1.0f;
    return v;
}

MultimodalFingerprint some_fingerprint() {
    MultimodalFingerprint f;
    f[S::f0_mean] = 131.5f;
    f[S::spectral_centroid] = 1210.0f;
    f.count = 17;
    return f;
}

// The person link is left empty unless given. VoiceStore::persist is handed the id beside the
// centroid, while persist_voices_on_shutdown has only this field to go by.
SpeakerCentroid heard(std::vector<float> e, std::uint64_t count, std::optional<std::string> person = {}) {
    SpeakerCentroid s;
    s.embedding = std::move(e);
    s.count = count;
    s.people_id = std::move(person);
    return s;
}

// Member order matters: the database is opened inside the directory, and the store is built on the
// database and the clock. Destruction runs backwards, so the store goes first and the directory
// outlives the open database.
struct VoiceStoreTest : ::testing::Test {
    test::TempDir dir{"voice-store"};
    db::Database db = test::open_db(dir.path());
    ManualClock clock;
    VoiceStore store{db, clock};
    test::LogCapture log{true};

    // A failed ASSERT here leaves only this helper, and the calling test runs on.
    void person(std::string_view id) {
        ASSERT_TRUE(db.execute("INSERT INTO people (id, name) VALUES (?1, ?2)", {id, fmt::format("Name {}", id)}));
    }
    // A stored voice written straight to the row, as an older build or another model might have.
    void stored(std::string_view id, std::string centroid, std::optional<std::string> last_seen,
                std::optional<std::string> multimodal = std::nullopt, std::optional<double> variance = 0.5) {
        // Inserts the person itself, so a test must not also call person() for the same id. The
        // update then writes the blobs unchecked, which lets tests store lengths that do not load.
        person(id);
        ASSERT_TRUE(db.execute("UPDATE people SET voice_centroid = ?1, voice_last_seen = ?2, voice_multimodal = ?3, "
                               "voice_variance = ?4 WHERE id = ?5",
                               {db::as_blob(centroid), last_seen,
                                multimodal ? std::optional(db::as_blob(*multimodal)) : std::nullopt, variance, id}));
    }
    // A negative age gives a time in the future.
    std::string ago(std::chrono::seconds s) const { return to_rfc3339_utc(clock.system_now() - s); }
    // The pointer refers into the vector passed in, so keep that vector alive and unchanged while
    // using it. An unknown id gives null.
    const LoadedCentroid* find(const std::vector<LoadedCentroid>& all, std::string_view id) {
        for (const auto& v : all)
            if (v.people_id == id) return &v;
        return nullptr;
    }
};

TEST_F(VoiceStoreTest, LoadKeepsGoodRowsAndSkipsMalformedOnes) {
    const std::string good = encode_le<float>(unit_centroid(128, 3));
    // The bad lengths are bytes: 508 / 4 = 127 floats and 1024 / 4 = 256 floats, both whole but
    // not 128, while 513 leaves one byte over. A good centroid takes 128 * 4 = 512.
    stored("short", std::string(508, '\0'), ago(1s));
    stored("ok", good, ago(1s));
    stored("wide", std::string(1024, '\0'), ago(1s));
    stored("odd", std::string(513, '\0'), ago(1s));
    const auto all = store.load_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].people_id, "ok");
    EXPECT_EQ(all[0].name, "Name ok");
    EXPECT_EQ(all[0].centroid.embedding, unit_centroid(128, 3));
    EXPECT_EQ(all[0].centroid.people_id, "ok");
    // No count was written to the row, yet the voice loads with 5, the same number that persist
    // accepts as the least.
    EXPECT_EQ(all[0].centroid.count, 5u);
    EXPECT_EQ(log.lines_starting("[voice_store]"),
              (std::vector<std::string>{
                  "[voice_store] skipping malformed row: voice_centroid has 127 floats, expected 128 (EMBEDDING_DIM). "
                  "Blob is from a different embedding model or truncated.",
                  "[voice_store] skipping malformed row: voice_centroid has 256 floats, expected 128 (EMBEDDING_DIM). "
                  "Blob is from a different embedding model or truncated.",
                  "[voice_store] skipping malformed row: voice_centroid blob length 513 not divisible by 4",
              }));
}

// All rows here have a good centroid, so each one must load without a log line; the other columns
// only change what the loaded voice carries.
TEST_F(VoiceStoreTest, FingerprintsStalenessAndSpread) {
    const std::string centroid = encode_le<float>(unit_centroid(128));
    const std::string fp = encode_to_bytes(some_fingerprint());
    struct Case {
        const char* id;
        std::optional<std::string> last_seen;
        std::optional<std::string> multimodal;
        std::optional<double> variance;
        bool stale, has_fingerprint;
        float variance_read;
    };
    const auto now_s = std::chrono::floor<std::chrono::seconds>(clock.system_now());
    // A fingerprint one byte short or long is dropped but the voice is kept. Staleness starts past
    // 30 days: 29 days is fresh, 30 days and one second is stale, and a time in the future is
    // fresh. A last-seen time that is absent or does not parse counts as stale.
    const Case cases[] = {
        {"fp 48", ago(1s), fp, 0.5, false, true, 0.5f},
        {"fp 47", ago(1s), fp.substr(1), 0.5, false, false, 0.5f},
        {"fp 49", ago(1s), fp + '\0', 0.5, false, false, 0.5f},
        {"31 days", ago(31 * 24h), std::nullopt, 0.5, true, false, 0.5f},
        {"29 days", ago(29 * 24h), std::nullopt, 0.5, false, false, 0.5f},
        {"30 days and a second", ago(30 * 24h + 1s), std::nullopt, 0.5, true, false, 0.5f},
        {"in the future", ago(-48h), std::nullopt, 0.5, false, false, 0.5f},
        {"no last seen", std::nullopt, std::nullopt, 0.5, true, false, 0.5f},
        {"unreadable last seen", "last tuesday", std::nullopt, 0.5, true, false, 0.5f},
        {"no variance", ago(1s), std::nullopt, std::nullopt, false, false, 0.0f},
    };
    for (const auto& c : cases) stored(c.id, centroid, c.last_seen, c.multimodal, c.variance);
    const auto all = store.load_all();
    ASSERT_EQ(all.size(), std::size(cases));
    EXPECT_TRUE(log.lines_starting("[voice_store]").empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto* v = find(all, c.id);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->stale, c.stale);
        EXPECT_EQ(v->centroid.stale, c.stale);
        EXPECT_EQ(v->centroid.fingerprint.has_value(), c.has_fingerprint);
        EXPECT_FLOAT_EQ(v->centroid.variance, c.variance_read);
        // Only a time that parses is compared, cut to whole seconds; the null and "last tuesday"
        // rows must read as 0.
        if (c.last_seen && parse_rfc3339(*c.last_seen)) {
            EXPECT_DOUBLE_EQ(v->centroid.last_seen,
                             static_cast<double>(epoch_seconds(
                                 std::chrono::floor<std::chrono::seconds>(*parse_rfc3339(*c.last_seen)))));
        } else {
            EXPECT_EQ(v->centroid.last_seen, 0.0);
        }
    }
    // Comparing the encoded bytes covers the whole fingerprint, not just the slots the test filled
    // in.
    EXPECT_EQ(encode_to_bytes(*find(all, "fp 48")->centroid.fingerprint), fp);
    EXPECT_DOUBLE_EQ(find(all, "fp 48")->centroid.last_seen, static_cast<double>(epoch_seconds(now_s) - 1));
}

TEST_F(VoiceStoreTest, LoadFailureGivesNoVoices) {
    stored("ok", encode_le<float>(unit_centroid(128)), ago(1s));
    // Injected after the row is written, and matched by a piece of the SQL text, so changing that
    // part of the load query means changing it here too. As a good row exists, the empty result
    // can only come from the failure.
    db.inject_fault({.sql_contains = "voice_centroid IS NOT NULL"});
    EXPECT_TRUE(store.load_all().empty());
    EXPECT_EQ(log.lines_starting("[voice_store] load_all failed: ").size(), 1u);
}

TEST_F(VoiceStoreTest, PersistWritesHeardVoicesWithOneTimestamp) {
    for (auto id : {"ann", "bob", "cy", "dee"}) person(id);
    auto ann = heard(unit_centroid(128, 1), 5);
    ann.variance = 0.25f;
    ann.fingerprint = some_fingerprint();
    const auto bob = heard(unit_centroid(128, 2), 12);
    // One below the least count: this voice has 4 and is skipped, while ann with exactly 5 is
    // saved.
    const auto young = heard(unit_centroid(128, 3), 4);
    const auto nobody = heard(unit_centroid(128, 4), 9);
    // The entries hold references, so the centroids must outlive the call. The three that cannot
    // be saved stand between ann and bob, which shows that a skipped entry does not stop those
    // after it.
    auto saved = store.persist({{"ann", std::cref(ann)},
                                {"cy", std::cref(young)},
                                {"gone", std::cref(nobody)},
                                {"", std::cref(nobody)},
                                {"bob", std::cref(bob)}});
    ASSERT_TRUE(saved);
    // Counts rows written, not entries given: ann and bob out of five. The unknown id and the
    // empty id lead to one log line between them and no error.
    EXPECT_EQ(*saved, 2u);
    EXPECT_EQ(log.lines_starting("["), (std::vector<std::string>{
                                            "[persist_skip] people_id=cy count=4 reason=below_min_count",
                                            "[voice_store] people row gone missing; centroid not persisted",
                                        }));
    EXPECT_EQ(test::texts(db, "SELECT voice_last_seen FROM people WHERE id IN ('ann', 'bob')"),
              std::vector<std::string>(2, to_rfc3339_utc(clock.system_now())));
    // The two without a centroid are cy, who was skipped, and dee, who was never passed in.
    EXPECT_EQ(test::count_rows(db, "people", "voice_centroid IS NULL"), 2);
    // A voice with no fingerprint stores NULL, which loads back as no fingerprint.
    EXPECT_EQ(test::text_of(db, "SELECT voice_multimodal IS NULL FROM people WHERE id = 'bob'"), "1");

    // What was saved comes back as it was.
    clock.advance(1h);
    const auto all = store.load_all();
    ASSERT_EQ(all.size(), 2u);
    const auto& a = *find(all, "ann");
    // Exact equality holds because the floats are stored as raw bytes and not as text.
    EXPECT_EQ(a.centroid.embedding, ann.embedding);
    EXPECT_FLOAT_EQ(a.centroid.variance, 0.25f);
    EXPECT_EQ(encode_to_bytes(*a.centroid.fingerprint), encode_to_bytes(*ann.fingerprint));
    EXPECT_FALSE(a.stale);
    // The clock has moved on an hour since the save, so this shows that last_seen is the time of
    // saving and not of loading.
    EXPECT_DOUBLE_EQ(a.centroid.last_seen, static_cast<double>(epoch_seconds(std::chrono::floor<std::chrono::seconds>(
                                               clock.system_now() - 1h))));
    EXPECT_FALSE(find(all, "bob")->centroid.fingerprint);
}

TEST_F(VoiceStoreTest, PersistGoesOnAfterAFailedWrite) {
    person("ann");
    person("bob");
    const auto voice = heard(unit_centroid(128), 5);
    // The fault hits ann's update and bob's goes through, so the call still returns a success
    // value, with a count of 1.
    db.inject_fault({.sql_contains = "UPDATE people SET voice_centroid"});
    auto saved = store.persist({{"ann", std::cref(voice)}, {"bob", std::cref(voice)}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, 1u);
    EXPECT_EQ(log.lines_starting("[voice_store] upsert failed for ann: ").size(), 1u);
    EXPECT_EQ(test::count_rows(db, "people", "voice_centroid IS NOT NULL"), 1);
}

// A centroid is saved at its own length, but only 128 values load: voices of the raw
// embedding models are written and then skipped; the PLDA-space voice comes back.
TEST_F(VoiceStoreTest, OnlyIdentitySpaceCentroidsSurviveTheRoundTrip) {
    ASSERT_TRUE(test::generated_file_ready(test::voices_embedding_model()));
    const auto speech = test::read_wav_pcm16(test::voice_a_wav());
    ASSERT_GE(speech.size(), 32000u);
    // Only a view into speech, which has to stay alive while the models read from it.
    const auto window = std::span<const float>(speech).first(32000);
    auto wespeaker = EmbeddingModel::new_with_compute_units(test::voices_embedding_model(),
                                                            ComputeUnits::CPUAndNeuralEngine, 2);
    ASSERT_TRUE(wespeaker) << wespeaker.error().message();
    auto ecapa = EcapaEmbeddingModel::create(test::test_data_dir() / "ecapa-tdnn-vox.onnx");
    ASSERT_TRUE(ecapa) << ecapa.error().message();
    auto plda = PldaNormalizer::create(test::voices_xvec_transform(), test::voices_plda());
    ASSERT_TRUE(plda) << plda.error().message();

    const auto raw = wespeaker->extract(window).value();
    const auto identity = plda->transform(raw).value();
    const auto ecapa_emb = ecapa->extract_dense(window, 32000, 32000).value().embeddings.at(0);
    ASSERT_EQ(raw.size(), 256u);
    ASSERT_EQ(ecapa_emb.size(), 192u);

    for (auto id : {"raw", "plda", "ecapa"}) person(id);
    // All three get the least count that persist accepts, so none is held back for being heard too
    // little.
    const auto v_raw = heard(raw, 5);
    const auto v_plda = heard({identity.begin(), identity.end()}, 5);
    const auto v_ecapa = heard(ecapa_emb, 5);
    // Drops whatever loading and running the models logged.
    log.clear();
    EXPECT_EQ(store.persist({{"raw", std::cref(v_raw)}, {"plda", std::cref(v_plda)}, {"ecapa", std::cref(v_ecapa)}})
                  .value(),
              3u);
    // Four bytes a float: 192 * 4 = 768, 128 * 4 = 512 and 256 * 4 = 1024. Names are "Name " plus
    // the id, so sorting by name sorts by id.
    EXPECT_EQ(test::texts(db, "SELECT length(voice_centroid) FROM people ORDER BY name"),
              (std::vector<std::string>{"768", "512", "1024"}));   // ecapa, plda, raw

    const auto all = store.load_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].people_id, "plda");
    EXPECT_EQ(all[0].centroid.embedding, v_plda.embedding);
    const auto skipped = log.lines_starting("[voice_store] skipping malformed row: ");
    EXPECT_EQ(skipped.size(), 2u);
    // Each message is looked up on its own, so the test does not depend on the order in which the
    // rows are read.
    for (int floats : {256, 192}) {
        EXPECT_TRUE(log.contains(fmt::format(
            "[voice_store] skipping malformed row: voice_centroid has {} floats, expected 128 (EMBEDDING_DIM). "
            "Blob is from a different embedding model or truncated.",
            floats)));
    }
}

// Adds the session that the segment rows belong to. The inherited database is the one these tests
// write to and check.
struct VoicePersistenceTest : VoiceStoreTest {
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "sess", "Meeting")); }

    // Runs on across calls to rows(), so no two of its segments in the session share a sequence
    // number. The row added by hand uses 900 to stay clear of it.
    int seq = 0;
    // The index is the speaker's place in the vector counted from 1. The first rows are "assigned"
    // and the rest "assign_only", so rows(5, 9, 1) writes nine clean rows and one blocked row for
    // the fifth speaker.
    void rows(std::int32_t index, int clean, int blocked = 0) {
        for (int i = 0; i < clean + blocked; ++i) {
            const bool ok = i < clean;
            ASSERT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, "
                                   "audio_source, text, span_status, speaker_identity_status) "
                                   "VALUES ('sess', ?1, 'X', ?2, 'system', 'w', 'clean', ?3)",
                                   {++seq, index, ok ? "assigned" : "assign_only"}));
        }
    }
};

TEST_F(VoicePersistenceTest, SavesOnlyCleanlyAttributedVoices) {
    for (auto id : {"p-a", "p-b", "p-c", "p-d", "p-e"}) person(id);
    // Two of the six pass each condition: a linked person, a count of at least 5, and segment rows
    // that exist and are all assigned or final.
    const std::vector<SpeakerCentroid> speakers = {
        heard(unit_centroid(128, 0), 30),           // 1: nobody's
        heard(unit_centroid(128, 1), 5, "p-a"),     // 2: clean
        heard(unit_centroid(128, 2), 4, "p-b"),     // 3: heard too little
        heard(unit_centroid(128, 3), 9, "p-c"),     // 4: no rows
        heard(unit_centroid(128, 4), 9, "p-d"),     // 5: one of ten rows not assigned
        heard(unit_centroid(128, 5), 7, "p-e"),     // 6: final rows count as clean
    };
    // Speaker 1 has clean rows and a high count, so the missing person link alone keeps it out,
    // and without a log line.
    rows(1, 3);
    rows(2, 3);
    rows(3, 3);
    rows(5, 9, 1);
    ASSERT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, "
                           "text, span_status, speaker_identity_status) "
                           "VALUES ('sess', 900, 'E', 6, 'system', 'w', 'clean', 'final')"));
    // Given a directory, this overload opens the database there itself; the fixture's own
    // connection stays open and reads the result below.
    persist_voices_on_shutdown(dir.path(), "sess", speakers);
    // The line for p-b gives only the count although its rows are clean, so the count is tested
    // before the rows. For p-d one blocked row in ten is enough to refuse the voice, and p-c shows
    // that having no rows refuses it too.
    EXPECT_EQ(log.lines_starting("["),
              (std::vector<std::string>{
                  "[persist_skip] people_id=p-b count=4 reason=below_min_count",
                  "[persist_skip] people_id=p-c speaker_index=4 reason=identity_commitment_not_clean_assigned "
                  "total_system_rows=0 clean_assigned_rows=0 blocked_rows=0",
                  "[persist_skip] people_id=p-d speaker_index=5 reason=identity_commitment_not_clean_assigned "
                  "total_system_rows=10 clean_assigned_rows=9 blocked_rows=1",
                  "[diarize] persisted 2 voice centroid(s) to people table",
              }));
    EXPECT_EQ(test::texts(db, "SELECT id FROM people WHERE voice_centroid IS NOT NULL ORDER BY id"),
              (std::vector<std::string>{"p-a", "p-e"}));
}

TEST_F(VoicePersistenceTest, NothingToSaveOpensNoDatabase) {
    const auto nowhere = dir.path() / "missing";
    const std::vector<SpeakerCentroid> unlinked = {heard(unit_centroid(128), 30), heard(unit_centroid(128), 30)};
    // The directory does not exist, so an attempt to open a database would leave the failure line
    // seen at the end of this test. An empty log therefore means that none was made.
    persist_voices_on_shutdown(nowhere, "sess", unlinked);
    EXPECT_TRUE(log.lines().empty());
    persist_voices_on_shutdown(nowhere, "sess", std::vector<SpeakerCentroid>{heard(unit_centroid(128), 4, "p-a")});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[persist_skip] people_id=p-a count=4 reason=below_min_count"});

    log.clear();
    // With 5 the voice gets past the count check, so now the database is needed. The failure is
    // logged and the call returns normally.
    persist_voices_on_shutdown(nowhere, "sess", std::vector<SpeakerCentroid>{heard(unit_centroid(128), 5, "p-a")});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[diarize] voice persist skipped — db open failed: "));
}

TEST_F(VoicePersistenceTest, FailedEligibilityReadSkipsThatVoice) {
    person("p-a");
    person("p-b");
    rows(1, 2);
    rows(2, 2);
    // Hits the first count query, which is the one for p-a; the query for p-b then works.
    db.inject_fault({.sql_contains = "COUNT(*)"});
    const std::vector<SpeakerCentroid> speakers = {heard(unit_centroid(128), 5, "p-a"),
                                                   heard(unit_centroid(128), 5, "p-b")};
    // This overload takes an open database and a clock, which lets the test inject the fault on
    // the same connection and know the saved time exactly.
    persist_voices_on_shutdown(db, "sess", speakers, clock);
    const auto lines = log.lines_starting("[");
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared because the database's own error text follows it.
    EXPECT_TRUE(lines[0].starts_with(
        "[persist_skip] people_id=p-a speaker_index=1 reason=identity_commitment_query_failed error="));
    EXPECT_EQ(lines[1], "[diarize] persisted 1 voice centroid(s) to people table");
    EXPECT_EQ(test::texts(db, "SELECT voice_last_seen FROM people WHERE id = 'p-b'"),
              std::vector<std::string>{to_rfc3339_utc(clock.system_now())});
}

}  // namespace voice_store_test
}  // namespace qv::diarization
