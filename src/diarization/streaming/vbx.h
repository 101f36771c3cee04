// Seeded VBx: re-labels a recording's speaker embeddings with a Bayesian HMM over known
// speakers in the PLDA space. Each speaker is a Gaussian latent variable seeded from anchor
// embeddings of segments already attributed to it; embeddings are scored with PLDA
// likelihoods (scaled by Fa = 0.3), and an HMM that stays with the current speaker with
// probability 0.9 smooths the sequence. One forward pass in time order updates each speaker's
// posterior as it goes; there is no backward pass and no second iteration.
//
//   StreamingVbx vbx(std::move(plda));
//   auto labels = vbx.run_seeded(anchors_by_name, embeddings, session_mean);   // (t, name)
//
// Owner: one thread at a time; run_seeded rewrites the speaker state, and each call starts afresh.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "diarization/streaming/plda.h"

namespace qv::diarization {

// One seeded speaker; every vector has one value per PLDA dimension.
struct SpeakerModel {
    std::vector<double> alpha;   // posterior mean of the latent variable
    std::vector<double> invL;    // its posterior variance, per dimension
    std::vector<double> F;       // posterior-weighted sum of scaled embeddings
    double N = 0.0;              // sum of posteriors
    double pi = 1.0;             // prior weight in the HMM transitions
    bool active = true;
};

// The speaker an embedding goes to: the largest posterior (the later index on a tie) when it
// exceeds 0.3; none otherwise, and none when the posteriors are not numbers.
std::optional<std::size_t> vbx_assigned_speaker(std::span<const double> gamma);

class StreamingVbx {
public:
    using Anchors = std::map<std::string, std::vector<std::vector<float>>>;
    using TimedEmbeddings = std::vector<std::pair<std::vector<float>, double>>;

    // Prints "[vbx] Init: dim=..., Fa=0.3, Fb=10, Fa/Fb=0.0300".
    explicit StreamingVbx(PldaModel plda);

    // (time, speaker name) for every embedding assigned, in input order. Speakers are seeded in
    // the map's order from their anchors (names without anchors are skipped); with a session
    // mean every embedding is centred on it and length-normalised before the PLDA transform.
    // An embedding of the wrong dimension, or one that yields no finite posterior, is left
    // unassigned and does not move the state.
    std::vector<std::pair<double, std::string>> run_seeded(const Anchors& anchors, const TimedEmbeddings& embeddings,
                                                           const std::optional<std::vector<float>>& session_mean);

    const std::vector<SpeakerModel>& speakers() const { return speakers_; }
    // Log forward probabilities after the last embedding, one per speaker, as stored (not
    // normalised).
    const std::vector<double>& log_forward() const { return log_forward_; }
    std::size_t dim() const { return dim_; }

private:
    struct Prepared {
        std::vector<double> rho;
        double G = 0.0;
    };
    std::optional<Prepared> prepare(std::span<const float> e, const std::optional<std::vector<float>>& mean) const;
    double log_likelihood(const SpeakerModel& s, const Prepared& p) const;
    void update_statistics(SpeakerModel& s, const std::vector<double>& rho, double gamma) const;

    PldaModel plda_;
    std::size_t dim_;
    double fa_fb_ = 0.03;
    std::vector<SpeakerModel> speakers_;
    std::vector<std::string> names_;
    std::vector<double> log_forward_;
};

}  // namespace qv::diarization
