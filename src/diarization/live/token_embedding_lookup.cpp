#include "diarization/live/token_embedding_lookup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "audio/acoustic_features.h"
#include "core/log.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/spans/speaker_span_live.h"
#include "diarization/streaming/plda.h"
#include "diarization/tokens/token_classify.h"
#include "transcription/token_timeline.h"

namespace qv::diarization {
namespace {

using transcription::TokenTiming;

// The 16 kHz capture rate the row audio is kept at.
constexpr double kTelSampleRate = 16000.0;
// How far the store looks for an earlier decode's key of the same token, for the drift log line.
constexpr std::int64_t kEmbDriftReachMs = 200;

std::string_view tel_status(IdentityAuthority authority) {
    return authority == IdentityAuthority::AssignOnly ? "assign_only" : "assigned";
}

// The key of a token in the aligned-embedding store: its start in whole milliseconds.
std::int64_t tel_embedding_key(double start) { return static_cast<std::int64_t>(start * 1000.0); }

// The other stored key nearest to `key` within 200 ms; the earlier on a tie.
std::optional<std::int64_t> tel_nearest_key(const std::map<std::int64_t, std::vector<float>>& store,
                                           std::int64_t key) {
    std::optional<std::int64_t> nearest;
    if (auto after = store.upper_bound(key); after != store.end() && after->first - key <= kEmbDriftReachMs)
        nearest = after->first;
    if (auto at = store.lower_bound(key); at != store.begin()) {
        const std::int64_t before = std::prev(at)->first;
        if (key - before <= kEmbDriftReachMs && (!nearest || key - before <= *nearest - key)) nearest = before;
    }
    return nearest;
}

}  // namespace

LiveSpeakerIdentity::StoredEmbeddings LiveSpeakerIdentity::store_aligned_embeddings(
    std::span<const TokenTiming> tokens, std::span<const std::vector<float>> embeddings) {
    StoredEmbeddings out;
    slots_.embedding_cache.with([&](std::map<std::int64_t, std::vector<float>>& store) {
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < tokens.size() && i < embeddings.size(); ++i) {
            if (embeddings[i].empty() || !std::isfinite(tokens[i].start)) continue;
            const std::int64_t key = tel_embedding_key(tokens[i].start);
            if (auto nearest = tel_nearest_key(store, key)) {
                const auto& other = store.at(*nearest);
                if (other.size() == embeddings[i].size()) {
                    float dot = 0.0f;
                    for (std::size_t d = 0; d < other.size(); ++d) dot += other[d] * embeddings[i][d];
                    qv::log("[emb-drift] new_key={} nearest_key={} drift_ms={} cosine={:.3f}", key, *nearest,
                            key - *nearest, dot);
                }
            }
            store.insert_or_assign(key, embeddings[i]);
            ++out.stored;
        }
        out.total = store.size();
        out.took_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    });
    return out;
}

StoreEmbedding lookup_token_embedding_from_store(const std::map<std::int64_t, std::vector<float>>& store, double t) {
    const double scaled = t * 1000.0;
    if (!std::isfinite(scaled)) return {};
    const auto key = static_cast<std::int64_t>(scaled);
    if (auto it = store.find(key); it != store.end() && !it->second.empty()) return {it->second, StoreHit::Exact};
    // Outward from the key: the first non-empty entry on each side, the earlier one on a tie.
    const std::vector<float>* best = nullptr;
    std::int64_t best_distance = kStoreDriftReachMs + 1;
    for (auto it = store.lower_bound(key); it != store.begin();) {
        --it;
        if (key - it->first > kStoreDriftReachMs) break;
        if (it->second.empty()) continue;
        best = &it->second;
        best_distance = key - it->first;
        break;
    }
    for (auto it = store.upper_bound(key); it != store.end() && it->first - key <= kStoreDriftReachMs; ++it) {
        if (it->second.empty()) continue;
        if (it->first - key < best_distance) best = &it->second;
        break;
    }
    if (best) return {*best, StoreHit::Drift};
    return {};
}

std::vector<std::vector<float>> LiveSpeakerIdentity::plda_embeddings_near_tokens(std::span<const TokenTiming> tokens) {
    std::vector<std::vector<float>> out(tokens.size());
    const auto normalizer = slots_.plda_normalizer.get();
    if (!normalizer || tokens.empty()) return out;
    // Only the chosen embeddings are copied out of the shared list.
    std::vector<std::vector<float>> raw(tokens.size());
    slots_.embedding_history->with([&](const std::vector<TimedEmbedding>& list) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const TimedEmbedding* nearest = nullptr;
            double distance = std::numeric_limits<double>::infinity();
            for (const auto& e : list) {
                const double d = std::abs(e.time - tokens[i].start);
                if (d < distance) {
                    distance = d;
                    nearest = &e;
                }
            }
            if (nearest && distance <= kPldaReachS && nearest->embedding.size() == normalizer->input_dim())
                raw[i] = nearest->embedding;
        }
    });
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].empty()) continue;
        if (auto mapped = normalizer->transform(raw[i])) out[i].assign(mapped->begin(), mapped->end());
    }
    return out;
}

std::span<const float> row_audio(std::span<const float> samples, double samples_start, double first_start,
                                 double last_end) {
    auto position = [&](double t) {
        const double at = std::max(t - samples_start, 0.0) * kTelSampleRate;
        return std::isfinite(at) ? at : 0.0;
    };
    const double limit = static_cast<double>(samples.size()) + 1.0;
    const auto from = static_cast<std::size_t>(std::min(position(first_start), limit));
    const auto to = static_cast<std::size_t>(std::min(position(last_end), limit));
    if (from < to && to <= samples.size()) return samples.subspan(from, to - from);
    return samples;
}

