#include "llm/server_auth.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "core/env.h"
#include "core/fs.h"
#include "core/hash.h"
#include "llm/curl_request.h"

namespace qv::llm {

namespace fs = std::filesystem;

struct ServerAuth::Files {
    fs::path dir, key, header;
    ~Files() {
        clear_server_auth_header_if(header);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

ServerAuth::ServerAuth(std::unique_ptr<Files> f) : f_(std::move(f)) {}
ServerAuth::ServerAuth(ServerAuth&&) noexcept = default;
ServerAuth& ServerAuth::operator=(ServerAuth&&) noexcept = default;
ServerAuth::~ServerAuth() = default;

Result<ServerAuth> ServerAuth::create() {
    fs::path base = "/tmp";
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        auto v = env_raw(var);
        std::error_code ec;
        if (v && fs::path(*v).is_absolute() && fs::is_directory(*v, ec)) {
            base = *v;
            break;
        }
    }
    std::string templ = (base / "qv-llm-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return failf("mkdtemp {}: {}", templ, std::strerror(errno));
    auto files = std::make_unique<Files>();
    files->dir = templ;
    files->key = files->dir / "api-key";
    files->header = header_file_of(files->dir);
    std::string key = random_hex(32);
    if (auto w = write_file_atomic(files->key, key + "\n", 0600); !w)
        return std::unexpected(w.error().context("write the model-server key"));
    if (auto w = write_file_atomic(files->header, "Authorization: Bearer " + key + "\n", 0600); !w)
        return std::unexpected(w.error().context("write the model-server key"));
    return ServerAuth(std::move(files));
}

const fs::path& ServerAuth::dir() const { return f_->dir; }
const fs::path& ServerAuth::key_file() const { return f_->key; }
fs::path ServerAuth::header_file_of(const fs::path& dir) { return dir / "auth-header"; }
void ServerAuth::install() const { set_server_auth_header(f_->header); }

}  // namespace qv::llm
