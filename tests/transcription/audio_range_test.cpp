// Buffered audio between two session times, read from the lane files the real buffer wrote and
// from folders of chunk files an earlier version wrote: where the window cuts, odd chunk names,
// what counts as nothing, and that the kept index gives what a fresh read gives while the buffer
// keeps writing.
#include "transcription/audio_range.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/le_array.h"
#include "core/uuid.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/audio_buffer.h"

namespace qv::transcription {
namespace audio_range_test {

namespace fs = std::filesystem;

constexpr std::size_t kHalfSecond = 8000;

// Samples that tell chunk and position apart: chunk c, sample i -> c + i / 65536.
std::vector<float> marked(std::size_t n, int chunk) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(chunk) + static_cast<float>(i) / 65536.0f;
    return v;
}

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct AudioRangeTest : ::testing::Test {
    test::TempDir tmp{"audio-range"};
    test::LogCapture logs{true};
    AudioBufferManager buffer{tmp.path()};
    std::string id = new_uuid_v4();
    fs::path dir() const { return tmp.path() / "audio_buffer" / id; }
    // A chunk as an earlier version kept it: its samples, and its start beside them.
    void put_chunk(std::string_view stem, const std::vector<float>& samples, double start) {
        put(dir() / fmt::format("{}.pcm", stem), encode_le<float>(samples));
        put(dir() / fmt::format("{}.meta", stem), fmt::format("{}", start));
    }

    BufferedAudio load(double start, double end) {
        auto got = load_live_session_audio_range(tmp.path(), id, start, end);
        EXPECT_TRUE(got) << got.error().describe();
        return got ? *got : BufferedAudio{};
    }
    // The kept index and a fresh listing must agree, sample for sample.
    void expect_same_as_fresh(double start, double end) {
        auto kept = load(start, end);
        auto fresh = load_session_audio_range_uncached(dir(), start, end);
        ASSERT_TRUE(fresh) << fresh.error().describe();
        EXPECT_EQ(kept.samples, fresh->samples) << start << "-" << end;
        EXPECT_EQ(kept.audio_start, fresh->audio_start) << start << "-" << end;
    }
};

TEST_F(AudioRangeTest, TheWindowCutsChunksAtWholeSamples) {
    ASSERT_TRUE(buffer.start_session(id));
    for (int c = 0; c < 3; ++c) buffer.save_chunk(marked(kHalfSecond, c), 0.5 * c);

    auto got = load(0.25, 1.25);
    ASSERT_EQ(got.samples.size(), 4000u + 8000u + 4000u);
    EXPECT_DOUBLE_EQ(got.audio_start, 0.25);
    EXPECT_EQ(got.samples.front(), marked(kHalfSecond, 0)[4000]);
    EXPECT_EQ(got.samples[4000], marked(kHalfSecond, 1)[0]);
    EXPECT_EQ(got.samples.back(), marked(kHalfSecond, 2)[3999]);

    // A start between samples rounds down, an end rounds up.
    got = load(0.5 + 1.5 / 16000.0, 0.5 + 3.5 / 16000.0);
    EXPECT_EQ(got.samples, (std::vector<float>{marked(4, 1)[1], marked(4, 1)[2], marked(4, 1)[3]}));
    EXPECT_DOUBLE_EQ(got.audio_start, 0.5 + 1.0 / 16000.0);

    // A window past the audio, or before the first chunk starts, gives what lies inside.
    got = load(1.375, 9.0);
    EXPECT_EQ(got.samples.size(), 2000u);
    EXPECT_DOUBLE_EQ(got.audio_start, 1.375);
}

TEST_F(AudioRangeTest, NothingToLoadIsEmptyAtTheAskedStart) {
    struct Case {
        const char* name;
        double start, end;
        double audio_start;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"no_folder", 2.0, 4.0, 2.0},
        {"end_before_start", 4.0, 2.0, 4.0},
        {"empty_span", 3.0, 3.0, 3.0},
        {"end_not_finite", 1.0, nan, 1.0},
        {"negative_start_raised", -5.0, -1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = load(c.start, c.end);
        EXPECT_TRUE(got.samples.empty());
        EXPECT_DOUBLE_EQ(got.audio_start, c.audio_start);
    }
    // A session id never reaches a path unless it is one.
    EXPECT_FALSE(load_live_session_audio_range(tmp.path(), "../" + id, 0.0, 1.0));
}

TEST_F(AudioRangeTest, OddChunkNamesAndMissingStartsStillLoad) {
    put_chunk("1", marked(4, 1), 1.0);
    put_chunk("2", marked(4, 2), 2.0);
    // A stem that is no number counts as chunk 0: at the same start it comes before chunk 1.
    put_chunk("take", marked(4, 7), 1.0);
    // A chunk without its start lies at 0.
    fs::remove(dir() / "2.meta");
    // A torn chunk (not whole samples) is passed over, not an error.
    put(dir() / "9.pcm", std::string(6, '\0'));
    put(dir() / "9.meta", "1.5");

    auto got = load(0.0, 5.0);
    const auto one = marked(4, 1), two = marked(4, 2), take = marked(4, 7);
    std::vector<float> want(two);
    want.insert(want.end(), take.begin(), take.end());
    want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(got.samples, want);
    EXPECT_DOUBLE_EQ(got.audio_start, 0.0);
    expect_same_as_fresh(0.0, 5.0);
}

const std::pair<double, double> kRangeWindows[] = {{0.0, 100.0}, {0.35, 1.05}, {2.0, 2.05}};

TEST_F(AudioRangeTest, TheKeptIndexOfChunkFilesFollowsThemAsAFreshListingWould) {
    auto write = [&](int from, int to) {
        for (int c = from; c < to; ++c) put_chunk(std::to_string(c + 1), marked(1600, c), 0.1 * c);
    };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        for (auto [s, e] : kRangeWindows) expect_same_as_fresh(s, e);
    };

