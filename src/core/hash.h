// Hashes, random bytes and base64 (libsodium), and SipHash for stable fingerprints of stored
// data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// `n` random bytes as 2n lower-case hex digits; for tokens and keys.
std::string random_hex(std::size_t n);

// Standard base64 with padding; decoding refuses anything else (blanks included).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// SipHash-c-d of the bytes under the 128-bit key (k0, k1): `c_rounds` compression rounds per
// 8-byte word, `d_rounds` finalisation rounds. SipHash-1-3 with a zero key gives fingerprints
// that stay the same across runs and builds.
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);
inline std::uint64_t siphash13(std::string_view data) { return siphash(data, 0, 0, 1, 3); }

}  // namespace qv
