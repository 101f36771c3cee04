/*
 * Derives the speaker-change times implied by the cluster labels, then sets them beside pauses,
 * punctuation, token-level splits and the changes seen live, leaving the lists in the context's
 * result and the log. The steps share that result: the boundaries step must run first, since the
 * other two read the cluster times it stores. The span probe goes over the rows twice, because a
 * split found in a window of neighbouring rows is filed under its row's sequence number and picked
 * up when that row is probed alone. A failed token read is logged and costs only that evidence.
 */
#include "repass/final_boundaries.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/token_features.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/speaker_span_builder.h"
#include "diarization/spans/speaker_span_materializer.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "repass/live_identity_ledger.h"
#include "speaker/boundary_lists.h"
#include "transcription/token_text.h"

namespace qv::repass {
namespace {

using diarization::BoundarySource;
using diarization::MaterializedSplit;
using diarization::SegmentRow;
using diarization::SpanPurity;
using diarization::SpeakerSpan;
using transcription::TokenTiming;

// Token rows timed a few frames past a row's edges still belong to it; a wider pad pulls in a
// neighbour's words.
constexpr double kFeaturePadSecs = 0.05;
// A boundary snaps to a silence edge or punctuation at most kSnapToleranceSecs away. Silence: 0.2 s or
// more (the log prints 200 ms) kGapSpreadK deviations below the voiced mean; larger k, fewer pauses.
constexpr double kSnapToleranceSecs = 0.5;
// Shorter dips include the breaks between one speaker's words. The threshold follows the meeting's
// own levels, so a quiet room and a noisy one both find their pauses.
constexpr double kGapMinSecs = 0.2;
constexpr double kGapSpreadK = 1.0;
// Fewer tokens than this give the span builder nothing to split on. Only rows this long are probed for
// a hidden turn: lower probes more rows, one token read each, and splits shorter rows.
constexpr std::size_t kMinFeatureRows = 6;
constexpr double kLongRowSecs = 1.5;
// A context split is given to a row only strictly inside it; at its edge it is the row boundary again.
constexpr double kOwnerEdgeSecs = 0.03;
// A context split takes the long row's nearest token only when that token starts this close to it;
// farther, the two timings disagree and the split is dropped.
constexpr double kContextTokenSecs = 0.12;
// A new time this close to a boundary already listed is taken as the same boundary.
constexpr double kUnionNearSecs = 0.5;
// Log previews only: enough to recognise a span.
constexpr std::size_t kPreviewBytes = 48;
// Times that are equal on paper differ in the last bits after subtraction.
constexpr double kTimeSlack = 1e-9;

// The builder's defaults are the settings of the session-end passes.
const diarization::SpeakerSpanBuilder kProbeBuilder{};
// Both probes use this one materializer, so a window's turn cues and a long row's own cuts are
// judged under the same settings. Changing a value here moves the context splits and the long-row
// split times together.
const diarization::SpeakerSpanMaterializer kProbeMaterializer{.min_side_tokens = 3,
                                                              .max_reply_tokens = 8,
                                                              .acoustic_pause = 0.55,
                                                              .min_words_before = 6,
                                                              .lexical_turn_shapes = false,
                                                              .terminal_punctuation_splits = false,
                                                              .acoustic_boundaries = true};

// Copies the parts into a vector because that is what join is handed; only log text goes through
// here.
std::string joined(std::span<const std::string> parts, std::string_view sep) {
    return join(std::vector<std::string>(parts.begin(), parts.end()), sep);
}

// There is no default branch, so a compiler that warns about incomplete switches can point out a
// purity added later. Until it has a case, such a value is counted nowhere.
void count_purity(SpanProbeCounters& c, SpanPurity p) {
    switch (p) {
        case SpanPurity::Clean: ++c.clean; break;
        case SpanPurity::Mixed: ++c.mixed; break;
        case SpanPurity::Overlap: ++c.overlap; break;
        case SpanPurity::TooShort: ++c.too_short; break;
        case SpanPurity::NoSignal: ++c.no_signal; break;
    }
}

// The token end is exclusive: a span with token_start 4 and token_end 9 prints as 5t. The text
// goes through the preview so that a line break inside a span cannot break the log line.
std::string describe_spans(std::span<const SpeakerSpan> spans) {
    std::vector<std::string> parts;
    for (const auto& s : spans)
        parts.push_back(fmt::format("{:.2f}-{:.2f} {} {}t \"{}\"", s.start_secs, s.end_secs,
                                    diarization::span_purity_name(s.purity), s.token_end - s.token_start,
                                    span_text_preview(s.text)));
    return joined(parts, " | ");
}

// Widens the range on both sides: a row at 10.00-12.00 is read as 9.95-12.05. The tokens returned
// may therefore start slightly outside the row, and callers must not assume otherwise.
Result<std::vector<db::TokenFeatureRow>> features_between(db::Database& db, const std::string& session, double t0,
                                                          double t1) {
    return db.get_token_features_for_time_range(session, t0 - kFeaturePadSecs, t1 + kFeaturePadSecs);
}

// Works from the labels in ctx.state as they stand when this step runs; a later change to the
// labels does not reach these lists.
void boundaries_step(SecondHalfContext& ctx) {
    FinalRepassResult& r = ctx.result;
    r.cluster_boundaries = pure_cluster_boundaries(ctx.rows, ctx.state.labels);
    // With the filter off, the kept list is the cluster list unchanged and nothing is rejected.
    // The fields are still filled so that the result is consistent for whoever reads it.
    r.filter_kept_boundaries = r.cluster_boundaries;
    r.filter_rejected = 0;
    r.final_boundaries = r.cluster_boundaries;   // until the verification after the label write
    qv::log("[final-repass] mm-filter ({}): {} → {} boundaries (rejected {})", "off", r.cluster_boundaries.size(),
            r.filter_kept_boundaries.size(), 0);

    const auto gaps = audio::detect_silence_gaps(ctx.samples, kGapMinSecs, kGapSpreadK);
    std::vector<audio::PunctuationAnchor> anchors;
    // Without token text the refinement still runs, on silence gaps alone.
    if (auto tokens = ctx.db.get_session_token_starts_and_text(ctx.session_id))
        anchors = token_anchors(*tokens);
    else
        qv::log("[final-repass] token_features fetch failed (anchors empty): {}", tokens.error().describe());
    // The moved times go into their own list. The cluster boundaries stay at the row starts, and
    // it is those unsnapped times that the later unions compare against.
    const auto refined = audio::refine_boundaries_with_anchors(r.cluster_boundaries, gaps, anchors, kSnapToleranceSecs);
    r.refined_boundaries = refined.boundaries;
    r.snapped_boundaries = refined.moved;
    r.mean_snap_shift = refined.mean_shift_s;
    qv::log("[final-repass] boundary refinement: {} silence gaps (≥{}ms, k_sigma={:.1f}), {} token anchors → {}/{} "
            "snapped (mean shift {:.3f}s)",
            gaps.size(), 200, kGapSpreadK, anchors.size(), refined.moved, r.cluster_boundaries.size(),
            refined.mean_shift_s);
}

// The window pass must finish for all rows before the long-row pass begins, because a window
// centred on one row can file a split under a neighbour that comes earlier or later.
void span_probe_step(SecondHalfContext& ctx) {
    SpanProbeCounters c;
    ContextSplits context;
    const auto rows = ctx.rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The window is the row and its neighbours, clamped at the ends: with five rows, row 0
        // reads 0-1, row 2 reads 1-3 and row 4 reads 3-4. The subtraction cannot wrap, since the
        // loop body needs at least one row.
        const std::size_t lo = i > 0 ? i - 1 : 0, hi = std::min(i + 1, rows.size() - 1);
        auto features = features_between(ctx.db, ctx.session_id, rows[lo].start, rows[hi].end);
        if (!features) {
            qv::log("[final-repass] spans: context token-features fetch failed around seq #{}: {}",
                    rows[i].sequence_number, features.error().describe());
            continue;
        }
        probe_context_window(rows, i, lo, hi, *features, context, c);
    }
    // Neighbouring windows overlap, so one turn can be filed several times under the same row.
    // Thinning happens here, after counting, so the logged context_splits may exceed the number of
    // distinct times.
    for (auto& [seq, times] : context) times = speaker::sort_dedup_times(std::move(times));

