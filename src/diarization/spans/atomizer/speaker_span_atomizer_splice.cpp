/*
 * Moves the closing words of one transcript row to the front of the following row and stores both
 * rows in a single database transaction. The repair walk takes neighbouring rows in pairs,
 * recovers their tokens, asks the terminal-bridge decision for a cut and then lets the speaker
 * features veto it. What survives goes to the splice, which drops a half-heard echo at the seam,
 * checks both resulting rows, and writes the current row, the next row and finally the metadata of
 * both. The veto has to come before the splice, as nothing here undoes a committed move.
 */
#include "diarization/spans/atomizer/speaker_span_atomizer_splice.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/speaker_labels.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "diarization/spans/speaker_span_terminal_bridge.h"
#include "transcription/segment_rows.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using transcription::TokenTiming;
using Tokens = std::span<const TokenTiming>;
using transcription::token_end_or_start;

// Echo of the next row's first word at the end of the moved part: only a word of more than two
// bytes that the next word extends, overlapping it or running into it ...
constexpr std::size_t kSpliceEchoMinBytes = 3;
// At the seam the same sound decoded twice overlaps or touches; further apart, both words were said.
constexpr double kSpliceEchoOverlapS = 0.04;
constexpr double kSpliceEchoGapS = 0.06;
// ... and weaker than it.
constexpr float kSpliceEchoWeakProb = 0.7f;
// With a smaller margin two words heard about as well, more likely both said, would lose the first.
constexpr float kSpliceEchoMargin = 0.1f;

// Row tokens and the audio check both reach 50 ms past the stored edges, so words and speaker frames
// timed just outside a row still count for it; wider would take in the neighbour's edge.
constexpr double kBridgePaddingS = 0.05;
constexpr double kBridgeAudioPadS = 0.05;
// The next row's speaker is read over its opening, 4 words and 1.5 s at most: enough frames for a
// dominant speaker, too short to reach whoever speaks after.
constexpr std::size_t kBridgeOpeningWords = 4;
constexpr double kBridgeOpeningMaxS = 1.5;
// The source is stored with the rewritten tokens and in the evidence, while the label below
// appears only in log lines.
constexpr std::string_view kBridgeSource = "span_atomizer_terminal_bridge_tail";
constexpr std::string_view kBridgeLabel = "terminal bridge-tail";
// Above the plain suffix splice's 0.56, as this move also passed the audio check; at 0.65 or less the
// rows still count as weak to the lane-conflict and continuation passes.
constexpr float kBridgeConfidence = 0.62f;

// Tokens without a letter or digit, such as a lone comma, are passed over when looking for the
// words at the seam or counting the opening.
bool splice_content(const TokenTiming& t) { return has_alphanumeric(t.text); }

std::string splice_key(std::string_view text) {
    std::string key;
    append_alignment_text(key, text);
    return key;
}

// The suffix's last content token only half-says the next row's first word.
bool splice_is_echo(const TokenTiming& x, const TokenTiming& y) {
    const std::string a = splice_key(x.text), b = splice_key(y.text);
    // Lengths are bytes of the keys, not characters. Keys "every" (5) and "everyone" (8) go on to
    // the time test; "we" is too short, and "yes" before "yes" stops here because equal keys are a
    // repeated word, not a half-said one.
    if (a.size() < kSpliceEchoMinBytes || b.size() <= a.size() || !b.starts_with(a)) return false;
    const double xs = x.start, xe = token_end_or_start(x), ys = y.start, ye = token_end_or_start(y);
    // Without usable times closeness can't be shown, so the word is kept.
    if (!std::isfinite(xs) || !std::isfinite(xe) || !std::isfinite(ys) || !std::isfinite(ye)) return false;
    const double overlap = std::min(xe, ye) - std::max(xs, ys);
    const double gap = ys - xe;
    // The gap is negative when the words overlap, so the second test also takes overlaps under
    // 0.04 s; xs <= ye then keeps out a word that starts after the next one has ended. Example: x
    // at 10.00-10.30 and y at 10.34-10.80 give overlap -0.04 and gap 0.04, which passes; with y
    // starting at 10.40 the gap of 0.10 fails.
    if (!(overlap >= kSpliceEchoOverlapS || (gap <= kSpliceEchoGapS && xs <= ye))) return false;
    // Below 0.7 the word is weak whatever the next one scores. Above that the margin decides: 0.80
    // against 0.95 is an echo, 0.80 against 0.85 is not.
    return x.prob < kSpliceEchoWeakProb || y.prob > x.prob + kSpliceEchoMargin;
}

