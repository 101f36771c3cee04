// What a row's or a token's speaker label may be used for: the authority the live classifier and
// the EM pass give each archived token, and the test by which the final re-pass lets a finished
// row train a speaker centroid. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::diarization {

// What a token's current label may be used for.
enum class IdentityAuthority : std::uint8_t {
    Support = 0,      // trusted: trains its centroid; folded into the retired summary on eviction
    AssignOnly = 1,   // labelled, never trains; dropped on eviction
    Pending = 2,      // undecided; never evicted by age
    Reject = 3,       // no evidence; dropped on eviction
};

std::string_view to_string(IdentityAuthority authority);

// A finished row trains a centroid only when it lasts at least 0.5 s, its span is "clean" and its
// identity is "final" or "assigned" (ASCII case ignored). An absent status, or a duration that is
// not a number, never trains.
bool final_span_can_train_centroid(std::optional<std::string_view> span_status,
                                   std::optional<std::string_view> identity_status, double duration);

}  // namespace qv::diarization
