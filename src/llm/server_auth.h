// The API key of one model-server start. Each start gets a fresh random key, so no other local
// process can read prompts from our server or answer in its place: the server is given the key
// file (--api-key-file), and every request sends the header file through curl. Both files are
// 0600 in a 0700 folder of their own, removed when this value is dropped (a run that crashed
// leaves it; the next start removes it, see server_record.h). The key is never logged and never
// on a command line.
//
// Owned by the engine of the running server; move-only; not for concurrent use.
#pragma once

#include <filesystem>
#include <memory>

#include "core/error.h"

namespace qv::llm {

class ServerAuth {
public:
    // Under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
    static Result<ServerAuth> create();

    ServerAuth(ServerAuth&&) noexcept;
    ServerAuth& operator=(ServerAuth&&) noexcept;
    ~ServerAuth();

    const std::filesystem::path& dir() const;
    const std::filesystem::path& key_file() const;
    // The header file of the key folder `dir` (one this program made, perhaps in an earlier run).
    static std::filesystem::path header_file_of(const std::filesystem::path& dir);
    // Every model-server request sends this key from now on (until another start installs its
    // own or this value is dropped).
    void install() const;

private:
    struct Files;
    explicit ServerAuth(std::unique_ptr<Files> f);
    std::unique_ptr<Files> f_;
};

}  // namespace qv::llm
