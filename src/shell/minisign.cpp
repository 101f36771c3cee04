/*
 * Decides whether a file was signed by a given key, and hands out the signature's trusted comment
 * only after that is proven. Parsing comes first: text is cut into lines, base64 is decoded, and
 * lengths are checked before bytes are copied into fixed arrays. verify_minisign_comment then
 * compares key ids, opens the file, checks its signature over a digest or over the mapped
 * contents, and last checks the second signature that covers the trusted comment. verify_minisign
 * runs the same path and drops the comment. Failures come back as error values, and the one piece
 * of shared state is the remembered result of libsodium's start-up.
 */
#include "shell/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/hash.h"
#include "core/text.h"

namespace qv::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Fixed by the key and signature format: a 2-byte algorithm, an 8-byte key id, then the Ed25519
// public key or signature.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// The hashed signature streams the file through this buffer, so an archive of any size costs
// 64 KiB of memory; larger pieces save few system calls.
constexpr std::size_t kReadPiece = 1 << 16;

// The lines of a small text file, a trailing '\r' taken off each, the empty last one dropped.
std::vector<std::string_view> minisign_lines(std::string_view text) {
    // The views point into the caller's text, so that text must outlive them; the parsers copy
    // what they keep before returning. Blank lines in the middle stay and count, which makes the
    // parsers' exact line counts fail on them.
    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool minisign_sodium_ready() {
    // sodium_init() gives 0 the first time, 1 when already initialised and -1 on failure, so 1
    // counts as ready too. The static is initialised once even with several threads calling; a
    // failure is remembered and not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* minisign_bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The legacy form signs the whole file: map it rather than read it into memory.
Status minisign_verify_whole(int fd, std::uint64_t size, const MinisignSignature& sig, const MinisignKey& key,
                             const std::filesystem::path& file) {
    const unsigned char* data = nullptr;
    void* mapped = MAP_FAILED;
    if (size > 0) {
        // mmap refuses a length of 0, so an empty file skips it and is verified as a null pointer
        // with size 0. `mapped` then stays MAP_FAILED, which also tells the clean-up below that
        // there is nothing to unmap.
        mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) return failf("mmap {}: {}", file.string(), std::strerror(errno));
        data = static_cast<const unsigned char*>(mapped);
    }
    // The verdict is kept in a variable so that the mapping is released before either return.
    const int verdict = crypto_sign_verify_detached(sig.signature.data(), data, size, key.public_key.data());
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
    if (verdict != 0) return fail("signature does not verify");
    return {};
}

Status minisign_verify_digest(int fd, const MinisignSignature& sig, const MinisignKey& key,
                              const std::filesystem::path& file) {
    crypto_generichash_state state;
    // No key and a 64-byte output make this plain BLAKE2b-512. The length given here must match
    // the one given to the final call.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> piece(kReadPiece);
    for (;;) {
        // Reading starts at the descriptor's offset, so it must be freshly opened. A read may
        // return less than asked, and only those n bytes are hashed: 150,000 bytes can arrive as
        // 65,536, 65,536 and 18,928, then 0 ends the loop. A signal's interruption is retried
        // rather than reported.
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failf("read {}: {}", file.string(), std::strerror(errno));
        if (n == 0) break;
        crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    // The signed message is the 64 raw digest bytes, not their hex text.
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.public_key.data()) != 0)
        return fail("signature does not verify");
    return {};
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string out;
    // The last byte is printed first: id bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<MinisignKey> parse_minisign_key_setting(std::string_view setting) {
    // Base64 is undone twice for a setting: here for the whole file, then for the key line inside
    // it.
    auto file = base64_decode(trim(setting));
    if (!file) return fail("invalid public key: not base64");
    return parse_minisign_key_file(*file);
}

