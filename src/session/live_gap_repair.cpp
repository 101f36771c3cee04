#include "session/live_gap_repair.h"

#include <algorithm>
#include <cmath>

#include "audio/sample_math.h"
#include "core/events.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "session/app_state.h"
#include "session/system_row_bounds.h"
#include "transcription/audio_range.h"
#include "transcription/row_reconciliation/full_decode_absorption_authority.h"
#include "transcription/segment_rows.h"
#include "transcription/token_text.h"
#include "transcription/turn_decoder.h"
#include "transcription/utterance_tracker.h"

namespace qv::session {
namespace {


// Only places among the rows of the last 90 s of audio are looked at, and remembered.
constexpr double kGrRecentS = 90.0;
// Each try decodes tens of seconds of stored audio on a background core: a place that stays unmended
// is given up after three, and waits 12 s of meeting between tries rather than taking a decode every turn.
constexpr std::uint32_t kGrMaxAttempts = 3;
constexpr double kGrRetryAfterS = 12.0;
// Audio beyond the bounding rows, so the words at the window's edges are decoded whole;
// every padded second is decode time.
constexpr double kGrAudioPadS = 2.0;
// A stitched row of about a sentence is the one suspected of a lost join; widening these
// bounds sends more rows to a decode of their stored audio.
constexpr double kGrMaxStitchedS = 12.0;
constexpr std::size_t kGrMinStitchedWords = 8;
constexpr std::size_t kGrMaxStitchedWords = 24;
// The next row must follow the stitched one directly (a tenth of a second of overlap is timing
// noise); after a longer pause the next row is no longer the stitched row's join.
constexpr double kGrMinFollowGapS = -0.1;
constexpr double kGrMaxFollowGapS = 1.0;
// Shorter pauses are ordinary breaths between sentences. The window around a pause is decoded
// whole, so the ceiling bounds each decode; a longer pause is taken as real silence, not lost words.
constexpr double kGrMinSilenceS = 2.5;
constexpr double kGrMaxSilenceS = 30.0;
// One second at 16 kHz: less audio than that gives the decoder nothing to go on.
constexpr std::size_t kGrMinSamples = 16000;
// A near-silent window is not decoded: it would only cost a decode and at best give no words.
constexpr double kGrMinRms = 0.004;
// Decoded word times stray a little past the window they were cut from; a quarter second
// keeps a span at the edge, more would take in spans that belong to neighbouring rows.
constexpr double kGrSpanMarginS = 0.25;
// Enough of the text to recognise the span in the log without copying the transcript into it.
constexpr std::size_t kGrPreviewChars = 100;

constexpr std::string_view kGrTokenSource = "live_gap_rescue";
constexpr std::string_view kGrBoundarySource = "live_full_decode_gap";

bool gr_same_speaker(const db::SegmentOutline& a, const db::SegmentOutline& b) {
    return a.speaker_index == b.speaker_index || a.speaker_index < 0 || b.speaker_index < 0;
}

// Rows whose lane is system audio, with finite times and a length, by start then id.
template <class Row>
std::vector<Row> gr_system_rows(std::span<const Row> rows) {
    std::vector<Row> out;
    for (const auto& r : rows) {
        auto lane = db::normalize_audio_source(r.audio_source);
        if (lane && *lane == db::kSystemLane && std::isfinite(r.start_time_seconds) &&
            std::isfinite(r.end_time_seconds) && r.start_time_seconds < r.end_time_seconds)
            out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.start_time_seconds != b.start_time_seconds ? a.start_time_seconds < b.start_time_seconds
                                                            : a.id < b.id;
    });
    return out;
}

// Whether the live span commit stitched a continuation into the row; nullopt when its tokens
// cannot be read.
std::optional<bool> gr_stitched(AppState& state, std::string_view session_id, const db::SegmentOutline& row) {
    auto tokens = db::get_segment_tokens(state.db, session_id, row.id);
    if (!tokens) {
        qv::log("[live-gap-rescue] continuation-verify token fetch failed row={}: {}", row.id,
                tokens.error().describe());
        return std::nullopt;
    }
    return std::any_of(tokens->begin(), tokens->end(), [](const db::SegmentTokenRow& t) {
        return t.source == "span_atomizer_live_continuation_append" ||
               t.source == "span_atomizer_live_continuation_prefix";
    });
}

// Counts the try at the place; false when it was tried three times or within the last 12 s.
bool gr_take_attempt(AppState& state, std::string_view session_id, const GapCandidate& c) {
    return state.live_gap_repair.with([&](LiveGapRepairState& memory) {
        auto& attempts = memory.attempts;
        std::erase_if(attempts, [&](const LiveSystemGapRescueAttempt& a) {
            return a.session_id != session_id || a.at < c.newest_end - kGrRecentS;
        });
        for (auto& a : attempts) {
            if (a.first_row_id != c.first_row || a.last_row_id != c.last_row) continue;
            if (a.attempts >= kGrMaxAttempts || c.newest_end < a.at + kGrRetryAfterS) return false;
            ++a.attempts;
            a.at = c.newest_end;
            return true;
        }
        attempts.push_back({std::string(session_id), c.first_row, c.last_row, 1, c.newest_end});
        return true;
    });
}

// Once per session: without a span builder a decode could only be thrown away.
void gr_report_missing_builder(AppState& state, std::string_view session_id) {
    const bool first = state.live_gap_repair.with([&](LiveGapRepairState& memory) {
        if (memory.skip_reported_for == session_id) return false;
        memory.skip_reported_for = std::string(session_id);
        return true;
    });
    if (first) qv::log("[live-gap-rescue] gap-span builder not in this build; repair skipped");
}

void gr_raise_counter_to(std::atomic<std::int32_t>& counter, std::int32_t value) {
    std::int32_t current = counter.load();
    while (current < value && !counter.compare_exchange_weak(current, value)) {
    }
}

bool gr_span_fits(const FullDecodeGapSpan& s, const GapCandidate& c) {
    if (!(s.start >= c.audio_start - kGrSpanMarginS && s.end <= c.audio_end + kGrSpanMarginS)) return false;
    if (!(s.end > c.match_start - kGrSpanMarginS && s.start < c.match_end + kGrSpanMarginS)) return false;
    if (c.kind != GapKind::continuation_verify) return true;
    return std::find(s.absorbed_row_ids.begin(), s.absorbed_row_ids.end(), *c.focus_row) != s.absorbed_row_ids.end();
}

}  // namespace

