#include "support/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/hash.h"

namespace qv::test {
namespace {

std::string update_package_bytes(const auto& array) { return std::string(array.begin(), array.end()); }

la_ssize_t update_package_append(archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

void update_package_check(archive* a, int r) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(std::string("tar_gz: ") + archive_error_string(a));
}

}  // namespace

MinisignTestKey MinisignTestKey::generate() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    MinisignTestKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

std::string MinisignTestKey::public_key_file() const {
    std::string id;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) id += fmt::format("{:02X}", *it);
    return "untrusted comment: test key " + id + "\n" +
           base64_encode("Ed" + update_package_bytes(key_id) + update_package_bytes(public_key)) + "\n";
}

std::string MinisignTestKey::setting() const { return base64_encode(public_key_file()); }

std::string MinisignTestKey::sign(std::string_view content, std::string_view trusted_comment, bool prehashed) const {
    std::array<unsigned char, 64> signature{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes, content.size(), nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr, bytes, content.size(), secret_key.data());
    }
    const std::string sig_bytes = update_package_bytes(signature);
    const std::string signed_comment = sig_bytes + std::string(trusted_comment);
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), secret_key.data());
    return "untrusted comment: signed by the tests\n" +
           base64_encode(std::string(prehashed ? "ED" : "Ed") + update_package_bytes(key_id) + sig_bytes) + "\n" +
           "trusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(update_package_bytes(global)) +
           "\n";
}

std::string MinisignTestKey::sign_release(std::string_view content, std::string_view version) const {
    return sign(content, fmt::format("timestamp:1700000000\tfile:update.tar.gz\tversion:{}", version));
}

std::string tar_gz(const std::vector<TarEntry>& entries) {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    update_package_check(a.get(), archive_write_add_filter_gzip(a.get()));
    update_package_check(a.get(), archive_write_set_format_pax_restricted(a.get()));
    update_package_check(a.get(), archive_write_open(a.get(), &out, nullptr, update_package_append, nullptr));
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (e.kind) {
        case TarEntry::Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
            break;
        case TarEntry::Kind::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case TarEntry::Kind::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.data.c_str());
            break;
        case TarEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), e.data.c_str());
            break;
        case TarEntry::Kind::Fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        case TarEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        }
        update_package_check(a.get(), archive_write_header(a.get(), entry.get()));
        if (e.kind == TarEntry::Kind::File && !e.data.empty())
            archive_write_data(a.get(), e.data.data(), e.data.size());
    }
    update_package_check(a.get(), archive_write_close(a.get()));
    return out;
}

std::vector<TarEntry> program_entries(std::string_view marker) {
    return {{.path = "quorvane-listener",
             .data = fmt::format("#!/bin/sh\nprintf '%s %s\\n' '{}' \"$*\" > \"$QV_UPDATE_MARKER\"\n", marker),
             .mode = 0755},
            {.path = "loopgrab", .data = "#!/bin/sh\nexit 0\n", .mode = 0755},
            {.path = "resources/models", .kind = TarEntry::Kind::Folder, .mode = 0755},
            {.path = "resources/models/readme.txt", .data = std::string(marker)},
            {.path = "install-files.txt", .data = "quorvane-listener\nloopgrab\nresources\n"}};
}

void make_install_folder(const std::filesystem::path& dir, std::string_view program) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "install-files.txt") << "quorvane-listener\n";
    std::ofstream(dir / "quorvane-listener") << program;
    std::filesystem::permissions(dir / "quorvane-listener", std::filesystem::perms(0755));
}

}  // namespace qv::test