// Compares the last word of the suffix with the first word of the next row and removes at most
// that one token. The suffix can end up empty, which the caller must check for.
void splice_trim_echo(std::vector<TokenTiming>& suffix, Tokens next) {
    auto x = std::find_if(suffix.rbegin(), suffix.rend(), splice_content);
    auto y = std::find_if(next.begin(), next.end(), splice_content);
    if (x == suffix.rend() || y == next.end() || !splice_is_echo(*x, *y)) return;
    // The base of a reverse iterator lies one past its element, so stepping on once first gives
    // the forward iterator to x itself. Punctuation tokens after x stay.
    suffix.erase(std::next(x).base());
}

// The tail and the next row's opening were said by different pyannote speakers. A failed read
// lets the splice go ahead.
bool bridge_vetoed_by_audio(db::Database& db, std::string_view session_id, Tokens tail, Tokens next) {
    auto tail_bounds = speaker_span_terminal_bridge::lexical_token_time_bounds(tail);
    auto next_bounds = speaker_span_terminal_bridge::lexical_token_time_bounds(next);
    // No time bounds on either side means no windows to compare, hence no veto.
    if (!tail_bounds || !next_bounds) return false;
    auto [t0, t1] = *tail_bounds;
    auto [n0, n1] = *next_bounds;
    double opening_end = n1;
    std::size_t seen = 0;
    for (const auto& t : next) {
        if (!splice_content(t)) continue;
        // Ends up at the fourth word's end, or at the last word's end when the row has fewer than
        // four.
        opening_end = token_end_or_start(t);
        if (++seen == kBridgeOpeningWords) break;
    }
    if (!std::isfinite(opening_end)) opening_end = n1;
    // With n0 at 20.0, a fourth word ending at 20.9 gives 20.9, while one ending at 22.1 is cut to
    // 21.5. An end before n0 is raised to n0, so the window never runs backwards.
    const double w = std::clamp(opening_end, n0, n0 + kBridgeOpeningMaxS);
    // One read, from the tail's start to the end of the opening, serves both speaker lookups
    // below.
    auto rows = db.get_token_features_for_time_range(session_id, t0 - kBridgeAudioPadS, w + kBridgeAudioPadS);
    if (!rows) {
        log("[span-atomize] terminal bridge-tail audio check skipped: {}", rows.error().message());
        return false;
    }
    auto a = dominant_pyannote_speaker(*rows, t0 - kBridgeAudioPadS, t1 + kBridgeAudioPadS);
    auto b = dominant_pyannote_speaker(*rows, n0 - kBridgeAudioPadS, w + kBridgeAudioPadS);
    // A veto needs a dominant speaker on both sides; where either is unknown the text decision
    // stands.
    return a && b && *a != *b;
}

}  // namespace

