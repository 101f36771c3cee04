// The speaker a live system row is given: an index of 1 or more with its label and how sure the
// assignment is ("assigned" or "assign_only"), or pending.
#pragma once

#include <cstdint>
#include <string>

namespace qv::diarization {

struct RowIdentity {
    std::int32_t speaker_index = -1;
    std::string label = "(pending)";
    std::string status = "pending";
};

}  // namespace qv::diarization
