// The words of a transcript row (`segment_tokens`): one row per decoded token, with its own
// times on the session timeline and its decoder probability. A row's token list is written as a
// whole by either replace call and read back in token order.
//
//   db::replace_segment_tokens(db, sid, row_id, tokens, "live_split");
//   auto words = db::get_segment_tokens(db, sid, row_id);
//
// Token rows carry no scope of their own and these operations check none: callers pass rows
// they hold. Each call holds the handle's lock throughout; the replaces are one transaction, so
// a failure leaves the row's previous list as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {

class Database;

// A freshly decoded token as the recogniser gives it. Borrows its text.
struct DecodedToken {
    std::string_view text;
    double start = 0.0;   // seconds
    double end = 0.0;     // may be <= start; corrected when stored
    float prob = 0.0f;
};

// One stored token as read back. Plain value.
struct SegmentTokenRow {
    std::int32_t token_index = 0;
    double t_start = 0.0;
    double t_end = 0.0;
    std::string token_text;
    double token_prob = 1.0;   // a NULL probability reads as 1.0
    std::optional<std::string> source;
    bool operator==(const SegmentTokenRow&) const = default;
};

// The session row's tokens by token_index; empty when it has none.
Result<std::vector<SegmentTokenRow>> get_segment_tokens(Database& db, std::string_view session_id,
                                                        std::int64_t segment_id);

// Makes `tokens` the row's whole token list, indexed 0, 1, ... in list order, every one with
// `source` and one created_at. A token whose end is not after its start (NaN included) is
// stored ending at the next token's start, or at its own start when it is the last.
Status replace_segment_tokens(Database& db, std::string_view session_id, std::int64_t segment_id,
                              std::span<const DecodedToken> tokens, std::string_view source);

// The same from rows read earlier (merged or cut lists): each keeps its probability and its own
// source; their token_index values are ignored and renumbered 0, 1, ... in list order.
Status replace_segment_token_rows(Database& db, std::string_view session_id, std::int64_t segment_id,
                                  std::span<const SegmentTokenRow> rows);

}  // namespace qv::db
