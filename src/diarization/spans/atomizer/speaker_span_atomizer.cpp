#include "diarization/spans/atomizer/speaker_span_atomizer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "diarization/oracle.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_splice.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_suffix.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "transcription/segment_rows.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using Features = std::span<const db::TokenFeatureRow>;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;
using span_boundary_tokens::normalize_split_index;
using ContextTimes = std::unordered_map<std::int64_t, std::vector<double>>;

// Feature rows just outside a row still tell who said its first and last words.
constexpr double kAtomFeaturePadS = 0.05;
// A window needs more feature rows than this to hold a dialogue.
constexpr std::size_t kAtomWindowMinFeatures = 5;
// Same bar as the live decision's, so both passes mark the same stretches as overlapped speech.
constexpr float kAtomWindowOverlapRatio = 0.35f;
// A turn time names the token that starts this close to it.
constexpr double kAtomCueSnapS = 0.12;
// A context time belongs to the row that holds it this far inside both edges.
constexpr double kAtomContextEdgeS = 0.03;
// Cuts closer than this are one turn seen from two windows; keeping both would cut a sliver row.
constexpr double kAtomContextThinS = 0.05;
// A row with a context turn is probed from 0.45 s and 2 tokens; any other from 1.5 s and 6.
constexpr double kAtomContextMinS = 0.45;
// A context turn already says the row holds two voices, so short rows are worth probing; without
// one, only a row long enough to hold two turns of its own is.
constexpr std::size_t kAtomContextMinTokens = 2;
constexpr double kAtomMinS = 1.5;
constexpr std::size_t kAtomMinTokens = 6;
// A context cut after a word that ends no sentence needs this pause behind it.
constexpr double kAtomHandoffPauseS = 0.2;

// Overlap prefix: a sentence of 1 to 3 words among the first 5 tokens, said while the previous
// row was still running (by 0.05 to 1.25 s), its rest starting at most 0.8 s after that row.
constexpr std::size_t kAtomOverlapMinTokens = 6;
// An interjection over the previous row sits at the very start; a later sentence end is the row's own.
constexpr std::size_t kAtomOverlapMaxPrefixTokens = 5;
// Less overlap is the usual edge jitter between rows; more than 1.25 s of talking over the previous
// row is longer than a short interjection lasts.
constexpr double kAtomOverlapMinS = 0.05;
constexpr double kAtomOverlapMaxS = 1.25;
// Interjections are short ("yes, right"); a longer sentence is a turn of its own.
constexpr std::size_t kAtomOverlapMaxWords = 3;
// The rest must hold a real utterance, or the split only leaves a scrap behind.
constexpr std::size_t kAtomOverlapMinRestWords = 2;
constexpr double kAtomOverlapMaxAfterPreviousS = 0.8;
// Both children stay below the 0.75 of a confident clean row: the cut rests on timing alone until the
// final labels confirm it.
constexpr float kAtomOverlapConfidence = 0.62f;
constexpr float kAtomOverlapRestConfidence = 0.6f;

// Micro terminal exchange: two sentences of 2 to 6 words.
constexpr std::size_t kMicroMinTokens = 4;
// Each side must be a whole short sentence; a one-word side is too little to compare voices on.
constexpr std::size_t kMicroMinWords = 2;
constexpr std::size_t kMicroMaxWords = 6;
// The two sentences must have a pause between them; with none it is one speaker running on.
constexpr double kMicroMinGapS = 0.06;
// Less speech than this gives too few feature rows for a voice mean.
constexpr double kMicroMinSideS = 0.18;
// One family differs between sentences of one voice often enough; two together rarely do.
constexpr std::size_t kMicroMinFamilies = 2;
// Under the 0.75 of a confident clean row: a voice-family cut is a guess until the labels confirm it.
constexpr float kMicroConfidence = 0.68f;
// How far two sides' voices must differ for a family to fire.
// Lower fires on one voice's own swing between sentences; higher misses two like voices. Pitch and
// spectrum fire on an absolute or a relative gap, so low and high voices are judged alike.
constexpr double kMicroPitchHz = 35.0;
constexpr double kMicroPitchLogRatio = 0.22;
constexpr double kMicroEnergyLogRatio = 0.45;
constexpr double kMicroSpectralLogRatio = 0.3;
constexpr double kMicroSpectralHz = 450.0;
constexpr double kMicroVoicing = 0.25;
// The bars rise with the formant, as one voice's higher formants wander over a wider range.
constexpr double kMicroF1Hz = 120.0;
constexpr double kMicroF2Hz = 260.0;
constexpr double kMicroF3Hz = 320.0;
constexpr double kMicroHnrDb = 3.0;
constexpr double kMicroJitterLogRatio = 0.35;
constexpr double kMicroShimmerLogRatio = 0.25;

