// The aggregator's archive on a real scratch folder: memory and disk budgets, record files read
// back record by record, clean-up of earlier sessions, shedding memory, embedding caps and ages,
// a write that fails part-way, and a planted link.
#include "diarization/identity/archive/audio_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/fd_io.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace qv::diarization::wave11 {
namespace {

namespace fs = std::filesystem;

// Drives the archive through its public calls and compares two views of the result: the usage
// counters, and the record files parsed independently by read_records. A record is an 8-byte
// sample count, an 8-byte start time and then the samples as 4-byte floats, with records placed
// end to end. Memory counts sample bytes only, while disk also counts the 16 header bytes, so the
// two totals differ even for the same chunks. Each test has its own temporary folder, and the
// archive deletes old record files when it is constructed, so files planted for later steps must
// be written after that.
struct Record {
    std::uint64_t count = 0;
    double start = 0.0;
    std::vector<float> samples;
};

// Every record of a record file; a failure when the file does not end on a record boundary.
std::vector<Record> read_records(const fs::path& path) {
    auto bytes = read_file(path);
    EXPECT_TRUE(bytes) << path;
    if (!bytes) return {};
    std::vector<Record> out;
    std::size_t at = 0;
    while (at < bytes->size()) {
        Record r;
        // The header must be complete before it is copied out, otherwise the copies would read
        // past the end of the buffer.
        if (bytes->size() - at < 16) {
            ADD_FAILURE() << "a torn header at byte " << at;
            return out;
        }
        // Copied bytewise because a record can start at an offset that is not aligned for 8-byte
        // values: one with a single sample is 20 bytes long.
        std::memcpy(&r.count, bytes->data() + at, 8);
        std::memcpy(&r.start, bytes->data() + at + 8, 8);
        at += 16;
        // Dividing the bytes left avoids multiplying a count read from the file, which could
        // overflow for a damaged header and pass the check.
        if ((bytes->size() - at) / 4 < r.count) {
            ADD_FAILURE() << "a torn record at byte " << at - 16;
            return out;
        }
        r.samples.resize(r.count);
        std::memcpy(r.samples.data(), bytes->data() + at, 4 * r.count);
        at += 4 * r.count;
        out.push_back(std::move(r));
    }
    return out;
}

// The values repeat every 1000 samples and stay within 0.1 above the start, so chunks with
// different starts can be told apart.
std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i % 1000) * 1e-4f;
    return v;
}

// The first element serves as a label by which a test recognises the embedding when it comes back;
// the others are zero.
Embedding marked(float v) {
    Embedding e{};
    e[0] = v;
    return e;
}

// The scratch path is only named here, not created, so most tests also exercise an archive that
// has to make its folder.
struct AudioArchiveTest : ::testing::Test {
    test::TempDir dir{"archive"};
    fs::path scratch = dir / "scratch";
    fs::path file(std::uint64_t key) const { return AudioArchive::record_path(scratch, key); }
};

constexpr std::size_t kFourMiBOfSamples = 1'048'576;

TEST_F(AudioArchiveTest, MemoryHoldsSixteenFourMiBChunksAndTheDiskAllOfThem) {
    AudioArchive archive(scratch);
    const auto chunk = ramp(kFourMiBOfSamples, 0.0f);
    const double seconds = static_cast<double>(kFourMiBOfSamples) / 16000.0;
    // Each chunk is 4 MiB and lasts 65.536 s, so 16 of them fill the 64 MiB exactly and the last
    // one must push out the oldest. The limit is checked after each step, not just at the end.
    for (int i = 0; i < 17; ++i) {
        archive.ingest_audio(chunk, 9, seconds * i);
        EXPECT_LE(archive.usage().ram_bytes, 64u << 20) << i;
    }
    const auto u = archive.usage();
    EXPECT_EQ(u.ram_bytes, 64u << 20);
    EXPECT_DOUBLE_EQ(u.seconds, 16 * seconds) << "the first chunk went";
    // Disk keeps all 17 records with their headers, 17 times 4194320 bytes, because dropping a
    // chunk from memory does not touch its file.
    EXPECT_EQ(u.disk_bytes, 17 * (16 + 4 * kFourMiBOfSamples));

    const auto records = read_records(file(9));
    ASSERT_EQ(records.size(), 17u);
    EXPECT_EQ(records[16].count, kFourMiBOfSamples);
    EXPECT_DOUBLE_EQ(records[16].start, 16 * seconds);
    EXPECT_EQ(records[16].samples, chunk);
    EXPECT_EQ(fs::file_size(file(9)), u.disk_bytes);
}