bool apply_current_suffix_to_next_splice(db::Database& db, std::string_view session_id,
                                         const db::TranscriptSegment& current, const db::TranscriptSegment& next,
                                         std::span<const TokenTiming> current_tokens,
                                         std::span<const TokenTiming> next_tokens, std::size_t split_index,
                                         std::string_view source, std::string_view label, BoundarySource boundary,
                                         float confidence) {
    // Must come before the iterator arithmetic and subspan, which are undefined past the end. An
    // index equal to the size passes here and is refused below as an empty suffix.
    if (split_index > current_tokens.size()) return false;
    const std::vector<TokenTiming> prefix(current_tokens.begin(), current_tokens.begin() + split_index);
    // The cut stays untrimmed: the evidence's word count and the final log line are taken from it,
    // while the next row's tokens and text use the trimmed suffix.
    const Tokens cut = current_tokens.subspan(split_index);
    std::vector<TokenTiming> suffix(cut.begin(), cut.end());
    splice_trim_echo(suffix, next_tokens);
    // Tested after the trim, since the echo may have been the only token to move. A split index of
    // 0 is refused here too, so the current row is never emptied.
    if (prefix.empty() || suffix.empty()) return false;

    std::vector<TokenTiming> joined = suffix;
    joined.insert(joined.end(), next_tokens.begin(), next_tokens.end());
    const std::string prefix_text = reconstruct_text_from_tokens(prefix);
    const std::string joined_text = reconstruct_text_from_joined_token_slices(suffix, next_tokens);
    // Both rows are checked before the first write, because their new start and end times come
    // straight from the first and last tokens of these runs.
    if (!token_run_has_valid_span(prefix) || !token_run_has_valid_span(joined)) return false;

    const std::string evidence = row_move_evidence(current.id, next.id,
                                                 span_boundary_tokens::lexical_word_count(cut), source,
                                                 split_index);
    const db::SpanMetadata span{.span_status = std::string(span_status_word(SpanStatus::Disputed)),
                                .span_boundary_source = std::string(boundary_source_name(boundary)),
                                .span_confidence = confidence,
                                .span_evidence_json = evidence,
                                .speaker_identity_status = std::string(speaker_span_metadata::kIdentityRefining)};
    const auto prefix_stored = transcription::to_decoded_tokens(prefix);
    const auto joined_stored = transcription::to_decoded_tokens(joined);

    // One transaction: a failure never leaves the moved words in neither row.
    bool step_logged = false;
    auto written = db.transaction([&]() -> Status {
        // Logs the step that failed and returns its error, which makes the transaction roll back.
        // The flag keeps the block after the transaction from reporting the same failure again.
        auto fail = [&](const Error& e, std::string line) -> Status {
            log("{}", line);
            step_logged = true;
            return std::unexpected(e);
        };
        // The current row now ends with its last kept token; further down the next row's start
        // moves to the first moved token in the same way.
        if (auto r = db::update_segment_text_time_by_id(db, current.id, prefix_text, prefix.front().start,
                                                        prefix.back().end);
            !r)
            return fail(r.error(), fmt::format("[span-atomize] terminal suffix failed updating current id={}: {}",
                                               current.id, r.error().message()));
        if (auto r = db::replace_segment_tokens(db, session_id, current.id, prefix_stored, source); !r)
            return fail(r.error(), fmt::format("[span-atomize] {} failed rewriting current tokens id={}: {}", label,
                                               current.id, r.error().message()));
        refresh_segment_text_features(db, current.id, prefix);
        if (auto r = db::update_segment_text_time_by_id(db, next.id, joined_text, joined.front().start,
                                                        joined.back().end);
            !r)
            return fail(r.error(), fmt::format("[span-atomize] terminal suffix failed updating next id={}: {}",
                                               next.id, r.error().message()));
        if (auto r = db::replace_segment_tokens(db, session_id, next.id, joined_stored, source); !r)
            return fail(r.error(), fmt::format("[span-atomize] {} failed rewriting next tokens id={}: {}", label,
                                               next.id, r.error().message()));
        refresh_segment_text_features(db, next.id, joined);
        for (std::int64_t id : {current.id, next.id})
            if (auto r = db::set_segment_span_metadata_by_id(db, id, span); !r)
                log("[span-atomize] {} metadata failed id={}: {}", label, id, r.error().message());
        return {};
    });
    if (!written) {
        // With no step logged, the failure came from the transaction itself, so it still needs a
        // line.
        if (!step_logged)
            log("[span-atomize] {} splice not committed current_id={} next_id={}: {}", label, current.id, next.id,
                written.error().message());
        return false;
    }
    // Reached only once the transaction has succeeded, so this line stands for a stored move.
    log("[span-atomize] {} moved current_id={} next_id={} moved=\"{}\"", label, current.id, next.id,
        preview_text(reconstruct_text_from_tokens(cut)));
    return true;
}

std::size_t repair_terminal_bridge_tail_fragments(db::Database& db, std::string_view session_id) {
    auto loaded = session_system_rows(db, session_id);
    if (!loaded) {
        log("[span-atomize] terminal bridge-tail repair skipped; segment fetch failed: {}", loaded.error().message());
        return 0;
    }
    const auto& rows = *loaded;
    std::size_t repaired = 0;
    // Written as k + 1 < size because size() - 1 would wrap around on an empty list. With fewer
    // than two rows the loop does not run.
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
        const auto& current = rows[k];
        const auto& next = rows[k + 1];
        auto ct = speaker_span_row_tokens::recover_row_token_timings(db, session_id, current,
                                                                     "span-atomize terminal-bridge current",
                                                                     kBridgePaddingS);
        auto nt = speaker_span_row_tokens::recover_row_token_timings(db, session_id, next,
                                                                     "span-atomize terminal-bridge next",
                                                                     kBridgePaddingS);
        auto d = speaker_span_terminal_bridge::terminal_bridge_tail_decision(ct, nt);
        if (!d) continue;
        // A view into ct, not a copy, so ct has to stay alive and unchanged while the tail is in
        // use.
        const Tokens tail = Tokens(ct).subspan(d->split_token_index);
        // Asked only after the token decision has found a cut, so speaker features are read just
        // for pairs about to be moved.
        if (bridge_vetoed_by_audio(db, session_id, tail, nt)) {
            log("[span-atomize] terminal bridge-tail vetoed by audio current_id={} next_id={} moved=\"{}\"", current.id,
                next.id, preview_text(reconstruct_text_from_tokens(tail)));
            continue;
        }
        // The bool adds 1 for a stored splice and 0 for one refused or failed; either way the walk
        // goes on to the next pair.
        repaired += apply_current_suffix_to_next_splice(db, session_id, current, next, ct, nt, d->split_token_index,
                                                        kBridgeSource, kBridgeLabel, BoundarySource::TurnCue,
                                                        kBridgeConfidence);
    }
    return repaired;
}

}  // namespace qv::diarization::speaker_span_atomizer
