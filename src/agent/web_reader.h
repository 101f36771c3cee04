// Reading a web page's visible text for the assistant: the reader interface, the headless
// Chromium reader behind it (the DOM becomes text through core/html_text.h).
//
//   agent::ChromiumReader reader;                               // "chromium" on PATH
//   auto text = reader.read({.url = url, .mode = agent::ReadMode::Foreground, .budget = 5s});
//
// A read runs one browser in a fresh private profile folder, given the URL as one argument of
// its argument vector; the browser runs the page's scripts for the budget of virtual time,
// then prints the DOM, whose <body> becomes text as innerText shows it, and whose links are
// kept beside it (none is read without the user: web_trail.h). The page is untrusted text:
// nothing of it is run here or reaches a shell. Every request the browser makes goes through a
// guard of the read's own (web_guard.h), loopback included, so a redirect, a meta
// refresh, a script or a sub-resource reaches no local or private address. The browser's own
// calls home (updates, time, accounts) are switched off or sent to an address that cannot
// exist. A stuck browser is killed with its whole process group after the wall limit, and the
// profile folder is removed after every read.
//
// Thread rule: a reader may be used by several threads at once; each read has its own browser
// and folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::agent {

// Foreground reads are the agent's own; background ones the idle worker's. Their error texts
// differ so a log tells them apart.
enum class ReadMode { Foreground, Background };

struct PageRead {
    std::string url;
    ReadMode mode = ReadMode::Foreground;
    // Virtual time the page's scripts get before the DOM is taken; never zero (the browser would
    // wait forever).
    std::chrono::milliseconds budget{5000};
    // Let the read reach this machine and the local network (the private-hosts setting).
    bool allow_private = false;
};

struct PageText {
    std::string text;                 // the visible text, not trimmed
    std::vector<std::string> links;   // href values as the page wrote them, in order
};

class WebReader {
public:
    virtual ~WebReader() = default;
    // The page, or the error the tool shows.
    virtual Result<PageText> read(const PageRead& request) = 0;
};

struct ChromiumOptions {
    std::string program = "chromium";
    // Where each read's profile folder is made; the system's temporary folder when empty.
    std::filesystem::path profile_root;
    std::chrono::milliseconds wall_limit{30000};
    // Addresses the guard counts as public (WebGuardRule::treat_as_public); tests only.
    std::vector<std::string> treat_as_public;
    // Called after each read with every "<host>:<port>" the browser asked the guard for; tests only.
    std::function<void(const std::vector<std::string>&)> on_requests;
};

class ChromiumReader final : public WebReader {
public:
    ChromiumReader() = default;
    explicit ChromiumReader(ChromiumOptions options) : options_(std::move(options)) {}
    Result<PageText> read(const PageRead& request) override;

private:
    ChromiumOptions options_;
};

// The reader the web tools use: the one installed, else a ChromiumReader with its defaults.
std::shared_ptr<WebReader> web_reader();
// Tests install a reader of their own; nullptr restores the default.
void set_web_reader(std::shared_ptr<WebReader> reader);

}  // namespace qv::agent
