/*
 * Copies decoded segments and tokens field by field into database records, and builds a segment
 * back from a stored row. to_new_segment and to_segment_piece carry different subsets: the first
 * has the session, sequence number and avg_logprob, the second the text features. Neither carries
 * tokens, which go through to_decoded_tokens separately.
 */
#include "transcription/segment_rows.h"

#include <utility>

namespace qv::transcription {

db::DecodedToken to_decoded_token(const TokenTiming& token) {
    return {.text = token.text, .start = token.start, .end = token.end, .prob = token.prob};
}

// Keeps order and count. The records borrow their text from the tokens behind the span, not from
// the span object itself.
std::vector<db::DecodedToken> to_decoded_tokens(std::span<const TokenTiming> tokens) {
    std::vector<db::DecodedToken> out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back(to_decoded_token(t));
    return out;
}

db::SegmentTextFeatures to_segment_text_features(const TextFeatures& f) {
    return {.discourse_start_marker = f.discourse_start_marker,
            .punct_density = f.punct_density,
            .is_question = f.is_question,
            .mean_token_len = f.mean_token_len,
            .bpe_split_ratio = f.bpe_split_ratio};
}

// The fallback sets only is_question; the other fields keep the record's own defaults.
db::SegmentTextFeatures segment_text_features(const Segment& s) {
    // A segment without features still says it is no question.
    return s.text_features ? to_segment_text_features(*s.text_features) : db::SegmentTextFeatures{.is_question = false};
}

db::NewSegment to_new_segment(const Segment& s, std::string session_id) {
    // The unsigned sequence number is cast to a signed 32-bit one here and segment_from_row casts
    // it back; the two casts undo each other.
    return {.session_id = std::move(session_id),
            .sequence_number = static_cast<std::int32_t>(s.sequence_number),
            .speaker = s.speaker,
            .speaker_index = s.speaker_index,
            .text = s.text,
            .start_time = s.start_time_seconds,
            .end_time = s.end_time_seconds,
            .confidence = s.confidence,
            .is_final = s.is_final,
            .audio_source = s.audio_source,
            .tdrz_speaker_turn_next = s.tdrz_speaker_turn_next,
            .avg_logprob = s.avg_logprob};
}

db::SegmentPiece to_segment_piece(const Segment& s) {
    return {.speaker = s.speaker,
            .speaker_index = s.speaker_index,
            .audio_source = s.audio_source,
            .text = s.text,
            .start_time = s.start_time_seconds,
            .end_time = s.end_time_seconds,
            .confidence = s.confidence,
            .is_final = s.is_final,
            .features = segment_text_features(s)};
}

// Copies the tokens, so the span need not outlive the result. avg_logprob and text_features stay
// unset: run populate_segment_text_features before to_segment_piece, or the piece gets the
// fallback features.
Segment segment_from_row(const db::TranscriptSegment& row, std::span<const TokenTiming> tokens) {
    return Segment{.sequence_number = static_cast<std::uint32_t>(row.sequence_number),
                   .speaker = row.speaker,
                   .speaker_index = row.speaker_index,
                   .audio_source = row.audio_source,
                   .text = row.text,
                   .start_time_seconds = row.start_time_seconds,
                   .end_time_seconds = row.end_time_seconds,
                   .confidence = row.confidence,
                   .is_final = row.is_final,
                   .tokens = {tokens.begin(), tokens.end()}};
}

}  // namespace qv::transcription