    write(0, 10);
    check("first chunks");
    write(10, 20);
    check("more chunks");
    // Once the folder has been still for a while its stamp is trusted; new chunks change it.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    check("still");
    write(20, 25);
    check("after a still spell");
    // A chunk whose start is written later than its samples.
    put(dir() / "26.pcm", encode_le<float>(marked(1600, 25)));
    check("start missing");
    put(dir() / "26.meta", "2.5");
    check("start arrived");
    // A chunk that grows to whole samples.
    put(dir() / "27.pcm", std::string(6, '\0'));
    put(dir() / "27.meta", "2.6");
    check("torn");
    put(dir() / "27.pcm", encode_le<float>(marked(1600, 27)));
    check("whole again");
    // Removed and foreign files.
    fs::remove(dir() / "3.pcm");
    put(dir() / "notes.pcm", encode_le<float>(marked(16, 9)));
    check("removed and foreign");
    // The folder goes away and comes back.
    fs::remove_all(dir());
    EXPECT_TRUE(load(0.0, 100.0).samples.empty());
    write(0, 3);
    check("recreated");
}

// The lane file as the buffer appends to it, a record torn by a failed write and cut off by the
// next, and a recording resumed into the folder (a new lane file: the clock starts again).
TEST_F(AudioRangeTest, TheKeptIndexOfALaneFileFollowsTheBufferAsAFreshReadWould) {
    bool tear = false;
    AudioBufferOptions options;
    options.append_file = [&](const fs::path& p, std::uint64_t at, std::string_view bytes) -> Status {
        std::string kept = read_file(p).value_or("").substr(0, at);
        kept.append(tear ? bytes.substr(0, bytes.size() / 2) : bytes);
        put(p, kept);
        if (tear) return fail("No space left on device");
        return {};
    };
    options.chunk_write_attempts = 1;
    AudioBufferManager writer(tmp.path(), options);
    ASSERT_TRUE(writer.start_session(id));
    auto write = [&](int from, int to) {
        for (int c = from; c < to; ++c) writer.save_chunk(marked(1600, c), 0.1 * c);
    };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        for (auto [s, e] : kRangeWindows) expect_same_as_fresh(s, e);
    };
    write(0, 10);
    check("first chunks");
    write(10, 20);
    check("more chunks");
    tear = true;
    write(20, 21);
    check("torn");
    tear = false;
    write(21, 25);
    check("cut and written on");
    auto got = load(2.0, 2.2);
    ASSERT_EQ(got.samples.size(), 1600u) << "the torn chunk is not there";
    EXPECT_DOUBLE_EQ(got.audio_start, 2.1);

    AudioBufferManager resumed(tmp.path(), options);
    ASSERT_TRUE(resumed.start_session(id));
    for (int c = 1; c < 5; ++c) resumed.save_chunk(marked(800, 40 + c), 0.05 * c);
    check("resumed");
    got = load(0.0, 0.1);
    ASSERT_EQ(got.samples.size(), 800u);
    EXPECT_EQ(got.samples.front(), marked(800, 41)[0]) << "the newest recording's clock";
}

}  // namespace audio_range_test
}  // namespace qv::transcription