    std::vector<double> split_times;
    for (const auto& row : rows) {
        // Shorter rows are not probed at all, so a context split filed under one of them adds no
        // split time.
        if (row.duration() < kLongRowSecs) continue;
        ++c.probed;
        auto features = features_between(ctx.db, ctx.session_id, row.start, row.end);
        if (!features) {
            qv::log("[final-repass] spans: token-features fetch failed for seg #{}: {} (skipping)",
                    row.sequence_number, features.error().describe());
            continue;
        }
        const auto times = probe_long_row(row, *features, context, c);
        split_times.insert(split_times.end(), times.begin(), times.end());
    }

    FinalRepassResult& r = ctx.result;
    r.span_split_times = split_times;
    r.span_split_times_added.clear();
    // Every split time is kept in span_split_times, but only those far enough from a known
    // boundary join the union. With a cluster boundary at 10.0 and splits at 10.4 and 12.0, only
    // 12.0 is added.
    r.span_boundary_union = union_adding(r.cluster_boundaries, split_times, kUnionNearSecs, &r.span_split_times_added);
    // The two literal zeros are the materialized children and failures: this step only collects
    // times and creates no rows.
    qv::log("[final-repass] speaker spans: probed {} segs ≥{:.1f}s, {} with ≥{} tokens, context_windows={}/{}, "
            "context_splits={}, raw_fired={} raw_splits={}, material_fired={} material_splits={} -> {} unique added "
            "(cluster: {}, plus_splits: {}, materialized_children={}, materialize_failed={}, purity "
            "clean/mixed/overlap/short/nosig={}/{}/{}/{}/{})",
            c.probed, kLongRowSecs, c.with_tokens, kMinFeatureRows, c.context_fired, c.context_windows,
            c.context_splits, c.raw_fired, c.raw_splits, c.material_fired, split_times.size(),
            r.span_split_times_added.size(), r.cluster_boundaries.size(), r.span_boundary_union.size(), 0, 0, c.clean,
            c.mixed, c.overlap, c.too_short, c.no_signal);
}

void diagnostic_union_step(SecondHalfContext& ctx) {
    FinalRepassResult& r = ctx.result;
    r.live_boundaries = live_boundaries(ctx.rows);
    qv::log("[final-repass] cascade diagnostics: {} pure cluster + {} live", r.cluster_boundaries.size(),
            r.live_boundaries.size());
    // The live times are the base, so where both lists have a change the live time is the one
    // kept. Live 20.0 with cluster 20.3 and 25.0 gives 20.0 and 25.0.
    r.diagnostic_union = union_adding(r.live_boundaries, r.cluster_boundaries, kUnionNearSecs);
    qv::log("[final-repass] cascade union: {} boundaries (diagnostic)", r.diagnostic_union.size());
}

// "" for no name: empty once trimmed, or the pending placeholder.
std::string_view live_name(const SegmentRow& row) {
    const auto name = trim(row.speaker);
    return name == "(pending)" ? std::string_view() : name;
}

}  // namespace

