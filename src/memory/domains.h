// Knowledge domains in live use: the entry a caller keeps for each domain it found active in
// the conversation. The caller owns its list and guards it; nothing here keeps state.
#pragma once

#include <chrono>
#include <string>

namespace qv::memory {

struct ActiveDomain {
    std::string domain_id;   // "entity:" followed by the entity
    std::chrono::steady_clock::time_point activated_at;
    double score = 0.0;      // the last score the domain was given
    bool operator==(const ActiveDomain&) const = default;
};

}  // namespace qv::memory
