/*
 * Folds a block of timed tokens into one span and one text, builds a pending row from them and
 * hands it to the live commit. Both refusals come before the row is built, so a block that answers
 * 0 uses up no sequence number and changes no state. The tokens then move into the row and the row
 * into the commit, so each later step reads from the newest owner.
 */
#include "session/turn_token_commit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "session/app_state.h"
#include "session/live_commit.h"
#include "transcription/token_timeline.h"

namespace qv::session {
namespace {

namespace diar = diarization;

// Enough of the row's text to find it in the log, short enough to keep the commit line readable.
constexpr std::size_t kTtcPreviewChars = 80;

}  // namespace

std::size_t commit_turn_stream_committed_tokens(AppState& state, EventSink* app, std::string_view session_id,
                                                std::vector<TokenTiming> tokens, diar::WriteSource write_source,
                                                std::string_view lane_label) {
    if (tokens.empty()) return 0;
    double start = std::numeric_limits<double>::infinity(), end = -std::numeric_limits<double>::infinity();
    bool counted = false;
    for (const TokenTiming& t : tokens) {
        const double eos = transcription::token_end_or_start(t);
        // A token without a finite start counts as a point: start NaN and eos 2.0 give 2.0 to 2.0.
        // With a token from 1.0 to 1.4, the span becomes 1.0 to 2.0.
        const double begin = std::isfinite(t.start) ? t.start : eos;
        if (!std::isfinite(begin)) continue;
        const double ending = std::isfinite(eos) ? std::max(eos, begin) : begin;
        start = std::min(start, begin);
        end = std::max(end, ending);
        counted = true;
    }
    // A lone point token has start equal to end and is refused here.
    if (!counted || !std::isfinite(start) || !std::isfinite(end) || !(start < end)) return 0;

    std::string text;
    for (const TokenTiming& t : tokens) text += t.text;
    text = std::string(trim_start_unicode(text));
    if (trim_unicode(text).empty()) return 0;

    Segment row = transcription::pending_system_row(static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1)),
                                                    std::move(tokens), std::move(text), start, end);

    // Counted before the commit because that call moves the row away.
    const std::size_t rows =
        std::max<std::size_t>(bounded_system_token_ranges_with_hints(row.tokens, {}, state.switches.system_row_max_secs).size(), 1);
    qv::log("[turn-stream] {} committing seq={} tokens={} span={:.2f}-{:.2f} rows={} text=\"{}\"", lane_label,
            row.sequence_number, row.tokens.size(), start, end, rows, take_utf8_chars(row.text, kTtcPreviewChars));
    commit_segment_span_aware(state, app, session_id, std::move(row), "system", write_source,
                              {.emit = true, .sync = true});
    return rows;
}

}  // namespace qv::session
