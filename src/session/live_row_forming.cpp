#include "session/live_row_forming.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/token_features.h"
#include "diarization/spans/mid_segment_split.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "session/app_state.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"
#include "session/live_child_cleanup.h"
#include "session/live_commit.h"
#include "session/live_commit_step.h"
#include "session/turn_token_commit.h"
#include "transcription/live_boundary_contrast.h"

namespace qv::session {
namespace {

namespace diar = diarization;
namespace mss = diarization::mid_segment_split;
namespace sbt = diarization::span_boundary_tokens;
using diar::LiveBoundaryCandidate;

constexpr std::size_t kLrfPreviewChars = 80;
constexpr std::size_t kLrfChildPreviewChars = 40;


std::string lrf_text(std::span<const TokenTiming> tokens) {
    std::string text;
    for (const auto& t : tokens) text += t.text;
    return std::string(trim_start_unicode(text));
}

// A row over `tokens`: text, confidence and features follow them; the times are given.
Segment lrf_row(std::span<const TokenTiming> tokens, std::uint32_t seq, double start, double end,
                const RowIdentity& identity) {
    Segment row = transcription::final_token_row(seq, "system", {identity.label, identity.speaker_index},
                                                 {tokens.begin(), tokens.end()}, lrf_text(tokens), start, end);
    row.speaker_identity_status = identity.status;
    return row;
}

void lrf_emit(std::vector<Segment> rows, std::vector<LaneBatch>& out) {
    for (Segment& row : rows) {
        LaneBatch batch{row.speaker, row.speaker_index, "system", {}};
        batch.segments.push_back(std::move(row));
        out.push_back(std::move(batch));
    }
}

// Each token's end as the decode derived it (aligned when aligned), else its end-or-start.
std::vector<double> lrf_token_ends(const SystemTokenBlock& block) {
    std::vector<double> ends(block.tokens.size());
    for (std::size_t i = 0; i < block.tokens.size(); ++i) {
        const TokenTiming& t = block.tokens[i];
        const bool decoded = i < block.token_ends.size() && i < block.decoded_tokens.size() &&
                             std::abs(block.decoded_tokens[i].start - t.start) <= kSameTokenStartS;
        ends[i] = decoded ? block.token_ends[i] : transcription::token_end_or_start(t);
    }
    return ends;
}

// The identity projection may move rows of this commit to another speaker.
void lrf_project(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                 std::vector<Segment>& rows) {
    const auto& project = state.hooks.live_rows.identity_projection;
    if (!project || block.lane_lag_s >= kProjectionMaxLagS) return;
    const double now = rows.empty() ? block.horizon : rows.back().end_time_seconds;
    for (const auto& moved : project(state, session_id, app, now))
        for (Segment& row : rows)
            if (row.sequence_number == moved.segment_seq) {
                row.speaker = moved.speaker_name;
                row.speaker_index = moved.to_cluster;
                row.speaker_identity_status = "assign_only";
            }
}

void lrf_bounded_road(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                      std::span<const TokenRange> ranges, std::vector<LaneBatch>& out) {
    qv::log("[turn-stream] bounded commit seq_base={} tokens={} chunks={} span={:.2f}-{:.2f}", block.base_sequence,
            block.tokens.size(), ranges.size(), block.span_start, block.horizon);
    std::vector<Segment> rows;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto tokens = std::span(block.tokens).subspan(ranges[i].first, ranges[i].second - ranges[i].first);
        if (tokens.empty()) continue;
        double start = std::numeric_limits<double>::infinity(), end = -std::numeric_limits<double>::infinity();
        for (const auto& t : tokens) {
            if (std::isfinite(t.start)) start = std::min(start, t.start);
            if (const double e = transcription::token_end_or_start(t); std::isfinite(e)) end = std::max(end, e);
        }
        if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) continue;
        const auto seq = i == 0 ? block.base_sequence : static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
        rows.push_back(lrf_row(tokens, seq, start, end, RowIdentity{}));
    }
    rows = cleanup_live_system_child_segments(std::move(rows), block.window, block.window_start,
                                              state.next_sequence_number);

