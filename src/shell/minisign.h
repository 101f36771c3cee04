// Checking a file against a minisign signature, the form update packages are signed in.
//
// Public-key file (the updater's key setting is the base64 of this file's whole text):
//   untrusted comment: <text>
//   base64( "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes) )
// Signature file:
//   untrusted comment: <text>
//   base64( algorithm (2 bytes) | key id (8 bytes) | Ed25519 signature (64 bytes) )
//   trusted comment: <text>
//   base64( Ed25519 signature of (the 64 signature bytes above | the trusted comment's text) )
// Algorithm "ED" signs the BLAKE2b-512 digest of the file, which is read in pieces (memory stays
// flat in the file's size); the legacy "Ed" signs the file itself, which is mapped, not read.
// A signature counts only when its key id is the key's, the file's signature verifies and the
// trusted comment's signature verifies.
//
// Thread rule: free functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::shell {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true;   // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key from the setting: the base64 text of a public-key file.
Result<MinisignKey> parse_minisign_key_setting(std::string_view setting);
// The key from a public-key file's text.
Result<MinisignKey> parse_minisign_key_file(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Verifies `file` against the signature file's text and the key.
Status verify_minisign(const std::filesystem::path& file, std::string_view signature_text, const MinisignKey& key);
// The same, answering the trusted comment once both signatures verified: only then is its text
// the signer's.
Result<std::string> verify_minisign_comment(const std::filesystem::path& file, std::string_view signature_text,
                                            const MinisignKey& key);

// The value of the "<name>:<value>" field of a trusted comment, whose fields are apart by white
// space (minisign writes "timestamp:<t>\tfile:<name>"); none when it has no such field.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// A key id as minisign prints it: 16 upper-case hex digits, the id read as a little-endian number.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qv::shell