// Three tokens a side, one more than the live commit asks: fewer and a session-end cut can leave a
// child too short to judge, more and short replies stay inside rows. The rest are the defaults.
constexpr SpeakerSpanMaterializer kRowMaterializer{.min_side_tokens = 3,
                                                   .max_reply_tokens = 8,
                                                   .acoustic_pause = 0.55,
                                                   .min_words_before = 6,
                                                   .lexical_turn_shapes = false,
                                                   .terminal_punctuation_splits = false,
                                                   .acoustic_boundaries = true};
// The same three tokens a side. Unlike the live commit, a sentence end alone is no cut here: the
// readable-split pass cuts long rows at sentence ends later, with its own length checks.
constexpr SpanDecisionOptions kAtomDecisionOptions{.min_side_tokens = 3,
                                                   .lexical_turn_shapes = true,
                                                   .terminal_punctuation_splits = false,
                                                   .dialogue_turn_cues = true};

constexpr std::string_view kAtomPendingLabel = "(pending)";
constexpr std::string_view kAtomSource = "span_atomizer";
constexpr std::string_view kAtomMicroSource = "span_atomizer_micro_terminal_exchange";
constexpr std::string_view kAtomOverlapSource = "span_atomizer_overlap_prefix";

bool atom_eligible(const db::TranscriptSegment& row) { return row.audio_source == "system" && row.speaker_index != 0; }

// The token whose start lies nearest `t` (the first of equals) and how far it lies.
std::optional<std::pair<std::size_t, double>> atom_nearest_token(Tokens tokens, double t) {
    std::optional<std::pair<std::size_t, double>> best;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const double d = std::abs(tokens[k].start - t);
        if (std::isfinite(d) && (!best || d < best->second)) best = {k, d};
    }
    return best;
}

// The token at a turn time: inside the list (a cut leaves a token on each side) and close.
std::optional<std::size_t> atom_cue_token(Tokens tokens, double t) {
    auto near = atom_nearest_token(tokens, t);
    if (!near || near->first < 1 || near->first >= tokens.size() || !(near->second <= kAtomCueSnapS))
        return std::nullopt;
    return near->first;
}

bool atom_has_index(std::span<const MaterializedSplit> points, std::size_t index) {
    return std::any_of(points.begin(), points.end(), [&](const auto& p) { return p.token_index == index; });
}

std::string atom_join(std::span<const std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out.push_back(',');
        out += p;
    }
    return out;
}

// ---- Phase 1: context windows ----


// The window's turn boundaries: the left edges of the built spans a turn cue opened, else the
// tokens at the turn candidates' times, none within one token of another.
std::vector<CutProposal> atom_window_boundaries(Tokens tokens, std::span<const SpeakerSpan> spans,
                                                std::span<const SpanBoundaryCandidate> candidates) {
    std::vector<CutProposal> out;
    if (spans.size() >= 2)
        for (const auto& s : spans)
            if (s.boundary_left == BoundarySource::TurnCue)
                out.push_back({.token_index = s.token_start, .source = BoundarySource::TurnCue});
    if (!out.empty()) return out;
    for (const auto& c : candidates) {
        if (c.source != BoundarySource::TurnCue) continue;
        auto k = atom_cue_token(tokens, c.time_secs);
        if (!k) continue;
        const bool crowded = std::any_of(out.begin(), out.end(), [&](const CutProposal& p) {
            return (p.token_index > *k ? p.token_index - *k : *k - p.token_index) <= 1;
        });
        if (!crowded) out.push_back({.token_index = *k, .source = BoundarySource::TurnCue});
    }
    return out;
}

