#include "diarization/streaming/vbx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/log.h"

namespace qv::diarization {
namespace {

// Fa tempers the PLDA likelihoods: higher and a single embedding swings the posteriors. Fb weighs the
// prior: higher pulls each speaker's model towards the PLDA mean, so it needs more embeddings to move.
constexpr double kFa = 0.3;
constexpr double kFb = 10.0;
constexpr double kLogLoop = -0.10536051565782628;   // ln 0.9: stay with the same speaker
constexpr double kLogSwitch = -2.302585092994046;   // ln 0.1: the transition mass, shared out by pi
// Keeps ln pi finite for a speaker whose weight fell to 0.
constexpr double kPiLogFloor = 1e-30;
// A posterior this small adds nothing but rounding to a speaker's statistics; skipping saves the update.
constexpr double kUpdateMin = 1e-4;
// 5 % of the prior stays shared among the active speakers, so one that has been quiet can still be
// switched to when it speaks again.
constexpr double kPiFloorShare = 0.05;
// Below this no speaker holds the embedding clearly, and it is better left unassigned than guessed.
constexpr double kAssignMin = 0.3;
// ln 2 pi, of the Gaussian log-density.
constexpr double kLog2Pi = 1.8378770664093453;
// A centred embedding this short is the session mean itself; scaling it up would only enlarge noise.
constexpr double kCentredNormFloor = 1e-8;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ln Σ exp(v); -inf for an empty or all -inf list, NaN when any value is NaN.
double vbx_log_sum_exp(std::span<const double> v) {
    double top = kNegInf;
    for (double x : v) {
        if (std::isnan(x)) return x;
        top = std::max(top, x);
    }
    if (top == kNegInf || std::isinf(top)) return top;
    double sum = 0.0;
    for (double x : v) sum += std::exp(x - top);
    return top + std::log(sum);
}

}  // namespace

std::optional<std::size_t> vbx_assigned_speaker(std::span<const double> gamma) {
    if (gamma.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t k = 0; k < gamma.size(); ++k) {
        if (std::isnan(gamma[k])) return std::nullopt;
        if (gamma[k] >= gamma[best]) best = k;
    }
    if (!(gamma[best] > kAssignMin)) return std::nullopt;
    return best;
}

StreamingVbx::StreamingVbx(PldaModel plda) : plda_(std::move(plda)), dim_(plda_.output_dim()), fa_fb_(kFa / kFb) {
    qv::log("[vbx] Init: dim={}, Fa={}, Fb={}, Fa/Fb={:.4f}", dim_, kFa, kFb, fa_fb_);
}

std::optional<StreamingVbx::Prepared> StreamingVbx::prepare(std::span<const float> e,
                                                            const std::optional<std::vector<float>>& mean) const {
    Result<std::vector<double>> x;
    if (mean) {
        std::vector<float> c(std::min(e.size(), mean->size()));
        double sum = 0.0;
        for (std::size_t i = 0; i < c.size(); ++i) {
            c[i] = e[i] - (*mean)[i];
            sum += static_cast<double>(c[i]) * c[i];
        }
        const double norm = std::sqrt(sum);
        if (norm > kCentredNormFloor)
            for (float& v : c) v = static_cast<float>(v / norm);
        x = plda_.transform(c);
    } else {
        x = plda_.transform(e);
    }
    if (!x) return std::nullopt;
    Prepared p;
    p.rho.resize(dim_);
    double squares = 0.0;
    const auto& psi = plda_.psi();
    for (std::size_t i = 0; i < dim_; ++i) {
        p.rho[i] = (*x)[i] * std::sqrt(psi[i]);
        squares += (*x)[i] * (*x)[i];
    }
    p.G = -0.5 * (static_cast<double>(dim_) * kLog2Pi + squares);
    return p;
}

double StreamingVbx::log_likelihood(const SpeakerModel& s, const Prepared& p) const {
    if (!s.active) return kNegInf;
    const auto& psi = plda_.psi();
    double fit = 0.0, spread = 0.0;
    for (std::size_t i = 0; i < dim_; ++i) {
        fit += p.rho[i] * s.alpha[i];
        spread += (s.alpha[i] * s.alpha[i] + s.invL[i]) * psi[i];
    }
    return kFa * (fit - 0.5 * spread + p.G);
}

void StreamingVbx::update_statistics(SpeakerModel& s, const std::vector<double>& rho, double gamma) const {
    const auto& psi = plda_.psi();
    s.N += gamma;
    for (std::size_t i = 0; i < dim_; ++i) {
        s.F[i] += gamma * rho[i];
        s.invL[i] = 1.0 / (fa_fb_ * s.N * psi[i] + 1.0);
        s.alpha[i] = fa_fb_ * s.invL[i] * s.F[i];
    }
}

std::vector<std::pair<double, std::string>> StreamingVbx::run_seeded(
    const Anchors& anchors, const TimedEmbeddings& embeddings, const std::optional<std::vector<float>>& session_mean) {
    speakers_.clear();
    names_.clear();
    log_forward_.clear();
    std::vector<std::pair<double, std::string>> assigned;
    if (anchors.empty()) return assigned;

    for (const auto& [name, list] : anchors) {
        std::vector<double> sum(dim_, 0.0);
        std::size_t count = 0;
        for (const auto& anchor : list) {
            auto p = prepare(anchor, session_mean);
            if (!p) continue;
            for (std::size_t i = 0; i < dim_; ++i) sum[i] += p->rho[i];
            ++count;
        }
        if (count == 0) continue;
        SpeakerModel s;
        s.N = static_cast<double>(count);
        s.F.resize(dim_);
        s.invL.resize(dim_);
        s.alpha.resize(dim_);
        const auto& psi = plda_.psi();
        for (std::size_t i = 0; i < dim_; ++i) {
            s.F[i] = s.N * (sum[i] / s.N);
            s.invL[i] = 1.0 / (fa_fb_ * s.N * psi[i] + 1.0);
            s.alpha[i] = fa_fb_ * s.invL[i] * s.F[i];
        }
        speakers_.push_back(std::move(s));
        names_.push_back(name);
        qv::log("[vbx-seeded] Speaker '{}' seeded with {} anchors (idx={})", name, count, speakers_.size() - 1);
    }

    const std::size_t k_count = speakers_.size();
    std::size_t skipped = 0;
    if (k_count > 0) {
        for (auto& s : speakers_) s.pi = 1.0 / static_cast<double>(k_count);
        log_forward_.assign(k_count, -std::log(static_cast<double>(k_count)));
        const std::size_t active =
            std::max<std::size_t>(1, static_cast<std::size_t>(std::count_if(
                                         speakers_.begin(), speakers_.end(), [](const SpeakerModel& s) { return s.active; })));
        std::vector<double> next(k_count), gamma(k_count);
        for (const auto& [embedding, t] : embeddings) {
            auto p = prepare(embedding, session_mean);
            if (!p) {
                ++skipped;
                continue;
            }
            const double norm = vbx_log_sum_exp(log_forward_);
            for (double& v : log_forward_) v -= norm;
            const double total_prev = vbx_log_sum_exp(log_forward_);
            for (std::size_t k = 0; k < k_count; ++k) {
                const auto& s = speakers_[k];
                if (!s.active) {
                    next[k] = kNegInf;
                    continue;
                }
                const double stay = log_forward_[k] + kLogLoop;
                const double move = total_prev + kLogSwitch + std::log(std::max(s.pi, kPiLogFloor));
                next[k] = vbx_log_sum_exp(std::array{stay, move}) + log_likelihood(s, *p);
            }
            const double total = vbx_log_sum_exp(next);
            // A non-finite embedding has no posterior; keep the state the previous ones built.
            if (!std::isfinite(total)) {
                ++skipped;
                continue;
            }
            log_forward_ = next;
            for (std::size_t k = 0; k < k_count; ++k) gamma[k] = std::exp(next[k] - total);

            bool updated = false;
            for (std::size_t k = 0; k < k_count; ++k) {
                if (!speakers_[k].active || !(gamma[k] > kUpdateMin)) continue;
                update_statistics(speakers_[k], p->rho, gamma[k]);
                updated = true;
            }
            double n_total = 0.0;
            for (const auto& s : speakers_) n_total += s.N;
            if (updated && n_total > 0.0) {
                const double floor = kPiFloorShare / static_cast<double>(active);
                double pi_sum = 0.0;
                for (auto& s : speakers_) {
                    s.pi = std::max(s.N / n_total, floor);
                    pi_sum += s.pi;
                }
                for (auto& s : speakers_) s.pi /= pi_sum;
            }
            if (auto best = vbx_assigned_speaker(gamma)) assigned.emplace_back(t, names_[*best]);
        }
    }
    if (skipped > 0)
        qv::log("[vbx-seeded] Left {} embeddings unassigned: not {} values or no finite posterior", skipped,
                plda_.input_dim());
    qv::log("[vbx-seeded] Assigned {}/{} embeddings to {} speakers", assigned.size(), embeddings.size(), k_count);
    return assigned;
}

}  // namespace qv::diarization
