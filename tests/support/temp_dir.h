// A fresh temporary folder per test. It is removed when the test passed and kept (its path
// printed) when the test failed, so the SQLite file or audio chunks can be inspected.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qv::test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "qv");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points XDG_DATA_HOME, XDG_CACHE_HOME and HOME at folders inside `dir` ("data", "cache",
// "home") for the lifetime of the object and restores the old values afterwards.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& dir);
    ~ScopedHome();

private:
    std::string old_home_, old_xdg_, old_cache_;
    bool had_home_, had_xdg_, had_cache_;
};

// Sets (or, with nullptr, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string name_, old_;
    bool had_;
};

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// When a test gives up waiting for a program, a window or its page to come up, and for a program
// to end once asked to stop. The test waits for the event itself; these only have to fit the
// slowest run it is part of: a sanitizer build running the whole suite on a busy machine.
inline constexpr std::chrono::seconds kStartUpLimit{120};
inline constexpr std::chrono::seconds kShutDownLimit{60};

}  // namespace qv::test