void atom_context_window(db::Database& db, std::string_view session_id, std::span<const db::TranscriptSegment> rows,
                         std::size_t i, SpanAtomizeSummary& summary, ContextTimes& times) {
    const std::size_t lo = i == 0 ? 0 : i - 1, hi = std::min(i + 1, rows.size() - 1);
    const double t0 = rows[lo].start_time_seconds - kAtomFeaturePadS;
    const double t1 = rows[hi].end_time_seconds + kAtomFeaturePadS;
    if (!std::isfinite(t0) || !std::isfinite(t1)) return;
    auto features = db.get_token_features_for_time_range(session_id, t0, t1);
    if (!features) {
        log("[span-atomize] context token feature fetch failed seq={} id={}: {}", rows[i].sequence_number, rows[i].id,
            features.error().message());
        return;
    }
    if (features->size() <= kAtomWindowMinFeatures) return;
    const auto tokens = speaker_span_row_tokens::tokens_from_feature_rows(*features);
    auto candidates = speaker_span_materializer::dialogue_turn_candidates(tokens);
    if (candidates.empty()) return;
    ++summary.context_candidate_windows;
    const auto spans = SpeakerSpanBuilder{}.build(tokens, span_window_inputs(*features, candidates));
    const auto boundaries = atom_window_boundaries(tokens, spans, candidates);
    if (boundaries.empty()) return;
    const auto splits = kContextMaterializer.materialize(tokens, boundaries);
    if (splits.empty()) return;
    ++summary.context_material_windows;
    std::vector<std::string> described;
    for (const auto& s : splits) {
        if (s.token_index >= tokens.size()) continue;
        const double t = tokens[s.token_index].start;
        auto owner = std::find_if(rows.begin(), rows.end(), [&](const db::TranscriptSegment& r) {
            return r.start_time_seconds + kAtomContextEdgeS < t && t < r.end_time_seconds - kAtomContextEdgeS;
        });
        if (owner == rows.end()) continue;
        times[owner->id].push_back(t);
        ++summary.context_splits;
        described.push_back(fmt::format("seq{}#{}@{:.2f}", owner->sequence_number, owner->id, t));
    }
    if (!described.empty())
        log("[span-atomize] context seq={} window={}-{} material_splits=[{}]", rows[i].sequence_number,
            rows[lo].sequence_number, rows[hi].sequence_number, atom_join(described));
}

ContextTimes atom_context_windows(db::Database& db, std::string_view session_id,
                                  std::span<const db::TranscriptSegment> rows, SpanAtomizeSummary& summary) {
    ContextTimes times;
    for (std::size_t i = 0; i < rows.size(); ++i) atom_context_window(db, session_id, rows, i, summary, times);
    for (auto& [id, ts] : times) {
        std::sort(ts.begin(), ts.end());
        std::vector<double> kept;
        for (double t : ts)
            if (kept.empty() || !(t - kept.back() < kAtomContextThinS)) kept.push_back(t);
        ts = std::move(kept);
    }
    return times;
}

// ---- Phase 2: one row ----

// The token index after an opening sentence said over the end of the previous row; none
// without one.
std::optional<std::size_t> atom_overlap_prefix(std::span<const db::TranscriptSegment> rows, std::size_t k,
                                               Tokens tokens) {
    if (!std::isfinite(rows[k].start_time_seconds) || tokens.size() < kAtomOverlapMinTokens) return std::nullopt;
    const db::TranscriptSegment* previous = nullptr;
    for (std::size_t j = k; j-- > 0;) {
        const auto& r = rows[j];
        if (std::isfinite(r.start_time_seconds) && std::isfinite(r.end_time_seconds) &&
            r.start_time_seconds < r.end_time_seconds) {
            previous = &r;
            break;
        }
    }
    if (!previous || !ends_with_terminal_mark(previous->text)) return std::nullopt;
    const double t0 = tokens[0].start, previous_end = previous->end_time_seconds;
    const double overlap = previous_end - t0;
    if (!(overlap >= kAtomOverlapMinS && overlap <= kAtomOverlapMaxS)) return std::nullopt;
    for (std::size_t w = 0; w < kAtomOverlapMaxPrefixTokens && w + 1 < tokens.size(); ++w) {
        if (!ends_with_terminal_mark(tokens[w].text) || normalize_split_index(tokens, w + 1) != w + 1) continue;
        const std::size_t words = lexical_word_count(tokens.first(w + 1));
        if (words < 1 || words > kAtomOverlapMaxWords) continue;
        if (lexical_word_count(tokens.subspan(w + 1)) < kAtomOverlapMinRestWords) continue;
        const double s = tokens[w + 1].start;
        if (!std::isfinite(s) || !(t0 < s) || !(s - previous_end <= kAtomOverlapMaxAfterPreviousS) ||
            !(s - t0 <= kAtomOverlapMaxS))
            continue;
        return w + 1;
    }
    return std::nullopt;
}

// The decision's own cut boundaries: the left edge of every span after the first that has one.
std::vector<CutProposal> atom_raw_boundaries(std::span<const SpeakerSpan> spans) {
    std::vector<CutProposal> out;
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].boundary_left)
            out.push_back({.token_index = spans[k].token_start, .source = *spans[k].boundary_left});
    return out;
}