    if (!rows.empty()) {
        if (auto prev = previous_system_row_for_live_overlap_prefix_trim(state, session_id, rows[0].start_time_seconds)) {
            const bool terminal = transcription::ends_with_terminal_mark(prev->text);
            const std::string before = rows[0].text;
            if (transcription::trim_unstable_leading_overlap_prefix_from_segment(rows[0], terminal, block.window,
                                                                                 prev->end_time_seconds,
                                                                                 block.window_start))
                qv::log("[turn-stream] trimmed unstable overlap-prefix before insert prev_id={} seq={} before=\"{}\" "
                        "after=\"{}\"",
                        prev->id, rows[0].sequence_number, take_utf8_chars(before, kLrfPreviewChars),
                        take_utf8_chars(rows[0].text, kLrfPreviewChars));
        }
    }
    std::erase_if(rows, [](const Segment& r) { return r.tokens.empty() || trim_unicode(r.text).empty(); });
    rows = filter_adjacent_duplicate_live_child_claims(std::move(rows));

    for (Segment& row : rows) {
        auto identity = classify_bounded_turn_child_identity(state, block.decoded_tokens, block.aligned_embeddings,
                                                             block.aligned_ends, block.window, block.window_start,
                                                             row.tokens, row.sequence_number, false);
        row.speaker = std::move(identity.label);
        row.speaker_index = identity.speaker_index;
        row.speaker_identity_status = std::move(identity.status);
    }
    lrf_project(state, app, session_id, block, rows);
    lrf_emit(std::move(rows), out);
}

bool lrf_verdict_passes(const std::map<std::int64_t, diar::BoundaryVerdict>& verdicts, const LiveBoundaryCandidate& c) {
    const double ms = c.time * 1000.0;
    if (std::isfinite(ms)) {
        if (auto it = verdicts.find(std::llround(ms)); it != verdicts.end()) return it->second.accepted;
    }
    return c.score >= kCandidateMinScore;
}

// The co-occurrence cut of this block at a token, when an anchor or strong audio backs it.
std::optional<std::size_t> lrf_cooccurrence_index(std::span<const TokenTiming> tokens, const LiveBoundaryCandidate& c,
                                                  std::uint32_t base_sequence) {
    if (c.row_sequence != static_cast<std::int32_t>(base_sequence) || c.token_index < 1 ||
        static_cast<std::size_t>(c.token_index) >= tokens.size())
        return std::nullopt;
    const auto index = sbt::normalize_split_index(tokens, static_cast<std::size_t>(c.token_index));
    if (!index) return std::nullopt;
    const bool speaker_backed = std::ranges::any_of(
        c.families, [](const std::string& f) { return f == "plda_cos_drop" || f == "wespeaker_cos_drop"; });
    std::vector<diar::CooccurrenceSignalHit> hits;
    for (const auto& f : c.families) hits.push_back({.name = f});
    const bool strong = mss::cooccurrence_candidate_can_anchor_without_structural(hits, c.score);
    if (auto snapped = sbt::snap_split_index_to_structural_anchor(tokens, *index, sbt::kSnapRadiusTokens,
                                                                  sbt::kSnapMaxShiftS))
        return snapped;
    if (strong) {
        qv::log("[segment-split] cooccur split accepted seq={} idx={} t={:.2f} "
                "reason=strong_audio_anchor_without_structural score={:.1f}",
                base_sequence, *index, c.time, c.score);
        return index;
    }
    qv::log("[segment-split] cooccur split rejected seq={} idx={} t={:.2f} reason=no_nearby_structural_anchor "
            "speaker_backed={} score={:.1f}",
            base_sequence, *index, c.time, speaker_backed, c.score);
    return std::nullopt;
}

