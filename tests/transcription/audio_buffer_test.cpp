#include "transcription/audio_buffer.h"

#include <cstring>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/le_array.h"
#include "core/time.h"
#include "core/uuid.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kTwoDays = 172800;

std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i) / 1024.0f;
    return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string slurp(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

void put_chunk(const fs::path& p, const std::vector<float>& samples) { put(p, encode_le<float>(samples)); }

// A buffer over a temporary app data folder whose polling runs on a manual clock: each sleep
// advances the clock and then lets the test play the writer's part (`on_sleep`).
struct BufferFixture : ::testing::Test {
    test::TempDir tmp;
    ManualClock clock;
    std::function<void()> on_sleep;
    int sleeps = 0;
    // Marker writes whose file name is in here fail, every attempt.
    std::vector<std::string> failing_names;
    int failures_left_before_success = 0;   // appends that fail before one lands
    bool appends_tear = false;              // appends leave half their bytes and fail
    bool disk_full = false;                 // every write fails
    std::optional<Status> move_result;
    std::set<std::string> options_keep;   // the sessions whose audio must stay
    test::LogCapture logs{true};

    AudioBufferOptions options() {
        AudioBufferOptions o;
        o.timing.clock = &clock;
        o.clock = &clock;
        o.timing.sleep = [this](std::chrono::milliseconds d) {
            clock.advance(d);
            ++sleeps;
            if (on_sleep) on_sleep();
        };
        o.write_file = [this](const fs::path& p, std::string_view bytes) -> Status {
            auto name = p.filename().string();
            if (disk_full) return fail("No space left on device");
            if (std::find(failing_names.begin(), failing_names.end(), name) != failing_names.end()) {
                put(p, bytes.substr(0, bytes.size() / 2));   // a torn write
                return fail("No space left on device");
            }
            if (failures_left_before_success > 0) {
                --failures_left_before_success;
                return fail("Interrupted");
            }
            put(p, bytes);
            return {};
        };
        // Appends cut the file at `at` first, as the real one does; a failure can leave a torn
        // half record behind, which the next append must cut off.
        o.append_file = [this](const fs::path& p, std::uint64_t at, std::string_view bytes) -> Status {
            if (disk_full) return fail("No space left on device");
            if (failures_left_before_success > 0) {
                --failures_left_before_success;
                return fail("Interrupted");
            }
            if (!fs::exists(p)) std::ofstream(p, std::ios::binary).flush();
            fs::resize_file(p, at);
            std::ofstream(p, std::ios::binary | std::ios::app) << (appends_tear ? bytes.substr(0, bytes.size() / 2) : bytes);
            if (appends_tear) return fail("No space left on device");
            return {};
        };
        o.move_dir = [this](const fs::path& from, const fs::path& to) -> Status {
            if (move_result) return *move_result;
            fs::rename(from, to);
            return {};
        };
        return o;
    }

    AudioBufferManager buffer{tmp.path(), options()};
    std::string id = new_uuid_v4();
    fs::path dir() const { return buffer.base() / id; }
    std::int64_t unix_now() const { return epoch_seconds(clock.system_now()); }
};

std::string record(std::uint32_t kind, std::uint32_t samples, std::uint64_t position) {
    std::string out(16, '\0');
    std::memcpy(out.data(), &kind, 4);
    std::memcpy(out.data() + 4, &samples, 4);
    std::memcpy(out.data() + 8, &position, 8);
    return out;
}

// Each recording of a lane is one file the chunks are appended to, every record at its place on
// the lane's clock; the marker seals both lanes.
TEST_F(BufferFixture, WritesOneAppendedLaneFileAndTheMarkerPrivately) {
    AudioBufferManager real(tmp / "real");   // the real writer, for the bytes and the permission bits
    ASSERT_TRUE(real.start_session(id));
    ASSERT_EQ(real.save_chunk(std::vector<float>{0.5f, -0.25f}, 0.0), 1u);
    ASSERT_EQ(real.save_chunk(std::vector<float>{}, 2.0 / 16000), 2u);
    ASSERT_EQ(real.save_chunk(std::vector<float>{1.0f}, 2.0 / 16000), 3u);
    ASSERT_TRUE(real.save_gap(5, 3.0 / 16000, BufferLane::System));
    fs::path d = real.base() / id;
    EXPECT_EQ(slurp(d / "1.lane"), std::string("QVLANE01") + record(1, 2, 0) +
                                       std::string("\x00\x00\x00\x3f\x00\x00\x80\xbe", 8) + record(1, 0, 2) +
                                       record(1, 1, 2) + std::string("\x00\x00\x80\x3f", 4) + record(2, 5, 3));
    EXPECT_TRUE(logs.contains("[buffer] Started audio buffering for session " + id));
    auto audio = AudioBufferManager::load_audio_from_dir(d);
    ASSERT_TRUE(audio);
    EXPECT_EQ(*audio, (std::vector<float>{0.5f, -0.25f, 1.0f, 0, 0, 0, 0, 0}));

    ASSERT_TRUE(real.mark_session_complete(id, -3.2));
    EXPECT_EQ(slurp(d / ".complete"), "0.000");
    ASSERT_TRUE(real.mark_session_complete(id, 12.3456));
    EXPECT_EQ(slurp(d / ".complete"), "12.346");

    EXPECT_EQ(fs::status(real.base()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all);
    for (const char* f : {"1.lane", ".complete"})
        EXPECT_EQ(fs::status(d / f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << f;
}

// A lane file cut anywhere (a kill mid-write) loads every whole record before the cut; a file
// whose header or a record is damaged loads what came before the damage.
TEST_F(BufferFixture, ALaneFileCutOrDamagedLoadsItsWholeRecords) {
    AudioBufferManager real(tmp / "real");
    ASSERT_TRUE(real.start_session(id));
    const auto a = ramp(3, 0.0f), b = ramp(2, 1.0f);
    real.save_chunk(a, 0.0);
    real.save_chunk(b, 3.0 / 16000);
    const fs::path file = real.base() / id / "1.lane";
    const std::string whole = slurp(file);
    const std::size_t first_end = 8 + 16 + 12;
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        put(file, whole.substr(0, cut));
        auto audio = AudioBufferManager::load_audio_from_dir(real.base() / id);
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(*audio, cut == whole.size() ? concat({a, b}) : cut >= first_end ? a : std::vector<float>{});
    }
    struct Damage { const char* name; std::size_t at; std::string bytes; std::vector<float> want; };
    for (const auto& d : {Damage{"header", 0, "XVLANE01", {}}, Damage{"kind", first_end, std::string("\x09", 1), a},
                          Damage{"length", first_end + 6, std::string("\xff", 1), a}}) {
        SCOPED_TRACE(d.name);
        std::string bytes = whole;
        bytes.replace(d.at, d.bytes.size(), d.bytes);
        put(file, bytes);
        auto audio = AudioBufferManager::load_audio_from_dir(real.base() / id);
        ASSERT_TRUE(audio);
        EXPECT_EQ(*audio, d.want);
    }
}

TEST_F(BufferFixture, NothingIsWrittenWithoutASession) {
    EXPECT_FALSE(buffer.save_chunk(std::vector<float>{1.0f}, 0.0));
    ASSERT_TRUE(buffer.mark_session_complete(id, 5.0));   // no folder: nothing to mark
    EXPECT_TRUE(fs::is_empty(buffer.base()));
}

TEST_F(BufferFixture, SessionIdsThatAreNotUuidsNeverReachAPath) {
    for (std::string bad : std::vector<std::string>{"../escape", "", "not-a-uuid", id + "/..", "/tmp/" + id.substr(5), id + "x"}) {
        SCOPED_TRACE(bad);
        auto st = buffer.start_session(bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "Invalid session id");
        EXPECT_FALSE(buffer.mark_session_complete(bad, 1.0));
        EXPECT_FALSE(buffer.load_session_audio(bad));
        EXPECT_FALSE(buffer.take_session_snapshot(bad));
        EXPECT_FALSE(buffer.save_chunk(std::vector<float>{1.0f}, 0.0));
    }
    EXPECT_TRUE(fs::is_empty(buffer.base()));
    EXPECT_FALSE(fs::exists(tmp / "escape"));
}

TEST_F(BufferFixture, LoadsChunksInNumericOrderAndIgnoresForeignNames) {
    auto c1 = ramp(3, 0.0f), c2 = ramp(2, 1.0f), c10 = ramp(4, 2.0f);
    put_chunk(dir() / "10.pcm", c10);
    put_chunk(dir() / "2.pcm", c2);
    put_chunk(dir() / "1.pcm", c1);
    put(dir() / "1.meta", "100.0");
    put(dir() / "2.meta", "5.0");
    put_chunk(dir() / "notes.pcm", ramp(5, 9.0f));
    put_chunk(dir() / "3.PCM", ramp(5, 9.0f));
    put_chunk(dir() / "3.pcm.bak", ramp(5, 9.0f));
    put_chunk(dir() / "99999999999.pcm", ramp(5, 9.0f));   // past 32 bits
    put(dir() / "0.pcm", "");                                 // empty: adds nothing

    auto audio = AudioBufferManager::load_audio_from_dir(dir());
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(*audio, concat({c1, c2, c10}));

    // The stability scan counts every "*.pcm" entry, but only numeric stems raise max_seq.
    auto scan = wait_for_stable_session_dir(dir(), PollTiming{.clock = &clock, .sleep = [&](auto d) { clock.advance(d); }});
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->pcm_count, 6u);
    EXPECT_EQ(scan->total_bytes, 4u * (3 + 2 + 4 + 5 + 5));
    EXPECT_EQ(scan->max_seq, 10u);
}

TEST_F(BufferFixture, AChunkWhoseLengthIsNotAMultipleOfFourFailsTheLoad) {
    put_chunk(dir() / "1.pcm", ramp(2, 0.0f));
    put(dir() / "2.pcm", "abcdef");
    auto audio = AudioBufferManager::load_audio_from_dir(dir());
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().message(), "PCM file " + (dir() / "2.pcm").string() + " has non-4-aligned length 6");
    EXPECT_FALSE(AudioBufferManager::load_audio_from_dir(tmp / "nowhere"));
}

TEST_F(BufferFixture, StabilityWaitNeedsFiveUnchangedPollsAndGivesUpAfterTwoAndAHalfSeconds) {
    put_chunk(dir() / "1.pcm", ramp(16000, 0.0f));
    PollTiming timing{.clock = &clock, .sleep = [&](std::chrono::milliseconds d) {
                          clock.advance(d);
                          if (on_sleep) on_sleep();
                      }};

    auto still = wait_for_stable_session_dir(dir(), timing);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->timed_out);
    EXPECT_EQ(still->elapsed, 200ms);
    log_snapshot_stability("probe", *still);
    EXPECT_TRUE(logs.contains("[buffer] probe: live dir stable after 200ms pcm_count=1 max_seq=1 audio=1.00s"));

    int writes = 0;
    on_sleep = [&] {
        if (writes < 3) put_chunk(dir() / fmt::format("{}.pcm", 2 + writes++), ramp(1600, 0.0f));
    };
    auto settled = wait_for_stable_session_dir(dir(), timing);
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->timed_out);
    EXPECT_EQ(settled->elapsed, 320ms);   // three changing polls, then five unchanged
    EXPECT_EQ(settled->max_seq, 4u);

    on_sleep = [&] { put_chunk(dir() / fmt::format("{}.pcm", 5 + writes++), ramp(1600, 0.0f)); };
    auto busy = wait_for_stable_session_dir(dir(), timing);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->timed_out);
    EXPECT_GE(busy->elapsed, 2500ms);
    EXPECT_LT(busy->elapsed, 2500ms + 40ms);
    EXPECT_EQ(busy->pcm_count, static_cast<std::uint64_t>(1 + writes));
    log_snapshot_stability("probe", *busy);
    EXPECT_EQ(logs.lines_starting("[buffer] probe: live dir still changing after 2520ms; reading best-effort pcm_count=").size(), 1u);

    EXPECT_FALSE(wait_for_stable_session_dir(tmp / "nowhere", timing));
}

