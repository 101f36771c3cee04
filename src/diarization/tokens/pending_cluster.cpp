/*
 * Keeps a bounded window of tokens and, beside it, sorted positions that must be shifted whenever
 * the front token leaves, so they still name the same tokens.
 */
#include "diarization/tokens/pending_cluster.h"

#include <algorithm>
#include <utility>

namespace qv::diarization {

void PendingClusterManager::push_token(PendingToken token) {
    tokens_.push_back(std::move(token));
    while (tokens_.size() > kMaxTokens) {
        tokens_.pop_front();
        for (auto& b : boundaries_)
            if (b > 0) --b;
        // A boundary at 1 becomes 0 here and goes.
        std::erase(boundaries_, std::size_t{0});
    }
}

void PendingClusterManager::push_boundary(std::size_t index) {
    if (index == 0 || index >= tokens_.size()) return;
    if (std::find(boundaries_.begin(), boundaries_.end(), index) != boundaries_.end()) return;
    boundaries_.push_back(index);
    std::sort(boundaries_.begin(), boundaries_.end());
}

}  // namespace qv::diarization