std::vector<double> pure_cluster_boundaries(std::span<const SegmentRow> rows, const diarization::ClusterLabels& labels) {
    std::vector<double> out;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A label list shorter than the rows is allowed; the rows past its end count as
        // unlabelled.
        const auto label = i < labels.size() ? labels[i] : std::nullopt;
        if (label && last && *label != *last) out.push_back(rows[i].start);
        // An unlabelled row clears the memory as well. Labels 1, 2, none, 1 give one boundary, at
        // the second row, because the change across the gap cannot be placed.
        last = label;
    }
    return out;
}

// The anchor is the start of the token after the mark, where the next phrase begins, and the flag
// is true for a comma. Tokens "Yes." at 3.0, "so," at 3.4 and "we" at 3.9 give 3.4 with false and
// 3.9 with true. A mark on the last token gives nothing.
std::vector<audio::PunctuationAnchor> token_anchors(std::span<const std::pair<double, std::string>> tokens) {
    std::vector<audio::PunctuationAnchor> out;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string_view prev = tokens[i - 1].second;
        if (transcription::ends_with_terminal_mark(prev)) out.push_back({tokens[i].first, false});
        else if (transcription::ends_with_one_of(prev, ",")) out.push_back({tokens[i].first, true});
    }
    return out;
}

std::string span_text_preview(std::string_view text) {
    std::string flat(text);
    std::replace_if(flat.begin(), flat.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
    if (flat.size() <= kPreviewBytes) return flat;
    // The limit applies before the dots are added, so the result can be up to 51 bytes long.
    return std::string(truncate_utf8(flat, kPreviewBytes)) + "...";
}

// Settled indices take over from names for good once one is seen. Rows named A, named B, settled
// 1, named A, settled 2 give boundaries at the second and fifth rows.
std::vector<double> live_boundaries(std::span<const SegmentRow> rows) {
    std::vector<double> out;
    std::optional<std::int32_t> last_index;
    std::string_view last_name;
    for (const auto& row : rows) {
        const auto authority = live_identity_ledger_authority_index(row);
        if (authority.authoritative) {
            // The first settled row makes no boundary of its own, since an index cannot be
            // compared with the names before it.
            if (last_index && *last_index != authority.live_index) out.push_back(row.start);
            last_index = authority.live_index;
            continue;
        }
        if (last_index) continue;
        const auto name = live_name(row);
        // Unlike an unlabelled row among the cluster labels, a nameless row does not clear the
        // memory: A, pending, B still gives a boundary at B.
        if (name.empty()) continue;
        if (!last_name.empty() && name != last_name) out.push_back(row.start);
        last_name = name;
    }
    return out;
}

std::vector<double> union_adding(std::vector<double> base, std::span<const double> extra, double near_secs,
                                 std::vector<double>* added) {
    std::vector<double> joined_times;
    // Times that join are compared with the ones after them, so the extras thin each other and the
    // earlier one wins. Base 10.0 with extras 10.5, 11.0 and 11.3 at 0.5 s gives 10.0 and 11.0: a
    // distance of exactly near_secs counts as near, and 11.3 is too close to 11.0.
    for (double t : extra) {
        const bool near = std::any_of(base.begin(), base.end(), [&](double b) { return std::fabs(b - t) <= near_secs; });
        if (near) continue;
        base.push_back(t);
        // Appends without clearing, so a caller that reuses its vector must empty it first.
        if (added) added->push_back(t);
    }
    if (added) std::sort(added->begin(), added->end());
    return speaker::sort_dedup_times(std::move(base));
}

// Narrows in stages: question cues, spans built with them, the span edges that come from a cue,
// then the cuts the materializer accepts. The three indices serve the log only, but must be valid
// for `rows`. Windows are counted once they have a cue, and as fired once a cut is accepted.
void probe_context_window(std::span<const SegmentRow> rows, std::size_t centre, std::size_t lo, std::size_t hi,
                          std::span<const db::TokenFeatureRow> features, ContextSplits& splits,
                          SpanProbeCounters& counters) {
    if (features.size() < kMinFeatureRows) return;
    const auto tokens = diarization::speaker_span_row_tokens::tokens_from_feature_rows(features);
    auto cues = diarization::speaker_span_materializer::question_turn_candidates(tokens);
    // Tested before the build, which takes the cues by move.
    if (cues.empty()) return;
    ++counters.context_windows;
    const auto spans =
        kProbeBuilder.build(tokens, diarization::speaker_span_atomizer::span_window_inputs(features, std::move(cues)));
    if (spans.size() < 2) return;
    std::vector<diarization::CutProposal> points;
    // Starts at the second span, as the first one's left edge is the start of the window and not a
    // cut. Changes from other sources are left to the long-row pass.
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].boundary_left == BoundarySource::TurnCue)
            points.push_back({spans[k].token_start, BoundarySource::TurnCue});
    if (points.empty()) return;
    const auto material = kProbeMaterializer.materialize(tokens, points);
    if (material.empty()) return;
    ++counters.context_fired;
    std::vector<std::string> described;
    for (const auto& m : material) {
        if (m.token_index >= tokens.size()) continue;
        const double t = tokens[m.token_index].start;
        // With rows at 10.00-12.00 and 12.00-14.00, a split at 12.01 belongs to neither and is
        // dropped, while 12.05 goes to the second. The search covers all rows, not just those of
        // the window.
        const auto owner = std::find_if(rows.begin(), rows.end(), [&](const SegmentRow& r) {
            return r.start + kOwnerEdgeSecs < t && t < r.end - kOwnerEdgeSecs;
        });
        if (owner == rows.end()) continue;
        splits[owner->sequence_number].push_back(t);
        ++counters.context_splits;
        described.push_back(fmt::format("seq{}@{:.2f}", owner->sequence_number, t));
    }
    if (!described.empty())
        qv::log("[final-repass] speaker span context seq={} window={}-{} material_splits=[{}]",
                rows[centre].sequence_number, rows[lo].sequence_number, rows[hi].sequence_number,
                joined(described, ","));
}

