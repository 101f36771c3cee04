/*
 * Small checks of the core helpers: identifiers, hashes, encodings, logging, thread names and the
 * manual clock. The tests share no state. Encodings and hashes are compared with fixed values, so
 * a change in byte order or padding shows up even where a round trip would still succeed.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/clock.h"
#include "core/hash.h"
#include "core/le_array.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/uuid.h"
#include "support/log_capture.h"

namespace qv {
namespace {

TEST(Uuid, VersionFourShapeAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = new_uuid_v4();
        ASSERT_TRUE(is_uuid(id)) << id;
        // In the 8-4-4-4-12 layout index 14 is the version digit and index 19 holds the variant,
        // whose top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // The third text has the right length of 36 but no hyphens; the last has the right shape but
    // ends in g, which is no hex digit.
    for (const char* bad : {"", "../../etc/passwd", "0123456789abcdef0123456789abcdef0123",
                            "01234567-89ab-cdef-0123-456789abcdeg"}) {
        EXPECT_FALSE(is_uuid(bad)) << bad;
    }
}

TEST(Hash, Sha256KnownValue) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(random_hex(16).size(), 32u);
    EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(Hash, SipHashMatchesReferenceValues) {
    std::string bytes;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
    // SipHash-2-4 under the key 00 01 .. 0f: the published test vectors.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // The key bytes 00 to 07 read as a little-endian number give k0. The messages are the first 0,
    // 1 and 15 of the bytes 00, 01, 02 and so on; 15 ends one byte short of a second 8-byte block.
    EXPECT_EQ(siphash(bytes.substr(0, 0), k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(bytes.substr(0, 1), k0, k1, 2, 4), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash(bytes.substr(0, 15), k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
    // SipHash-1-3 under the zero key, as another implementation computes it.
    EXPECT_EQ(siphash13("a"), 0x407448d2b89b1813ULL);
    EXPECT_EQ(siphash13("abc"), 0xc03bc3a0042630f2ULL);
    EXPECT_EQ(siphash13(bytes.substr(0, 15)), 0xf30eb725bb91c9eaULL);
    EXPECT_EQ(siphash13(bytes), 0x75e05fd5bbc870c6ULL);
    // The literal is split before "Berlin" because B is a hex digit and would be taken into the
    // \xff escape.
    EXPECT_EQ(siphash13("acme\xffhq\xff" "Berlin\xff"), 0x2f379f532b0265b2ULL);
}

TEST(Hash, Base64RoundTripsAndRefusesLooseText) {
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    EXPECT_EQ(base64_encode(""), "");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    const std::string binary("\0\xff\x10\xfe", 4);
    EXPECT_EQ(base64_decode(base64_encode(binary)), binary);
    EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
    // Refused in turn: missing padding, a space inside, a trailing newline, a character outside
    // the alphabet, and text after the padding.
    for (const char* bad : {"Zm9vYg", "Zm9v Yg==", "Zm9vYg==\n", "Zm9v*g==", "Zm9vYg==x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
}

TEST(LeArray, EncodesAbsentAsNanAndRefusesRaggedBytes) {
    const float in[] = {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.5f};
    std::string bytes = encode_le<float>(in);
    // Little-endian floats: 1.0 is 0x3F800000, the quiet NaN 0x7FC00000 and 2.5 is 0x40200000.
    const unsigned char want[] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x20, 0x40};
    ASSERT_EQ(bytes.size(), sizeof want);
    EXPECT_EQ(std::memcmp(bytes.data(), want, sizeof want), 0);
    auto back = decode_le<float>(std::string_view(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0], 1.0f);
    EXPECT_TRUE(std::isnan((*back)[1]));
    // Five bytes are one float and a stray byte, which is an error; no bytes at all are a valid
    // empty array.
    EXPECT_FALSE(decode_le<float>(std::string_view(bytes).substr(0, 5)));
    EXPECT_TRUE(decode_le<float>(std::string_view()).value().empty());
    // The samples are -32768, 32767 and 0. Dividing by 32768 makes the lowest exactly -1, while
    // the highest stays just under 1.
    const std::uint8_t pcm[] = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00};
    EXPECT_EQ(s16le_to_f32(pcm), (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f}));
}

TEST(Log, LinesReachObserversWhole) {
    test::LogCapture cap(true);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) qv::log("[test] thread {} line {}", t, i);
        });
    // Destroying a jthread joins it, so all 4 x 50 lines are written before they are counted.
    threads.clear();
    EXPECT_EQ(cap.lines_starting("[test] thread ").size(), 200u);
    EXPECT_TRUE(cap.contains("[test] thread 3 line 49"));
}

TEST(Thread, NamedThreadSeesItsTrimmedName) {
    std::string seen;
    {
        // The inner scope destroys t before seen is read below; the check relies on the thread
        // having finished by then.
        auto t = spawn_named("final-repass-supervisor", [&] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
        });
    }
    // Linux allows a thread name 15 characters and a terminating zero, so the 23-character name is
    // cut.
    EXPECT_EQ(seen, "final-repass-su");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock c;
    auto a = c.steady_now();
    EXPECT_EQ(c.steady_now(), a);
    c.advance(std::chrono::milliseconds(750));
    EXPECT_EQ(c.steady_now() - a, std::chrono::milliseconds(750));
}

}  // namespace
}  // namespace qv
