#include "agent/web_reader.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include "agent/web_guard.h"
#include "agent/web_trail.h"
#include "core/fs.h"
#include "core/html_style.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/process.h"
#include "core/process_io.h"
#include "core/text.h"
#include "core/uuid.h"

namespace qv::agent {
namespace {

// ---- the browser ---------------------------------------------------------------------------

// The DOM a read may print; a page beyond it is cut (gumbo still parses the prefix).
constexpr std::size_t kMaxDomBytes = 32u << 20;
// What of the browser's standard error an error text carries.
constexpr std::size_t kMaxErrorBytes = 600;

std::string_view failure_prefix(ReadMode mode) {
    return mode == ReadMode::Foreground ? "Browser automation failed" : "Browser background fetch failed";
}

// The browser's own line for a navigation that failed ("Page load failed: net::ERR_..."): it
// still exits 0 with an empty document, which must not read as a blank page.
std::optional<std::string> page_load_failure(std::string_view err) {
    constexpr std::string_view kMark = "Page load failed: ";
    auto at = err.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    auto end = err.find('\n', at);
    return std::string(trim(err.substr(at, end == std::string_view::npos ? end : end - at)));
}

class ProfileDir {
public:
    explicit ProfileDir(std::filesystem::path path) : path_(std::move(path)) {}
    ProfileDir(const ProfileDir&) = delete;
    ProfileDir& operator=(const ProfileDir&) = delete;
    ~ProfileDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) log("[web] remove profile {}: {}", path_.string(), ec.message());
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::mutex g_reader_mutex;
std::shared_ptr<WebReader> g_reader;

}  // namespace

Result<PageText> ChromiumReader::read(const PageRead& request) {
    const auto prefix = failure_prefix(request.mode);
    std::filesystem::path root = options_.profile_root;
    if (root.empty()) {
        std::error_code ec;
        root = std::filesystem::temp_directory_path(ec);
        if (ec) return failf("{}: temporary folder: {}", prefix, ec.message());
    }
    ProfileDir profile(root / ("qv-web-" + new_uuid_v4()));
    if (auto made = create_private_dir(profile.path()); !made)
        return failf("{}: {}", prefix, made.error().message());

    auto guard = WebGuard::start({.allow_private = request.allow_private, .treat_as_public = options_.treat_as_public});
    if (!guard) return failf("{}: {}", prefix, guard.error().message());

    // A budget of 0 leaves this browser waiting for ever.
    auto budget = std::max(request.budget, std::chrono::milliseconds(1));
    SpawnOptions spawn;
    spawn.argv = {options_.program, "--headless", "--disable-gpu", "--no-first-run",
                  // The browser's own calls home (updates, field trials, sync) would reach hosts
                  // nobody configured, and slow every read down.
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-extensions", "--disable-features=NetworkTimeServiceQuerying",
                  "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--no-pings",
                  // What still calls home regardless (on-demand components, the account check)
                  // goes to an address no request can be made to: the browser refuses port 0.
                  "--component-updater=url-source=http://0.0.0.0:0/", "--gaia-url=http://0.0.0.0:0/",
                  // Every request through the guard; "<-loopback>" takes back the browser's own
                  // rule that loopback never uses a proxy. QUIC and WebRTC's UDP would pass by it.
                  fmt::format("--proxy-server=http://127.0.0.1:{}", (*guard)->port()), "--proxy-bypass-list=<-loopback>",
                  "--disable-quic", "--webrtc-ip-handling-policy=disable_non_proxied_udp"};
    // The browser's sandbox refuses to start as root; only then does it go.
    if (::geteuid() == 0) spawn.argv.push_back("--no-sandbox");
    spawn.argv.push_back("--user-data-dir=" + profile.path().string());
    // The page's scripts lay it out for the window the style reading assumes.
    spawn.argv.push_back(fmt::format("--window-size={},{}", kDesktopWindowWidth, kDesktopWindowHeight));
    spawn.argv.push_back(fmt::format("--virtual-time-budget={}", budget.count()));
    spawn.argv.push_back("--dump-dom");
    spawn.argv.push_back(request.url);
    // Its own group, so a stuck browser goes with every helper process it started.
    spawn.new_process_group = true;
    // What the browser keeps outside its profile (certificate store, caches) goes into the
    // profile too, so a read leaves nothing in the user's home.
    const std::string home = profile.path().string();
    spawn.env_set = {{"HOME", home}, {"XDG_CONFIG_HOME", home}, {"XDG_CACHE_HOME", home}, {"XDG_DATA_HOME", home}};

    auto proc = Process::spawn(spawn);
    if (!proc) return failf("{}: {}", prefix, proc.error().message());
    const pid_t group = proc->pid();
    auto deadline = std::chrono::steady_clock::now() + options_.wall_limit;
    std::string dom;
    bool cut = false;
    auto pumped = pump_pipes(*proc, {}, deadline, [&](std::string_view chunk) {
        if (dom.size() + chunk.size() > kMaxDomBytes) {
            dom.append(chunk.substr(0, kMaxDomBytes - dom.size()));
            cut = true;
        } else {
            dom.append(chunk);
        }
    });
    bool timed_out = !pumped || pumped->timed_out;
    std::optional<ExitStatus> status;
    if (!timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        status = proc->wait_for(std::max(left, std::chrono::milliseconds(0)));
    }
    // The leader is unreaped (or its group still holds the id), so the group id is still ours.
    ::kill(-group, SIGKILL);
    if (!status) proc->kill_and_wait();
    if (options_.on_requests) options_.on_requests((*guard)->requested());
    if (!pumped) return failf("{}: {}", prefix, pumped.error().message());
    if (timed_out || !status)
        return failf("Browser error: no page after {} s", options_.wall_limit.count() / 1000);
    std::string_view err = pumped->err;
    if (!status->success()) {
        std::string detail = sanitize_utf8(trim(utf8_tail(err, kMaxErrorBytes)));
        if (detail.empty()) detail = fmt::format("the browser exited with status {}", status->code);
        return failf("Browser error: {}", detail);
    }
    if (auto refused = (*guard)->failure_of(request.url)) return failf("Browser error: Page load failed: {}", *refused);
    if (dom.empty()) {
        if (auto failure = page_load_failure(err)) return failf("Browser error: {}", *failure);
    }
    if (cut) QV_DEBUG("[web] DOM cut at {} bytes", kMaxDomBytes);
    std::string clean = sanitize_utf8(dom);
    return PageText{html_to_text(clean), dom_links(clean)};
}

std::shared_ptr<WebReader> web_reader() {
    std::lock_guard lock(g_reader_mutex);
    if (!g_reader) g_reader = std::make_shared<ChromiumReader>();
    return g_reader;
}

void set_web_reader(std::shared_ptr<WebReader> reader) {
    std::lock_guard lock(g_reader_mutex);
    g_reader = std::move(reader);
}

}  // namespace qv::agent
