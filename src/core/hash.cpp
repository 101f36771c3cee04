#include "core/hash.h"

#include <sodium.h>

#include <vector>

namespace qv {
namespace {
std::string hash_to_hex(const unsigned char* p, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}
void hash_sodium_init() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}
}  // namespace

std::string sha256_hex(std::string_view data) {
    hash_sodium_init();
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return hash_to_hex(out, sizeof out);
}

std::string random_hex(std::size_t n) {
    hash_sodium_init();
    std::vector<unsigned char> buf(n);
    randombytes_buf(buf.data(), n);
    return hash_to_hex(buf.data(), n);
}

}  // namespace qv
