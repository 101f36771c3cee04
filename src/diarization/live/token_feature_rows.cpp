#include "diarization/live/token_feature_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "audio/acoustic_features.h"
#include "audio/acoustic_token_features.h"
#include "audio/vad.h"
#include "core/log.h"
#include "core/vector_math.h"
#include "db/database.h"
#include "diarization/live/live_boundary_detectors.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/live/token_embedding_lookup.h"
#include "diarization/streaming/plda.h"

namespace qv::diarization {
namespace {

// The 16 kHz capture rate the window audio is kept at.
constexpr double kTfrSampleRate = 16000.0;
constexpr float kTfrNaN = std::numeric_limits<float>::quiet_NaN();

template <class T>
void tfr_push(std::deque<T>& window, T value, std::size_t limit) {
    push_bounded(window, value, limit);
}

float tfr_clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// clamp(x / mean(window) - 1, 0, 1); 0 for a value that is not finite or a mean at or below 0.
float tfr_rise(float x, const std::deque<float>& window) {
    const float mean = std::accumulate(window.begin(), window.end(), 0.0f) / static_cast<float>(window.size());
    if (!std::isfinite(x) || !(mean > 0.0f)) return 0.0f;
    return tfr_clamp01(x / mean - 1.0f);
}

bool tfr_positive_normal(float v) { return std::isnormal(v) && v > 0.0f; }

db::OptF32 tfr_finite(float v) { return std::isfinite(v) ? db::OptF32(v) : std::nullopt; }

// The entry nearest to `t` within `reach`, by a time accessor.
template <class List, class Time>
auto tfr_nearest(const List& list, double t, double reach, Time time) -> const typename List::value_type* {
    const typename List::value_type* best = nullptr;
    double distance = std::numeric_limits<double>::infinity();
    for (const auto& e : list) {
        const double d = std::abs(time(e) - t);
        if (d < distance) {
            distance = d;
            best = &e;
        }
    }
    return best && distance <= reach ? best : nullptr;
}

}  // namespace

void MatrixWriterState::push_cluster(std::int32_t id) { tfr_push(clusters_, id, kClusterWindow); }
void MatrixWriterState::push_gap(double gap_s) { tfr_push(gaps_, gap_s, kGapWindow); }
void MatrixWriterState::push_f0(float hz) {
    if (std::isfinite(hz)) tfr_push(f0_, hz, kValueWindow);
}
void MatrixWriterState::push_rms(float rms) {
    if (std::isfinite(rms)) tfr_push(rms_, rms, kValueWindow);
}
void MatrixWriterState::push_rate(float rate) {
    if (std::isfinite(rate)) tfr_push(rates_, rate, kValueWindow);
}

float MatrixWriterState::rate_variance() const {
    if (rates_.size() < 2) return kTfrNaN;
    const float mean = std::accumulate(rates_.begin(), rates_.end(), 0.0f) / static_cast<float>(rates_.size());
    return population_std_dev(rates_, mean);
}

float MatrixWriterState::speaker_entropy_last5() const {
    if (clusters_.size() < 2) return kTfrNaN;
    std::map<std::int32_t, std::size_t> counts;
    for (auto id : clusters_) ++counts[id];
    float h = 0.0f;
    for (const auto& [id, count] : counts) {
        const float p = static_cast<float>(count) / static_cast<float>(clusters_.size());
        h -= p * std::log2(p);
    }
    return h == 0.0f ? 0.0f : h;   // no negative zero for a single speaker
}

std::pair<float, float> MatrixWriterState::pause_window_stats() const {
    if (gaps_.size() < 2) return {kTfrNaN, kTfrNaN};
    const double sum = std::accumulate(gaps_.begin(), gaps_.end(), 0.0);
    const float mean = static_cast<float>(sum) / static_cast<float>(gaps_.size());
    return {mean, population_std_dev(gaps_, mean)};
}

float MatrixWriterState::emphasis_score(float f0, float rms) const {
    if (f0_.size() < 3 || rms_.size() < 3) return 0.0f;
    return std::sqrt(tfr_rise(f0, f0_) * tfr_rise(rms, rms_));
}

std::optional<TokenSegmentation> token_segmentation(std::span<const TimedPyannoteFrame> frames, double start,
                                                    double end) {
    TokenSegmentation out;
    std::array<std::size_t, 7> counts{};
    for (const auto& f : frames) {
        if (f.time < start || f.time > end) continue;
        out.classes.push_back(f.class_);
        if (f.class_ < counts.size()) ++counts[f.class_];
    }
    if (out.classes.empty()) return std::nullopt;
    const auto share = [&](std::initializer_list<std::size_t> classes) {
        std::size_t n = 0;
        for (auto c : classes) n += counts[c];
        return static_cast<float>(n) / static_cast<float>(out.classes.size());
    };
    auto& s = out.stats;
    s.frames_in_window = static_cast<std::int64_t>(out.classes.size());
    s.spk_a = share({1, 4, 5});
    s.spk_b = share({2, 4, 6});
    s.spk_c = share({3, 5, 6});
    s.silence = share({0});
    s.overlap_local_ratio = share({4, 5, 6});
    const std::array<float, 3> speakers{s.spk_a, s.spk_b, s.spk_c};
    const auto top = static_cast<std::int64_t>(std::max_element(speakers.begin(), speakers.end()) - speakers.begin());
    if (speakers[static_cast<std::size_t>(top)] > s.silence) s.dom_speaker = top;
    return out;
}

std::size_t tokens_near(std::span<const transcription::TokenTiming> tokens, double midpoint) {
    return static_cast<std::size_t>(std::ranges::count_if(
        tokens, [&](const auto& t) { return std::abs(t.start - midpoint) <= kRateHalfWindowS; }));
}

float valence_proxy(float f0_std, float f0_mean, float spectral_centroid, float spectral_rolloff) {
    const float a = tfr_positive_normal(f0_mean) ? tfr_clamp01(f0_std / f0_mean) : 0.0f;
    const float b = tfr_positive_normal(spectral_rolloff) ? tfr_clamp01(spectral_centroid / spectral_rolloff) : 0.0f;
    return a * b;
}

float arousal_proxy(float rms_std, float rms_mean, std::size_t near) {
    const float a = rms_mean > 0.0f ? tfr_clamp01(rms_std / rms_mean) : 0.0f;
    const float rate = static_cast<float>(near) / 3.0f;
    return a * tfr_clamp01(std::abs(rate - 4.0f) * 0.25f);
}

std::optional<float> question_intonation(float pitch_slope_hz_per_s) {
    if (!std::isfinite(pitch_slope_hz_per_s)) return std::nullopt;
    return 1.0f / (1.0f + std::exp(-pitch_slope_hz_per_s / 50.0f));
}

void LiveSpeakerIdentity::write_token_features(std::string_view session_id, const SystemTokenBlock& block,
                                               const RowIdentity& identity) {
    const auto& tokens = block.tokens;
    auto classified = slots_.token_identity_loop.last_row.get();
    if (classified && (classified->sequence != block.base_sequence || classified->times.size() != tokens.size()))
        classified.reset();
    // A flag and a plain value: g++ misreads the optional's payload as maybe unset at -O2.
    const bool classified_here = classified && classified->tick;
    const std::uint64_t tick = classified_here ? *classified->tick : 0;

    if (!tokens.empty() && switches_.token_matrix) {
        const std::uint32_t seq = block.base_sequence;
        const double s = tokens.front().start;
        const auto audio = row_audio(block.window, block.window_start, s, block.horizon);
        // The row's own time origin: where the audio analysed starts on the session clock.
        const double origin =
            block.window_start + static_cast<double>(audio.data() - block.window.data()) / kTfrSampleRate;
        // Classification analysed this very audio; without its hand-over the pass analyses it.
        auto acoustics = classified ? classified->acoustics : nullptr;
        if (!acoustics)
            acoustics = std::make_shared<const std::pair<audio::AcousticFeatures, audio::FrameSeries>>(
                audio::AcousticFeatures::extract_with_frames(audio));
        const audio::FrameSeries& series = acoustics->second;
        const auto embeddings = slots_.embedding_history->get();
        const auto frames = slots_.segmentation_frames.get();
        const auto changes = slots_.acoustic_changes.get();
        const auto normalizer = slots_.plda_normalizer.get();

        std::size_t written = 0, skipped = 0, fallback = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const auto& token = tokens[i];
            double end = classified ? classified->times[i] : token.start;
            if (!(end > token.start)) {
                end = i + 1 < tokens.size() ? tokens[i + 1].start : block.horizon;
                ++fallback;
            }
            const double lower = std::max(token.start - origin, 0.0);
            const double upper = std::max(end - origin, lower);
            if (series.n_frames == 0) {
                ++skipped;
                continue;
            }
            const auto summary = series.aggregate_over(lower, upper);
            const auto from = std::min(static_cast<std::size_t>(lower * kTfrSampleRate), audio.size());
            const auto to = std::max(from, std::min(static_cast<std::size_t>(upper * kTfrSampleRate), audio.size()));
            const auto samples = audio.subspan(from, to - from);
            const double midpoint = (token.start + end) / 2.0;

            db::TokenFeatureRecord rec{.session_id = std::string(session_id),
                                       .segment_seq = static_cast<std::int32_t>(seq),
                                       .token_index = static_cast<std::int32_t>(i),
                                       .t_start = token.start,
                                       .t_end = end,
                                       .token_text = token.text,
                                       .token_prob = token.prob};
            rec.token_t_end = token.end;
            rec.token_logprob = token.logprob;
            rec.token_ts_prob = token.ts_prob;
            rec.token_ts_prob_sum = token.ts_prob_sum;
            rec.is_non_speech_token = token.is_non_speech;
            if (classified) rec.wav2vec2_emb = classified->embeddings.size() > i ? classified->embeddings[i] : std::vector<float>{};
            rec.summary = summary;
            rec.series = audio::token_frame_series(series.slice_window(lower, upper));

            if (!samples.empty() && vad_)
                vad_->with([&](std::optional<audio::Vad>& vad) {
                    if (vad) rec.vad_posterior = vad->probability_stateless(samples);
                });
            if (const auto* e = tfr_nearest(embeddings, midpoint, kTokenEmbeddingReachS,
                                            [](const TimedEmbedding& x) { return x.time; })) {
                rec.wespeaker_emb = e->embedding;
                rec.wespeaker_time_offset = std::abs(e->time - midpoint);
                if (normalizer && e->embedding.size() == normalizer->input_dim())
                    if (auto mapped = normalizer->transform(e->embedding))
                        rec.plda_whitened_emb = std::vector<float>(mapped->begin(), mapped->end());
            }
            const auto segmentation = token_segmentation(frames, token.start, end);
            if (segmentation) {
                rec.segmentation = segmentation->stats;
                rec.pyannote_class_series = segmentation->classes;
            }
            if (const auto* c =
                    tfr_nearest(changes, midpoint, kTokenChangeReachS, [](const AcousticChange& x) { return x.time_s; })) {
                rec.change_point_drop = c->score;
                rec.change_point_time_offset = c->time_s - midpoint;
            }
            const std::size_t near = tokens_near(tokens, midpoint);
            if (near > 0) rec.speaking_rate_local = static_cast<float>(near) / 3.0f;

            const auto previous = slots_.token_identity_loop.matrix_writer.with([&](const MatrixWriterState& w) {
                rec.speaking_rate_variance = tfr_finite(w.rate_variance());
                rec.speaker_entropy_last5 = tfr_finite(w.speaker_entropy_last5());
                if (w.previous_token_end) rec.turn_latency_secs = token.start - *w.previous_token_end;
                const auto [mean, std] = w.pause_window_stats();
                rec.pause_window_mean = tfr_finite(mean);
                rec.pause_window_std = tfr_finite(std);
                const float emphasis = w.emphasis_score(summary.f0_mean, summary.rms_mean);
                if (emphasis > 0.0f) rec.emphasis_score = emphasis;
                return std::pair(w.previous_token_end, w.previous_overlap);
            });
            const std::vector<float>& own = rec.wav2vec2_emb;
            slots_.token_centroids.with([&](const TokenCentroidStore& store) {
                for (const auto& centroid : store.centroids) {
                    auto cosine = store.cosine_to(centroid.id, own);
                    if (!cosine && rec.plda_whitened_emb) cosine = store.cosine_to(centroid.id, *rec.plda_whitened_emb);
                    rec.cluster_ids.push_back(centroid.id);
                    rec.cluster_cosines.push_back(cosine.value_or(kTfrNaN));
                }
            });
            rec.valence_proxy = valence_proxy(summary.f0_std, summary.f0_mean, summary.spectral_centroid,
                                              summary.spectral_rolloff);
            rec.arousal_proxy = tfr_finite(arousal_proxy(summary.rms_std, summary.rms_mean, near));
            rec.question_intonation = question_intonation(summary.pitch_slope_hz_per_s);
            if (segmentation && previous.second)
                rec.overlap_onset_score = std::clamp(segmentation->stats.overlap_local_ratio - *previous.second, 0.0f, 1.0f);

            if (auto added = db_->add_token_features(rec); !added)
                qv::log("[token-matrix] seg={} INSERT ERROR: {}", seq, added.error().describe());
            else
                ++written;

            run_token_detectors(*this, session_id,
                                {.text = token.text,
                                 .start = token.start,
                                 .end = end,
                                 .non_speech = token.is_non_speech,
                                 .frames = &summary,
                                 .vad_posterior = rec.vad_posterior,
                                 .segmentation = segmentation ? &segmentation->stats : nullptr,
                                 .speaking_rate_local = rec.speaking_rate_local,
                                 .wespeaker = rec.wespeaker_emb,
                                 .plda = rec.plda_whitened_emb,
                                 .row_sequence = seq,
                                 .token_index = static_cast<std::uint32_t>(i),
                                 .lane_lag_s = block.lane_lag_s});

            slots_.token_identity_loop.matrix_writer.with([&](MatrixWriterState& w) {
                if (w.previous_token_end) w.push_gap(std::max(token.start - *w.previous_token_end, 0.0));
                w.previous_token_end = end;
                if (identity.speaker_index >= 1) w.push_cluster(identity.speaker_index);
                w.push_f0(summary.f0_mean);
                w.push_rms(summary.rms_mean);
                w.previous_overlap =
                    segmentation ? std::optional(segmentation->stats.overlap_local_ratio) : std::nullopt;
                if (near > 0) w.push_rate(static_cast<float>(near) / 3.0f);
            });
        }
        qv::log("[token-matrix] seg={} wrote={} skipped_no_frames={} tokens={} fallback_next_start={}", seq, written,
                skipped, tokens.size(), fallback);
    }

    if (classified_here)
        run_identity_maintenance(*this, session_id, tick, block.lane_lag_s, tokens.empty() ? 0.0 : tokens.back().start);
}

}  // namespace qv::diarization
