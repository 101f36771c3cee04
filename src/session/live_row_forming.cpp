/*
 * Turns one committed block of system-audio tokens into rows and appends them to the caller's
 * batches. form_live_system_rows is the entry: it cuts the block into bounded ranges, and two or
 * more of them take the bounded road. Otherwise the block is classified once and takes the split
 * road if split indices survive, else the whole road. Each road builds rows with lrf_row, runs the
 * live child cleanup and the adjacent-duplicate filter, and ends in lrf_emit. The roads share the
 * application state's sequence counter and speaker identity; the block brings the number for its
 * first row.
 */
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
#include "diarization/live/token_embedding_lookup.h"
#include "diarization/spans/mid_segment_split.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "session/app_state.h"
#include "session/live_child_cleanup.h"
#include "session/live_commit.h"
#include "session/live_commit_step.h"
#include "transcription/row_reconciliation/system_row_cleanup.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"

namespace qv::session {
namespace {

namespace diar = diarization;
namespace mss = diarization::mid_segment_split;
namespace sbt = diarization::span_boundary_tokens;
using diar::RowIdentity;

// Log lines quote the head of each text, enough to find the row; the per-child line already carries a
// dozen fields, so its text gets half.
constexpr std::size_t kLrfPreviewChars = 80;
constexpr std::size_t kLrfChildPreviewChars = 40;


// The token texts are joined as they are, so the spaces between words must come from the tokens.
// Only leading space of the result is cut: " Hello" and " there." give "Hello there."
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
    // The row builder takes only the label and the index, so the status has to be added
    // afterwards.
    row.speaker_identity_status = identity.status;
    return row;
}

void lrf_emit(std::vector<Segment> rows, std::vector<LaneBatch>& out) {
    for (Segment& row : rows) {
        // A batch names one speaker for its segments, so rows of different speakers cannot share
        // one. The speaker fields are read here, before the row is moved away.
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
        // The two decode arrays are matched to the tokens by position, and the start times must
        // agree too. A position past either array, or one that holds another token, would
        // otherwise lend this token a foreign end.
        const bool decoded = i < block.token_ends.size() && i < block.decoded_tokens.size() &&
                             std::abs(block.decoded_tokens[i].start - t.start) <= diar::kSameTokenStartS;
        ends[i] = decoded ? block.token_ends[i] : transcription::token_end_or_start(t);
    }
    return ends;
}

// The identity projection may move rows of this commit to another speaker.
void lrf_project(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                 std::vector<Segment>& rows) {
    // A lane this far behind, the limit itself included, leaves its rows with the speaker they
    // were classified as.
    if (block.lane_lag_s >= kProjectionMaxLagS) return;
    // The projection runs even when no row is left; the block's horizon then stands in for the
    // last row's end, and the moves it returns find nothing to change here.
    const double now = rows.empty() ? block.horizon : rows.back().end_time_seconds;
    for (const auto& moved : state.speaker_identity.project_identity(session_id, app, now))
        for (Segment& row : rows)
            if (row.sequence_number == moved.segment_seq) {
                // Name, index and status change together so that a row never mixes two identities.
                // Rows are found by sequence number, so those numbers must be final before this
                // runs.
                row.speaker = moved.speaker_name;
                row.speaker_index = moved.to_cluster;
                row.speaker_identity_status = "assign_only";
            }
}

// Rows start with a default identity and are classified last, because the cleanup, the prefix trim
// and the duplicate filter can change or remove rows, and the speaker should be judged from the
// tokens that remain.
void lrf_bounded_road(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                      std::span<const TokenRange> ranges, std::vector<LaneBatch>& out) {
    qv::log("[turn-stream] bounded commit seq_base={} tokens={} chunks={} span={:.2f}-{:.2f}", block.base_sequence,
            block.tokens.size(), ranges.size(), block.span_start, block.horizon);
    std::vector<Segment> rows;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto tokens = std::span(block.tokens).subspan(ranges[i].first, ranges[i].second - ranges[i].first);
        if (tokens.empty()) continue;
        // The infinities are start values that any finite time replaces. Starts of 3.2, NaN and
        // 3.6 with ends of 3.5, NaN and 4.1 give a row from 3.2 to 4.1.
        double start = std::numeric_limits<double>::infinity(), end = -std::numeric_limits<double>::infinity();
        for (const auto& t : tokens) {
            if (std::isfinite(t.start)) start = std::min(start, t.start);
            if (const double e = transcription::token_end_or_start(t); std::isfinite(e)) end = std::max(end, e);
        }
        // A range without one finite start and one finite end still holds an infinity and is
        // skipped, as is one of zero or negative length. This comes before the counter is touched,
        // so a later range that is skipped uses up no number.
        if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) continue;
        // The first range takes the number the block already carries. The others draw from the
        // shared counter, where fetch_add returns the value before the increment: a counter at 41
        // gives 41 and moves to 42.
        const auto seq = i == 0 ? block.base_sequence : static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
        rows.push_back(lrf_row(tokens, seq, start, end, RowIdentity{}));
    }
    rows = cleanup_live_system_child_segments(std::move(rows), block.window, block.window_start,
                                              state.next_sequence_number);

    if (!rows.empty()) {
        // Only the first row can repeat words of the row stored before this block, so it alone is
        // compared and trimmed.
        if (auto prev = previous_system_row_for_live_overlap_prefix_trim(state, session_id, rows[0].start_time_seconds)) {
            const bool terminal = transcription::ends_with_terminal_mark(prev->text);
            // The trim edits the row in place, so the old text is copied first for the log line.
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
    // The cleanup or the trim may leave a row without tokens or with nothing but space; such a row
    // must not reach the classifier or the batches.
    std::erase_if(rows, [](const Segment& r) { return r.tokens.empty() || trim_unicode(r.text).empty(); });
    rows = filter_adjacent_duplicate_live_child_claims(std::move(rows));

    for (Segment& row : rows) {
        auto identity = state.speaker_identity.classify_bounded_child(block, row.tokens, row.sequence_number, false);
        row.speaker = std::move(identity.label);
        row.speaker_index = identity.speaker_index;
        row.speaker_identity_status = std::move(identity.status);
    }
    // This follows the classification, which would otherwise overwrite the speaker that a move has
    // just set.
    lrf_project(state, app, session_id, block, rows);
    lrf_emit(std::move(rows), out);
}

// Copies the stored means slot by slot. A new measurement reaches the learned profile only when it
// gets a line here.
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

    // Only a row assigned to a numbered speaker teaches that speaker's profile; learning from a
    // pending one would mix another voice into it.
    if (identity.speaker_index < 1 || identity.status != "assigned") return;
    // The means are looked up under the block's own sequence number, the one given to the row
    // above. When there are none, nothing is learned.
    auto means = state.db.get_segment_signal_means(session_id, static_cast<std::int32_t>(block.base_sequence));
    if (!means) return;
    state.speaker_identity.learn_fragment_profile(identity.speaker_index, lrf_fragment(*means));
}

