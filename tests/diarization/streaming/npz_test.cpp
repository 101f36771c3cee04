/*
 * Checks how NPZ archives are opened and how their arrays are read as vectors or matrices of float
 * or double. Fixture archives hold good, odd and damaged entries, and the tests separate two
 * stages of failure. A malformed NPY header makes open fail for the whole archive, whereas missing
 * data or an unsuitable shape surfaces when that one array is read. Error texts are compared word
 * for word where their wording does not depend on the system or libzip.
 */
#include "diarization/streaming/npz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::diarization {
namespace {

// A failed open is recorded and a default reader returned, so the calling test goes on to fail at
// its own checks instead of dereferencing an error.
NpzReader open_fixture(const char* name) {
    auto reader = NpzReader::open(test::npz_fixture(name));
    if (!reader) ADD_FAILURE() << name << ": " << reader.error().message();
    return reader ? std::move(*reader) : NpzReader{};
}

TEST(NpzReader, ReadsDoublesSinglesAndNames) {
    // Stops with a message about the generated fixture before a missing file can show up as a
    // string of read failures.
    ASSERT_TRUE(test::generated_file_ready(test::npz_fixture("arrays.npz")));
    const auto npz = open_fixture("arrays.npz");

    auto mean1 = npz.read_f64_1d("mean1");
    ASSERT_TRUE(mean1) << mean1.error().message();
    ASSERT_EQ(mean1->size(), 256u);
    EXPECT_EQ((*mean1)[0], 0.0);
    EXPECT_EQ((*mean1)[255], 255.0);
    EXPECT_TRUE(npz.arrays().at("mean1").is_f64);
    EXPECT_EQ(npz.arrays().at("mean1").shape, (std::vector<std::size_t>{256}));

    EXPECT_EQ(npz.read_f32_1d("nospace"), (std::vector<float>{1.5f, 2.5f, 3.5f})) << "'shape':( without the blank";
    // "f8" anywhere in the header means doubles, whatever the type code says.
    EXPECT_EQ(npz.read_f64_1d("f8inside"), (std::vector<double>{0.25, -8.0}));
    auto singles = npz.read_f64_1d("singles");
    ASSERT_TRUE(singles);
    // The nearest float to 0.1 is not the nearest double to 0.1, so the expectation has to be the
    // widened float and an exact comparison is right.
    EXPECT_EQ((*singles)[0], static_cast<double>(0.1f)) << "singles are widened, not re-rounded";
    EXPECT_EQ(npz.read_f32_1d("singles"), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    // A (2, 3) array read as a vector gives its first shape[0] stored elements.
    EXPECT_EQ(npz.read_f64_1d("matrix"), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(npz.read_f64_1d("dup"), (std::vector<double>{2.0})) << "the later entry of a name wins";
    EXPECT_EQ(npz.read_f64_1d("twice"), (std::vector<double>{7.0})) << "every trailing .npy is removed";
    EXPECT_EQ(npz.read_f64_1d("plain"), (std::vector<double>{9.0}));
    // Entries that are not NPY are skipped, not fatal.
    EXPECT_FALSE(npz.arrays().contains("short"));
    EXPECT_FALSE(npz.arrays().contains("notes.txt"));

    auto matrix = npz.read_f64_2d("matrix");
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->rows, 2u);
    EXPECT_EQ(matrix->cols, 3u);
    // Values are stored row after row: row 1, column 2 of a three-column matrix is at index 1 * 3
    // + 2 = 5, the last element.
    EXPECT_EQ(matrix->values[1 * 3 + 2], 6.0);
}

TEST(NpzReader, ReadsDeflatedEntries) {
    const auto npz = open_fixture("deflated.npz");
    EXPECT_EQ(npz.read_f64_1d("a"), (std::vector<double>{0.5, 1.0, 1.5, 2.0, 2.5}));
    auto b = npz.read_f32_2d("b");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->values, (std::vector<float>{1, 2, 3, 4}));
}

TEST(NpzReader, ParsesShapes) {
    struct Case {
        const char* header;
        std::vector<std::size_t> want;
    };
    // Covers the one-element tuple with its trailing comma, the empty tuple of a scalar, which
    // gives no dimensions, and a looser spelling with blanks and a plus sign.
    const std::vector<Case> cases = {
        {"{'descr': '<f8', 'shape': (128,), }", {128}},
        {"{'descr': '<f4', 'shape': (256, 128), }", {256, 128}},
        {"{'descr': '<f8', 'shape': (), }", {}},
        {"{'descr': '<f8', 'shape':( 3 ,+4), }", {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto shape = parse_npy_shape(c.header);
        ASSERT_TRUE(shape) << shape.error().message();
        EXPECT_EQ(*shape, c.want);
    }
}

// Archives that cannot be opened: the whole error text (or, where the system or libzip words
// the reason, its start).
TEST(NpzReader, RefusesArchivesItCannotRead) {
    struct Case {
        const char* file;
        std::string want;
        bool whole = true;
    };
    // The message for a missing file contains its full path, which differs between machines, so
    // the expected text is put together at run time. The concatenation relies on this directory
    // text ending in a separator.
    const std::string dir = test::npz_fixture("").string();
    const std::vector<Case> cases = {
        {"no-shape.npz", "No shape in header: {'descr': '<f8', 'fortran_order': False}\n"},
        {"bad-shape.npz", "Bad shape '3, x': invalid digit found in string"},
        {"shape-unclosed.npz", "Bad shape in header (no closing parenthesis): ", false},
        {"header-past-entry.npz", "Invalid header: 'x' declares 200 header bytes but its entry holds 59 bytes"},
        {"bad-utf8.npz", "Invalid header: invalid UTF-8 in the header of 'x'"},
        {"not-a-zip.npz", "Failed to read ZIP: ", false},
        {"missing.npz", "Failed to open " + dir + "missing.npz: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto reader = NpzReader::open(test::npz_fixture(c.file));
        ASSERT_FALSE(reader);
        if (c.whole) EXPECT_EQ(reader.error().message(), c.want);
        else EXPECT_TRUE(reader.error().message().starts_with(c.want)) << reader.error().message();
    }
}

// Arrays whose header or data do not hold what a read needs fail that read; the archive's
// other arrays stay readable.
TEST(NpzReader, RefusesDamagedArraysOnRead) {
    // The damaged arrays sit beside the good ones in this archive, and it opens without error
    // because their sizes are checked on reading.
    const auto npz = open_fixture("arrays.npz");
    struct Case {
        const char* name;
        bool matrix;
        std::string want;
    };
    // A shape of [10] doubles needs 10 x 8 = 80 bytes, but the entry holds 24. In the huge shape
    // 4294967296 squared is 2^64, which wraps to 0 in a 64-bit size, so the product has to be
    // checked for overflow before it is compared with the data. The vector read refuses that shape
    // too, although it would take just the first dimension.
    const std::vector<Case> cases = {
        {"absent", false, "Array 'absent' not found in npz"},
        {"scalar", false, "'scalar' has no dimensions to read as a vector (shape: [])"},
        {"truncated", false, "'truncated' holds 24 data bytes but its shape [10] needs 80"},
        {"huge", false, "'huge' has a shape too large to hold: [4294967296, 4294967296]"},
        {"mean1", true, "'mean1' is not 2D (shape: [256])"},
        {"scalar", true, "'scalar' is not 2D (shape: [])"},
        {"huge", true, "'huge' has a shape too large to hold: [4294967296, 4294967296]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.matrix) {
            auto m = npz.read_f32_2d(c.name);
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), c.want);
        } else {
            auto v = npz.read_f64_1d(c.name);
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message(), c.want);
            // The float read must refuse the same arrays as the double read.
            EXPECT_FALSE(npz.read_f32_1d(c.name));
        }
    }
    // The failed reads above leave the reader usable.
    EXPECT_TRUE(npz.read_f64_1d("mean1"));
}

}  // namespace
}  // namespace qv::diarization
