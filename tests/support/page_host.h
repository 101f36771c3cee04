// A web host of the tests on one address (127.0.0.1, 127.0.0.2 standing in for a public host,
// or a host's address in a private network namespace): GET answers the page set for its path
// ("page <path>" by default), POST keeps its body; it counts every request that reached it and
// keeps their targets (path and query).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace qv::test {

struct PageHost {
    struct Page {
        int status = 200;
        std::string body;
        std::string content_type = "text/html";
        std::string location;   // a redirect's target
        std::chrono::milliseconds delay{0};   // before the answer: the page goes on loading meanwhile
    };

    // `at_port` 0 takes a free one.
    explicit PageHost(std::string at, int at_port = 0) : address(std::move(at)) {
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            record(req);
            Page page{.body = "page " + req.path, .content_type = "text/plain"};
            {
                std::lock_guard lock(mutex);
                if (auto it = pages.find(req.path); it != pages.end()) page = it->second;
            }
            std::this_thread::sleep_for(page.delay);
            res.status = page.status;
            if (!page.location.empty()) res.set_header("Location", page.location);
            res.set_content(page.body, page.content_type);
        });
        server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            record(req);
            std::lock_guard lock(mutex);
            last_body = req.body;
            res.set_content("posted", "text/plain");
        });
        port = at_port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, at_port) ? at_port : -1);
        thread = std::thread([this] { server.listen_after_bind(); });
        // A stop before the server runs is lost, and its thread then waits in accept for good.
        while (port > 0 && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageHost() {
        server.stop();
        thread.join();
    }
    void serve(const std::string& path, Page page) {
        std::lock_guard lock(mutex);
        pages[path] = std::move(page);
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::string authority() const { return fmt::format("{}:{}", address, port); }
    std::string url(std::string_view path) const { return fmt::format("http://{}{}", authority(), path); }

    std::string address;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> hits{0};
    std::mutex mutex;
    std::map<std::string, Page> pages;
    std::string last_body;
    std::vector<std::string> seen;

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        seen.push_back(req.target);
    }
};

}  // namespace qv::test