std::vector<double> probe_long_row(const SegmentRow& row, std::span<const db::TokenFeatureRow> features,
                                   const ContextSplits& context, SpanProbeCounters& counters) {
    if (features.size() < kMinFeatureRows) return {};
    ++counters.with_tokens;
    const auto tokens = diarization::speaker_span_row_tokens::tokens_from_feature_rows(features);
    // Built without question cues; those turns reach this row through the context splits instead.
    const auto spans = kProbeBuilder.build(tokens, diarization::speaker_span_atomizer::span_window_inputs(features, {}));
    // Counted before the early return below, so rows that stay one span are in the purity totals
    // too.
    for (const auto& s : spans) count_purity(counters, s.purity);

    const auto ctx = context.find(row.sequence_number);
    std::vector<diarization::CutProposal> points;
    // A row that comes out as one span has no cut of its own, and goes on only if a window filed a
    // split for it.
    if (spans.size() != 1) {
        ++counters.raw_fired;
        for (std::size_t k = 1; k < spans.size(); ++k)
            points.push_back({spans[k].token_start, spans[k].boundary_left.value_or(BoundarySource::External)});
    } else if (ctx == context.end()) {
        return {};
    }
    counters.raw_splits += points.size();
    std::vector<MaterializedSplit> material = kProbeMaterializer.materialize(tokens, points);

    if (ctx != context.end()) {
        for (const double t : ctx->second) {
            std::optional<std::size_t> nearest;
            for (std::size_t k = 0; k < tokens.size(); ++k)
                if (!nearest || std::fabs(tokens[k].start - t) < std::fabs(tokens[*nearest].start - t)) nearest = k;
            // A cut at the first token would leave nothing on its left. For a split at 12.40, a
            // nearest token at 12.50 is accepted and one at 12.55 is dropped; the slack keeps a
            // distance of exactly 0.12 from failing on rounding.
            if (!nearest || *nearest == 0 || std::fabs(tokens[*nearest].start - t) > kContextTokenSecs + kTimeSlack)
                continue;
            // A cut the materializer already made at this token keeps its own source and reason.
            // The list is checked as it grows, so two context times landing on one token add a
            // single cut.
            const bool have = std::any_of(material.begin(), material.end(),
                                          [&](const MaterializedSplit& m) { return m.token_index == *nearest; });
            if (!have)
                material.push_back(
                    {*nearest, BoundarySource::TurnCue, diarization::MaterializationReason::QuestionHandoff});
        }
    }
    // Context cuts were appended at the end, and unique removes only adjacent repeats, so the
    // order has to be restored first. The stable sort lets the earlier entry survive.
    std::stable_sort(material.begin(), material.end(),
                     [](const auto& a, const auto& b) { return a.token_index < b.token_index; });
    material.erase(std::unique(material.begin(), material.end(),
                               [](const auto& a, const auto& b) { return a.token_index == b.token_index; }),
                   material.end());

    std::vector<std::string> raw_desc, material_desc;
    for (const auto& p : points)
        raw_desc.push_back(fmt::format("{}:{}", p.token_index, diarization::boundary_source_name(p.source)));
    for (const auto& m : material)
        material_desc.push_back(fmt::format("{}:{}:{}", m.token_index, diarization::boundary_source_name(m.source),
                                            diarization::materialization_reason_name(m.reason)));
    // Logged even when no cut was accepted, so that a row whose raw splits were all refused can
    // still be seen.
    qv::log("[final-repass] speaker spans fired seq={} t={:.2f}-{:.2f} tokens={} raw_splits=[{}] material_splits=[{}] "
            "spans={}",
            row.sequence_number, row.start, row.end, tokens.size(), joined(raw_desc, ","), joined(material_desc, ","),
            describe_spans(spans));

    std::vector<double> out;
    if (material.empty()) return out;
    ++counters.material_fired;
    // The time given out is the token's start, not the context time that led to it: a split filed
    // at 12.40 and matched to a token at 12.46 comes out as 12.46.
    for (const auto& m : material)
        if (m.token_index < tokens.size()) out.push_back(tokens[m.token_index].start);
    return out;
}

// Sets these three slots and leaves the others as they are. The functions hold no state;
// everything they need arrives in the context.
void set_boundary_steps(SecondHalfSteps& steps) {
    steps.boundaries = boundaries_step;
    steps.span_probe = span_probe_step;
    steps.diagnostic_union = diagnostic_union_step;
}

}  // namespace qv::repass