diar::FragmentProfile lrf_fragment(const db::SegmentSignalMeans& m) {
    diar::FragmentProfile f;
    using S = diar::ProfileSlot;
    f[S::F0Mean] = m.f0_mean;
    f[S::FormantF1] = m.formant_f1;
    f[S::FormantF2] = m.formant_f2;
    f[S::FormantF3] = m.formant_f3;
    f[S::JitterPct] = m.jitter_pct;
    f[S::ShimmerPct] = m.shimmer_pct;
    f[S::HnrDb] = m.hnr_db;
    f[S::SpeakingRateLocal] = m.speaking_rate_local;
    f[S::RmsMean] = m.rms_mean;
    f[S::SpectralCentroid] = m.spectral_centroid;
    f[S::SpectralRolloff] = m.spectral_rolloff;
    f[S::VoicedFraction] = m.voiced_fraction;
    f[S::VadPosterior] = m.vad_posterior;
    return f;
}

void lrf_whole_road(AppState& state, std::string_view session_id, const SystemTokenBlock& block,
                    const RowIdentity& identity, std::vector<LaneBatch>& out) {
    // The commit horizon ends the row; a horizon not after its start cannot.
    const double end = block.horizon > block.span_start ? block.horizon : block.span_end;
    std::vector<Segment> rows;
    rows.push_back(lrf_row(block.tokens, block.base_sequence, block.span_start, end, identity));
    rows = cleanup_live_system_child_segments(std::move(rows), block.window, block.window_start,
                                              state.next_sequence_number);
    lrf_emit(filter_adjacent_duplicate_live_child_claims(std::move(rows)), out);

    if (identity.speaker_index < 1 || identity.status != "assigned") return;
    auto means = state.db.get_segment_signal_means(session_id, static_cast<std::int32_t>(block.base_sequence));
    if (!means) return;
    state.token_centroids.with(
        [&](diar::TokenCentroidStore& store) { store.apply_fragment_profile(identity.speaker_index, lrf_fragment(*means)); });
}

// The split indices of the block, or none: then it stays whole.
std::vector<std::size_t> lrf_split_indices(AppState& state, const SystemTokenBlock& block) {
    const auto tokens = std::span<const TokenTiming>(block.tokens);
    const auto candidates = collect_boundary_split_candidates(state, tokens, block.horizon, block.base_sequence);
    const auto times = thin_split_times(candidates.times);
    std::vector<std::size_t> joined;
    for (std::size_t index : mss::boundaries_to_split_indices(tokens, times, 1)) {
        if (auto snapped =
                sbt::snap_split_index_to_structural_anchor(tokens, index, sbt::kSnapRadiusTokens, sbt::kSnapMaxShiftS))
            joined.push_back(*snapped);
        else
            qv::log("[segment-split] time split rejected seq={} idx={} reason=no_nearby_structural_anchor",
                    block.base_sequence, index);
    }
    for (std::size_t index : mss::significant_gap_split_indices(tokens, kSplitMinTokens, kSplitPauseS))
        joined.push_back(index);
    joined.insert(joined.end(), candidates.indices.begin(), candidates.indices.end());
    std::ranges::sort(joined);
    joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
    const auto allowed = [&](std::size_t from, std::size_t at) {
        return transcription::short_terminal_tail_split_allowed(tokens, from, at, block.window, block.window_start);
    };
    return drop_short_split_pieces(tokens.size(), joined, allowed, block.base_sequence);
}