TEST_F(BufferFixture, SnapshotWaitsForTheMarkerThenArchives) {
    ASSERT_TRUE(buffer.start_session(id));
    auto a = ramp(8000, 0.0f), b = ramp(8000, 1.0f);
    buffer.save_chunk(a, 0.0);
    buffer.save_chunk(b, 0.5);
    on_sleep = [&] {
        if (sleeps == 10) {
            ASSERT_TRUE(buffer.mark_session_complete(id, 1.0));
        }
    };

    auto audio = buffer.take_session_snapshot(id);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->samples, concat({a, b}));
    EXPECT_EQ(audio->unsaved_s, 0.0);
    fs::path archived = buffer.base() / "_archive" / std::to_string(unix_now()) / id;
    EXPECT_TRUE(fs::exists(archived / "1.lane"));
    EXPECT_TRUE(fs::exists(archived / ".complete"));
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_TRUE(logs.contains("[buffer] take_session_snapshot: archived to " + archived.string()));
    EXPECT_TRUE(logs.contains("[buffer] take_session_snapshot: live dir stable after 1200ms pcm_count=1 max_seq=1 "
                              "audio=1.00s"));

    // The archived copy is what a later load finds; a session that never existed gives nothing.
    auto again = buffer.load_session_audio(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, concat({a, b}));
    auto none = buffer.take_session_snapshot(new_uuid_v4());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->samples.empty());
}