// The split indices of the block, or none: then it stays whole.
std::vector<std::size_t> lrf_split_indices(AppState& state, const SystemTokenBlock& block) {
    const auto tokens = std::span<const TokenTiming>(block.tokens);
    const auto candidates =
        state.speaker_identity.boundary_split_candidates(tokens, block.horizon, block.base_sequence);
    const auto times = thin_split_times(candidates.times);
    std::vector<std::size_t> joined;
    // Times become token indices first and are then moved to a nearby structural anchor. A time
    // with no anchor within the token radius and the time shift is logged and dropped, so that a
    // rough time does not cut through a phrase.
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
    // These candidates are token indices already, so unlike the times they are neither thinned nor
    // snapped.
    joined.insert(joined.end(), candidates.indices.begin(), candidates.indices.end());
    // Sorting has to come first: unique removes only neighbouring equals, and
    // drop_short_split_pieces subtracts unsigned indices that must rise. For example 7, 12 from
    // times, 12 from a pause and 9 from the detectors become 7, 9, 12. With 20 tokens and no short
    // piece allowed, 9 and 12 then fall away, being 2 and 5 tokens after 7, and the pieces are 0
    // to 7 and 7 to 20.
    std::ranges::sort(joined);
    joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
    // Binds the block's tokens and audio window, so the piece filter itself works on plain
    // indices.
    const auto allowed = [&](std::size_t from, std::size_t at) {
        return transcription::short_terminal_tail_split_allowed(tokens, from, at, block.window, block.window_start);
    };
    return drop_short_split_pieces(tokens.size(), joined, allowed, block.base_sequence);
}

