// Two threads increment a plain counter: a data race the thread sanitizer must report with the
// options and suppressions of `make test-tsan` in force. If it stops being reported, a
// suppression or option hides code of ours.
//
//   racy_counter threads   two std::threads
//   racy_counter handler   two HTTP handlers of the shared cpp-httplib, each on a worker of its
//                          pool: code of ours called from an uninstrumented library, as the
//                          bridge's handlers are
#include <httplib.h>

#include <barrier>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

int counter = 0;   // deliberately unguarded

void bump() {
    for (int i = 0; i < 1000; ++i) ++counter;
}

void race_on_threads() {
    std::jthread a(bump);
    std::jthread b(bump);
}

// Both handlers pass the barrier before bumping, so the two bumps run side by side with nothing
// ordering them.
int race_in_handlers() {
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(2); };
    std::barrier both(2);
    server.Get("/bump", [&](const httplib::Request&, httplib::Response& res) {
        both.arrive_and_wait();
        bump();
        res.set_content("ok", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    // Bound already: requests wait in the backlog until the listener runs.
    std::jthread listener([&] { server.listen_after_bind(); });
    auto get = [port] {
        httplib::Client client("127.0.0.1", port);
        client.Get("/bump");
    };
    {
        std::jthread a(get);
        std::jthread b(get);
    }
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "threads") race_on_threads();
    else if (mode == "handler") {
        if (race_in_handlers() != 0) return 1;
    } else {
        std::fprintf(stderr, "usage: %s threads|handler\n", argv[0]);
        return 2;
    }
    std::printf("%d\n", counter);
}