TokenEmbeddingLookup lookup_token_embeddings(const std::map<std::int64_t, std::vector<float>>& store,
                                             std::span<const TokenTiming> aligned_tokens,
                                             std::span<const std::vector<float>> aligned_embeddings,
                                             std::span<const double> derived_ends,
                                             std::span<const TokenTiming> tokens) {
    TokenEmbeddingLookup out;
    out.embeddings.resize(tokens.size());
    out.aligned_ends.assign(tokens.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenTiming& t = tokens[i];
        std::optional<std::size_t> match;
        for (std::size_t a = 0; a < aligned_tokens.size(); ++a)
            if (std::abs(aligned_tokens[a].start - t.start) <= kSameTokenStartS) {
                match = a;
                break;
            }
        if (match && *match < aligned_embeddings.size() && !aligned_embeddings[*match].empty()) {
            out.embeddings[i] = aligned_embeddings[*match];
            ++out.current;
        } else {
            auto hit = lookup_token_embedding_from_store(store, t.start);
            out.embeddings[i] = std::move(hit.embedding);
            ++(hit.how == StoreHit::Exact ? out.exact : hit.how == StoreHit::Drift ? out.drift : out.miss);
        }
        if (match && *match < derived_ends.size() && std::isfinite(derived_ends[*match]) &&
            derived_ends[*match] > t.start)
            out.aligned_ends[i] = derived_ends[*match];
    }
    return out;
}

std::optional<SegmentSignalProfile> child_acoustic_summary(std::span<const float> samples, double samples_start,
                                                           double first_start, double last_end) {
    const auto audio = row_audio(samples, samples_start, first_start, last_end);
    if (audio.size() < kSummaryMinSamples) return std::nullopt;
    auto [summary, series] = audio::AcousticFeatures::extract_with_frames(audio);
    return series.aggregate_over(0.0, static_cast<double>(audio.size()) / kTelSampleRate);
}

RowIdentity LiveSpeakerIdentity::classify_bounded_child(const SystemTokenBlock& block,
                                                        std::span<const TokenTiming> child_tokens, std::uint32_t seq,
                                                        bool ignore_current_speaker) {
    if (child_tokens.empty()) return {};

    auto lookup = slots_.embedding_cache.with([&](const std::map<std::int64_t, std::vector<float>>& store) {
        return lookup_token_embeddings(store, block.decoded_tokens, block.aligned_embeddings, block.aligned_ends,
                                       child_tokens);
    });
    const auto& embeddings = lookup.embeddings;
    std::vector<double> ends(child_tokens.size());
    for (std::size_t i = 0; i < child_tokens.size(); ++i)
        ends[i] = std::isfinite(lookup.aligned_ends[i]) ? lookup.aligned_ends[i]
                                                        : transcription::token_end_or_start(child_tokens[i]);
    const std::size_t current = lookup.current, exact = lookup.exact, drift = lookup.drift, miss = lookup.miss;

    const auto plda = plda_embeddings_near_tokens(child_tokens);
    const auto with_plda = std::count_if(plda.begin(), plda.end(), [](const auto& e) { return !e.empty(); });
    qv::log("[emb-lookup-bounded] seq={} tokens={} current_tick={} store_exact={} store_drift={} miss={} plda={}", seq,
            child_tokens.size(), current, exact, drift, miss, with_plda);

    std::optional<std::int32_t> previous;
    if (!ignore_current_speaker) previous = slots_.last_speaker_index.get();

    const auto summary = child_acoustic_summary(block.window, block.window_start, child_tokens.front().start,
                                                transcription::token_end_or_start(child_tokens.back()));
    std::optional<float> f0;
    if (summary && summary->voiced_frames > 0 && std::isfinite(summary->f0_mean) && summary->f0_mean > 0.0f)
        f0 = summary->f0_mean;

    const std::uint64_t tick = slots_.token_identity_tick.fetch_add(1);
    RowIdentity identity;
    slots_.token_centroids.with([&](TokenCentroidStore& store) {
        slots_.token_embedding_archive.with([&](TokenEmbeddingArchive& archive) {
            const auto result = token_diarize::classify_committed_tokens(
                {.tokens = child_tokens,
                 .w2v_embeddings = embeddings,
                 .plda_embeddings = plda,
                 .aligned_ends = ends,
                 .segment_f0 = f0,
                 .tick = tick,
                 .segment_seq = seq,
                 .prev_cluster = previous,
                 .profile = summary ? &*summary : nullptr},
                store, archive);
            if (!result.dominant_cluster || *result.dominant_cluster <= 0) return;
            const TokenCentroid* centroid = store.find(*result.dominant_cluster);
            std::optional<std::string_view> name;
            if (centroid && centroid->label) name = *centroid->label;
            auto [index, label] = speaker_span_live::token_diar_initial_label(true, *result.dominant_cluster, name);
            identity = {index, std::move(label), std::string(tel_status(result.authority))};
        });
    });

    if (identity.speaker_index > 0) {
        const bool changed = slots_.last_speaker_index.with([&](std::optional<std::int32_t>& dominant) {
            const bool moved = dominant != identity.speaker_index;
            dominant = identity.speaker_index;
            return moved;
        });
        if (changed) slots_.last_speaker_change_at.set(child_tokens.front().start);
    }
    return identity;
}

}  // namespace qv::diarization