TEST_F(AudioArchiveTest, AChunkOverTheLimitEmptiesMemoryAndIsStoredNowhere) {
    AudioArchive archive(scratch);
    archive.ingest_audio(ramp(1000, 0.1f), 9, 1.0);
    const auto disk = archive.usage().disk_bytes;
    // One sample over the limit: 16777217 floats take 67108868 bytes, 4 more than 64 MiB. The
    // chunk kept earlier is given up as well, although the new one cannot be stored.
    archive.ingest_audio(std::vector<float>(16'777'217, 0.5f), 9, 2.0);
    const auto u = archive.usage();
    EXPECT_EQ(u.ram_bytes, 0u);
    EXPECT_EQ(u.seconds, 0.0);
    EXPECT_EQ(u.disk_bytes, disk);
    EXPECT_EQ(read_records(file(9)).size(), 1u);
}

TEST_F(AudioArchiveTest, TheDiskBudgetDeletesOtherSessionsSmallestKeyFirstNeverItsOwn) {
    // A record is 4016 bytes here, and the budget below is exactly four of them.
    const std::uint64_t record = 16 + 4 * 1000;
    AudioArchive archive(scratch, {.limits = {.disk_bytes = 4 * record}});
    const auto chunk = ramp(1000, 0.2f);
    // Key 200 is written first, so deleting by age and deleting by smallest key would pick
    // different files.
    for (std::uint64_t key : {200, 100, 200, 100}) archive.ingest_audio(chunk, key, 1.0);
    ASSERT_EQ(archive.usage().disk_bytes, 4 * record);

    // The fifth record does not fit, so session 100 goes with both its records. That leaves three
    // on disk, which is why the next chunk fits without a deletion.
    archive.ingest_audio(chunk, 300, 2.0);
    EXPECT_FALSE(fs::exists(file(100)));
    EXPECT_TRUE(fs::exists(file(200)));
    archive.ingest_audio(chunk, 300, 3.0);
    EXPECT_TRUE(fs::exists(file(200)));
    // The disk is full again with two records of 200 and two of 300, so now 200 is removed.
    archive.ingest_audio(chunk, 300, 4.0);
    EXPECT_FALSE(fs::exists(file(200)));
    EXPECT_EQ(read_records(file(300)).size(), 3u);

    archive.ingest_audio(chunk, 300, 5.0);   // fills the budget with its own records
    archive.ingest_audio(chunk, 300, 6.0);   // over it with nothing else to delete: memory only
    const auto records = read_records(file(300));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.back().start, 5.0);
    EXPECT_EQ(archive.usage().disk_bytes, 4 * record);
    // Memory still holds all nine chunks, four from the set-up and five from session 300. Deleting
    // a session's file does not drop its audio from memory.
    EXPECT_EQ(archive.usage().ram_bytes, 9 * 4 * 1000u);
}

TEST_F(AudioArchiveTest, ANewArchiveDeletesOnlyRecordFiles) {
    ASSERT_TRUE(create_private_dir(scratch));
    // This text is too short to be even a record header, so the file is recognised by its name and
    // not by its content.
    ASSERT_TRUE(write_whole_file(file(5), "old audio"));
    ASSERT_TRUE(write_whole_file(scratch / "notes.txt", "keep me"));
    AudioArchive archive(scratch);
    EXPECT_FALSE(fs::exists(file(5)));
    EXPECT_TRUE(fs::exists(scratch / "notes.txt"));
}