// A turn time kept by phase 1, as a cut at a word boundary that ends a sentence or a pause.
void atom_add_context_points(Tokens tokens, std::span<const double> times, std::vector<MaterializedSplit>& points) {
    for (double t : times) {
        auto k = atom_cue_token(tokens, t);
        if (!k) continue;
        auto a = normalize_split_index(tokens, *k);
        if (!a) continue;
        auto b = normalize_split_index(tokens, *a);
        if (!b || *b >= tokens.size()) continue;
        std::optional<std::size_t> q;
        for (std::size_t j = *b; j > 0; --j)
            if (!span_boundary_tokens::is_blank_text(tokens[j - 1].text)) {
                q = j - 1;
                break;
            }
        if (!q) continue;
        const TokenTiming& last = tokens[*q];
        const bool anchored = ends_with_terminal_mark(last.text) ||
                              (last.start < last.end && tokens[*b].start - last.end >= kAtomHandoffPauseS);
        if (anchored && !atom_has_index(points, *a))
            points.push_back({.token_index = *a,
                              .source = BoundarySource::TurnCue,
                              .reason = MaterializationReason::QuestionHandoff});
    }
}

// A "?" with a word after it: a row that may hold a question and its answer.
bool atom_question_then_words(std::string_view text) {
    const auto q = text.find('?');
    return q != std::string_view::npos && has_alphanumeric(text.substr(q + 1));
}

nlohmann::json atom_source_name(std::optional<BoundarySource> s) {
    return s ? nlohmann::json(boundary_source_name(*s)) : nlohmann::json(nullptr);
}

// Pending children's records for a cut the voices or the overlap made, not the span decision.
std::vector<SpanChildDecision> atom_pending_records(Tokens tokens, std::span<const MaterializedSplit> points,
                                                    std::optional<std::size_t> overlap_index) {
    std::vector<std::size_t> indices;
    for (const auto& p : points) indices.push_back(p.token_index);
    const auto ranges = speaker_span_decision::child_token_ranges(indices, tokens.size());
    std::vector<SpanChildDecision> out;
    for (std::size_t j = 0; j < ranges.size(); ++j) {
        const auto [a, b] = ranges[j];
        SpanChildDecision d{.text = span_boundary_tokens::reconstruct_text(tokens.subspan(a, b - a)),
                            .token_start = a,
                            .token_end = b,
                            .start_time = tokens[a].start,
                            .end_time = token_range_end_secs(tokens, b),
                            .status = SpanStatus::PendingIdentity};
        if (j > 0) d.boundary_left = points[j - 1].source;
        if (j < points.size()) d.boundary_right = points[j].source;
        nlohmann::json evidence = {{"boundary_left", atom_source_name(d.boundary_left)},
                                   {"boundary_right", atom_source_name(d.boundary_right)},
                                   {"token_end", b},
                                   {"token_start", a}};
        if (overlap_index) {
            if (b == *overlap_index) d.status = SpanStatus::Overlap;
            d.confidence = b == *overlap_index ? kAtomOverlapConfidence : kAtomOverlapRestConfidence;
            evidence["overlap_prefix_split"] = *overlap_index;
            evidence["source"] = kAtomOverlapSource;
        } else {
            d.confidence = kMicroConfidence;
            evidence["identity_rule"] = "assignment_allowed_learning_blocked";
            evidence["source"] = "micro_terminal_exchange";
        }
        evidence["status"] = span_status_word(d.status);
        d.evidence_json = evidence.dump();
        out.push_back(std::move(d));
    }
    return out;
}

// Every child stands alone; an opening said over the previous speaker may be short.
bool atom_children_stable(std::span<const Segment> children, std::optional<std::size_t> overlap_index) {
    for (std::size_t j = 0; j < children.size(); ++j) {
        const Segment& child = children[j];
        if (!span_boundary_tokens::is_unstable_span_child(child)) continue;
        const double duration = child.end_time_seconds - child.start_time_seconds;
        const bool overlap_opening = j == 0 && overlap_index && child.tokens.size() == *overlap_index &&
                                     duration > 0.0 && duration <= kAtomOverlapMaxS &&
                                     ends_with_terminal_mark(child.text);
        if (!overlap_opening) return false;
    }
    return true;
}

struct AtomRowInput {
    std::vector<TokenTiming> tokens;
    std::vector<db::TokenFeatureRow> features;   // everything fetched for the row
    std::span<const db::TokenFeatureRow> aligned;   // the run that spells the row's text
};

