// Committed segments and archive entries for the token-level identity tests: a segment owns the
// token list and embedding lists that a CommittedSegment only points at.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "diarization/tokens/token_classify.h"
#include "diarization/tokens/token_embedding_archive.h"

namespace qv::diarization::token_segments {

struct SegmentInput {
    std::vector<transcription::TokenTiming> tokens;
    std::vector<std::vector<float>> w2v;
    std::vector<std::vector<float>> plda;
    std::vector<double> aligned_ends;
    std::optional<float> f0;
    std::optional<std::int32_t> prev;
    std::optional<SegmentSignalProfile> profile;
    std::uint32_t seq = 30;
    std::uint64_t tick = 1;

    token_diarize::CommittedSegment view() const {
        return {.tokens = tokens,
                .w2v_embeddings = w2v,
                .plda_embeddings = plda,
                .aligned_ends = aligned_ends,
                .segment_f0 = f0,
                .tick = tick,
                .segment_seq = seq,
                .prev_cluster = prev,
                .profile = profile ? &*profile : nullptr};
    }
};

// `n` tokens of 0.25 s from `t0`, each with the embedding `e` in the PLDA list (or the wav2vec2
// list) and nothing in the other.
inline SegmentInput segment_of(const std::vector<float>& e, std::size_t n = 4, double t0 = 10.0, bool plda = true) {
    SegmentInput s;
    for (std::size_t i = 0; i < n; ++i) {
        const double start = t0 + 0.25 * static_cast<double>(i);
        s.tokens.push_back({.text = " w", .start = start, .end = start + 0.25});
        (plda ? s.plda : s.w2v).push_back(e);
    }
    return s;
}

inline token_diarize::TokenDiarizeResult classify(const SegmentInput& s, TokenCentroidStore& store,
                                                  TokenEmbeddingArchive& archive) {
    return token_diarize::classify_committed_tokens(s.view(), store, archive);
}

// One archived token of `seq` from `start` to `end`.
inline ArchivedToken archived(const std::vector<float>& e, std::uint32_t seq, std::int32_t cluster,
                              IdentityAuthority authority, double start = 0.0, double end = 0.25) {
    return {.embedding = e, .start_secs = start, .end_secs = end, .segment_seq = seq, .cluster_id = cluster,
            .confidence = 0.5f, .authority = authority};
}

// `n` tokens of `seq`, 0.25 s each from `t0`, all with embedding `e`.
inline void archive_segment(TokenEmbeddingArchive& a, const std::vector<float>& e, std::uint32_t seq,
                            std::int32_t cluster, IdentityAuthority authority, std::size_t n = 4, double t0 = 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
        const double start = t0 + 0.25 * static_cast<double>(i);
        auto token = archived(e, seq, cluster, authority, start, start + 0.25);
        token.token_index = i;
        a.entries.push_back(std::move(token));
    }
}

// The authorities of the archived tokens of `seq`, in archive order.
inline std::vector<IdentityAuthority> authorities(const TokenEmbeddingArchive& a, std::uint32_t seq) {
    std::vector<IdentityAuthority> out;
    for (const auto& e : a.entries)
        if (e.segment_seq == seq) out.push_back(e.authority);
    return out;
}

}  // namespace qv::diarization::token_segments
