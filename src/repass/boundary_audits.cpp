/*
 * Measures how strongly the voice changes near each row's start and logs it beside the labels of
 * the two rows that meet there. The step runs the dense audit first, releases the voice frames,
 * then audits the session's stored tokens. Both build a BoundarySignalMatrix and share audit() for
 * the row edges, with an AuditKind supplying the texts that differ. Each then asks its matrix for
 * the strongest reports without regard to the rows, and logs them as candidates after a summary
 * line. The step discards the returned counts.
 */
#include "repass/boundary_audits.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/database.h"
#include "diarization/diar_debug.h"

namespace qv::repass {
namespace {

using diarization::BoundarySignalMatrix;
using diarization::BoundarySignalReport;

// Both audits build their matrix from this and print its window and fire_z, so the summary lines
// show the values in use. kMinDenseRows is a literal and does not follow a change of the default
// window.
const diarization::BoundarySignalConfig kAuditConfig{};
// The smallest matrix a report fits in: the boundary token and kAuditConfig.window on each side.
constexpr std::size_t kMinDenseRows = 7;
// The audits only log; these bound how many lines a long meeting writes and how wide each is.
constexpr std::size_t kStrongestMax = 80;
constexpr std::size_t kTopShown = 8;
// The 1 s embedding windows; 2 s windows come every second, so 1.25 s still pairs across a missing one.
constexpr double kDenseWindowSecs = 1.0;
constexpr double kDensePairGapSecs = 1.25;

// What differs between the two audits.
struct AuditKind {
    std::string_view prefix;          // "[final-repass.boundary-signal-dense]"
    std::string_view time_word;       // "dense_t" / "token_t"
    // Names of the debug log records: one edge record per audited edge, one candidate record per
    // strongest report.
    std::string_view edge_event;
    std::string_view candidate_event;
    // Whether the distance between a row's start and the measured token is logged, recorded and
    // returned in the counts.
    bool offsets = false;
};

// Filled by position, so the values must keep the order of AuditKind's fields.
const AuditKind kDense{"[final-repass.boundary-signal-dense]", "dense_t", "boundary_signal_dense.edge",
                       "boundary_signal_dense.candidate", true};
const AuditKind kTokens{"[final-repass.boundary-signal]", "token_t", "boundary_signal.edge",
                        "boundary_signal.candidate", false};

std::string label_text(const std::optional<std::string>& label) { return label ? *label : "NULL"; }

// Records keep a missing label as JSON null, where the log line prints the text NULL.
nlohmann::json label_json(const std::optional<std::string>& label) {
    if (!label) return nullptr;
    return *label;
}

// The debug log sorts keys at every level.
nlohmann::json report_json(const BoundarySignalReport& r) {
    // Parsing the dumped text rebuilds the report as a plain nlohmann::json, whose objects are
    // sorted maps, so nested objects are sorted too.
    return nlohmann::json::parse(diarization::boundary_signal_report_json(r).dump());
}

// Edge i lies between rows i - 1 and i and is timed by the start of row i, so fewer than two rows
// give zero counts. strong_candidates stays 0 here; the caller fills it in.
AuditCounts audit(const AuditKind& kind, std::span<const diarization::SegmentRow> rows,
                  const diarization::WorkingLabels& labels, const BoundarySignalMatrix& matrix,
                  const std::string& session_id) {
    AuditCounts c;
    // Read once for the whole loop. The text log is written either way, but the JSON payload is
    // built only when records are wanted.
    const bool records = diarization::diar_debug::enabled();
    double offset_sum = 0.0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double requested = rows[i].start;
        // Uses the matrix's own window so that the chosen index has enough neighbours for a
        // report.
        const auto j = nearest_reportable_token(matrix.tokens(), matrix.config().window, requested);
        if (!j) continue;
        const auto report = matrix.report_at_index(*j, requested);
        // An edge without a report is left out of the counts, so the mean offset covers measured
        // edges only.
        if (!report) continue;
        ++c.audited_edges;
        c.strong_edges += report->strong_change;
        // The report sits at a token, not exactly at the row's start: a row starting at 12.00 s
        // measured at 12.40 s has an offset of 0.40 s.
        const double offset = std::fabs(report->t - requested);
        offset_sum += offset;
        c.max_offset = std::max(c.max_offset, offset);

        // The labels may be fewer than the rows; a row beyond their end counts as unlabelled.
        const auto left = i - 1 < labels.size() ? labels[i - 1] : std::nullopt;
        const auto right = i < labels.size() ? labels[i] : std::nullopt;
        // Compared as printed, so two unlabelled rows are no change, while going from unlabelled
        // to a named speaker is one.
        const bool changed = label_text(left) != label_text(right);
        // Carries its own leading space, so the token audit's line has no gap where the offset
        // would be.
        const std::string offset_part = kind.offsets ? fmt::format(" offset={:.2f}s", offset) : std::string();
        qv::log("{} edge idx={} seq={}→{} requested_t={:.2f}s {}={:.2f}s{} labels={}→{} label_changed={} strong={} "
                "composite_z={:.2f} fired_families={} fired_signals={}/{} families=[{}] top=[{}]",
                kind.prefix, i, rows[i - 1].sequence_number, rows[i].sequence_number, requested, kind.time_word,
                report->t, offset_part, label_text(left), label_text(right), changed, report->strong_change,
                report->composite_z, report->fired_families, report->fired_signals, report->available_signals,
                report->compact_families(), report->compact_top(kTopShown));
        if (!records) continue;
        nlohmann::json payload{{"session_id", session_id},
                               {"edge_idx", i},
                               {"left_seq", rows[i - 1].sequence_number},
                               {"right_seq", rows[i].sequence_number},
                               {"left_label", label_json(left)},
                               {"right_label", label_json(right)},
                               {"label_changed", changed},
                               {"report", report_json(*report)}};
        if (kind.offsets) payload["time_offset_secs"] = offset;
        diarization::diar_debug::emit(kind.edge_event, std::move(payload));
    }
    // The guard avoids dividing by zero when no edge could be measured.
    if (c.audited_edges > 0) c.mean_offset = offset_sum / static_cast<double>(c.audited_edges);
    // The loop sums offsets for both kinds; the token audit's are cleared here so that its counts
    // hold 0.
    if (!kind.offsets) c.mean_offset = c.max_offset = 0.0;
    return c;
}

// Rank is the place in the given list plus one. Candidates can lie anywhere in the recording, so
// no labels or row numbers are printed with them.
void log_candidates(const AuditKind& kind, std::span<const BoundarySignalReport> strongest,
                    const std::string& session_id) {
    const bool records = diarization::diar_debug::enabled();
    for (std::size_t k = 0; k < strongest.size(); ++k) {
        const auto& r = strongest[k];
        qv::log("{} candidate rank={} t={:.2f}s strong={} composite_z={:.2f} fired_families={} fired_signals={}/{} "
                "families=[{}] top=[{}]",
                kind.prefix, k + 1, r.t, r.strong_change, r.composite_z, r.fired_families, r.fired_signals,
                r.available_signals, r.compact_families(), r.compact_top(kTopShown));
        if (records)
            diarization::diar_debug::emit(kind.candidate_event,
                                          {{"session_id", session_id}, {"rank", k + 1}, {"report", report_json(r)}});
    }
}

// The order matters: building the dense tokens and the dense summary both read the voice frames,
// so they must be released only after that audit. The token audit needs just the rows, the labels
// and the stored tokens.
void audits_step(SecondHalfContext& ctx) {
    const auto& dense1 = ctx.state.dense_1s;
    const auto& dense2 = ctx.state.dense_2s;
    const auto dense = diarization::dense_boundary_tokens_from_audio_windows(
        ctx.work.voice_frames, dense1.embeddings, dense1.midpoints, dense2.embeddings, dense2.midpoints,
        kDenseWindowSecs, kDensePairGapSecs);
    (void)audit_dense_boundaries(ctx.rows, ctx.work.labels, dense, ctx.work.voice_frames.n_frames, ctx.session_id);
    // The last reader of the voice frames: hundreds of MB after a long meeting.
    ctx.work.voice_frames = {};
    (void)audit_token_boundaries(ctx.rows, ctx.work.labels, ctx.db.get_boundary_signal_tokens(ctx.session_id),
                                 ctx.session_id);
}

}  // namespace

