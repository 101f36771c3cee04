#include "shell/shell.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "shell/gtk_windows.h"
#include "shell/path_chooser.h"

namespace qv::shell {

namespace {

using nlohmann::json;

// Without a display, window placement still needs a monitor: the commonest screen size gives the
// sizes and positions a real one would most often get.
constexpr int kShellVirtualWidth = 1920;
constexpr int kShellVirtualHeight = 1080;

bool shell_display_present() {
    auto x = env_trimmed("DISPLAY");
    auto w = env_trimmed("WAYLAND_DISPLAY");
    return (x && !x->empty()) || (w && !w->empty());
}

std::optional<std::uint16_t> shell_kept_port(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto n = parse_int(trim(*text));
    if (!n || *n <= 0 || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

Status shell_xdg_open(const std::string& address) {
    SpawnOptions spawn;
    spawn.argv = {"xdg-open", address};
    spawn.stdout_mode = Stdio::Null;
    spawn.stderr_mode = Stdio::Null;
    auto out = run_process(spawn, {}, std::chrono::seconds(10));
    if (!out) return std::unexpected(out.error());
    if (!out->status.success()) return failf("xdg-open exited with status {}", out->status.code);
    return {};
}

// Runs `fn` on the GTK main thread and waits for it: call from the main thread or while run()
// is serving the main loop.
void shell_on_main_and_wait(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    gtk::invoke([&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

}  // namespace

bool is_openable_address(std::string_view address) {
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(address.begin(), address.end(), pattern);
}

struct Shell::Impl {
    Options options;
    bool headless = true;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<Tray> tray;

    std::mutex m;
    std::condition_variable cv;
    bool quit_requested = false;
    // Headless windows: those hidden, and how each was opened.
    std::set<std::string> hidden;
    std::map<std::string, WindowSpec> specs;

    void print(const std::string& line) {
        if (options.print_line) return options.print_line(line);
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    std::optional<Result<std::string>> shell_command(std::string_view command, std::string_view args_json,
                                                     std::string_view caller);
    Status open_address(const std::string& address) const {
        if (!is_openable_address(address)) return fail("Address not allowed to be opened", ErrorKind::Forbidden);
        return options.open_external(address);
    }
    void close(const std::string& label);
    void set_visible(const std::string& label, bool visible);
    void focus(const std::string& label);
};

Shell::Shell() : impl_(std::make_shared<Impl>()) {}

Shell::~Shell() {
    if (impl_->bridge) impl_->bridge->stop();
}

Result<std::unique_ptr<Shell>> Shell::start(Options options) {
    std::unique_ptr<Shell> shell(new Shell());
    Impl& impl = *shell->impl_;
    impl.options = std::move(options);
    if (!impl.options.open_external) impl.options.open_external = shell_xdg_open;
    const bool display = shell_display_present();
    impl.headless = impl.options.headless || !display || !gtk::init();
    if (!impl.options.headless && !display) qv::log("[shell] No display; running headless");
    else if (!impl.options.headless && impl.headless)
        qv::log("[shell] The display (DISPLAY={}, WAYLAND_DISPLAY={}) could not be opened; running headless",
                env_trimmed("DISPLAY").value_or(""), env_trimmed("WAYLAND_DISPLAY").value_or(""));
    impl.tray = make_shell_tray(!impl.headless);

    std::optional<std::uint16_t> kept;
    if (impl.options.port == 0 && !impl.options.port_file.empty()) kept = shell_kept_port(impl.options.port_file);
    Bridge::Options bo;
    bo.port = kept.value_or(impl.options.port);
    bo.ipc = impl.options.ipc;
    bo.file_root = impl.options.file_root;
    bo.file_type = impl.options.file_type;
    bo.shell_commands = [&impl](std::string_view c, std::string_view a, std::string_view w) {
        return impl.shell_command(c, a, w);
    };
    auto bridge = Bridge::start(bo);
    if (!bridge && kept) {
        bo.port = 0;
        bridge = Bridge::start(bo);
        if (bridge) {
            qv::log("[shell] Port {} is taken; the page moves to port {} and its saved settings start afresh", *kept,
                    (*bridge)->port());
        }
    }
    if (!bridge) return std::unexpected(bridge.error().context("start the page bridge"));
    impl.bridge = std::move(*bridge);
    if (!impl.options.port_file.empty() && kept != impl.bridge->port()) {
        auto written = write_file_atomic(impl.options.port_file, std::to_string(impl.bridge->port()) + "\n");
        if (!written) qv::log("[shell] Failed to keep the page port: {}", written.error().describe());
    }
    return shell;
}

Status Shell::open_address(const std::string& address) { return impl_->open_address(address); }

bool Shell::headless() const { return impl_->headless; }

Bridge& Shell::bridge() { return *impl_->bridge; }

Tray& Shell::tray() { return *impl_->tray; }

Status Shell::open_window(const WindowSpec& spec) {
    const auto& token_file = impl_->options.main_token_file;
    const bool keep = spec.label == "main" && !token_file.empty();
    std::optional<std::string> kept;
    if (keep) {
        if (auto text = read_file(token_file); text && Bridge::is_window_token(trim(*text))) kept = std::string(trim(*text));
    }
    const std::string token = impl_->bridge->add_window(spec.label, kept);
    if (keep && kept != token) {
        if (auto written = write_file_atomic(token_file, token + "\n"); !written)
            qv::log("[shell] Failed to keep the main window's address: {}", written.error().describe());
    }
    auto address = impl_->bridge->window_address(spec.label, spec.path);
    if (!address) return failf("Window {} vanished while opening", spec.label);
    if (impl_->headless) {
        {
            std::lock_guard lock(impl_->m);
            impl_->hidden.erase(spec.label);
            impl_->specs[spec.label] = spec;
        }
        impl_->print(spec.label == "main" ? "Main window: " + *address
                                          : "Window " + spec.label + ": " + *address);
        return {};
    }
    // A window's destroy may come after this shell is freed: a shell can end with its windows
    // up, and a later window of the same label replaces one. Its callbacks, and an open still
    // queued, hold the shell's state weakly and do nothing once it is gone.
    std::weak_ptr<Impl> weak = impl_;
    gtk::invoke([weak, spec, address = *address, token] {
        if (weak.expired()) return;
        gtk::open(spec, address, [weak, label = spec.label, token] {
            auto impl = weak.lock();
            if (!impl) return;
            // Closing the main window ends the program as a signal does. Its token stays until
            // the program ends: a browser tab on the same address then hears that the program
            // stopped, not that its address was withdrawn, and the next start takes it back.
            if (label == "main") {
                if (!impl->bridge->has_window(label, token)) return;
                std::lock_guard lock(impl->m);
                impl->quit_requested = true;
                gtk::quit();
                return;
            }
            // A window replaced by one of the same label leaves the new one's token in place.
            (void)impl->bridge->remove_window(label, token);
        }, [weak, label = spec.label] {
            // The main window's page may have a meeting to stop first: it gets the request and
            // answers with destroy, hide or nothing. A page that is not listening cannot answer.
            auto impl = weak.lock();
            if (!impl || label != "main" || impl->bridge->stream_count(label) == 0) return false;
            impl->bridge->emit_to(label, kCloseRequestedEvent, "null");
            return true;
        }, [weak, label = spec.label](gtk::FileDrag drag, const std::string& uri_list) {
            auto impl = weak.lock();
            if (!impl) return;
            switch (drag) {
                case gtk::FileDrag::Over: impl->bridge->emit_to(label, kDragOverEvent, "null"); break;
                case gtk::FileDrag::Leave: impl->bridge->emit_to(label, kDragLeaveEvent, "null"); break;
                case gtk::FileDrag::Drop: {
                    // Files the person dropped on the window are theirs to hand over, as chosen ones are.
                    auto paths = file_uri_paths(uri_list);
                    for (const auto& path : paths) remember_chosen_path(label, path);
                    impl->bridge->emit_to(label, kDropEvent, nlohmann::json{{"paths", std::move(paths)}}.dump());
                    break;
                }
            }
        });
    });
    return {};
}

void Shell::Impl::close(const std::string& label) {
    if (headless) {
        // As with a real window: closing the main window ends the program, and its address
        // stays the program's until then (other tabs on it hear the program stop).
        if (label != "main") bridge->remove_window(label);
        std::lock_guard lock(m);
        hidden.erase(label);
        specs.erase(label);
        if (label == "main") {
            quit_requested = true;
            cv.notify_all();
        }
        return;
    }
    gtk::invoke([label] { gtk::close(label); });
}

void Shell::close_window(const std::string& label) { impl_->close(label); }

bool Shell::has_window(const std::string& label) const { return impl_->bridge->has_window(label); }

void Shell::Impl::set_visible(const std::string& label, bool visible) {
    if (!headless) return gtk::invoke([label, visible] { gtk::set_visible(label, visible); });
    std::lock_guard lock(m);
    if (!bridge->has_window(label)) return;
    if (visible) hidden.erase(label);
    else hidden.insert(label);
}

void Shell::show_window(const std::string& label) { impl_->set_visible(label, true); }

void Shell::hide_window(const std::string& label) { impl_->set_visible(label, false); }

// Headless windows are pages in someone's browser: there is nothing to raise.
void Shell::Impl::focus(const std::string& label) {
    if (!headless) gtk::invoke([label] { gtk::focus(label); });
}

void Shell::focus_window(const std::string& label) { impl_->focus(label); }

bool Shell::is_window_visible(const std::string& label) const {
    if (impl_->headless) {
        std::lock_guard lock(impl_->m);
        return impl_->bridge->has_window(label) && !impl_->hidden.contains(label);
    }
    bool visible = false;
    shell_on_main_and_wait([&] { visible = gtk::visible(label); });
    return visible;
}

bool Shell::has_webview(const std::string& label) const {
    if (impl_->headless) return false;
    bool found = false;
    shell_on_main_and_wait([&] { found = gtk::has(label); });
    return found;
}

Status Shell::navigate(const std::string& label, const std::string& address) {
    if (impl_->headless) return failf("no web view {}: running headless", label);
    bool found = false;
    shell_on_main_and_wait([&] { found = gtk::navigate(label, address); });
    if (!found) return failf("no web view {}", label);
    return {};
}

void Shell::evaluate_script(const std::string& label, const std::string& script,
                            std::function<void(Result<std::string>)> done) {
    auto reply = [done = std::move(done)](bool ok, std::string text) {
        if (!done) return;
        if (ok) done(std::move(text));
        else done(fail(std::move(text)));
    };
    if (impl_->headless) return reply(false, "no web view " + label + ": running headless");
    gtk::invoke([label, script, reply = std::move(reply)]() mutable { gtk::evaluate(label, script, std::move(reply)); });
}

std::optional<Monitor> Shell::primary_monitor() const {
    if (impl_->headless) return Monitor{0, 0, kShellVirtualWidth, kShellVirtualHeight, 1.0};
    std::optional<Monitor> out;
    shell_on_main_and_wait([&] {
        if (auto m = gtk::primary_monitor()) {
            auto [x, y, w, h, s] = *m;
            out = Monitor{x, y, w, h, s};
        }
    });
    return out;
}

std::optional<std::pair<int, int>> Shell::window_size(const std::string& label) const {
    if (impl_->headless) {
        std::lock_guard lock(impl_->m);
        auto it = impl_->specs.find(label);
        if (it == impl_->specs.end()) return std::nullopt;
        return std::make_pair(it->second.width, it->second.height);
    }
    std::optional<std::pair<int, int>> out;
    shell_on_main_and_wait([&] { out = gtk::size(label); });
    return out;
}

std::optional<std::pair<int, int>> Shell::window_position(const std::string& label) const {
    if (impl_->headless) {
        std::lock_guard lock(impl_->m);
        auto it = impl_->specs.find(label);
        if (it == impl_->specs.end() || !it->second.x || !it->second.y) return std::nullopt;
        return std::make_pair(*it->second.x, *it->second.y);
    }
    std::optional<std::pair<int, int>> out;
    shell_on_main_and_wait([&] { out = gtk::position(label); });
    return out;
}

void Shell::run() {
    if (impl_->headless) {
        std::unique_lock lock(impl_->m);
        impl_->cv.wait(lock, [&] { return impl_->quit_requested; });
        return;
    }
    {
        std::lock_guard lock(impl_->m);
        if (impl_->quit_requested) return;
    }
    gtk::run();
}

void Shell::quit() {
    {
        std::lock_guard lock(impl_->m);
        impl_->quit_requested = true;
    }
    impl_->cv.notify_all();
    if (!impl_->headless) gtk::quit();
}

// The shell's own commands that the program provides; the permission check ran before.
std::optional<Result<std::string>> Shell::Impl::shell_command(std::string_view command, std::string_view args_json,
                                                              std::string_view caller) {
    auto parsed = parse_json(args_json);
    json args = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
    std::string target(caller);
    if (auto it = args.find("label"); it != args.end() && it->is_string()) target = it->get<std::string>();
    const auto& config = app_config();

    if (command == "plugin:app|version") return json(config.version).dump();
    if (command == "plugin:app|name") return json(config.product_name).dump();
    if (command == "plugin:app|identifier") return json(config.identifier).dump();
    if (command == "plugin:shell|open") {
        auto it = args.find("path");
        if (it == args.end() || !it->is_string()) {
            return Result<std::string>(fail("Invalid arguments for command plugin:shell|open: key path must be a string",
                                            ErrorKind::InvalidArgument));
        }
        auto opened = open_address(it->get<std::string>());
        if (!opened) return Result<std::string>(std::unexpected(opened.error()));
        return std::string("null");
    }
    if (command == "plugin:window|get_all_windows") return json(bridge->window_labels()).dump();
    // Commands on a window that does not exist fail and leave nothing behind for its label.
    const bool on_window = command == "plugin:window|close" || command == "plugin:window|destroy" ||
                           command == "plugin:window|hide" || command == "plugin:window|show" ||
                           command == "plugin:window|set_focus";
    if (on_window && !bridge->has_window(target))
        return Result<std::string>(fail(fmt::format("Window {} not found", target), ErrorKind::NotFound));
    if (command == "plugin:window|close" || command == "plugin:window|destroy") {
        close(target);
        return std::string("null");
    }
    if (command == "plugin:window|hide" || command == "plugin:window|show") {
        set_visible(target, command == "plugin:window|show");
        return std::string("null");
    }
    if (command == "plugin:window|is_visible") {
        std::lock_guard lock(m);
        return json(bridge->has_window(target) && !hidden.contains(target)).dump();
    }
    if (command == "plugin:window|set_focus") {
        focus(target);
        return std::string("null");
    }
    // Undecorated windows have no title bar: their pages' drag regions ask for the move. A
    // headless window is a browser tab, which nothing here can move.
    if (command == "plugin:window|start_dragging") {
        if (headless) qv::log("[shell] Window {} cannot be dragged: running headless", target);
        else gtk::invoke([target] { gtk::start_drag(target); });
        return std::string("null");
    }
    return std::nullopt;
}

}  // namespace qv::shell