Result<MinisignKey> parse_minisign_key_file(std::string_view text) {
    const auto lines = minisign_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("invalid public key: expected a comment line and a key line");
    auto raw = base64_decode(trim(lines[1]));
    // The exact length, 42 bytes, is what makes the fixed offsets below valid: the id takes bytes
    // 2 to 9, the key 10 to 41.
    if (!raw || raw->size() != kKeyBytes) return fail("invalid public key: the key line is not a minisign key");
    // A key is marked "Ed" whichever form its signatures take; "ED" occurs only in signatures.
    if (raw->compare(0, 2, "Ed") != 0) return fail("invalid public key: unknown key algorithm");
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
    std::memcpy(key.public_key.data(), raw->data() + 10, key.public_key.size());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const auto lines = minisign_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail("invalid signature: expected four lines with an untrusted and a trusted comment");
    auto raw = base64_decode(trim(lines[1]));
    if (!raw || raw->size() != kSignatureBytes) return fail("invalid signature: the signature line is malformed");
    auto global = base64_decode(trim(lines[3]));
    // This signature is bare, 64 bytes with no algorithm or key id in front, unlike the 74 bytes
    // of the second line.
    if (!global || global->size() != 64) return fail("invalid signature: the trusted comment's signature is malformed");
    MinisignSignature sig;
    // The two names differ only in the case of the second letter, so the comparison must stay
    // case-sensitive: it chooses between verifying the digest and the file itself.
    const std::string_view algorithm(raw->data(), 2);
    if (algorithm == "ED") sig.prehashed = true;
    else if (algorithm == "Ed") sig.prehashed = false;
    else return fail("invalid signature: unknown signature algorithm");
    std::memcpy(sig.key_id.data(), raw->data() + 2, sig.key_id.size());
    std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());
    // Kept byte for byte after the prefix, without trimming, because the global signature covers
    // this text; a changed space would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
    return sig;
}

Status verify_minisign(const std::filesystem::path& file, std::string_view signature_text, const MinisignKey& key) {
    auto comment = verify_minisign_comment(file, signature_text, key);
    if (!comment) return std::unexpected(comment.error());
    return {};
}

Result<std::string> verify_minisign_comment(const std::filesystem::path& file, std::string_view signature_text,
                                            const MinisignKey& key) {
    if (!minisign_sodium_ready()) return fail("Failed to initialise libsodium");
    auto sig = parse_minisign_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    // Compared before the file is opened, so a signature by another key is reported with both ids
    // instead of as a failed verification.
    if (sig->key_id != key.key_id)
        return failf("signature made with another key (key id {}, expected {})", minisign_key_id_text(sig->key_id),
                     minisign_key_id_text(key.key_id));

    // Kind, size and contents are all taken through this one descriptor, so they concern the same
    // file even if the path is replaced meanwhile. O_CLOEXEC keeps it out of programs started by
    // other threads.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("open {}: {}", file.string(), std::strerror(errno));
    struct stat st {};
    // Each branch stores its result here instead of returning, so that the single close below runs
    // on every outcome.
    Status checked;
    if (::fstat(fd, &st) != 0) checked = failf("stat {}: {}", file.string(), std::strerror(errno));
    else if (!S_ISREG(st.st_mode)) checked = failf("{} is not a regular file", file.string());
    else if (sig->prehashed) checked = minisign_verify_digest(fd, *sig, key, file);
    else checked = minisign_verify_whole(fd, static_cast<std::uint64_t>(st.st_size), *sig, key, file);
    ::close(fd);
    if (!checked) return std::unexpected(checked.error());

    // Rebuilds the message of the global signature: the 64 raw signature bytes, then the comment,
    // so a 30-byte comment gives 94 bytes. This ties the comment to this one file signature.
    std::string signed_comment(sig->signature.begin(), sig->signature.end());
    signed_comment += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_signature.data(), minisign_bytes(signed_comment), signed_comment.size(),
                                    key.public_key.data()) != 0)
        return fail("trusted comment does not verify");
    return std::move(sig->trusted_comment);
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    for (auto field : split_whitespace(comment)) {
        // The size test comes first so that indexing at the name's length stays in range. Asking
        // for "file" in "timestamp:5\tfile:a.zip" gives "a.zip"; "filename:x" does not match, and
        // "file:" gives an empty value rather than none. The first match wins, and later colons
        // belong to the value.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
    }
    return std::nullopt;
}

}  // namespace qv::shell
