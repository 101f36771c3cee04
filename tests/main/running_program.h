// The real program started headless over a temporary root (XDG_DATA_HOME=root/data,
// HOME=root, so the cache folder is root/.cache), its standard error collected line by line;
// without --background it has printed its main window's address, whose port and token `call`
// uses. Shared by the program tests.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/memory_usage.h"
#include "core/process.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"
#include "transcription/audio_buffer.h"

namespace qv::main {

using namespace std::chrono_literals;

// The start-up's last line of its own: the cascade worker, which starts nothing, says so after
// the control folder is watched.
inline constexpr std::string_view kStartUpDoneLine =
    "[cascade-worker] disabled — live cascade is a no-op until the regex-based text_cue is replaced with LLM "
    "verification. Final-repass on session stop produces clean boundaries via the Wave-7A confidence-weighted "
    "ensemble.";

struct ProgramOptions {
    bool background = false;
    std::vector<std::pair<std::string, std::string>> env;   // also replaces HOME and the others
    // Besides QEL_LLAMA_SERVER_PATH, XDG_CONFIG_HOME and XDG_CACHE_HOME.
    std::vector<std::string> env_unset;
    // The program file; a copy outside the build folder finds its language models in the data
    // folder instead of the build's resources/models.
    std::filesystem::path program = QV_PROGRAM_PATH;
};

class RunningProgram {
public:
    explicit RunningProgram(const std::filesystem::path& root, ProgramOptions options = {}) : app_dir(root / "data" / std::string(kAppIdentifier)) {
        SpawnOptions spawn;
        spawn.argv = {options.program.string(), "--headless"};
        if (options.background) spawn.argv.push_back("--background");
        spawn.env_set = {{"XDG_DATA_HOME", (root / "data").string()}, {"HOME", root.string()},
                         {"QUORVANE_FORCED_ALIGN", "0"}};
        for (auto& [name, value] : options.env) {
            auto same = std::find_if(spawn.env_set.begin(), spawn.env_set.end(), [&](const auto& e) { return e.first == name; });
            if (same != spawn.env_set.end()) same->second = value;
            else spawn.env_set.emplace_back(name, value);
        }
        // The cache folder follows HOME too: an update check clears update archives there.
        spawn.env_unset = {"QEL_LLAMA_SERVER_PATH", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
        spawn.env_unset.insert(spawn.env_unset.end(), options.env_unset.begin(), options.env_unset.end());
        auto child = Process::spawn(spawn);
        if (!child) throw std::runtime_error(child.error().message());
        child_ = std::make_unique<Process>(std::move(*child));
        reader_ = std::jthread([this](std::stop_token st) { collect(st); });
        if (!options.background) read_address();
    }

    ~RunningProgram() {
#if defined(__SANITIZE_ADDRESS__)
        // A quit, so that the leak checker runs at the program's exit (a kill skips it) and the
        // sanitizer run reads its report; a program that does not end is killed.
        if (child_->running()) child_->kill_and_wait(test::kShutDownLimit);
#else
        if (child_->running()) child_->kill_and_wait();
#endif
        reader_.request_stop();
    }

    bool wait_for(std::string_view whole_line, std::chrono::milliseconds timeout = test::kStartUpLimit) const {
        return test::wait_until([&] { return count(whole_line) > 0; }, timeout);
    }
    // The first line that matches `pattern` whole, waiting for it.
    std::optional<std::string> wait_for_match(const std::regex& pattern, std::chrono::milliseconds timeout = 10s) const {
        std::optional<std::string> found;
        test::wait_until(
            [&] {
                std::lock_guard lock(m_);
                for (const auto& l : lines_)
                    if (std::regex_match(l, pattern)) {
                        found = l;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    int count(std::string_view whole_line) const {
        std::lock_guard lock(m_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), whole_line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }
    std::optional<std::uint64_t> rss_kb() const {
        auto status = read_file(fmt::format("/proc/{}/status", child_->pid()));
        return status ? parse_vmrss_kb(*status) : std::nullopt;
    }
    Process& process() { return *child_; }
    std::optional<ExitStatus> terminate(std::chrono::milliseconds timeout = test::kShutDownLimit) {
        child_->signal(SIGTERM);
        return child_->wait_for(timeout);
    }

    const std::filesystem::path app_dir;
    std::uint16_t port = 0;
    std::string token;

private:
    void read_address() {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + test::kStartUpLimit;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(child_->stdout_fd(), &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
            throw std::runtime_error("no address line: " + line);
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        token = m[2];
    }

    void collect(std::stop_token st) {
        std::string partial;
        char buf[4096];
        while (!st.stop_requested()) {
            pollfd p{child_->stderr_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const auto n = ::read(child_->stderr_fd(), buf, sizeof buf);
            if (n <= 0) return;
            partial.append(buf, static_cast<std::size_t>(n));
            std::lock_guard lock(m_);
            for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
        }
    }

    std::unique_ptr<Process> child_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    std::jthread reader_;
};

// A copy of `program` in `root`/bin: next to a build's program, its bundled resources/models
// folder would be the language-model folder instead of the data folder's llm-models. The
// helpers stay the build's. A hard link where the file system allows one: the program is large.
inline std::filesystem::path program_copy(const std::filesystem::path& root,
                                          const std::filesystem::path& program = QV_PROGRAM_PATH) {
    const std::filesystem::path bin = root / "bin";
    std::filesystem::create_directories(bin);
    std::error_code linked;
    std::filesystem::create_hard_link(program, bin / "quorvane-listener", linked);
    if (linked) std::filesystem::copy_file(program, bin / "quorvane-listener");
    std::filesystem::create_directory_symlink(program.parent_path() / "helpers", bin / "helpers");
    return bin / "quorvane-listener";
}

// A command call's head, with the window token unless `token` is empty.
inline std::string call_head(const RunningProgram& p, std::string_view command, std::string_view token,
                             std::string_view extra_headers) {
    return fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n", command, p.port,
                       token.empty() ? std::string() : fmt::format("X-Qel-Token: {}\r\n", token), extra_headers);
}

inline test::HttpReply call(const RunningProgram& p, std::string_view command, std::string_view body) {
    test::RawConnection c(p.port);
    c.send(call_head(p, command, p.token, fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size())));
    c.send(body);
    return c.read_reply(30s);
}

// A session's audio folder: the live one, else the newest copy the re-pass archived
// (audio_buffer/_archive/<time>/<session>); the live path when there is neither.
inline std::filesystem::path session_audio_folder(const std::filesystem::path& app, const std::string& id) {
    namespace fs = std::filesystem;
    const fs::path live = app / "audio_buffer" / id;
    if (fs::exists(live)) return live;
    fs::path newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app / "audio_buffer" / "_archive", ec))
        if (fs::is_directory(e.path() / id) && (newest.empty() || e.path().filename() > newest.parent_path().filename()))
            newest = e.path() / id;
    return newest.empty() ? live : newest;
}

// Seconds of audio a lane folder holds as the loader reads it (0 when it holds none).
inline double lane_seconds(const std::filesystem::path& lane) {
    auto audio = transcription::AudioBufferManager::load_audio_from_dir(lane);
    return audio ? static_cast<double>(audio->size()) / 16000.0 : 0.0;
}

}  // namespace qv::main