GapSpanServices GapSpanServices::full_decode() {
    return {transcription::build_full_decode_gap_spans, transcription::absorbed_row_delete_is_authorized};
}

std::string_view gap_kind_name(GapKind kind) {
    return kind == GapKind::continuation_verify ? "continuation_verify" : "gap";
}

std::vector<db::SegmentOutline> live_gap_system_rows(std::span<const db::SegmentOutline> rows) {
    return gr_system_rows(rows);
}

double unheard_seconds(std::span<const HeardStretch> wordless, double from, double to) {
    double unheard = 0.0, at = from;
    for (const auto& s : wordless) {
        if (s.end <= at) continue;
        if (s.start >= to) break;
        if (s.start > at) unheard += s.start - at;
        at = std::max(at, s.end);
        if (at >= to) return unheard;
    }
    return unheard + std::max(to - at, 0.0);
}

void note_wordless_system_audio(AppState& state, std::string_view session_id, double start, double end) {
    if (!(end > start)) return;
    state.live_gap_repair.with([&](LiveGapRepairState& memory) {
        if (memory.heard_session != session_id) {
            memory.heard_session = std::string(session_id);
            memory.wordless.clear();
        }
        auto& w = memory.wordless;
        // Only the pauses of the rows the repair looks at matter: the last 90 s, 30 s at most.
        std::erase_if(w, [&](const HeardStretch& s) { return s.end < end - kGrRecentS - kGrMaxSilenceS; });
        if (!w.empty() && start <= w.back().end) w.back().end = std::max(w.back().end, end);
        else w.push_back({start, end});
        std::sort(w.begin(), w.end(), [](const HeardStretch& a, const HeardStretch& b) { return a.start < b.start; });
    });
}

