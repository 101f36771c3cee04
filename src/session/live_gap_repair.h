// Live gap repair: while recording, the words the live decode of system audio lost between two
// stored rows are decoded again from the on-disk buffer and stored as new pending rows.
//
//   system rows of the session (sorted by start, id; read in outline, whole only for a decode)
//   F = the newest end
//     -> one suspicious place among the rows ending in the last 90 s, newest first:
//          continuation_verify  a finished sentence a, a row b the live span commit stitched
//                               from a continuation (8-24 words, at most 12 s), and c right
//                               after b; re-decoded from a's end - 2 s to c's end + 2 s
//          gap                  2.5 s to 30 s of silence between neighbours p and q of one
//                               speaker (or one pending); from p's end - 2 s to q's end + 2 s;
//                               not a pause the live lane already decoded whole or judged
//                               silent and found no words in (less than 2.5 s of it left)
//     -> at most three tries per place, 12 s of newest audio apart
//     -> buffered audio (1 s or more, RMS 0.004 or more) -> decode -> gap spans near the place
//     -> each span stored as a pending row (sequence numbers after every stored one) with span
//        metadata "clean" / "live_full_decode_gap", its tokens tagged "live_gap_rescue"; rows a
//        span absorbs go only when the delete test allows it; "transcript:corrected" with the
//        number of rows stored.
//
// What turns a decode into spans, and whether an absorbed row may be deleted, are seams that
// the commit step fills with the full-decode gap-span builder and the absorbed-row delete
// authority: without a span builder the repair never decodes (one line per session says so),
// and without a delete test no absorbed row is deleted.
//
// In the live loop the decode runs off the loop (live_gap_rescue.h): the loop finds the place
// and counts the try, the session's rescue worker loads and decodes the audio with a whisper
// state of its own, and the loop stores the spans at a later turn, so that every row write
// stays on the loop and no decode holds capture intake or the live lanes.
//
// Thread rule: the audio loop's thread (decode_live_gap: any thread, with an engine of its
// own). The attempt record is behind its own lock, released before audio is loaded and decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/segments.h"
#include "session/live_gap_state.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/segment.h"

namespace qv {
class EventSink;
}
namespace qv::transcription {
class TranscriptionEngine;
}

namespace qv::session {

struct AppState;

using transcription::FullDecodeGapSpan;

struct GapSpanServices {
    using Build = std::function<std::vector<FullDecodeGapSpan>(std::span<const db::TranscriptSegment> rows,
                                                                std::span<const transcription::Segment> decoded)>;
    using DeleteAuthorized = std::function<bool(const db::TranscriptSegment& row,
                                                std::span<const db::TranscriptSegment> rows,
                                                std::span<const FullDecodeGapSpan> spans)>;
    Build build;                        // empty: not in this build, the repair stops before decoding
    DeleteAuthorized delete_authorized;   // empty: every absorbed row is kept
    // The full-decode gap-span builder and the absorbed-row delete authority.
    static GapSpanServices full_decode();
};

enum class GapKind { continuation_verify, gap };

struct GapCandidate {
    GapKind kind = GapKind::gap;
    std::optional<std::int64_t> focus_row;
    std::int64_t first_row = 0, last_row = 0;
    double gap_start = 0.0, gap_end = 0.0;
    double match_start = 0.0, match_end = 0.0;
    double audio_start = 0.0, audio_end = 0.0;
    double newest_end = 0.0;   // F
};

std::string_view gap_kind_name(GapKind kind);

// The session's system rows with usable times, by start then id.
std::vector<db::SegmentOutline> live_gap_system_rows(std::span<const db::SegmentOutline> rows);
// The place to repair among rows from live_gap_system_rows; `stitched(row)` tells whether the
// row holds tokens of a continuation the live span commit added (nullopt: unknown, passed over).
// `wordless`: what the live lane found no words in, in time order.
std::optional<GapCandidate> find_live_gap_candidate(
    std::span<const db::SegmentOutline> system_rows,
    const std::function<std::optional<bool>(const db::SegmentOutline& row)>& stitched,
    std::span<const HeardStretch> wordless = {});

// The live system lane dealt with [start, end) of the session's audio and found no words: a
// full ring decoded to nothing new, or audio its gate judged silent. Decoding such a pause again
// with the same model finds the same nothing, at the price of a decode of some 40 s of audio
// (on two cores as much processor time as a dozen live decodes with the small model).
void note_wordless_system_audio(AppState& state, std::string_view session_id, double start, double end);
// Seconds of [from, to) that no stretch of `wordless` (in time order) covers.
double unheard_seconds(std::span<const HeardStretch> wordless, double from, double to);

// The place to repair now among the session's system rows, its try counted; none when there
// is none or it was tried enough.
std::optional<GapCandidate> take_live_gap_candidate(AppState& state, std::string_view session_id);
// The buffered audio around the place, decoded; none, after its log line, when it is too
// short or too quiet, cannot be read or decoded, or holds no words.
std::optional<std::vector<transcription::Segment>> decode_live_gap(const std::filesystem::path& app_data_dir,
                                                                   std::string_view session_id, const GapCandidate& c,
                                                                   transcription::TranscriptionEngine& engine);
// The decoded words no stored row covers near the place, stored; the rows stored.
std::size_t store_live_gap_decode(AppState& state, EventSink* app, std::string_view session_id, const GapCandidate& c,
                                  std::span<const transcription::Segment> decoded, const GapSpanServices& services);

// All three on the calling thread: rows stored (0 when nothing was done). `services` fills the
// two seams.
std::size_t run_live_gap_repair(AppState& state, EventSink* app, std::string_view session_id,
                                transcription::TranscriptionEngine& engine, const GapSpanServices& services = {});

// Stores the spans as pending system rows, then deletes the rows they absorb where allowed.
std::size_t insert_live_gap_spans(AppState& state, std::string_view session_id,
                                  std::span<const FullDecodeGapSpan> spans, const GapSpanServices& services);

}  // namespace qv::session