// Binary search over the indices that have `window` tokens before them and `window` tokens from
// them to the end, which is why the tokens must be in time order.
std::optional<std::size_t> nearest_reportable_token(std::span<const db::TokenFeatures> tokens, std::size_t window,
                                                    double t) {
    const std::size_t n = tokens.size();
    // Also keeps n - window from wrapping below zero. With a window of 3, five tokens give none
    // and six leave index 3 as the only choice.
    if (n < 2 * window) return std::nullopt;
    const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(window);
    const auto last = tokens.begin() + static_cast<std::ptrdiff_t>(n - window + 1);   // [window, n - window]
    // Finds the first token in the range that starts at or after t.
    auto it = std::lower_bound(first, last, t, [](const db::TokenFeatures& tok, double v) { return tok.t_start < v; });
    // Every token in the range starts before t, so its last one is nearest. The size check above
    // guarantees that the range has one.
    if (it == last) return static_cast<std::size_t>(last - 1 - tokens.begin());
    // Compares the tokens on both sides of t. With starts at 4.0 and 5.0 and t at 4.5 both are 0.5
    // away, and <= picks 4.0. The test against first keeps the step back inside the range.
    if (it != first && std::fabs((it - 1)->t_start - t) <= std::fabs(it->t_start - t)) --it;
    return static_cast<std::size_t>(it - tokens.begin());
}