std::optional<GapCandidate> find_live_gap_candidate(
    std::span<const db::SegmentOutline> rows,
    const std::function<std::optional<bool>(const db::SegmentOutline& row)>& stitched,
    std::span<const HeardStretch> wordless) {
    const std::size_t n = rows.size();
    if (n < 2) return std::nullopt;
    double newest = rows.front().end_time_seconds;
    for (const auto& r : rows) newest = std::max(newest, r.end_time_seconds);
    const double recent = newest - kGrRecentS;

    for (std::size_t i = n - 1; n >= 3 && i >= 2; --i) {
        const auto &a = rows[i - 2], &b = rows[i - 1], &c = rows[i];
        if (c.end_time_seconds < recent || !gr_same_speaker(a, b) || !gr_same_speaker(b, c)) continue;
        if (!transcription::ends_with_terminal_mark(a.text) || transcription::ends_with_terminal_mark(b.text)) continue;
        const double length = b.end_time_seconds - b.start_time_seconds;
        if (!(length > 0.0 && length <= kGrMaxStitchedS)) continue;
        const std::size_t words = transcription::lexical_word_count(b.text);
        if (words < kGrMinStitchedWords || words > kGrMaxStitchedWords) continue;
        const double follow = c.start_time_seconds - b.end_time_seconds;
        if (follow < kGrMinFollowGapS || follow > kGrMaxFollowGapS) continue;
        if (stitched(b) != true) continue;
        return GapCandidate{.kind = GapKind::continuation_verify,
                            .focus_row = b.id,
                            .first_row = a.id,
                            .last_row = c.id,
                            .gap_start = a.end_time_seconds,
                            .gap_end = c.start_time_seconds,
                            .match_start = b.start_time_seconds,
                            .match_end = c.end_time_seconds,
                            .audio_start = std::max(a.end_time_seconds - kGrAudioPadS, 0.0),
                            .audio_end = c.end_time_seconds + kGrAudioPadS,
                            .newest_end = newest};
    }
    for (std::size_t i = n - 1; i >= 1; --i) {
        const auto &p = rows[i - 1], &q = rows[i];
        if (!gr_same_speaker(p, q) || q.end_time_seconds < recent) continue;
        const double silence = q.start_time_seconds - p.end_time_seconds;
        if (silence < kGrMinSilenceS || silence > kGrMaxSilenceS) continue;
        if (unheard_seconds(wordless, p.end_time_seconds, q.start_time_seconds) < kGrMinSilenceS) continue;
        return GapCandidate{.kind = GapKind::gap,
                            .first_row = p.id,
                            .last_row = q.id,
                            .gap_start = p.end_time_seconds,
                            .gap_end = q.start_time_seconds,
                            .match_start = p.end_time_seconds,
                            .match_end = q.start_time_seconds,
                            .audio_start = std::max(p.end_time_seconds - kGrAudioPadS, 0.0),
                            .audio_end = q.end_time_seconds + kGrAudioPadS,
                            .newest_end = newest};
    }
    return std::nullopt;
}

std::optional<GapCandidate> take_live_gap_candidate(AppState& state, std::string_view session_id) {
    // The search reads the rows in outline: a long meeting holds thousands of them, and most
    // calls find no place.
    auto outlines = db::get_segment_outlines(state.db, session_id);
    if (!outlines) {
        qv::log("[live-gap-rescue] row snapshot failed: {}", outlines.error().describe());
        return std::nullopt;
    }
    const auto wordless = state.live_gap_repair.with([&](const LiveGapRepairState& memory) {
        return memory.heard_session == session_id ? memory.wordless : std::vector<HeardStretch>{};
    });
    auto candidate = find_live_gap_candidate(
        live_gap_system_rows(*outlines),
        [&](const db::SegmentOutline& row) { return gr_stitched(state, session_id, row); }, wordless);
    if (!candidate || !gr_take_attempt(state, session_id, *candidate)) return std::nullopt;
    return candidate;
}