void lrf_split_road(AppState& state, const SystemTokenBlock& block, const RowIdentity& initial,
                    std::span<const std::size_t> splits, std::vector<LaneBatch>& out) {
    const auto tokens = std::span<const TokenTiming>(block.tokens);
    const auto embeddings = state.speaker_identity.plda_embeddings_near_tokens(tokens);
    const auto ends = lrf_token_ends(block);
    // Tokens, embeddings and ends are cut at the same indices, so each child carries the data of
    // its own tokens.
    auto children = mss::split_child_arrays(tokens, embeddings, {}, ends, splits);
    qv::log("[segment-split] base_seq={} tokens={} → {} children split_idxs=[{}] t_range={:.2f}-{:.2f}",
            block.base_sequence, tokens.size(), children.size(), fmt::join(splits, ", "), tokens.front().start,
            block.horizon);

    std::size_t first = 0;
    // Two children are required, so dropping the leading one still leaves a row. The test weighs
    // the first child against the second, using the block's audio window.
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
        // The first child that is kept takes the block's number, even when the leading one was
        // dropped. With a base of 30 and children 1 and 2 left, child 1 gets 30 and child 2 the
        // counter's next value.
        const auto seq = ci == first ? block.base_sequence
                                     : static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
        // The speaker is chosen per child from its own vectors, with the whole block's speaker
        // index as a further input. The first result serves only the log line; the identity goes
        // into the row.
        const auto [t, identity] =
            state.speaker_identity.split_child_identity(child.vectors_a, initial.speaker_index, ci == 0);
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

bool split_on_boundaries_enabled(const diarization::LiveIdentitySwitches& switches) {
    return switches.token_diar && switches.split_on_boundaries;
}

std::vector<double> thin_split_times(std::vector<double> times) {
    std::ranges::sort(times);
    std::vector<double> kept;
    // The distance is measured from the last kept time, not the last one seen. From 0.0, 1.0, 1.6,
    // 3.0 and 3.2 the times 0.0, 1.6 and 3.2 stay: 1.0 is too near 0.0, and 3.0 is 1.4 after 1.6.
    for (double t : times)
        if (kept.empty() || !(t - kept.back() < kCandidateSpacingS)) kept.push_back(t);
    return kept;
}

std::vector<std::size_t> drop_short_split_pieces(std::size_t token_count, std::span<const std::size_t> indices,
                                                 const ShortPieceCheck& allowed, std::uint32_t base_sequence) {
    std::vector<std::size_t> kept;
    std::size_t prev = 0;
    for (std::size_t index : indices) {
        // A dropped cut leaves prev where it was, so the short piece joins the tokens after it:
        // with cuts at 4 and 9, 4 is dropped and 9 then closes a piece of 9 tokens. Indices must
        // be sorted, or the unsigned difference wraps to a huge value.
        if (index - prev < kSplitMinTokens && !allowed(prev, index)) continue;
        kept.push_back(index);
        prev = index;
    }
    // The loop above checks the piece before each cut, never the one after the last. Here last
    // cuts are removed until the tail is long enough or allowed: with 20 tokens and cuts at 8 and
    // 17, the tail of 3 removes 17, and the 12 tokens after 8 end the loop.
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

void form_live_system_rows(AppState& state, EventSink* app, std::string_view session_id, const SystemTokenBlock& block,
                           std::vector<LaneBatch>& out) {
    // The roads below rely on at least one token; the split road, for one, reads the front token.
    if (block.tokens.empty()) return;
    const auto hints = collect_system_row_boundary_hint_times(state.system_row_boundary_hints, session_id,
                                                              block.span_start, block.horizon);
    const auto ranges = bounded_system_token_ranges_with_hints(block.tokens, hints, state.switches.system_row_max_secs);
    // With one range or none the block is handled as a unit. The bounded road skips the
    // classification below because it classifies each of its rows itself.
    if (ranges.size() >= 2) {
        lrf_bounded_road(state, app, session_id, block, ranges, out);
        return;
    }

    const RowIdentity identity = state.speaker_identity.classify_row(block);
    // Token features are written once under the whole block's identity, before it is known whether
    // the block will be split.
    state.speaker_identity.write_token_features(session_id, block, identity);

    if (split_on_boundaries_enabled(state.speaker_identity.switches()) && block.tokens.size() >= kSplitMinTokens) {
        // No surviving split index means no cut, and control falls through to the whole road with
        // the identity already found.
        if (const auto splits = lrf_split_indices(state, block); !splits.empty()) {
            lrf_split_road(state, block, identity, splits, out);
            return;
        }
    }
    lrf_whole_road(state, session_id, block, identity, out);
}

}  // namespace qv::session