// Stored tokens, else the feature rows that spell the row's text; empty tokens when neither.
AtomRowInput atom_row_input(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row) {
    AtomRowInput in;
    auto stored = db::get_segment_tokens(db, session_id, row.id);
    if (!stored)
        log("[span-atomize] segment token fetch failed seq={} id={}: {}", row.sequence_number, row.id,
            stored.error().message());
    auto features = db.get_token_features_for_time_range(session_id, row.start_time_seconds - kAtomFeaturePadS,
                                                         row.end_time_seconds + kAtomFeaturePadS);
    if (!features)
        log("[span-atomize] token feature fetch failed seq={} id={}: {}", row.sequence_number, row.id,
            features.error().message());
    else
        in.features = std::move(*features);
    if (auto run = speaker_span_row_tokens::align_row_text_to_feature_rows(in.features, row))
        in.aligned = std::span(in.features).subspan(run->first, run->last - run->first + 1);
    if (stored && !stored->empty())
        in.tokens = speaker_span_row_tokens::tokens_from_stored(*stored);
    else
        in.tokens = speaker_span_row_tokens::tokens_from_feature_rows(in.aligned);
    return in;
}

void atom_row(db::Database& db, std::string_view session_id, std::span<const db::TranscriptSegment> rows,
              std::size_t k, const ContextTimes& context, SpanAtomizeSummary& summary) {
    const db::TranscriptSegment& row = rows[k];
    if (span_boundary_tokens::is_blank_text(row.text)) return;
    auto own_times = context.find(row.id);
    const std::span<const double> times =
        own_times == context.end() ? std::span<const double>{} : std::span<const double>(own_times->second);
    const double min_s = times.empty() ? kAtomMinS : kAtomContextMinS;
    const std::size_t min_tokens = times.empty() ? kAtomMinTokens : kAtomContextMinTokens;
    if (!(row.end_time_seconds - row.start_time_seconds >= min_s)) return;
    ++summary.probed;

    const AtomRowInput in = atom_row_input(db, session_id, row);
    const std::vector<TokenTiming>& tokens = in.tokens;
    if (tokens.empty()) {
        log("[span-atomize] token alignment skipped seq={} id={} row=\"{}\" fetched=\"{}\"", row.sequence_number,
            row.id, preview_text(row.text), preview_text(speaker_span_row_tokens::joined_feature_text(in.features)));
        try_synthetic_dialogue_materialization(db, session_id, row, SpeakerSpanBuilder{}, summary);
        return;
    }
    if (tokens.size() < min_tokens) {
        try_synthetic_dialogue_materialization(db, session_id, row, SpeakerSpanBuilder{}, summary);
        return;
    }
    ++summary.with_tokens;

    const auto overlap_index = atom_overlap_prefix(rows, k, tokens);
    SpanDecisionEvidence evidence;
    if (!in.aligned.empty()) evidence = speaker_span_decision::evidence_from_token_rows(in.aligned);
    const SpeakerSpanDecision decision =
        speaker_span_decision::decide_speaker_spans(tokens, std::move(evidence), kAtomDecisionOptions);
    for (const auto& span : decision.spans) count_span_purity(summary, span.purity);
    std::vector<CutProposal> raw;
    if (decision.spans.size() >= 2) {
        ++summary.raw_fired;
        raw = atom_raw_boundaries(decision.spans);
        summary.raw_splits += raw.size();
    }

    std::vector<MaterializedSplit> points = decision.splits;
    if (points.empty()) points = kRowMaterializer.materialize(tokens, raw);
    bool micro = false;
    if (points.empty() && tokens.size() >= kMicroMinTokens) {
        points = micro_terminal_exchange_splits(tokens, raw, in.features);
        micro = !points.empty();
    }
    if (overlap_index && !atom_has_index(points, *overlap_index))
        points.push_back({.token_index = *overlap_index,
                          .source = BoundarySource::OverlapEdge,
                          .reason = MaterializationReason::OverlapEdge});
    atom_add_context_points(tokens, times, points);
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.token_index < b.token_index; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.token_index == b.token_index; }),
                 points.end());

    if (points.empty()) {
        if (atom_question_then_words(row.text))
            try_synthetic_dialogue_materialization(db, session_id, row, SpeakerSpanBuilder{}, summary);
        return;
    }
    ++summary.material_fired;
    summary.material_splits += points.size();
    const std::string described = describe_split_points(points);
    log("[span-atomize] materializing seq={} id={} t={:.2f}-{:.2f} material_splits=[{}]", row.sequence_number, row.id,
        row.start_time_seconds, row.end_time_seconds, described);

    auto children = split_row_at_points(row, tokens, points);
    if (!children) {
        ++summary.failed;
        log("[span-atomize] split rejected seq={} id={}: {}", row.sequence_number, row.id, children.error().message());
        return;
    }
    if (!atom_children_stable(*children, overlap_index)) {
        log("[span-atomize] split rejected seq={} id={} unstable_child children={} material_splits=[{}]",
            row.sequence_number, row.id, children->size(), described);
        return;
    }

    // Cuts the voices or an overlap made are not the span decision's: the children wait for a
    // speaker of their own.
    std::vector<SpanChildDecision> records;
    std::string_view source = kAtomSource;
    if (micro || overlap_index) {
        records = atom_pending_records(tokens, points, overlap_index);
        source = overlap_index ? kAtomOverlapSource : kAtomMicroSource;
        for (auto& child : *children) {
            child.speaker = std::string(kAtomPendingLabel);
            child.speaker_index = -1;
        }
    } else {
        std::vector<std::size_t> indices;
        for (const auto& p : points) indices.push_back(p.token_index);
        for (auto [a, b] : speaker_span_decision::child_token_ranges(indices, tokens.size()))
            records.push_back(speaker_span_decision::child_decision(tokens, decision.spans, points, a, b));
    }

    write_split_children(db, session_id, row,
                         {.children = *children,
                          .splits = points,
                          .records = std::span<const SpanChildDecision>(records),
                          .token_source = kAtomSource,
                          .metadata_source = source,
                          .line = "[span-atomize]"},
                         summary);
}

