/*
 * Reloads the main window's page once after a delay and then runs an embedded script in it. The
 * scheduled pass asks the window for its own address, lets a development address replace it if
 * that parses as http(s) on a loopback host, navigates, and evaluates the script. The pass sees
 * the window only through the GuardWindow interface, which an adapter here implements over the
 * shell. The kind of error from the address check decides between loading the app's page and
 * loading nothing.
 */
#include "main/startup_guard.h"

#include <cctype>

#include "core/log.h"
#include "core/number.h"
#include "core/text.h"
#include "shell/shell.h"

namespace qv::main {

namespace {

// The included file supplies the initializer itself, so it must hold a string literal expression
// and no semicolon. The view refers to static storage and can be handed out freely.
constexpr std::string_view kGuardScript =
#include "main/startup_guard_script.inc"
    ;

class GuardShellWindow final : public GuardWindow {
public:
    explicit GuardShellWindow(shell::Shell& shell) : shell_(shell) {}
    bool exists() override { return shell_.has_webview("main"); }
    std::string own_address() override {
        return shell_.bridge().window_address("main", shell::app_config().main_window.path).value_or("");
    }
    Status navigate(const std::string& address) override { return shell_.navigate("main", address); }
    void evaluate(const std::string& script) override { shell_.evaluate_script("main", script); }

private:
    shell::Shell& shell_;
};

// The address without its fragment: the app's own address carries the window token there,
// which stays out of the log.
std::string_view guard_loggable(std::string_view address) { return address.substr(0, address.find('#')); }

struct GuardUrl {
    std::string scheme;   // lower case
    std::string host;     // lower case, brackets kept for IPv6
};

// Just enough of URL parsing to tell an http(s) address and its host.
Result<GuardUrl> guard_parse_url(std::string_view text) {
    // Read as unsigned, so bytes of 0x80 and above pass; as signed chars they could be negative
    // and count as control characters.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return fail("invalid URL character");
    const auto colon = text.find(':');
    // The npos test comes first and also covers empty text, which keeps text[0] in range.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return fail("relative URL without a base");
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return fail("relative URL without a base");
    GuardUrl url{to_lower_ascii(text.substr(0, colon)), {}};
    if (url.scheme != "http" && url.scheme != "https") return url;

    auto rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // A backslash ends the authority as a slash does, which is how browsers read http addresses;
    // otherwise the host checked here could differ from the one loaded.
    auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // User info ends at the last '@', so "localhost@other" has the host "other".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // An IPv6 host contains colons itself, so its port is looked for only after the closing
    // bracket.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) return fail("invalid IPv6 address");
        if (!port.empty()) port.remove_prefix(1);
    } else if (auto pc = authority.find(':'); pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        port = authority.substr(pc + 1);
    }
    if (host.empty()) return fail("empty host");
    if (!port.empty()) {
        auto n = parse_unsigned<std::uint32_t>(port);
        if (!n || *n > 65535 || port.front() == '+') return fail("invalid port number");
    }
    url.host = to_lower_ascii(host);
    return url;
}

bool guard_is_loopback(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    auto parts = split(host, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (auto p : parts) {
        auto n = parse_unsigned<unsigned>(p);
        if (!n || *n > 255 || p.front() == '+') return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<GuardWindow> shell_main_window(shell::Shell& shell) { return std::make_unique<GuardShellWindow>(shell); }

std::string_view startup_guard_script() { return kGuardScript; }

Result<std::string> startup_guard_dev_address(std::string_view text) {
    auto url = guard_parse_url(text);
    if (!url) return std::unexpected(url.error());
    if ((url->scheme != "http" && url->scheme != "https") || !guard_is_loopback(url->host))
        return fail("not a loopback address", ErrorKind::Forbidden);
    // The caller gets the text as given, with its port, path and query, not a rebuilt address.
    return std::string(text);
}

void run_startup_guard(GuardWindow* window, const std::optional<std::string>& dev_url) {
    if (window == nullptr || !window->exists()) {
        qv::log("[startup-ui] main webview window was not found");
        return;
    }
    std::optional<std::string> target = window->own_address();
    if (dev_url) {
        auto dev = startup_guard_dev_address(*dev_url);
        if (dev) {
            target = std::move(*dev);
        } else {
            qv::log("[startup-ui] failed to build app url: {}", dev.error().message());
            // An address that does not parse loads nothing; one that parses but leaves this
            // machine loads the app's own page instead.
            if (dev.error().kind() != ErrorKind::Forbidden) target.reset();
        }
    }
    if (target) {
        auto navigated = window->navigate(*target);
        if (navigated) qv::log("[startup-ui] navigated main webview to {}", guard_loggable(*target));
        else qv::log("[startup-ui] failed to navigate main webview: {}", navigated.error().message());
    }
    // Reached even when nothing was loaded or the navigation failed; the script then runs in
    // whatever page the window holds.
    window->evaluate(std::string(kGuardScript));
}

TaskHandle schedule_main_webview_startup_guard(GuardWindow* window, const GuardSchedule& schedule,
                                              std::optional<std::string> dev_url) {
    return schedule(kStartupGuardDelay, [window, dev_url = std::move(dev_url)] { run_startup_guard(window, dev_url); });
}

}  // namespace qv::main
