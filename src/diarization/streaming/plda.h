// The PLDA space speaker embeddings are compared in: an x-vector front end (centring, length
// normalisation, LDA projection) and the PLDA rotation, read from two archives beside the
// models, xvec_transform.npz (mean1, mean2, lda) and plda.npz (mu, tr, psi). D is the
// embedding length (len mean1), n the PLDA dimension (len psi).
//
//   auto plda = PldaModel::load(dir / "xvec_transform.npz", dir / "plda.npz");
//   auto z = plda->transform(embedding);          // n doubles
//
// PldaNormalizer wraps a model whose n is EMBEDDING_DIM and gives unit-length singles: the
// identity space of stored voices and the identity aggregator.
//
// Arithmetic is double precision inside; embeddings in and out are singles. Both types are
// immutable after loading: any number of threads may transform with one shared instance.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::diarization {

// Dimension of the speaker identity space (PLDA-whitened embeddings, voice centroids, clusters).
inline constexpr std::size_t EMBEDDING_DIM = 128;

class PldaModel {
public:
    // Prints "[plda] Loaded: ..." on success. Fails with the archive reader's errors, or when
    // the arrays disagree (lda smaller than D x n, mean2 or mu shorter than n, tr smaller than
    // n x n).
    static Result<PldaModel> load(const std::filesystem::path& xvec_transform_path,
                                  const std::filesystem::path& plda_path);

    // n doubles; "Embedding dim {} != expected {}" unless x has exactly D values.
    Result<std::vector<double>> transform(std::span<const float> x) const;

    std::size_t input_dim() const { return mean1_.size(); }
    std::size_t output_dim() const { return psi_.size(); }
    // The between-speaker variances, one per output dimension.
    const std::vector<double>& psi() const { return psi_; }

private:
    std::vector<double> mean1_;
    std::vector<float> lda_;     // D x n, the leading columns of the stored matrix
    std::vector<float> mean2_;   // n
    std::vector<double> mu_;     // n
    std::vector<double> tr_;     // n x n, the leading block of the stored matrix
    std::vector<double> psi_;
};

class PldaNormalizer {
public:
    // Loads the model and refuses one whose output is not EMBEDDING_DIM wide: "PLDA output dim
    // {} does not match EMBEDDING_DIM={} — refusing to construct".
    static Result<PldaNormalizer> create(const std::filesystem::path& xvec_transform_path,
                                         const std::filesystem::path& plda_path);

    // The unit-length PLDA embedding (an all-zero result stays zero); "PldaNormalizer.transform:
    // expected {} dims, got {}" unless x has exactly D values.
    Result<std::array<float, EMBEDDING_DIM>> transform(std::span<const float> x) const;

    std::size_t input_dim() const { return model_.input_dim(); }

private:
    explicit PldaNormalizer(PldaModel model) : model_(std::move(model)) {}
    PldaModel model_;
};

}  // namespace qv::diarization
