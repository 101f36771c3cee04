// Hashes and random bytes (libsodium).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// `n` random bytes as 2n lower-case hex digits; for tokens and keys.
std::string random_hex(std::size_t n);

}  // namespace qv
