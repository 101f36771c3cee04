// Decoded segments as database rows: the records of segment.h turned into the row records of the
// database layer, which knows nothing of the recogniser. Every writer of decoded rows (span
// commits, splits, gap repairs) converts here, so a row is stored the same way by all of them.
//
//   auto piece = to_segment_piece(child);                        // with its text features
//   db::replace_segment_tokens(db, sid, id, to_decoded_tokens(child.tokens), "live_split");
//
// Thread rule: pure functions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/tokens.h"
#include "transcription/segment.h"

namespace qv::transcription {

// The result borrows the token's text: keep the tokens alive while it is used.
db::DecodedToken to_decoded_token(const TokenTiming& token);
std::vector<db::DecodedToken> to_decoded_tokens(std::span<const TokenTiming> tokens);

db::SegmentTextFeatures to_segment_text_features(const TextFeatures& features);
// The features the segment carries (populate_segment_text_features fills them).
db::SegmentTextFeatures segment_text_features(const Segment& segment);

db::NewSegment to_new_segment(const Segment& segment, std::string session_id);
db::SegmentPiece to_segment_piece(const Segment& segment);

// A stored row as a segment to cut: its sequence number, speaker, lane, text, times, confidence
// and final flag with the given tokens; every other field empty.
Segment segment_from_row(const db::TranscriptSegment& row, std::span<const TokenTiming> tokens);

}  // namespace qv::transcription