// ---- Micro terminal exchange ----

// The mean of a field over the rows that carry a finite value; none without one.
std::optional<double> micro_mean(Features rows, std::optional<double> db::TokenFeatureRow::*field) {
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& r : rows)
        if (const auto& v = r.*field; v && std::isfinite(*v)) sum += *v, ++n;
    if (n == 0) return std::nullopt;
    return sum / static_cast<double>(n);
}

struct MicroMeans {
    std::optional<double> a, b;
    bool both() const { return a && b; }
    bool both_positive() const { return both() && *a > 0.0 && *b > 0.0; }
    double difference() const { return std::abs(*a - *b); }
    double log_ratio() const { return std::abs(std::log(*a / *b)); }
};

MicroMeans micro_means(Features left, Features right, std::optional<double> db::TokenFeatureRow::*field) {
    return {micro_mean(left, field), micro_mean(right, field)};
}

// The feature rows with a word whose midpoint lies within the pad of [t0, t1].
std::vector<db::TokenFeatureRow> micro_side_rows(Features features, std::pair<double, double> bounds) {
    std::vector<db::TokenFeatureRow> out;
    for (const auto& r : features) {
        const double mid = (r.t_start + r.t_end) / 2.0;
        if (has_alphanumeric(r.token_text) && mid >= bounds.first - kAtomFeaturePadS &&
            mid <= bounds.second + kAtomFeaturePadS)
            out.push_back(r);
    }
    return out;
}

// The cut at i passes the shape of a one-sentence question and a one-sentence answer.
bool micro_shape_fits(Tokens tokens, std::size_t i) {
    const std::size_t n = tokens.size();
    if (!(i > 0 && i < n) || !ends_with_terminal_mark(tokens[i - 1].text)) return false;
    for (std::size_t j = 0; j + 1 < i; ++j)
        if (ends_with_terminal_mark(tokens[j].text)) return false;
    const std::size_t left_words = lexical_word_count(tokens.first(i));
    if (left_words < kMicroMinWords || left_words > kMicroMaxWords) return false;
    if (!ends_with_terminal_mark(tokens.back().text)) return false;
    for (std::size_t j = i; j + 1 < n; ++j)
        if (ends_with_terminal_mark(tokens[j].text)) return false;
    const std::size_t right_words = lexical_word_count(tokens.subspan(i));
    if (right_words < kMicroMinWords || right_words > kMicroMaxWords) return false;
    const double gap = tokens[i].start - transcription::token_end_or_start(tokens[i - 1]);
    return std::isfinite(gap) && gap >= kMicroMinGapS;
}

}  // namespace

void count_span_purity(SpanAtomizeSummary& summary, SpanPurity purity) {
    switch (purity) {
        case SpanPurity::Clean: ++summary.purity_clean; return;
        case SpanPurity::Mixed: ++summary.purity_mixed; return;
        case SpanPurity::Overlap: ++summary.purity_overlap; return;
        case SpanPurity::TooShort: ++summary.purity_short; return;
        case SpanPurity::NoSignal: break;
    }
    ++summary.purity_nosig;
}