TEST_F(BufferFixture, SnapshotGivesUpWhenTheMarkerNeverComes) {
    ASSERT_TRUE(buffer.start_session(id));
    buffer.save_chunk(ramp(160, 0.0f), 0.0);
    auto audio = buffer.take_session_snapshot(id);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().message(),
              "session dir " + dir().string() + " did not receive completion marker .complete after 300000ms");
    EXPECT_TRUE(fs::exists(dir() / "1.lane"));
}

// The program's quit stops the loop before its marker; the wait ends with the quit, not 300 s on.
TEST_F(BufferFixture, ASnapshotWaitEndsWhenTheProgramCloses) {
    ASSERT_TRUE(buffer.start_session(id));
    buffer.save_chunk(ramp(160, 0.0f), 0.0);
    std::stop_source quit;
    const auto start = clock.steady_now();
    on_sleep = [&] {
        if (clock.steady_now() - start >= std::chrono::seconds(2)) quit.request_stop();
    };
    auto audio = buffer.take_session_snapshot(id, quit.get_token());
    ASSERT_FALSE(audio);
    EXPECT_TRUE(audio.error().message().starts_with("session dir " + dir().string() + " snapshot abandoned after "))
        << audio.error().message();
    EXPECT_TRUE(audio.error().message().ends_with("ms: the program is closing"));
    EXPECT_LT(clock.steady_now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(fs::exists(dir() / "1.lane"));
}

// A full disk: what could not be saved is silence at its place, the chunks that failed before
// the disk took writes again recorded as a loss, and the tail the disk never took padded to the
// marker's horizon. The sealed folder is read at once: no more of it will ever come.
TEST_F(BufferFixture, WhatCouldNotBeSavedLoadsAsSilenceAtItsPlace) {
    ASSERT_TRUE(buffer.start_session(id));
    const auto a = ramp(16, 0.0f), b = std::vector<float>(16000, 0.5f), c = ramp(16, 2.0f);
    EXPECT_EQ(buffer.save_chunk(a, 0.0), 1u);
    appends_tear = true;
    EXPECT_FALSE(buffer.save_chunk(b, 0.001));
    EXPECT_TRUE(buffer.saving_fails());
    EXPECT_EQ(buffer.saving_error(), "No space left on device");
    appends_tear = false;
    EXPECT_EQ(buffer.save_chunk(c, 1.001), 3u);
    EXPECT_FALSE(buffer.saving_fails());
    EXPECT_TRUE(logs.contains("[buffer] Failed to save chunk 2: No space left on device"));
    EXPECT_DOUBLE_EQ(buffer.unsaved_seconds(), 1.0);
    const auto saved = concat({a, std::vector<float>(16000, 0.0f), c});
    auto lane = AudioBufferManager::load_lane_audio(dir());
    ASSERT_TRUE(lane) << lane.error().message();
    EXPECT_EQ(lane->samples, saved);
    EXPECT_DOUBLE_EQ(lane->unsaved_s, 1.0);

    // The last 2.5 s never reached the disk, nor did the marker: the seal is remembered.
    disk_full = true;
    EXPECT_FALSE(buffer.save_chunk(std::vector<float>(40000, 0.25f), 1.002));
    ASSERT_TRUE(buffer.mark_session_complete(id, 3.502));
    EXPECT_FALSE(fs::exists(dir() / ".complete"));
    AudioBufferManager repass(tmp.path(), options());   // the re-pass's own manager
    const int sleeps_before = sleeps;
    auto snap = repass.take_session_snapshot(id);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->samples, concat({saved, std::vector<float>(40000, 0.0f)}));
    EXPECT_DOUBLE_EQ(snap->unsaved_s, 3.5);
    EXPECT_LE(sleeps - sleeps_before, 10) << "only the settle wait";
    EXPECT_TRUE(logs.contains(fmt::format("[buffer] take_session_snapshot: 3.50s of {} could not be saved; silence in "
                                          "its place",
                                          dir().string())));
}