// voice_frames is only printed in the summary; the measuring uses dense_tokens alone.
std::optional<AuditCounts> audit_dense_boundaries(std::span<const diarization::SegmentRow> rows,
                                                  const diarization::WorkingLabels& labels,
                                                  std::span<const db::TokenFeatures> dense_tokens,
                                                  std::size_t voice_frames, const std::string& session_id) {
    const BoundarySignalMatrix matrix(dense_tokens, kAuditConfig);
    if (matrix.size() < kMinDenseRows) {
        qv::log("[final-repass.boundary-signal-dense] skipped: only {} dense rows", matrix.size());
        return std::nullopt;
    }
    AuditCounts c = audit(kDense, rows, labels, matrix, session_id);
    // The list is capped at kStrongestMax, so a strong_candidates of 80 may mean that there were
    // more.
    const auto strongest = matrix.strongest_reports(kStrongestMax, kAuditConfig.window);
    c.strong_candidates = strongest.size();
    qv::log("[final-repass.boundary-signal-dense] audited_edges={} strong_edges={} strong_candidates={} dense_rows={} "
            "voice_frames={} window_tokens={} z_floor={:.2f} mean_offset={:.2f}s max_offset={:.2f}s "
            "source=voice_frames+dense_wespeaker_1s2s",
            c.audited_edges, c.strong_edges, c.strong_candidates, matrix.size(), voice_frames, kAuditConfig.window,
            kAuditConfig.fire_z, c.mean_offset, c.max_offset);
    log_candidates(kDense, strongest, session_id);
    return c;
}

// Takes the fetch result unopened, so a failed read is logged here as a skipped audit and does not
// stop the step.
std::optional<AuditCounts> audit_token_boundaries(std::span<const diarization::SegmentRow> rows,
                                                  const diarization::WorkingLabels& labels,
                                                  const Result<std::vector<db::TokenFeatures>>& tokens,
                                                  const std::string& session_id) {
    if (!tokens) {
        qv::log("[final-repass.boundary-signal] skipped: token feature fetch failed: {}", tokens.error().describe());
        return std::nullopt;
    }
    const BoundarySignalMatrix matrix(*tokens, kAuditConfig);
    // Asks for one token more than nearest_reportable_token needs: with a window of 3, six rows
    // are skipped and seven are audited. Unlike the dense limit, this one follows the configured
    // window.
    if (2 * kAuditConfig.window >= matrix.size()) {
        qv::log("[final-repass.boundary-signal] skipped: only {} token-feature rows", matrix.size());
        return std::nullopt;
    }
    AuditCounts c = audit(kTokens, rows, labels, matrix, session_id);
    // The second argument is the window but never below 3, where the dense audit passes the window
    // as it is.
    const auto strongest = matrix.strongest_reports(kStrongestMax, std::max<std::size_t>(kAuditConfig.window, 3));
    c.strong_candidates = strongest.size();
    qv::log("[final-repass.boundary-signal] audited_edges={} strong_edges={} strong_candidates={} token_rows={} "
            "window_tokens={} z_floor={:.2f}",
            c.audited_edges, c.strong_edges, c.strong_candidates, matrix.size(), kAuditConfig.window,
            kAuditConfig.fire_z);
    log_candidates(kTokens, strongest, session_id);
    return c;
}

// Makes audits_step reachable from outside this file; the pass calls it through this slot.
void set_boundary_audit_step(SecondHalfSteps& steps) { steps.boundary_audits = audits_step; }

}  // namespace qv::repass
