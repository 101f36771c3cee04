// Update packages as the tests make them: a minisign key pair made here (libsodium) with its
// public-key file and signature files written the way the minisign program writes them, and
// gzip'd tar archives with chosen entries (libarchive), hostile ones included.
//
//   auto key = test::MinisignTestKey::generate();
//   std::string pkg = test::tar_gz(test::program_entries("1.2.3"));
//   settings.pubkey = key.setting();   manifest["signature"] = key.sign(pkg);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct MinisignTestKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    static MinisignTestKey generate();
    // The public-key file's text, and the updater's setting: that text in base64.
    std::string public_key_file() const;
    std::string setting() const;
    // The signature file's text for `content`: "ED" (hashed) or the legacy "Ed".
    std::string sign(std::string_view content,
                     std::string_view trusted_comment = "timestamp:1700000000\tfile:update.tar.gz",
                     bool prehashed = true) const;
    // The signature an update package of `version` carries: its trusted comment names the
    // version ("timestamp:1700000000\tfile:update.tar.gz\tversion:<version>").
    std::string sign_release(std::string_view content, std::string_view version) const;
};

struct TarEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
    std::string path;
    std::string data;   // a file's content, a link's target
    Kind kind = Kind::File;
    unsigned mode = 0644;
};

// The archive's bytes, entries in order.
std::string tar_gz(const std::vector<TarEntry>& entries);

// A program folder's entries: an executable quorvane-listener (a shell script that writes
// "<marker> <its arguments>" to $QV_UPDATE_MARKER, then exits), a helper beside it, a model file
// in resources/models, and the install-files.txt that names those three top-level entries.
std::vector<TarEntry> program_entries(std::string_view marker);

// Makes `dir` an install folder of the program's own holding only `program` as its executable
// (mode 0755) and the install-files.txt that names it.
void make_install_folder(const std::filesystem::path& dir, std::string_view program = "old");

}  // namespace qv::test