// The marker keeps milliseconds: a horizon it rounds up is no audio lost.
TEST_F(BufferFixture, AHorizonRoundedUpByTheMarkerIsNoLoss) {
    ASSERT_TRUE(buffer.start_session(id));
    ASSERT_EQ(buffer.save_chunk(ramp(16009, 0.0f), 0.0), 1u);
    ASSERT_TRUE(buffer.mark_session_complete(id, 16009.0 / 16000));
    EXPECT_EQ(slurp(dir() / ".complete"), "1.001");
    auto snap = buffer.take_session_snapshot(id);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->samples.size(), 16009u);
    EXPECT_EQ(snap->unsaved_s, 0.0);
}

TEST_F(BufferFixture, AFailedWriteIsRetriedBeforeTheChunkCountsAsLost) {
    ASSERT_TRUE(buffer.start_session(id));
    failures_left_before_success = 2;
    EXPECT_EQ(buffer.save_chunk(ramp(4, 0.0f), 0.0), 1u);
    EXPECT_TRUE(logs.lines_starting("[buffer] Failed to save chunk").empty());
    EXPECT_EQ(AudioBufferManager::load_audio_from_dir(dir())->size(), 4u);
    EXPECT_EQ(buffer.unsaved_seconds(), 0.0);
}

// Ten chunks a second for ten seconds onto a full disk: the first failure is written, then one
// summary per five seconds; the state says the audio is not kept until a chunk lands again.
TEST_F(BufferFixture, AFullDiskWritesAFewLinesAndTheStateSaysAudioIsNotSaved) {
    ASSERT_TRUE(buffer.start_session(id));
    EXPECT_EQ(buffer.save_chunk(ramp(4, 0.0f), 0.0), 1u);
    EXPECT_FALSE(buffer.saving_fails());
    disk_full = true;
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(buffer.save_chunk(ramp(4, 0.0f), 0.1 * (i + 1)));
        clock.advance(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(buffer.saving_fails());
    EXPECT_EQ(logs.lines_starting("[buffer] Failed"),
              (std::vector<std::string>{"[buffer] Failed to save chunk 2: No space left on device",
                                        "[buffer] Failed to save 50 more chunk(s), the latest 52: No space left on device"}));
    disk_full = false;
    EXPECT_EQ(buffer.save_chunk(ramp(4, 0.0f), 11.0), 102u);
    EXPECT_EQ(lane_files(dir()).size(), 1u) << "the lane is one file, full disk or not";
    EXPECT_FALSE(buffer.saving_fails());
    EXPECT_TRUE(logs.contains("[buffer] Saving chunks again at chunk 102 after 100 failed"));
    // A new session starts with a clean slate.
    disk_full = true;
    EXPECT_FALSE(buffer.save_chunk(ramp(4, 0.0f), 12.0));
    ASSERT_TRUE(buffer.start_session(new_uuid_v4()));
    EXPECT_FALSE(buffer.saving_fails());
}

TEST_F(BufferFixture, AFailedArchiveMoveKeepsTheAudioUntilTheCleanUp) {
    ASSERT_TRUE(buffer.start_session(id));
    buffer.save_chunk(ramp(16, 0.0f), 0.0);
    ASSERT_TRUE(buffer.mark_session_complete(id, 0.0));
    move_result = fail("Device or resource busy");
    auto audio = buffer.take_session_snapshot(id);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples.size(), 16u);
    EXPECT_TRUE(fs::exists(dir() / "1.lane"));
    EXPECT_EQ(slurp(dir() / ".archive_failed"), std::to_string(unix_now()));
    auto target = buffer.base() / "_archive" / std::to_string(unix_now()) / id;
    EXPECT_TRUE(logs.contains("[buffer] take_session_snapshot: failed to archive " + dir().string() + " \xE2\x86\x92 " +
                              target.string() + ": Device or resource busy \xE2\x80\x94 left in place"));

    buffer.gc_old_archives();
    EXPECT_TRUE(fs::exists(dir()));
    clock.advance(std::chrono::seconds(kTwoDays));
    buffer.gc_old_archives();
    EXPECT_TRUE(fs::exists(dir()));
    clock.advance(1s);
    buffer.gc_old_archives();
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(BufferFixture, CleanUpRemovesArchivesStrictlyOlderThanTwoDays) {
    std::int64_t now = unix_now();
    fs::path archive = buffer.base() / "_archive";
    std::int64_t edge = now - kTwoDays;
    for (auto name : {std::to_string(edge), std::to_string(edge - 1), std::to_string(now), std::string("tmp"),
                      std::string("0012")})
        put(archive / name / id / "1.pcm", "");
    buffer.gc_old_archives();
    EXPECT_TRUE(fs::exists(archive / std::to_string(edge)));
    EXPECT_FALSE(fs::exists(archive / std::to_string(edge - 1)));
    EXPECT_FALSE(fs::exists(archive / "0012"));
    EXPECT_TRUE(fs::exists(archive / std::to_string(now)));
    EXPECT_TRUE(fs::exists(archive / "tmp"));

    // Starting a session collects too: one second later the edge archive is past two days.
    clock.advance(1s);
    ASSERT_TRUE(buffer.start_session(new_uuid_v4()));
    EXPECT_FALSE(fs::exists(archive / std::to_string(edge)));
    EXPECT_TRUE(fs::exists(archive / "tmp"));
}

// Old audio whose meeting still waits for its full transcript stays, in an archive it shares
// with a finished meeting and in a live folder whose move failed; the rest goes, each named in
// the log.
TEST_F(BufferFixture, CleanUpKeepsOldAudioWhoseTranscriptIsNotMadeYet) {
    const std::string owed = new_uuid_v4(), done = new_uuid_v4(), stuck = new_uuid_v4();
    options_keep = {owed, stuck};
    AudioBufferOptions o = options();
    o.keeps_audio = [this](const std::string& sid) { return options_keep.contains(sid); };
    AudioBufferManager keeping(tmp.path(), o);
    const std::string old = std::to_string(unix_now() - kTwoDays - 1);
    fs::path archive = keeping.base() / "_archive";
    put(archive / old / owed / "1.pcm", "");
    put(archive / old / done / "1.pcm", "");
    put(keeping.base() / stuck / "1.pcm", "");
    put(keeping.base() / stuck / ".archive_failed", old);

    keeping.gc_old_archives();
    EXPECT_TRUE(fs::exists(archive / old / owed / "1.pcm"));
    EXPECT_FALSE(fs::exists(archive / old / done));
    EXPECT_TRUE(fs::exists(keeping.base() / stuck / "1.pcm"));
    EXPECT_TRUE(logs.contains(fmt::format("[buffer] Removed the audio of session {} kept since {}, older than 48 hours",
                                          done, old)));
    EXPECT_TRUE(logs.contains("[buffer] Keeping the audio of 2 session(s) older than 48 hours: their full transcript "
                              "is not made yet"));

    // Once made, the next clean-up takes it, and the emptied archive with it.
    options_keep.clear();
    keeping.gc_old_archives();
    EXPECT_FALSE(fs::exists(archive / old));
    EXPECT_FALSE(fs::exists(keeping.base() / stuck));
    EXPECT_TRUE(logs.contains(fmt::format("[buffer] Removed the audio of session {} kept since {}, older than 48 hours",
                                          owed, old)));
}

TEST_F(BufferFixture, LoadFallsBackToTheNewestArchivedCopy) {
    auto none = buffer.load_session_audio(id);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    fs::path archive = buffer.base() / "_archive";
    put_chunk(archive / "100" / id / "1.pcm", ramp(2, 1.0f));
    put_chunk(archive / "200" / id / "1.pcm", ramp(2, 2.0f));
    put_chunk(archive / "50" / id / "1.pcm", ramp(2, 5.0f));
    put_chunk(archive / "300" / new_uuid_v4() / "1.pcm", ramp(2, 3.0f));
    put_chunk(archive / "900" / "stray.txt", ramp(2, 4.0f));
    put_chunk(archive / "tmp" / id / "1.pcm", ramp(2, 6.0f));
    auto archived = buffer.load_session_audio(id);
    ASSERT_TRUE(archived);
    EXPECT_EQ(*archived, ramp(2, 2.0f));

    put_chunk(dir() / "1.pcm", ramp(2, 7.0f));
    auto live = buffer.load_session_audio(id);
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, ramp(2, 7.0f));
    EXPECT_TRUE(logs.contains("[buffer] load_session_audio: live dir stable after 200ms pcm_count=1 max_seq=1 audio=0.00s"));
}

