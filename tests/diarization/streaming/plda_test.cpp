/*
 * Runs the PLDA transform on generated npz archives and compares it with stored numpy results,
 * then checks that unusable archives and inputs are refused with exact messages. PldaModel takes a
 * 256-value embedding to 128 values; PldaNormalizer is built from the same pair of archives and
 * gives 128 values of unit length. Row r of the reference inputs goes through the object under
 * test and is compared with row r of the matching result matrix. Where a test looks for the
 * loading line, the log capture is created before the load, since a later one would miss it.
 */
#include "diarization/streaming/plda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diarization/streaming/npz.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::diarization {
namespace {

Result<PldaModel> load_pair(const char* xvec, const char* plda) {
    return PldaModel::load(test::npz_fixture(xvec), test::npz_fixture(plda));
}

// The reference archive: inputs [8, 256] and the transform numpy computed in double precision.
struct Reference {
    NpzReader::Matrix<float> inputs;
    // Row r is what PldaModel must give for input row r; `normalized` holds the same for
    // PldaNormalizer.
    NpzReader::Matrix<double> outputs;
    NpzReader::Matrix<float> normalized;
};

// A file that cannot be opened is reported by ADD_FAILURE, which does not end the test, so an
// empty Reference still has to be returned. An array that cannot be read becomes an empty matrix.
Reference load_reference() {
    auto npz = NpzReader::open(test::npz_fixture("reference.npz"));
    if (!npz) ADD_FAILURE() << npz.error().message();
    Reference r;
    if (!npz) return r;
    r.inputs = npz->read_f32_2d("inputs").value_or(NpzReader::Matrix<float>{});
    r.outputs = npz->read_f64_2d("outputs").value_or(NpzReader::Matrix<double>{});
    r.normalized = npz->read_f32_2d("normalized").value_or(NpzReader::Matrix<float>{});
    return r;
}

// Values lie row by row, so row r starts at r * cols: with 256 columns, row 2 covers values 512 to
// 767. The span borrows from the matrix, which must outlive it, and r must be below `rows` because
// subspan does not check its range.
template <class T>
std::span<const T> matrix_row(const NpzReader::Matrix<T>& m, std::size_t r) {
    return std::span<const T>(m.values).subspan(r * m.cols, m.cols);
}

TEST(PldaModel, MatchesTheNumpyReference) {
    ASSERT_TRUE(test::generated_file_ready(test::npz_fixture("reference.npz")));
    test::LogCapture log(true);
    auto model = load_pair("xvec.npz", "plda.npz");
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_TRUE(log.contains("[plda] Loaded: mean1=256, lda=256x128, mean2=128, psi=128"));
    EXPECT_EQ(model->input_dim(), 256u);
    EXPECT_EQ(model->output_dim(), 128u);

    const auto ref = load_reference();
    ASSERT_EQ(ref.inputs.rows, 8u);
    for (std::size_t r = 0; r < ref.inputs.rows; ++r) {
        SCOPED_TRACE(r);
        auto z = model->transform(matrix_row(ref.inputs, r));
        ASSERT_TRUE(z) << z.error().message();
        ASSERT_EQ(z->size(), 128u);
        for (std::size_t i = 0; i < z->size(); ++i) EXPECT_NEAR((*z)[i], matrix_row(ref.outputs, r)[i], 1e-5) << i;
    }
}

TEST(PldaNormalizer, GivesUnitLengthSinglesOfTheReference) {
    test::LogCapture log(true);
    auto normalizer = PldaNormalizer::create(test::npz_fixture("xvec.npz"), test::npz_fixture("plda.npz"));
    ASSERT_TRUE(normalizer) << normalizer.error().message();
    EXPECT_TRUE(log.contains("[plda-norm] loaded: input=256 → output=128 (EMBEDDING_DIM)"));
    const auto ref = load_reference();
    for (std::size_t r = 0; r < ref.inputs.rows; ++r) {
        auto out = normalizer->transform(matrix_row(ref.inputs, r));
        ASSERT_TRUE(out);
        double norm = 0.0;
        for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) {
            EXPECT_NEAR((*out)[i], matrix_row(ref.normalized, r)[i], 1e-5);
            // The squares are summed in double and no root is taken, because a length of 1 has a
            // squared length of 1 as well.
            norm += double((*out)[i]) * (*out)[i];
        }
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
}

TEST(PldaNormalizer, ZeroInputWithZeroMeansStaysZero) {
    test::LogCapture log(true);
    auto normalizer = PldaNormalizer::create(test::npz_fixture("xvec-zero.npz"), test::npz_fixture("plda-zero.npz"));
    ASSERT_TRUE(normalizer) << normalizer.error().message();
    // A vector of length 0 cannot be scaled to length 1. Dividing by its length would give NaN,
    // which the comparison with 0 below would catch.
    const std::vector<float> zero(256, 0.0f);
    auto out = normalizer->transform(zero);
    ASSERT_TRUE(out);
    for (float v : *out) EXPECT_EQ(v, 0.0f);
}

TEST(PldaNormalizer, RefusesOtherDimensions) {
    test::LogCapture log(true);
    auto wide = PldaNormalizer::create(test::npz_fixture("xvec-200.npz"), test::npz_fixture("plda-200.npz"));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "PLDA output dim 200 does not match EMBEDDING_DIM=128 — refusing to construct");