std::optional<std::vector<transcription::Segment>> decode_live_gap(const std::filesystem::path& app_data_dir,
                                                                   std::string_view session_id, const GapCandidate& c,
                                                                   transcription::TranscriptionEngine& engine) {
    const std::string_view reason = gap_kind_name(c.kind);
    auto audio = transcription::load_live_session_audio_range(app_data_dir, session_id, c.audio_start, c.audio_end);
    if (!audio) {
        qv::log("[live-gap-rescue] audio range load failed: {}", audio.error().describe());
        return std::nullopt;
    }
    if (audio->samples.size() < kGrMinSamples) {
        qv::log("[live-gap-rescue] skipped short audio reason={} gap={:.2f}-{:.2f} samples={}", reason, c.gap_start,
                c.gap_end, audio->samples.size());
        return std::nullopt;
    }
    if (const double rms = audio::rms(audio->samples); rms < kGrMinRms) {
        qv::log("[live-gap-rescue] skipped low-energy reason={} gap={:.2f}-{:.2f} rms={:.4f}", reason, c.gap_start,
                c.gap_end, rms);
        return std::nullopt;
    }
    auto decoded = transcription::whisper_once(engine, audio->samples, audio->audio_start, 0);
    if (!decoded) {
        qv::log("[live-gap-rescue] decode failed reason={} gap={:.2f}-{:.2f}: {}", reason, c.gap_start, c.gap_end,
                decoded.error().describe());
        return std::nullopt;
    }
    std::size_t decoded_tokens = 0;
    for (const auto& seg : *decoded) decoded_tokens += seg.tokens.size();
    if (decoded_tokens == 0) {
        qv::log("[live-gap-rescue] decoded no tokens reason={} gap={:.2f}-{:.2f} audio_start={:.2f}", reason,
                c.gap_start, c.gap_end, audio->audio_start);
        return std::nullopt;
    }
    return std::move(*decoded);
}

std::size_t store_live_gap_decode(AppState& state, EventSink* app, std::string_view session_id, const GapCandidate& c,
                                  std::span<const transcription::Segment> decoded, const GapSpanServices& services) {
    // The rows are read now, not when the place was found: the loop may have stored more since.
    auto stored = db::get_segments(state.db, session_id);
    if (!stored) {
        qv::log("[live-gap-rescue] row snapshot failed: {}", stored.error().describe());
        return 0;
    }
    std::size_t decoded_tokens = 0;
    for (const auto& seg : decoded) decoded_tokens += seg.tokens.size();
    const auto rows = gr_system_rows(std::span<const db::TranscriptSegment>(*stored));
    const auto spans = services.build(rows, decoded);
    std::vector<FullDecodeGapSpan> kept;
    for (const auto& s : spans)
        if (gr_span_fits(s, c)) kept.push_back(s);
    if (kept.empty()) {
        qv::log("[live-gap-rescue] no materialized spans reason={} gap={:.2f}-{:.2f} match={:.2f}-{:.2f} focus_row={} "
                "decoded_tokens={} candidate_spans={}",
                gap_kind_name(c.kind), c.gap_start, c.gap_end, c.match_start, c.match_end,
                c.focus_row ? fmt::format("Some({})", *c.focus_row) : std::string("None"), decoded_tokens,
                spans.size());
        return 0;
    }
    const std::size_t inserted = insert_live_gap_spans(state, session_id, kept, services);
    if (inserted > 0 && app) {
        app->emit("transcript:corrected", std::to_string(inserted));
    }
    return inserted;
}