// A re-pass cut short after its snapshot moved the folder is done again at the next start: its
// snapshot reads the archived copy, at once and as it was.
TEST_F(BufferFixture, ASecondSnapshotReadsTheCopyTheFirstArchived) {
    ASSERT_TRUE(buffer.start_session(id));
    auto a = ramp(16000, 0.0f);
    buffer.save_chunk(a, 0.0);
    ASSERT_TRUE(buffer.mark_session_complete(id, 1.0));
    ASSERT_TRUE(buffer.take_session_snapshot(id));
    ASSERT_FALSE(fs::exists(dir()));

    AudioBufferManager redo(tmp.path(), options());   // the next start's own manager
    const int sleeps_before = sleeps;
    auto again = redo.take_session_snapshot(id);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->samples, a);
    EXPECT_EQ(sleeps, sleeps_before) << "an archived copy is complete: nothing to wait for";
    const fs::path archived = buffer.base() / "_archive" / std::to_string(unix_now()) / id;
    EXPECT_TRUE(fs::exists(archived / "1.lane"));
    EXPECT_TRUE(logs.contains("[buffer] take_session_snapshot: reading the archived copy " + archived.string()));
}

// The microphone's chunks go beside the system lane's, numbered on their own: the system audio
// stays what it was, and the microphone's travels with it into the archive.
TEST_F(BufferFixture, MicrophoneChunksKeepALaneOfTheirOwn) {
    ASSERT_TRUE(buffer.start_session(id));
    const auto sys = ramp(1600, 0.0f), mic1 = ramp(1600, 5.0f), mic2 = ramp(800, 6.0f);
    EXPECT_EQ(buffer.save_chunk(sys, 0.0), 1u);
    EXPECT_FALSE(fs::exists(dir() / "microphone")) << "no folder before the microphone has audio";
    EXPECT_EQ(buffer.save_chunk(mic1, 0.0, BufferLane::Microphone), 1u);
    EXPECT_EQ(buffer.save_chunk(mic2, 0.1, BufferLane::Microphone), 2u);
    EXPECT_EQ(buffer.save_chunk(sys, 0.1), 2u);
    EXPECT_TRUE(fs::exists(dir() / "microphone" / "1.lane"));
    ASSERT_TRUE(buffer.mark_session_complete(id, 0.2));

    auto system = buffer.take_session_snapshot(id);
    ASSERT_TRUE(system) << system.error().message();
    EXPECT_EQ(system->samples, concat({sys, sys}));
    auto mic = buffer.load_microphone_audio(id);   // from the archived copy now
    ASSERT_TRUE(mic) << mic.error().message();
    EXPECT_EQ(mic->samples, concat({mic1, mic2}));

    // A session whose microphone was muted all along kept none.
    const std::string muted = new_uuid_v4();
    ASSERT_TRUE(buffer.start_session(muted));
    buffer.save_chunk(sys, 0.0);
    auto none = buffer.load_microphone_audio(muted);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->samples.empty());

    // A microphone chunk that cannot be written says the audio is not all kept.
    disk_full = true;
    const std::string full = new_uuid_v4();
    ASSERT_TRUE(buffer.start_session(full));
    EXPECT_EQ(buffer.save_chunk(mic1, 0.0, BufferLane::Microphone), std::nullopt);
    EXPECT_TRUE(buffer.saving_fails());
}

