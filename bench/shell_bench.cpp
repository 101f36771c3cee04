// The page bridge over loopback: small command round trips (p50/p95 of 1,000 sequential calls
// on one keep-alive connection, as a page's polling makes them), the same calls while 100
// clients send their heads a byte at a time and 100 event streams are open, stopping while a
// client trickles a body in, and serving the largest page file.
// Also the update path: the free-space probe the update commands run before a download (a df
// child process), verifying a package's signature (with the peak memory it adds, which must not
// grow with the package), downloading one from loopback, and unpacking and swapping one in.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/hash.h"
#include "core/fd_io.h"
#include "core/http_client.h"
#include "core/memory_usage.h"
#include "core/runtime.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell/minisign.h"
#include "shell/update_install.h"
#include "shell/updater.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

namespace {

// Measures the local bridge and the update steps from the caller's side. BenchCore starts a
// headless shell whose one command answers null, so a call costs only transport and dispatch, and
// it keeps the window's token that callers must present. If the shell does not start, its pointer
// stays null and the bridge benchmarks skip. The update benchmarks need no shell: they build a
// package in a temporary folder, then verify, download or install it. Setup and checks on the
// result are mostly kept outside the timed part.
struct BenchCore {
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 8}};
    qv::main::Dispatcher dispatcher{runtime};
    // Declared after the runtime and the dispatcher, so it is destroyed before them; it holds a
    // pointer to the dispatcher.
    std::unique_ptr<qv::shell::Shell> shell;
    std::string token;

    BenchCore() {
        dispatcher.set_body("get_current_session_id",
                            [](const qv::commands::Args&) -> qv::Result<qv::commands::Json> {
                                return qv::commands::Json(nullptr);
                            });
        auto started = qv::shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        if (!started) return;
        shell = std::move(*started);
        (void)shell->open_window(qv::shell::app_config().main_window);
        // The window has to be opened first: its address is where the token comes from.
        auto address = *shell->bridge().window_address("main");
        // The marker is 7 characters long, so an address ending in "#token=abc" yields "abc".
        token = address.substr(address.find("#token=") + 7);
    }
};