void lrf_split_road(AppState& state, const SystemTokenBlock& block, const RowIdentity& initial,
                    std::span<const std::size_t> splits, std::vector<LaneBatch>& out) {
    const auto tokens = std::span<const TokenTiming>(block.tokens);
    const auto embeddings = plda_embeddings_near_tokens(state, tokens);
    const auto ends = lrf_token_ends(block);
    auto children = mss::split_child_arrays(tokens, embeddings, {}, ends, splits);
    qv::log("[segment-split] base_seq={} tokens={} → {} children split_idxs=[{}] t_range={:.2f}-{:.2f}",
            block.base_sequence, tokens.size(), children.size(), fmt::join(splits, ", "), tokens.front().start,
            block.horizon);

    std::size_t first = 0;
    if (children.size() >= 2 &&
        transcription::unsupported_asr_child_before_supported_child(children[0].tokens, children[1].tokens,
                                                                    block.window, block.window_start, false)) {
        qv::log("[segment-split] dropping unsupported leading child seq_base={} left=\"{}\" right=\"{}\"",
                block.base_sequence, take_utf8_chars(lrf_text(children[0].tokens), kLrfPreviewChars),
                take_utf8_chars(lrf_text(children[1].tokens), kLrfPreviewChars));
        first = 1;
    }

    std::vector<Segment> rows;
    for (std::size_t ci = first; ci < children.size(); ++ci) {
        const auto& child = children[ci];
        const auto seq = ci == first ? block.base_sequence
                                     : static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
        std::int32_t reference = initial.speaker_index;
        if (ci > 0) reference = state.last_speaker_index.get().value_or(initial.speaker_index);

        const auto tier = state.token_centroids.with([&](const diar::TokenCentroidStore& store) {
            ChildTier t = child_identity_tier(store, pool_child_embedding(child.vectors_a), reference);
            RowIdentity identity;
            if (t.assigned()) {
                const diar::TokenCentroid* centroid = store.find(t.index);
                identity = {t.index,
                            centroid && centroid->label ? *centroid->label : fmt::format("Speaker {}", t.index),
                            "assign_only"};
            }
            return std::pair{t, identity};
        });
        const auto& [t, identity] = tier;
        if (t.assigned()) state.last_speaker_index.set(t.index);

        Segment row = lrf_row(child.tokens, seq, child.start, child.end, identity);
        qv::log("[segment-split] child ci={} seq={} t={:.2f}-{:.2f} tier={} idx={} cos={:.3f} name='{}' text='{}'", ci,
                seq, child.start, child.end, t.tier, t.index, t.cosine, identity.label,
                take_utf8_chars(row.text, kLrfChildPreviewChars));
        rows.push_back(std::move(row));
    }
    rows = cleanup_live_system_child_segments(std::move(rows), block.window, block.window_start,
                                              state.next_sequence_number);
    lrf_emit(filter_adjacent_duplicate_live_child_claims(std::move(rows)), out);
}

}  // namespace

bool split_on_boundaries_enabled(const StartupSwitches& switches) {
    return switches.token_diar && switches.split_on_boundaries;
}

SplitCandidates collect_boundary_split_candidates(AppState& state, std::span<const TokenTiming> tokens, double end,
                                                  std::uint32_t base_sequence) {
    SplitCandidates out;
    if (tokens.empty()) return out;
    const double start = tokens.front().start;
    const auto inside = [&](double t) { return start + kCandidateEdgeS < t && t < end - kCandidateEdgeS; };
    state.boundary_verdicts.with([&](const std::map<std::int64_t, diar::BoundaryVerdict>& verdicts) {
        state.change_point_candidates.with([&](const std::deque<LiveBoundaryCandidate>& list) {
            for (const auto& c : list)
                if (!c.consumed && lrf_verdict_passes(verdicts, c) && inside(c.time)) out.times.push_back(c.time);
        });
        state.faithful_candidates.with([&](const std::deque<LiveBoundaryCandidate>& list) {
            for (const auto& c : list)
                if (lrf_verdict_passes(verdicts, c) && inside(c.time)) out.times.push_back(c.time);
        });
        state.cooccurrence_candidates.with([&](const std::deque<LiveBoundaryCandidate>& list) {
            for (const auto& c : list) {
                if (!lrf_verdict_passes(verdicts, c)) continue;
                if (c.kind != diar::kRowTokenBoundary) {
                    if (inside(c.time)) out.times.push_back(c.time);
                } else if (auto index = lrf_cooccurrence_index(tokens, c, base_sequence)) {
                    out.indices.push_back(*index);
                }
            }
        });
    });
    return out;
}