TEST_F(AudioArchiveTest, FolderAndFilesArePrivate) {
    // Neither folder level exists yet, so the archive has to create the parent as well.
    AudioArchive archive(scratch / "deeper");
    archive.ingest_audio(ramp(10, 0.0f), 1, 0.0);
    struct stat st{};
    ASSERT_EQ(::stat((scratch / "deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(AudioArchive::record_path(scratch / "deeper", 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AudioArchiveTest, ARecordFileThatHoldsDataContinuesFromItsLength) {
    AudioArchive archive(scratch);
    // Another writer's record, left after the archive opened the folder.
    std::string old(16 + 8, '\0');
    const std::uint64_t two = 2;
    const double start = 0.5;
    const float samples[] = {0.25f, -0.25f};
    std::memcpy(old.data(), &two, 8);
    std::memcpy(old.data() + 8, &start, 8);
    std::memcpy(old.data() + 16, samples, 8);
    // Written after construction, because the archive would otherwise have deleted it as an
    // earlier session's file.
    ASSERT_TRUE(write_whole_file(file(7), old));

    archive.ingest_audio(ramp(100, 0.3f), 7, 1.0);
    // The 24 bytes already there are counted with the new record: 24 + 16 + 400 = 440. Starting
    // from zero would understate the disk use.
    EXPECT_EQ(archive.usage().disk_bytes, old.size() + 16 + 400);
    const auto records = read_records(file(7));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].samples, (std::vector<float>{0.25f, -0.25f}));
    EXPECT_EQ(records[1].start, 1.0);
}

TEST_F(AudioArchiveTest, SheddingMemoryKeepsTheDiskCopyGoing) {
    AudioArchive archive(scratch);
    archive.ingest_audio(ramp(16000, 0.1f), 3, 10.0);
    archive.ingest_embedding({.utterance_id = 1, .session_key = 3, .embedding = marked(1), .time = 10, .cluster_id = 2});
    const auto before = archive.usage();
    // Shedding reports what it released: 16000 samples are 64000 bytes, and the one embedding goes
    // too.
    const auto freed = archive.shed_ram();
    EXPECT_EQ(freed.audio_bytes, 64000u);
    EXPECT_EQ(freed.embeddings, 1u);
    const auto after = archive.usage();
    EXPECT_EQ(after.ram_bytes, 0u);
    EXPECT_EQ(after.seconds, 0.0);
    EXPECT_EQ(after.embeddings, 0u);
    EXPECT_EQ(after.disk_bytes, before.disk_bytes);
    EXPECT_TRUE(archive.samples_for(2, 3).first.empty());

    // Audio that arrives after the shedding is kept in memory again and appended to the same file,
    // so the earlier record must still come first.
    archive.ingest_audio(ramp(8000, 0.2f), 3, 11.0);
    const auto records = read_records(file(3));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].start, 11.0);
    EXPECT_EQ(archive.usage().disk_bytes, before.disk_bytes + 16 + 32000);
    EXPECT_DOUBLE_EQ(archive.usage().seconds, 0.5);
}

TEST_F(AudioArchiveTest, EmbeddingsKeepTheNewestSixtyFourPerClusterAndTheirSession) {
    AudioArchive archive(scratch);
    // One more than the cap of 64 for this cluster. The extra embedding for cluster 5 brings the
    // total to 65, which shows that the cap is not shared between clusters.
    for (int i = 0; i < 65; ++i)
        archive.ingest_embedding({.utterance_id = static_cast<std::uint64_t>(i), .session_key = 1,
                                  .embedding = marked(static_cast<float>(i)), .time = 1.0 * i, .cluster_id = 4});
    archive.ingest_embedding({.session_key = 1, .embedding = marked(-1), .time = 70, .cluster_id = 5});
    EXPECT_EQ(archive.usage().embeddings, 65u);
    const auto [kept, id] = archive.samples_for(4, 1);
    EXPECT_EQ(id, 4);
    ASSERT_EQ(kept.size(), 64u);
    // Labels 1 to 64 remain, returned oldest first.
    EXPECT_EQ(kept.front()[0], 1.0f) << "the first went";
    EXPECT_EQ(kept.back()[0], 64.0f);
    // The cluster number alone is not enough to find samples; the session key has to match as
    // well.
    EXPECT_TRUE(archive.samples_for(4, 2).first.empty()) << "another session's key";
    EXPECT_TRUE(archive.samples_for(6, 1).first.empty());
}

