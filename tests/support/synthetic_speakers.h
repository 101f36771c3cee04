// A meeting of synthetic speakers for the re-clustering: each speaker has a random unit voice
// vector; a dense "extraction" gives every window the voice of whoever speaks at its centre plus
// a little noise, with the real window geometry (window starts every stride while the window
// fits, centre = start + window / 2). Rows are turns of one speaker each, marked clean and final.
//
//   SyntheticMeeting m(3, 1200.0, 7);
//   auto extract = m.extract();   // a DenseExtract-shaped callable
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "core/error.h"
#include "diarization/segment_row.h"
#include "diarization/streaming/embedding_model.h"

namespace qv::test {

class SyntheticMeeting {
public:
    // Turns of `turn_min_secs` to `turn_max_secs` with gaps of 0.2-0.8 s; the speaker changes at
    // random between turns.
    SyntheticMeeting(std::size_t speakers, double seconds, unsigned seed, std::size_t dim = 32, float noise = 0.04f,
                     double turn_min_secs = 2.0, double turn_max_secs = 6.0)
        : seconds_(seconds), dim_(dim), noise_(noise), rng_(seed) {
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (std::size_t s = 0; s < speakers; ++s) {
            std::vector<float> v(dim);
            double n = 0.0;
            for (float& x : v) {
                x = g(rng_);
                n += static_cast<double>(x) * x;
            }
            for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
            voices_.push_back(std::move(v));
        }
        std::uniform_real_distribution<double> len(turn_min_secs, turn_max_secs), gap(0.2, 0.8);
        std::uniform_int_distribution<std::size_t> who(0, speakers - 1);
        double t = 0.3;
        std::size_t speaker = 0;
        while (t + turn_min_secs < seconds) {
            const double end = std::min(seconds - 0.1, t + len(rng_));
            diarization::SegmentRow row;
            row.id = static_cast<std::int64_t>(rows.size() + 1);
            row.sequence_number = static_cast<std::int32_t>(rows.size());
            row.start = t;
            row.end = end;
            row.speaker = "Speaker " + std::to_string(speaker + 1);
            row.speaker_index = static_cast<std::int32_t>(speaker + 1);
            row.span_status = "clean";
            row.speaker_identity_status = "final";
            rows.push_back(row);
            truth.push_back(speaker);
            t = end + gap(rng_);
            if (rng_() % 2 == 0) speaker = who(rng_);
        }
    }

    // Who speaks at `t` (the nearest turn when none does).
    std::size_t speaker_at(double t) const {
        if (rows.empty()) return 0;
        std::size_t best = 0;
        double best_d = 1e300;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double d = t < rows[i].start ? rows[i].start - t : t > rows[i].end ? t - rows[i].end : 0.0;
            if (d < best_d) {
                best_d = d;
                best = i;
            }
            if (rows[i].start > t + 10.0) break;
        }
        return truth[best];
    }

    std::size_t sample_count() const { return static_cast<std::size_t>(seconds_ * 16000.0); }

    // Zero samples of the meeting's length, mapped lazily (a long meeting costs no memory).
    std::span<const float> silence() {
        if (!samples_) samples_.reset(static_cast<float*>(std::calloc(sample_count(), sizeof(float))));
        return {samples_.get(), sample_count()};
    }

    Result<diarization::DenseEmbeddings> dense(std::size_t window, std::size_t stride) {
        diarization::DenseEmbeddings out;
        const std::size_t n = sample_count();
        std::normal_distribution<float> g(0.0f, noise_);
        for (std::size_t start = 0; window <= n && start + window <= n; start += stride) {
            const double mid = static_cast<double>(start) / 16000.0 + static_cast<double>(window) / 32000.0;
            std::vector<float> v = voices_[speaker_at(mid)];
            for (float& x : v) x += g(rng_);
            out.embeddings.push_back(std::move(v));
            out.midpoints.push_back(mid);
        }
        return out;
    }

    auto extract() {
        return [this](std::span<const float>, std::size_t window, std::size_t stride, diarization::DenseWindowLabel) {
            ++calls;
            return dense(window, stride);
        };
    }

    std::vector<diarization::SegmentRow> rows;
    std::vector<std::size_t> truth;   // speaker per row
    std::vector<std::vector<float>> voices_;
    std::size_t calls = 0;

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    double seconds_;
    std::size_t dim_;
    float noise_;
    std::mt19937 rng_;
    std::unique_ptr<float, Free> samples_;
};

}  // namespace qv::test