    auto model = load_pair("xvec.npz", "plda.npz");
    ASSERT_TRUE(model);
    auto normalizer = PldaNormalizer::create(test::npz_fixture("xvec.npz"), test::npz_fixture("plda.npz"));
    ASSERT_TRUE(normalizer);
    // One value short of the 256 expected. Model and normalizer word this refusal differently, so
    // both messages are pinned.
    const std::vector<float> short_input(255, 0.5f);
    auto z = model->transform(short_input);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "Embedding dim 255 != expected 256");
    auto n = normalizer->transform(short_input);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "PldaNormalizer.transform: expected 256 dims, got 255");
}

// Archives whose arrays do not fit together fail the load: the transform would read past them.
TEST(PldaModel, RefusesInconsistentArchives) {
    struct Case {
        const char* xvec;
        const char* plda;
        std::string want;
    };
    // In each pair one archive is the ordinary one and the other carries the defect, so a message
    // has a single cause. The size lda must reach comes from other arrays, 256 rows from mean1 and
    // 128 columns from psi: 255x128 fails on its rows and 256x127 on its columns.
    const std::vector<Case> cases = {
        {"xvec-lda-1d.npz", "plda.npz", "'lda' is not 2D (shape: [128])"},
        {"xvec-lda-short.npz", "plda.npz",
         "PLDA arrays disagree: lda is 255x128, needs at least 256x128 (mean1=256, psi=128)"},
        {"xvec-lda-narrow.npz", "plda.npz",
         "PLDA arrays disagree: lda is 256x127, needs at least 256x128 (mean1=256, psi=128)"},
        {"xvec-mean2-short.npz", "plda.npz", "PLDA arrays disagree: mean2 has 127 values, psi 128"},
        {"xvec.npz", "plda-mu-short.npz", "PLDA arrays disagree: mu has 127 values, psi 128"},
        {"xvec.npz", "plda-tr-rows.npz", "PLDA arrays disagree: tr is 127x128, needs at least 128x128"},
        {"xvec.npz", "plda-tr-cols.npz", "PLDA arrays disagree: tr is 128x127, needs at least 128x128"},
        {"xvec.npz", "arrays.npz", "Array 'mu' not found in npz"},
        {"not-a-zip.npz", "plda.npz", "Failed to read ZIP: Not a zip archive"},
    };
    test::LogCapture log(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xvec) + " + " + c.plda);
        auto model = PldaModel::load(test::npz_fixture(c.xvec), test::npz_fixture(c.plda));
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().message(), c.want);
    }
    // One capture spans the whole loop, so this single check covers all the pairs.
    EXPECT_TRUE(log.lines_starting("[plda] Loaded").empty()) << "nothing that failed reports itself loaded";
}

}  // namespace
}  // namespace qv::diarization
