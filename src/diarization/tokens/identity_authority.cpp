/*
 * Gives the authority levels printable names and decides from a finished row's statuses and length
 * whether it may train a centroid.
 */
#include "diarization/tokens/identity_authority.h"

#include "core/text.h"

namespace qv::diarization {

std::string_view to_string(IdentityAuthority authority) {
    switch (authority) {
        case IdentityAuthority::Support: return "Support";
        case IdentityAuthority::AssignOnly: return "AssignOnly";
        case IdentityAuthority::Pending: return "Pending";
        case IdentityAuthority::Reject: return "Reject";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "?";
}

bool final_span_can_train_centroid(std::optional<std::string_view> span_status,
                                   std::optional<std::string_view> identity_status, double duration) {
    // Negated so that NaN, which fails every comparison, is rejected too.
    if (!(duration >= 0.5)) return false;
    if (!span_status || !identity_status) return false;
    return iequals_ascii(*span_status, "clean") &&
           (iequals_ascii(*identity_status, "final") || iequals_ascii(*identity_status, "assigned"));
}

}  // namespace qv::diarization
