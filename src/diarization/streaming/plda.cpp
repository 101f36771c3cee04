/*
 * Loads the arrays of a PLDA model, trims them to consistent sizes and maps embeddings through
 * them. Loading does the shape checks, so the transform can index raw buffers after testing just
 * the input length. A vector is centred, length-normalised, projected, centred, length-normalised,
 * centred and rotated, in that order, because each step's constants apply to the output of the
 * step before. The normalizer runs the same path, then narrows to single precision and rescales.
 */
#include "diarization/streaming/plda.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "diarization/streaming/npz.h"

namespace qv::diarization {
namespace {

// Scales v to norm sqrt(len); a (near) zero vector is left alone rather than blown up.
void plda_length_normalize(std::vector<double>& v) {
    // The norm test is negated so that a NaN norm also returns early and leaves v as it is. A
    // vector {3, 4}, of norm 5, is scaled by sqrt(2) / 5 to about {0.849, 1.131}.
    double sum = 0.0;
    for (double x : v) sum += x * x;
    const double norm = std::sqrt(sum);
    if (!(norm > 1e-10)) return;
    const double scale = std::sqrt(static_cast<double>(v.size())) / norm;
    for (double& x : v) x *= scale;
}

// The leading rows x cols block of a row-major matrix.
template <class T>
std::vector<T> plda_leading_block(const NpzReader::Matrix<T>& m, std::size_t rows, std::size_t cols) {
    // The caller must have checked that the block fits in m. Source and copy have different
    // strides: for a 2 x 2 block of a 3-wide matrix, row 1 is read from index 3 and written at
    // index 2.
    std::vector<T> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(m.values.begin() + static_cast<std::ptrdiff_t>(r * m.cols), cols,
                    out.begin() + static_cast<std::ptrdiff_t>(r * cols));
    return out;
}

}  // namespace

Result<PldaModel> PldaModel::load(const std::filesystem::path& xvec_transform_path,
                                  const std::filesystem::path& plda_path) {
    auto xvec = NpzReader::open(xvec_transform_path);
    if (!xvec) return std::unexpected(xvec.error());
    auto plda = NpzReader::open(plda_path);
    if (!plda) return std::unexpected(plda.error());

    auto mean1 = xvec->read_f64_1d("mean1");
    if (!mean1) return std::unexpected(mean1.error());
    auto mean2 = xvec->read_f32_1d("mean2");
    if (!mean2) return std::unexpected(mean2.error());
    auto lda = xvec->read_f32_2d("lda");
    if (!lda) return std::unexpected(lda.error());
    auto mu = plda->read_f64_1d("mu");
    if (!mu) return std::unexpected(mu.error());
    auto tr = plda->read_f64_2d("tr");
    if (!tr) return std::unexpected(tr.error());
    auto psi = plda->read_f64_1d("psi");
    if (!psi) return std::unexpected(psi.error());

    // The transform indexes these by D and n; arrays that disagree would read past their ends.
    const std::size_t d = mean1->size();
    const std::size_t n = psi->size();
    if (lda->rows < d || lda->cols < n)
        return failf("PLDA arrays disagree: lda is {}x{}, needs at least {}x{} (mean1={}, psi={})", lda->rows,
                     lda->cols, d, n, d, n);
    if (mean2->size() < n) return failf("PLDA arrays disagree: mean2 has {} values, psi {}", mean2->size(), n);
    if (mu->size() < n) return failf("PLDA arrays disagree: mu has {} values, psi {}", mu->size(), n);
    if (tr->rows < n || tr->cols < n)
        return failf("PLDA arrays disagree: tr is {}x{}, needs at least {}x{}", tr->rows, tr->cols, n, n);

    qv::log("[plda] Loaded: mean1={}, lda={}x{}, mean2={}, psi={}", d, lda->rows, lda->rows > 0 ? lda->cols : 0,
            mean2->size(), n);
    // Sizes now come from d and n, because mean1 and psi are moved away. Surplus rows and columns
    // are dropped, which gives lda_ and tr_ the row stride of exactly n that transform() assumes.
    PldaModel model;
    model.mean1_ = std::move(*mean1);
    model.lda_ = plda_leading_block(*lda, d, n);
    model.mean2_.assign(mean2->begin(), mean2->begin() + static_cast<std::ptrdiff_t>(n));
    model.mu_.assign(mu->begin(), mu->begin() + static_cast<std::ptrdiff_t>(n));
    model.tr_ = plda_leading_block(*tr, n, n);
    model.psi_ = std::move(*psi);
    return model;
}

Result<std::vector<double>> PldaModel::transform(std::span<const float> x) const {
    const std::size_t d = mean1_.size();
    const std::size_t n = psi_.size();
    if (x.size() != d) return failf("Embedding dim {} != expected {}", x.size(), d);

    std::vector<double> v(d);
    for (std::size_t i = 0; i < d; ++i) v[i] = static_cast<double>(x[i]) - mean1_[i];
    plda_length_normalize(v);

    // Row by row, so each output still sums its terms in input order.
    std::vector<double> y(n, 0.0);
    for (std::size_t j = 0; j < d; ++j) {
        const float* row = lda_.data() + j * n;
        for (std::size_t g = 0; g < n; ++g) y[g] += v[j] * static_cast<double>(row[g]);
    }
    for (std::size_t g = 0; g < n; ++g) y[g] -= static_cast<double>(mean2_[g]);
    // This has to run after mean2 is subtracted and before mu is, since either shift changes the
    // norm being scaled to sqrt(n).
    plda_length_normalize(y);

    for (std::size_t g = 0; g < n; ++g) y[g] -= mu_[g];
    std::vector<double> z(n, 0.0);
    // y multiplies tr_ from the left, so z[j] sums down column j: with n = 2, z[0] = y[0] *
    // tr[0][0] + y[1] * tr[1][0]. The variances in psi_ are not applied here.
    for (std::size_t k = 0; k < n; ++k) {
        const double* row = tr_.data() + k * n;
        for (std::size_t j = 0; j < n; ++j) z[j] += y[k] * row[j];
    }
    return z;
}

Result<PldaNormalizer> PldaNormalizer::create(const std::filesystem::path& xvec_transform_path,
                                              const std::filesystem::path& plda_path) {
    auto model = PldaModel::load(xvec_transform_path, plda_path);
    if (!model) return std::unexpected(model.error());
    // transform() below reads EMBEDDING_DIM values from the model's output, so this check keeps
    // its loop within bounds.
    if (model->output_dim() != EMBEDDING_DIM)
        return failf("PLDA output dim {} does not match EMBEDDING_DIM={} — refusing to construct", model->output_dim(),
                     EMBEDDING_DIM);
    qv::log("[plda-norm] loaded: input={} → output={} (EMBEDDING_DIM)", model->input_dim(), EMBEDDING_DIM);
    return PldaNormalizer(std::move(*model));
}

Result<std::array<float, EMBEDDING_DIM>> PldaNormalizer::transform(std::span<const float> x) const {
    if (x.size() != model_.input_dim())
        return failf("PldaNormalizer.transform: expected {} dims, got {}", model_.input_dim(), x.size());
    auto z = model_.transform(x);
    if (!z) return std::unexpected(z.error());
    std::array<float, EMBEDDING_DIM> out;
    float sum = 0.0f;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) {
        out[i] = static_cast<float>((*z)[i]);
        sum += out[i] * out[i];
    }
    // The floor avoids dividing by zero. A result shorter than the floor ends up below unit
    // length: a norm of 6e-8 gives about 0.5.
    const float norm = std::max(std::sqrt(sum), 1.1920929e-7f);
    for (float& v : out) v /= norm;
    return out;
}

}  // namespace qv::diarization