// What the microphone did not hear (muted) is a gap of silence in its lane, so the audio after it
// loads at the time it was heard; a gap longer than a record holds takes several. A gap first
// makes the lane's folder.
TEST_F(BufferFixture, AMicrophoneGapLoadsAsSilenceOfItsLength) {
    ASSERT_TRUE(buffer.start_session(id));
    const auto heard = ramp(1600, 1.0f);
    ASSERT_TRUE(buffer.save_gap(16000 * 2, 0.0, BufferLane::Microphone));
    EXPECT_EQ(buffer.save_chunk(heard, 2.0, BufferLane::Microphone), 1u);
    ASSERT_TRUE(buffer.save_gap(16000ull * 700, 2.1, BufferLane::Microphone));   // two records
    EXPECT_EQ(buffer.save_chunk(heard, 702.1, BufferLane::Microphone), 2u);
    EXPECT_FALSE(fs::exists(dir() / "1.lane")) << "the system lane is untouched";
    EXPECT_EQ(fs::file_size(dir() / "microphone" / "1.lane"), 8u + 16 * 5 + 2 * 1600 * 4);

    auto mic = buffer.load_microphone_audio(id);
    ASSERT_TRUE(mic) << mic.error().message();
    EXPECT_EQ(mic->samples,
              concat({std::vector<float>(32000, 0.0f), heard, std::vector<float>(16000ull * 700, 0.0f), heard}));
    EXPECT_EQ(mic->unsaved_s, 0.0) << "what was not heard was not lost";
}