std::size_t run_live_gap_repair(AppState& state, EventSink* app, std::string_view session_id,
                                transcription::TranscriptionEngine& engine, const GapSpanServices& services) {
    if (!services.build) {
        gr_report_missing_builder(state, session_id);
        return 0;
    }
    const auto candidate = take_live_gap_candidate(state, session_id);
    if (!candidate) return 0;
    const auto decoded = decode_live_gap(state.app_data_dir, session_id, *candidate, engine);
    if (!decoded) return 0;
    return store_live_gap_decode(state, app, session_id, *candidate, *decoded, services);
}

std::size_t insert_live_gap_spans(AppState& state, std::string_view session_id,
                                  std::span<const FullDecodeGapSpan> spans, const GapSpanServices& services) {
    // The numbers come from the live counter, raised past every stored row, so a repaired row
    // never shares its number with a live one.
    auto& counter = state.next_sequence_number;
    const std::int32_t highest = db::max_segment_sequence(state.db, session_id).value_or(0);
    if (highest < std::numeric_limits<std::int32_t>::max()) gr_raise_counter_to(counter, highest + 1);

    std::vector<std::int64_t> absorbed;
    for (const auto& s : spans)
        for (std::int64_t id : s.absorbed_row_ids)
            if (std::find(absorbed.begin(), absorbed.end(), id) == absorbed.end()) absorbed.push_back(id);

    std::size_t count = 0;
    std::vector<FullDecodeGapSpan> stored;
    for (const auto& s : spans) {
        transcription::Segment row = transcription::pending_system_row(static_cast<std::uint32_t>(counter.fetch_add(1)),
                                                                       s.tokens, s.text, s.start, s.end);
        row.confidence = s.mean_prob;   // over the span's content tokens
        auto id = db::insert_segment(state.db, transcription::to_new_segment(row, std::string(session_id)));
        if (!id) {
            qv::log("[live-gap-rescue] span insert failed t={:.2f}-{:.2f}: {}", s.start, s.end, id.error().describe());
            continue;
        }
        const auto what = [&](std::string_view part) { return fmt::format("[live-gap-rescue] row {} {}", *id, part); };
        log_if_failed(db::replace_segment_tokens(state.db, session_id, *id, transcription::to_decoded_tokens(s.tokens),
                                                 kGrTokenSource),
                      what("tokens"));
        log_if_failed(state.db.update_segment_text_features_by_id(*id, transcription::segment_text_features(row)),
                      what("text features"));
        log_if_failed(db::set_segment_span_metadata_by_id(
                          state.db, *id,
                          {.span_status = "clean",
                           .span_boundary_source = std::string(kGrBoundarySource),
                           .span_confidence = static_cast<float>(s.mean_prob),
                           .span_evidence_json = fmt::format("{{\"left_row_id\":{},\"right_row_id\":{}}}",
                                                             s.left_row_id, s.right_row_id),
                           .speaker_identity_status = "pending_identity"}),
                      what("span metadata"));
        qv::log("[live-gap-rescue] inserted row={} t={:.2f}-{:.2f} tokens={} text=\"{}\"", *id, s.start, s.end,
                s.tokens.size(), escape_for_log(take_utf8_chars(s.text, kGrPreviewChars)));
        stored.push_back(s);
        ++count;
    }

    // A row absorbed by a span that could not be stored would lose its words: only the stored
    // spans vouch for a delete.
    std::vector<db::TranscriptSegment> now;
    if (auto read = db::get_segments(state.db, session_id)) now = std::move(*read);
    for (std::int64_t id : absorbed) {
        auto row = std::find_if(now.begin(), now.end(), [&](const auto& r) { return r.id == id; });
        if (row == now.end() || !services.delete_authorized || !services.delete_authorized(*row, now, stored)) {
            qv::log("[live-gap-rescue] absorbed row delete skipped row={} reason=partial_coverage", id);
            continue;
        }
        if (auto ok = db::delete_segment_and_tokens_by_id(state.db, session_id, id); !ok)
            qv::log("[live-gap-rescue] absorbed row delete failed row={}: {}", id, ok.error().describe());
    }
    return count;
}

}  // namespace qv::session