std::vector<double> thin_split_times(std::vector<double> times) {
    std::ranges::sort(times);
    std::vector<double> kept;
    for (double t : times)
        if (kept.empty() || !(t - kept.back() < kCandidateSpacingS)) kept.push_back(t);
    return kept;
}

std::vector<std::size_t> drop_short_split_pieces(std::size_t token_count, std::span<const std::size_t> indices,
                                                 const ShortPieceCheck& allowed, std::uint32_t base_sequence) {
    std::vector<std::size_t> kept;
    std::size_t prev = 0;
    for (std::size_t index : indices) {
        if (index - prev < kSplitMinTokens && !allowed(prev, index)) continue;
        kept.push_back(index);
        prev = index;
    }
    while (!kept.empty()) {
        const std::size_t last = kept.back();
        if (token_count - last >= kSplitMinTokens) break;
        const std::size_t from = kept.size() >= 2 ? kept[kept.size() - 2] : 0;
        if (allowed(from, last)) {
            qv::log("[segment-split] preserving short terminal tail split seq={} idx={} right_tokens={} "
                    "reason=local_acoustic_tail_boundary",
                    base_sequence, last, token_count - last);
            break;
        }
        kept.pop_back();
    }
    return kept;
}

std::optional<std::vector<float>> pool_child_embedding(std::span<const std::vector<float>> embeddings) {
    std::optional<std::vector<float>> sum;
    std::size_t count = 0;
    for (const auto& e : embeddings) {
        if (e.empty()) continue;
        if (!sum) sum.emplace(e.size(), 0.0f);
        if (e.size() != sum->size()) continue;
        for (std::size_t k = 0; k < e.size(); ++k) (*sum)[k] += e[k];
        ++count;
    }
    if (!sum) return std::nullopt;
    for (float& x : *sum) x /= static_cast<float>(count);
    diar::normalize_embedding(*sum);
    return sum;
}

ChildTier child_identity_tier(const diar::TokenCentroidStore& store, const std::optional<std::vector<float>>& pooled,
                              std::int32_t reference) {
    if (!pooled) return {"NOOP-NOPOOL", reference, 0.0f};
    const auto best = store.classify(*pooled);
    if (!best) return {"NOOP-EMPTY", reference, 0.0f};
    const auto [id, cosine] = best->best;
    if (id != reference && cosine >= kMoveCosine) return {"A", id, cosine};
    if (id == reference && cosine >= kStayCosine) return {"NOOP-STAY", reference, cosine};
    return {"NOOP-NOSPAWN", reference, cosine};
}

void form_live_system_rows(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                           std::vector<LaneBatch>& out) {
    if (block.tokens.empty()) return;
    const auto hints = collect_system_row_boundary_hint_times(state.system_row_boundary_hints, session_id,
                                                              block.span_start, block.horizon);
    const auto ranges = bounded_system_token_ranges_with_hints(block.tokens, hints, state.switches.system_row_max_secs);
    if (ranges.size() >= 2) {
        lrf_bounded_road(state, app, session_id, block, ranges, out);
        return;
    }

    const auto& hooks = state.hooks.live_rows;
    const RowIdentity identity = hooks.token_identity ? hooks.token_identity(state, session_id, block) : RowIdentity{};
    if (hooks.token_features) hooks.token_features(state, session_id, block, identity);

    if (split_on_boundaries_enabled(state.switches) && block.tokens.size() >= kSplitMinTokens) {
        if (const auto splits = lrf_split_indices(state, block); !splits.empty()) {
            lrf_split_road(state, block, identity, splits, out);
            return;
        }
    }
    lrf_whole_road(state, session_id, block, identity, out);
}

}  // namespace qv::session