std::string describe_split_points(std::span<const MaterializedSplit> splits) {
    std::string out;
    for (const auto& s : splits) {
        if (!out.empty()) out.push_back(',');
        fmt::format_to(std::back_inserter(out), "{}:{}:{}", s.token_index, boundary_source_name(s.source),
                       materialization_reason_name(s.reason));
    }
    return out;
}

std::expected<std::vector<transcription::Segment>, transcription::SplitError> split_row_at_points(
    const db::TranscriptSegment& row, std::span<const TokenTiming> tokens, std::span<const MaterializedSplit> splits) {
    const transcription::Segment parent = transcription::segment_from_row(row, tokens);
    std::vector<transcription::SplitPoint> points;
    points.reserve(splits.size());
    for (const auto& s : splits)
        points.push_back({.speaker = row.speaker, .token_index = s.token_index, .speaker_index = row.speaker_index});
    auto children = transcription::split_segment(parent, points);
    if (!children) return children;
    for (auto& child : *children)
        if (auto stripped = span_boundary_tokens::strip_leading_orphan_punctuation(child)) child = std::move(*stripped);
    normalize_child_surfaces_from_owned_tokens(*children);
    return children;
}

void write_split_children(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row,
                          const SplitWrite& write, SpanAtomizeSummary& summary) {
    std::vector<db::SegmentPiece> pieces;
    pieces.reserve(write.children.size());
    for (const auto& child : write.children) pieces.push_back(transcription::to_segment_piece(child));
    auto split = oracle::route_apply_segment_split_by_id(db, session_id, row.id, pieces, WriteSource::segment_split);
    if (!split) {
        ++summary.failed;
        log("{} DB materialize failed seq={} id={}: {}", write.line, row.sequence_number, row.id,
            split.error().message());
        return;
    }
    summary.children += split->piece_ids.size();
    persist_child_token_ownership(db, session_id, split->piece_ids, write.children, write.token_source);
    std::vector<SplitBoundary> boundaries;
    for (const auto& s : write.splits) boundaries.push_back({.token_index = s.token_index, .source = s.source});
    speaker_span_metadata::persist_split_child_metadata(db, split->piece_ids, write.children, write.records,
                                                        boundaries, write.metadata_source,
                                                        speaker_span_metadata::kIdentityRefining);
}

std::vector<std::string_view> differing_voice_families(std::span<const db::TokenFeatureRow> left,
                                                       std::span<const db::TokenFeatureRow> right) {
    using R = db::TokenFeatureRow;
    std::vector<std::string_view> out;
    if (stable_pyannote_dom(left) != stable_pyannote_dom(right)) out.push_back("pyannote");
    if (auto m = micro_means(left, right, &R::f0_mean);
        m.both_positive() && (m.difference() >= kMicroPitchHz || m.log_ratio() >= kMicroPitchLogRatio))
        out.push_back("pitch");
    if (auto m = micro_means(left, right, &R::rms_mean); m.both_positive() && m.log_ratio() >= kMicroEnergyLogRatio)
        out.push_back("energy");
    if (auto m = micro_means(left, right, &R::spectral_centroid);
        m.both_positive() && (m.log_ratio() >= kMicroSpectralLogRatio || m.difference() >= kMicroSpectralHz))
        out.push_back("spectral");
    if (auto m = micro_means(left, right, &R::voiced_fraction); m.both() && m.difference() >= kMicroVoicing)
        out.push_back("voicing");
    const auto f1 = micro_means(left, right, &R::formant_f1), f2 = micro_means(left, right, &R::formant_f2),
               f3 = micro_means(left, right, &R::formant_f3);
    if ((f1.both() && f1.difference() >= kMicroF1Hz) || (f2.both() && f2.difference() >= kMicroF2Hz) ||
        (f3.both() && f3.difference() >= kMicroF3Hz))
        out.push_back("formants");
    const auto hnr = micro_means(left, right, &R::hnr_db), jitter = micro_means(left, right, &R::jitter_pct),
               shimmer = micro_means(left, right, &R::shimmer_pct);
    if ((hnr.both() && hnr.difference() >= kMicroHnrDb) ||
        (jitter.both_positive() && jitter.log_ratio() >= kMicroJitterLogRatio) ||
        (shimmer.both_positive() && shimmer.log_ratio() >= kMicroShimmerLogRatio))
        out.push_back("phonation");
    return out;
}