// Takes a copy, so the caller's samples keep their order. The index is p * (n - 1) rounded down:
// with 3,000 samples p50 is index 1499 and p95 is index 2849. The vector must not be empty.
double bench_percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_IpcRoundTrip(benchmark::State& state) {
    BenchCore core;
    if (!core.shell) return state.SkipWithError("bridge did not start");
    qv::test::BridgeClient client(core.shell->bridge().port());
    // A hundred untimed calls first, so that opening the connection and other first-call costs
    // stay out of the samples.
    for (int i = 0; i < 100; ++i) client.call("get_current_session_id", "{}", core.token);   // warm-up
    // Checked here once because the timed loop does not look at its replies; a refused call would
    // otherwise be timed as if it were an answer.
    if (client.call("get_current_session_id", "{}", core.token).body != "null") {
        return state.SkipWithError("unexpected answer");
    }
    std::vector<double> us;
    for (auto _ : state) {
        // Each iteration is 1,000 calls, so the benchmark's own milliseconds per iteration read as
        // microseconds per call. Three iterations give 3,000 samples for the percentiles.
        for (int i = 0; i < 1000; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = client.call("get_current_session_id", "{}", core.token);
            const auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(r);
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    state.counters["p50_us"] = bench_percentile(us, 0.50);
    state.counters["p95_us"] = bench_percentile(us, 0.95);
    state.counters["calls"] = static_cast<double>(us.size());
}
BENCHMARK(BM_IpcRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each call on a fresh connection (a new worker each time), as the page's parallel calls arrive.
void BM_CallUnderSlowClientsAndStreams(benchmark::State& state) {
    using namespace std::chrono_literals;
    BenchCore core;
    if (!core.shell) return state.SkipWithError("bridge did not start");
    const auto port = core.shell->bridge().port();
    std::vector<std::unique_ptr<qv::test::RawConnection>> slow, streams;
    int open_streams = 0;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<qv::test::RawConnection>(port));
        // Only the request line is sent. No blank line follows, so the server keeps waiting for
        // the rest of the head.
        slow.back()->send("GET / HTTP/1.1\r\n");
        streams.push_back(std::make_unique<qv::test::RawConnection>(port));
        streams.back()->send(fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", core.token, port));
    }
    // Waits for the 200 reply of each stream before any call is timed, so the load is in place
    // from the first sample. The sum counts the streams that opened.
    for (auto& s : streams) open_streams += s->read_reply(10s).status == 200;
    std::atomic<bool> dripping{true};
    // Adds one byte to each unfinished head every 100 ms. The loop watches only the flag, and the
    // thread is joined when it goes out of scope, so dripping must be false on every way out after
    // this point or the function would never return.
    std::jthread drip([&] {
        while (dripping) {
            for (auto& c : slow) c->send("X");
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            // Taken before the client is built, so that the cost of a new connection falls inside
            // the sample. Three iterations of 200 calls give 600 samples.
            const auto t0 = std::chrono::steady_clock::now();
            qv::test::BridgeClient client(port);
            auto r = client.call("get_current_session_id", "{}", core.token);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (r.body != "null") {
                // Cleared before the early return so that the join of the drip thread can finish.
                dripping = false;
                return state.SkipWithError("a call was not answered");
            }
        }
    }
    dripping = false;
    state.counters["p50_ms"] = bench_percentile(ms, 0.50);
    state.counters["p95_ms"] = bench_percentile(ms, 0.95);
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["streams_open"] = open_streams;
}
BENCHMARK(BM_CallUnderSlowClientsAndStreams)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the stop request to a stopped bridge while a caller with a token sends its body a byte
// every 50 ms.
void BM_StopWhileAClientTrickles(benchmark::State& state) {
    using namespace std::chrono_literals;
    for (auto _ : state) {
        state.PauseTiming();
        // A new shell for each iteration, because the measured step stops the bridge for good.
        // Starting it is not timed.
        auto core = std::make_unique<BenchCore>();
        if (!core->shell) return state.SkipWithError("bridge did not start");
        qv::test::RawConnection conn(core->shell->bridge().port());
        // Promises 100,000 bytes. At one byte every 50 ms that would take 5,000 s, so the request
        // is still unfinished when the stop arrives.
        conn.send(fmt::format("POST /ipc/get_current_session_id HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Qel-Token: {}\r\n"
                              "Content-Length: 100000\r\n\r\n",
                              core->shell->bridge().port(), core->token));
        // Ends when asked to, or when a send fails, as it can once the bridge has closed the
        // connection.
        std::jthread trickle([&](std::stop_token st) {
            while (!st.stop_requested() && conn.send("x")) std::this_thread::sleep_for(50ms);
        });
        // Leaves time for the head and about four body bytes to arrive, so that the stop meets a
        // request already being read.
        std::this_thread::sleep_for(200ms);
        state.ResumeTiming();
        core->shell->bridge().stop();
        state.PauseTiming();
        // The thread uses conn, so it is joined before the iteration ends and conn is destroyed.
        // Tearing down the shell stays outside the timing too.
        trickle.request_stop();
        trickle.join();
        core.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StopWhileAClientTrickles)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ServeLargestAsset(benchmark::State& state) {
    BenchCore core;
    if (!core.shell) return state.SkipWithError("bridge did not start");
    std::string_view largest;
    std::size_t size = 0;
    for (auto key : qv::shell::asset_keys()) {
        auto a = qv::shell::find_asset(key);
        // The strict comparison keeps the first of several files of equal size and passes over
        // empty ones.
        if (a && a->size > size) {
            size = a->size;
            largest = key;
        }
    }
    // A browser takes the stored brotli stream; the plain form is decoded per request.
    const bool brotli = state.range(0) != 0;
    const std::map<std::string, std::string> headers = {{"Accept-Encoding", brotli ? "gzip, br" : "gzip"}};
    qv::test::BridgeClient client(core.shell->bridge().port());
    // One untimed request proves that the status, the size and the encoding are the expected ones;
    // without it the loop could time an error page or the wrong form.
    auto first = client.get(std::string(largest), headers);
    if (first.status != 200 || first.body.size() != size || (first.header("Content-Encoding") == "br") != brotli)
        return state.SkipWithError("largest asset not served");
    for (auto _ : state) benchmark::DoNotOptimize(client.get(std::string(largest), headers));
    state.SetLabel(std::string(largest));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Runs twice: with 0 the client offers gzip only, with 1 it offers brotli as well.
BENCHMARK(BM_ServeLargestAsset)->Arg(0)->Arg(1)->ArgNames({"brotli"})->Unit(benchmark::kMicrosecond);

// The page's real script is about 1.2 MB; until it is built in, this measures what serving it
// costs beyond the placeholder: one full brotli decode of a script-like text of that size.
void BM_DecodeScriptSizedFile(benchmark::State& state) {
    std::string text;
    // The line number and one of 97 class names vary from line to line, so the text is not a
    // single repeated line. The loop overshoots the target, and the resize below cuts the last
    // line to reach the exact size.
    for (int i = 0; text.size() < 1'238'123; ++i) {
        text += fmt::format("export function view{0}(props) {{ return h('div', {{ className: 'row-{1}' }}, props.items[{0}]); }}\n",
                            i, i % 97);
    }
    text.resize(1'238'123);
    // Sized to the encoder's upper bound, so the output fits whatever the text compresses to. n
    // goes in as the room available and comes back as the bytes written, which is why the string
    // is cut to n afterwards.
    std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t n = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                               reinterpret_cast<std::uint8_t*>(packed.data()))) {
        return state.SkipWithError("compression failed");
    }
    packed.resize(n);
    std::string out(text.size(), '\0');
    for (auto _ : state) {
        // Set again on each pass because the decoder replaces the capacity it is given with the
        // number of bytes it wrote.
        std::size_t decoded = out.size();
        BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    // The loop ignores the decoder's result, so this comparison is what shows that the decode
    // worked.
    if (out != text) state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeScriptSizedFile)->Unit(benchmark::kMicrosecond);

}  // namespace

static void BM_FreeSpaceProbe(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path();
    // Tried once before timing, so that a system where the probe gives no number is reported as an
    // error and not timed.
    if (!qv::shell::get_free_space_mb(folder)) return state.SkipWithError("df gave no number");
    for (auto _ : state) benchmark::DoNotOptimize(qv::shell::get_free_space_mb(folder));
}
BENCHMARK(BM_FreeSpaceProbe)->Unit(benchmark::kMillisecond);

namespace {

// Bytes that do not compress, as a real package's mostly are.
std::string bench_package_bytes(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) out += qv::random_hex(4096);
    // Hex digits use only 16 of the 256 byte values and would compress well. This spreads the even
    // positions over more values: an 'a' (97) at position 2 becomes 97 * 31 + 2 = 3009, which is
    // 193 as a byte.
    for (std::size_t i = 0; i < out.size(); i += 2) out[i] = static_cast<char>(out[i] * 31 + static_cast<char>(i));
    // The text is appended in whole chunks and can run past n, so it is cut last; the result is
    // exactly n bytes.
    out.resize(n);
    return out;
}


}  // namespace

// Arg: the package in MB. peak_rss_growth_kb stays flat from 20 to 100 MB.
static void BM_VerifyUpdatePackage(benchmark::State& state) {
    qv::test::TempDir dir("bench-verify");
    const auto key = qv::test::MinisignTestKey::generate();
    // Megabytes to bytes: 20 becomes 20,971,520.
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    std::string signature;
    {
        // Lives only in this inner block, so the package's bytes are released before memory is
        // measured and do not count in the baseline.
        const std::string content = bench_package_bytes(bytes);
        signature = key.sign(content);
        if (!qv::write_file_atomic(dir / "pkg.tar.gz", content, 0600, qv::FileSync::Unsynced))
            return state.SkipWithError("cannot write the package");
    }
    auto parsed = qv::shell::parse_minisign_key_setting(key.setting());
    // The timed loop discards the outcome, so a full check must succeed here first; a rejected
    // signature might return early and look fast.
    if (!parsed || !qv::shell::verify_minisign(dir / "pkg.tar.gz", signature, *parsed))
        return state.SkipWithError("the signature does not verify");
    std::uint64_t growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The order matters: release spare heap, read the current size as the baseline, then reset
        // the peak, so that the later peak belongs to this verification alone.
        qv::relieve_heap();
        const auto before = qv::read_rss_kb().value_or(0);
        qv::reset_peak_rss();
        state.ResumeTiming();
        benchmark::DoNotOptimize(qv::shell::verify_minisign(dir / "pkg.tar.gz", signature, *parsed));
        state.PauseTiming();
        // The min keeps the unsigned subtraction from wrapping. A baseline of 50,000 kB and a peak
        // of 51,200 give 1,200, while a peak of 49,000 gives 0. The largest growth of all
        // iterations is reported.
        growth = std::max(growth, qv::read_peak_rss_kb().value_or(0) - std::min(before, qv::read_peak_rss_kb().value_or(0)));
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VerifyUpdatePackage)->Arg(20)->Arg(100)->ArgNames({"mb"})->Unit(benchmark::kMillisecond);

static void BM_DownloadUpdatePackage(benchmark::State& state) {
    qv::test::TempDir dir("bench-download");
    const std::size_t bytes = 20u << 20;
    qv::test::FakeLlmServer service;
    // Set as the fallback, so each request gets the same 20 MB body without a reply being queued
    // for every iteration.
    service.set_fallback({.body = bench_package_bytes(bytes), .content_type = "application/gzip"});
    auto client = qv::HttpsClient::create(qv::HttpLimits{.stall = std::chrono::seconds(60)});
    if (!client) return state.SkipWithError("no client");
    for (auto _ : state) {
        // Truncated on each pass, so a download starts from an empty file. This function owns the
        // descriptor and closes it before looking at the reply, so the error return does not leak
        // it.
        const int fd = ::open((dir / "pkg").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto reply = client->get_to_file(service.url() + "/pkg.tar.gz", {}, fd, qv::shell::kUpdatePackageMaxBytes);
        ::close(fd);
        // A short body also counts as a failure, since the throughput below assumes the full size
        // on each pass.
        if (!reply || reply->bytes != bytes) return state.SkipWithError("the download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DownloadUpdatePackage)->Unit(benchmark::kMillisecond);

static void BM_UnpackAndSwapUpdate(benchmark::State& state) {
    qv::test::TempDir dir("bench-install");
    auto entries = qv::test::program_entries("bench");
    // Ten model files of 5 MB each, 50 MB in all, added to the small program entries.
    for (int i = 0; i < 10; ++i)
        entries.push_back(
            {.path = fmt::format("resources/models/part-{}.bin", i), .data = bench_package_bytes(5u << 20)});
    if (!qv::write_file_atomic(dir / "pkg.tar.gz", qv::test::tar_gz(entries), 0600, qv::FileSync::Unsynced))
        return state.SkipWithError("cannot write the package");
    const auto app = dir / "app";
    // The swap needs an installed folder to replace; on the first pass it is an empty one.
    std::filesystem::create_directories(app);
    for (auto _ : state) {
        if (auto done = qv::shell::install_update_package(dir / "pkg.tar.gz", app); !done)
            return state.SkipWithError(done.error().message().c_str());
        state.PauseTiming();
        // Clears the folder beside the app that bears the previous copy's suffix, so each pass
        // starts alike and old copies do not fill the disk. It is not timed.
        std::filesystem::remove_all(qv::shell::update_sibling(app, ".previous"));
        state.ResumeTiming();
    }
    // Counts the 50 MB of model files only, before compression; the program entries are left out.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (50u << 20)));
}
BENCHMARK(BM_UnpackAndSwapUpdate)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
