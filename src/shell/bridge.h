// The loopback HTTP bridge between the core and its pages (cpp-httplib on 127.0.0.1):
//   GET  /...              the embedded page files (unknown paths give the page)
//   POST /ipc/<command>    one command call; body = camelCase JSON arguments; answer = the JSON
//                          result (200) or the plain error text (4xx/5xx)
//   GET  /events?token=... Server-Sent Events: every message is {"event": name, "payload": ...}
//   GET  /page-settings    the program's settings a page needs at run time (the account
//                          service's address), with the window token in X-Qel-Token
//   GET  /asset?path=...&token=...  one file under Options::file_root (attached note files),
//                          typed by Options::file_type; anything else is 404
// Every window has a label and a random token; its page sends the token in the X-Qel-Token
// header (and as the query parameter of the event stream). A request without a known token is
// refused before anything runs, and the token alone decides which window is calling. Host and
// Origin must name this server, so another site cannot reach it through DNS rebinding.
//
// Everything a caller without a token can make the bridge do is decided from the request line
// and headers: Host, Origin, method, token and body length are checked before any body is read
// (a body is at most 16 MiB). Each connection has its own thread, up to a bound; a request's
// headers must arrive within 5 s and its body within 30 s (Options), so slow senders cannot
// hold workers, and event streams have a bounded set of their own (refused past it). Stopping
// ends reading on every open connection, lets answers in flight go out for a moment, then
// closes them.
//
// Owned by the Shell (or a test); the destructor stops the server and ends open streams.
// Thread rule: every public member is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/ipc.h"

namespace qv::shell {

// The last event a window's page hears when the core closes the window: its token ends with it.
inline constexpr const char* kWindowClosedEvent = "window://closed";

// Answers a granted "plugin:..." call; nullopt when the shell has no such command.
using ShellCommandFn =
    std::function<std::optional<Result<std::string>>(std::string_view command, std::string_view args_json,
                                                      std::string_view window)>;

class Bridge {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;        // 0: any free port
        IpcHandler* ipc = nullptr;     // the app's commands; not owned
        ShellCommandFn shell_commands; // the shell's own commands, after the permission check
        int max_connections = 384;     // connections served at once (each on its own thread)
        int max_streams = 128;         // open event streams, all windows together
        // From a request's first byte to its last header line, and then for its body. A page
        // sends both in well under a second; these bound how long a stalled sender keeps a thread.
        std::chrono::milliseconds header_time{5000};
        std::chrono::milliseconds body_time{30000};
        // The folder whose regular files GET /asset serves (empty: none), and the content type
        // of a file extension without its dot. The shell sits below the libraries that own
        // these files, so the program hands both in.
        std::filesystem::path file_root;
        std::function<std::string(std::string_view extension)> file_type;
    };

    static Result<std::unique_ptr<Bridge>> start(Options options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::uint16_t port() const;
    std::string origin() const;   // "http://127.0.0.1:<port>"

    // Registers a window and returns its new token; a label registered again gets a new token
    // and the old one stops working. `kept` (a token this data folder kept from an earlier start,
    // see is_window_token) is used instead of a new one.
    std::string add_window(const std::string& label, const std::optional<std::string>& kept = std::nullopt);
    // The form every token has: 64 lower-case hexadecimal digits.
    static bool is_window_token(std::string_view text);
    // Removing a window ends its token; its open event streams get kWindowClosedEvent last.
    void remove_window(const std::string& label);
    // Only while the label still has `token` (returns whether it did): a window that closes
    // after its label was opened again leaves the new one alone.
    bool remove_window(const std::string& label, std::string_view token);
    bool has_window(const std::string& label) const;
    // Whether the label still has `token`: the window it was opened with has not been replaced.
    bool has_window(const std::string& label, std::string_view token) const;
    std::vector<std::string> window_labels() const;
    // The address a window loads: origin + path + "#token=<token>".
    std::optional<std::string> window_address(const std::string& label, std::string_view path = "/") const;

    // Pushes an event to every window allowed to listen / to one window. `payload_json` must be
    // JSON text.
    void emit(std::string_view event, std::string_view payload_json);
    void emit_to(const std::string& label, std::string_view event, std::string_view payload_json);
    // Open event streams of a window (tests wait for a page to connect).
    int stream_count(const std::string& label) const;

    void stop();

private:
    Bridge();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