// A session resumed into its folder (after a kill) goes on in the next lane file of each lane:
// the first recording's audio stays, ahead of the second's, and its stop's marker no longer holds.
// A folder of chunk files an earlier version wrote keeps its chunks ahead of the new recording.
TEST_F(BufferFixture, AResumedSessionKeepsTheAudioOfItsEarlierRecording) {
    ASSERT_TRUE(buffer.start_session(id));
    const auto a1 = ramp(1600, 0.0f), a2 = ramp(1600, 1.0f), b1 = ramp(800, 2.0f);
    const auto mic_a = ramp(1600, 3.0f), mic_b = ramp(1600, 4.0f);
    buffer.save_chunk(a1, 0.0);
    disk_full = true;
    buffer.save_chunk(a2, 0.1);   // lost: silence in its place
    disk_full = false;
    buffer.save_chunk(a1, 0.2);
    buffer.save_chunk(mic_a, 0.0, BufferLane::Microphone);
    ASSERT_TRUE(buffer.mark_session_complete(id, 0.3));

    AudioBufferManager resumed(tmp.path(), options());   // a later start
    ASSERT_TRUE(resumed.start_session(id));
    EXPECT_FALSE(fs::exists(dir() / ".complete"));
    EXPECT_TRUE(logs.contains("[buffer] Resumed audio buffering for session " + id + " into 2.lane (microphone 2.lane)"));
    EXPECT_EQ(resumed.save_chunk(b1, 0.0), 1u);
    EXPECT_EQ(resumed.save_chunk(mic_b, 0.0, BufferLane::Microphone), 1u);
    ASSERT_TRUE(resumed.mark_session_complete(id, 0.05));

    auto system = resumed.take_session_snapshot(id);
    ASSERT_TRUE(system) << system.error().message();
    EXPECT_EQ(system->samples, concat({a1, std::vector<float>(1600, 0.0f), a1, b1}));
    EXPECT_DOUBLE_EQ(system->unsaved_s, 0.1);
    auto mic = resumed.load_microphone_audio(id);
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->samples, concat({mic_a, mic_b}));

    const std::string old = new_uuid_v4();
    put_chunk(buffer.base() / old / "1.pcm", a1);
    put(buffer.base() / old / "2.lost", "1600");
    put(buffer.base() / old / "1.meta", "0.1");
    ASSERT_TRUE(resumed.start_session(old));
    resumed.save_chunk(b1, 0.0);
    auto both = AudioBufferManager::load_lane_audio(buffer.base() / old);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->samples, concat({a1, std::vector<float>(1600, 0.0f), b1}));
    EXPECT_DOUBLE_EQ(both->unsaved_s, 0.1);
}

