// The text-derived features of one transcript row, stored on its `segments` row.
#pragma once

#include <optional>
#include <string>

namespace qv::db {

struct SegmentTextFeatures {
    std::optional<std::string> discourse_start_marker;
    std::optional<float> punct_density;   // stored only when finite
    std::optional<bool> is_question;
    std::optional<float> mean_token_len;
    std::optional<float> bpe_split_ratio;
};

}  // namespace qv::db