TEST_F(AudioArchiveTest, TickDropsOldAudioAndEmbeddings) {
    AudioArchive archive(scratch);
    // At time 4000 the audio limit is 600 s and includes the boundary: the chunk from 3400 stays
    // and the one from 3399 goes.
    for (double start : {3399.0, 3400.0, 3401.0}) archive.ingest_audio(ramp(160, 0.0f), 1, start);
    // The embedding limit is 3600 s, again with the boundary included, so 400 stays and 399 goes.
    // A NaN time has no age to compare and must be dropped instead of staying forever.
    for (double t : {399.0, 400.0, std::numeric_limits<double>::quiet_NaN(), 401.0})
        archive.ingest_embedding({.session_key = 1, .embedding = marked(static_cast<float>(t)), .time = t, .cluster_id = 2});
    archive.ingest_embedding({.session_key = 1, .embedding = marked(1), .time = 10, .cluster_id = 3});
    const auto freed = archive.tick(4000);
    EXPECT_EQ(freed.audio_bytes, 640u);
    // These are 399, the NaN and the single embedding of cluster 3, so the age limit applies to
    // every cluster.
    EXPECT_EQ(freed.embeddings, 3u);
    const auto u = archive.usage();
    EXPECT_EQ(u.ram_bytes, 2 * 640u);
    // Seconds are the span from the start of the oldest chunk to the end of the newest, 3400 to
    // 3401.01, not the 0.02 s of audio actually held.
    EXPECT_NEAR(u.seconds, 1.01, 1e-9);
    EXPECT_EQ(u.embeddings, 2u);
    const auto kept = archive.samples_for(2, 1).first;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0][0], 400.0f);
    EXPECT_EQ(kept[1][0], 401.0f);
}

// A write that stops part-way is cut back off the file: the records before and after it read
// back whole, and the failed chunk stays in memory only.
TEST_F(AudioArchiveTest, AFailedWriteLeavesNoPartialRecord) {
    // The failure is placed at the first, middle and last record in turn, each in a fresh folder
    // so that no round sees another's file.
    for (int fail_at = 1; fail_at <= 3; ++fail_at) {
        SCOPED_TRACE(fail_at);
        test::TempDir case_dir{"archive-fault"};
        int writes = 0;
        AudioArchive archive(case_dir.path(), {.write_record = [&](int fd, std::string_view record) -> Status {
                                                   // The chosen call leaves 1008 of the record's 2016
                                                   // bytes in the file before it reports failure, so
                                                   // the archive has real data to cut off. The other
                                                   // calls write normally.
                                                   if (++writes != fail_at) return write_all(fd, record);
                                                   (void)write_all(fd, record.substr(0, record.size() / 2));
                                                   return fail("injected: disk full");
                                               }});
        for (int i = 0; i < 3; ++i) archive.ingest_audio(ramp(500, 0.1f * i), 8, 1.0 * i);
        const auto records = read_records(AudioArchive::record_path(case_dir.path(), 8));
        // If the half record stayed, the reader would report a torn record or take the following
        // bytes for samples.
        ASSERT_EQ(records.size(), 2u);
        std::vector<double> starts;
        for (const auto& r : records) starts.push_back(r.start);
        std::vector<double> want;
        for (int i = 0; i < 3; ++i)
            if (i + 1 != fail_at) want.push_back(1.0 * i);
        EXPECT_EQ(starts, want);
        // The counters must agree with the repair: two whole records on disk, but all three chunks
        // in memory.
        EXPECT_EQ(archive.usage().disk_bytes, 2 * (16 + 2000u));
        EXPECT_EQ(archive.usage().ram_bytes, 3 * 2000u);
    }
}

TEST_F(AudioArchiveTest, APlantedLinkKeepsTheChunkInMemoryOnly) {
    AudioArchive archive(scratch);
    const fs::path elsewhere = dir / "elsewhere.bin";
    ASSERT_TRUE(write_whole_file(elsewhere, "precious"));
    // The link is planted at the exact path the archive will use for key 4, after its start-up
    // clean-up has run.
    fs::create_symlink(elsewhere, file(4));
    archive.ingest_audio(ramp(100, 0.0f), 4, 0.0);
    // The target is unchanged, so the link was not written through. The chunk's 400 bytes count
    // towards memory and nothing towards disk.
    EXPECT_EQ(*read_file(elsewhere), "precious");
    EXPECT_EQ(archive.usage().ram_bytes, 400u);
    EXPECT_EQ(archive.usage().disk_bytes, 0u);
}

}  // namespace
}  // namespace qv::diarization::wave11
