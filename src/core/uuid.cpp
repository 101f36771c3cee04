/*
 * Makes random UUID strings from libsodium bytes and checks the shape of a UUID string, with no
 * link between the two beyond the shared layout.
 */
#include "core/uuid.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace qv {

std::string new_uuid_v4() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<std::uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The low four bits stay random: 0xAB becomes 0x4B, which marks version 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Counted in bytes, so the dashes land at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace qv
