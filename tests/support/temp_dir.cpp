/*
 * Gives tests scoped changes to the file system and environment, plus a polling wait. The scoped
 * types do their work in the constructor and undo it in the destructor, so nested objects unwind
 * in reverse order. The environment is shared by the whole process.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>

namespace qv::test {

TempDir::TempDir(const std::string& tag) {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / ("qv-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the folder is removed.
    if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
        std::fprintf(stderr, "kept test folder: %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome(const std::filesystem::path& dir) {
    const char* h = std::getenv("HOME");
    const char* x = std::getenv("XDG_DATA_HOME");
    const char* c = std::getenv("XDG_CACHE_HOME");
    // The flags tell an unset variable from an empty one, which the saved strings alone cannot.
    had_home_ = h != nullptr;
    had_xdg_ = x != nullptr;
    had_cache_ = c != nullptr;
    if (h) old_home_ = h;
    if (x) old_xdg_ = x;
    if (c) old_cache_ = c;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "data");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1); else ::unsetenv("HOME");
    if (had_xdg_) ::setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    if (had_cache_) ::setenv("XDG_CACHE_HOME", old_cache_.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (old) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check catches a condition that came true during the final sleep, and gives a zero
    // timeout one try.
    return pred();
}

}  // namespace qv::test