// At start no program writes the folders a killed recording or a cut-short stop left: each gets
// the marker for what it holds (lost chunks count), one already marked keeps its own.
TEST_F(BufferFixture, AnAbandonedFolderIsSealedForTheAudioItHolds) {
    ASSERT_TRUE(buffer.start_session(id));
    buffer.save_chunk(ramp(16000, 0.0f), 0.0);
    disk_full = true;
    buffer.save_chunk(ramp(8000, 0.0f), 1.0);
    disk_full = false;
    buffer.save_chunk(ramp(8000, 0.0f), 1.5);

    AudioBufferManager next_start(tmp.path(), options());
    auto sealed = next_start.seal_abandoned_session(id);
    ASSERT_TRUE(sealed);
    EXPECT_DOUBLE_EQ(*sealed, 2.0);
    EXPECT_EQ(slurp(dir() / ".complete"), "2.000");
    EXPECT_TRUE(logs.contains(
        fmt::format("[buffer] sealed {}: its recording ended without a marker; 2.00s of audio kept", dir().string())));
    auto audio = next_start.take_session_snapshot(id);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->samples.size(), 32000u);

    const std::string marked = new_uuid_v4();
    ASSERT_TRUE(buffer.start_session(marked));
    buffer.save_chunk(ramp(16000, 0.0f), 0.0);
    ASSERT_TRUE(buffer.mark_session_complete(marked, 0.75));
    EXPECT_EQ(next_start.seal_abandoned_session(marked), 0.75);
    EXPECT_EQ(slurp(buffer.base() / marked / ".complete"), "0.750");

    EXPECT_EQ(next_start.seal_abandoned_session(new_uuid_v4()), std::nullopt) << "no folder";
}

}  // namespace
}  // namespace qv::transcription