std::vector<MaterializedSplit> micro_terminal_exchange_splits(std::span<const TokenTiming> tokens,
                                                              std::span<const CutProposal> raw,
                                                              std::span<const db::TokenFeatureRow> features) {
    std::vector<CutProposal> candidates(raw.begin(), raw.end());
    for (std::size_t k = 1; k < tokens.size(); ++k)
        if (ends_with_terminal_mark(tokens[k - 1].text))
            candidates.push_back({.token_index = k, .source = BoundarySource::TokenPunctuation});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.token_index < b.token_index; });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return a.token_index == b.token_index; }),
                     candidates.end());
    std::vector<MaterializedSplit> out;
    std::vector<std::size_t> tried;
    for (const auto& c : candidates) {
        const auto i = normalize_split_index(tokens, c.token_index);
        if (!i || std::find(tried.begin(), tried.end(), *i) != tried.end()) continue;
        tried.push_back(*i);
        if (!micro_shape_fits(tokens, *i)) continue;
        const auto left = lexical_token_time_bounds(tokens.first(*i));
        const auto right = lexical_token_time_bounds(tokens.subspan(*i));
        if (!left || !right || left->second - left->first < kMicroMinSideS ||
            right->second - right->first < kMicroMinSideS)
            continue;
        const auto left_rows = micro_side_rows(features, *left), right_rows = micro_side_rows(features, *right);
        if (left_rows.empty() || right_rows.empty()) continue;
        const auto families = differing_voice_families(left_rows, right_rows);
        if (families.size() < kMicroMinFamilies) continue;
        std::string names;
        for (auto f : families) {
            if (!names.empty()) names.push_back(',');
            names += f;
        }
        log("[span-atomize] micro terminal exchange split idx={} source={} families={}", *i,
            boundary_source_name(c.source), names);
        out.push_back({.token_index = *i, .source = c.source, .reason = MaterializationReason::TerminalPunctuation});
    }
    return out;
}

SpanBuildInputs span_window_inputs(std::span<const db::TokenFeatureRow> features,
                                   std::vector<SpanBoundaryCandidate> candidates) {
    SpanBuildInputs inputs{.external_candidates = std::move(candidates)};
    inputs.token_signals.reserve(features.size());
    for (const auto& r : features) {
        if (r.plda_whitened_emb && !r.plda_whitened_emb->empty())
            inputs.embedding_windows.push_back({*r.plda_whitened_emb, (r.t_start + r.t_end) / 2.0});
        const auto ratio = r.pyannote_overlap_local_ratio;
        if (ratio && std::isfinite(*ratio) && *ratio >= kAtomWindowOverlapRatio)
            inputs.overlap_regions.push_back({r.t_start, r.t_end, static_cast<float>(*ratio)});
        inputs.token_signals.push_back(speaker_span_decision::signals_from_token_row(r));
    }
    return inputs;
}

SpanAtomizeSummary atomize_session_spans(db::Database& db, std::string_view session_id,
                                         std::span<const db::TranscriptSegment> rows) {
    SpanAtomizeSummary s;
    if (rows.empty()) return s;
    s.rows = rows.size();
    const ContextTimes context = atom_context_windows(db, session_id, rows, s);
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (atom_eligible(rows[k])) atom_row(db, session_id, rows, k, context, s);

    s.cross_row_splices += repair_tiny_orphan_fragments(db, session_id);
    s.cross_row_splices += repair_leading_completion_fragments(db, session_id);
    s.cross_row_splices += repair_terminal_bridge_tail_fragments(db, session_id);
    s.cross_row_splices += repair_terminal_suffix_prefix_fragments(db, session_id);
    s.cross_row_splices += repair_duplicate_current_suffix_fragments(db, session_id);
    s.cross_row_splices += repair_dangling_prefix_fragments(db, session_id);
    s.cross_row_splices += repair_trailing_question_reply_fragments(db, session_id);
    s.cross_row_splices += repair_continuation_fragments(db, session_id);

    log("[span-atomize] rows={} probed={} with_tokens={} context_windows={}/{} context_splits={} raw_fired={} "
        "raw_splits={} material_fired={} material_splits={} children={} failed={} cross_row_splices={} "
        "purity clean/mixed/overlap/short/nosig={}/{}/{}/{}/{}",
        s.rows, s.probed, s.with_tokens, s.context_material_windows, s.context_candidate_windows, s.context_splits,
        s.raw_fired, s.raw_splits, s.material_fired, s.material_splits, s.children, s.failed, s.cross_row_splices,
        s.purity_clean, s.purity_mixed, s.purity_overlap, s.purity_short, s.purity_nosig);
    return s;
}

}  // namespace qv::diarization::speaker_span_atomizer
