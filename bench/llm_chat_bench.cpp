// The shared engine's streaming path against a loopback stand-in of the model server:
// time to the first "chat:token" through the engine versus the first byte of a bare `curl`
// request to the same server, and events per second over a 1,000-piece stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "core/events.h"
#include "llm/curl_request.h"
#include "llm/shared_engine.h"
#include "support/fake_llm_server.h"

using namespace qv::llm;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when the first event arrives and how many arrive in all. Name and payload are ignored, so
// an event of another kind would count as a token too; the thousand-piece run relies on getting
// one event per piece and none for the end of the stream.
struct FirstTokenSink final : qv::EventSink {
    std::optional<Clock::time_point> first;
    std::size_t events = 0;
    void deliver(std::string_view, std::string_view) override {
        if (!first) first = Clock::now();
        ++events;
    }
};

// Builds an event stream of `pieces` deltas plus the closing marker: stream_reply(1000) holds
// 1,001 chunks, of which 1,000 should reach a sink as events.
qv::test::FakeReply stream_reply(int pieces) {
    qv::test::FakeReply r{.content_type = "text/event-stream"};
    for (int i = 0; i < pieces; ++i) r.chunks.push_back(qv::test::sse_delta(" tok"));
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
}

}  // namespace

static void BM_FirstTokenThroughEngine(benchmark::State& state) {
    qv::test::FakeLlmServer srv;
    srv.answer_probes();
    srv.set_fallback(stream_reply(1));
    SharedLlmEngine engine;
    engine.install(LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    // This untimed request shows that the stream works and keeps any first-request cost out of the
    // measurements. It needs no sink, since just the result is tested.
    if (!engine.simple_chat_streaming("", "hi", 8, 0.f, nullptr)) return state.SkipWithError("stream failed");
    for (auto _ : state) {
        // A new sink for each iteration, because `first` is set once and then kept; a reused one
        // would hold a time earlier than t0.
        FirstTokenSink sink;
        auto t0 = Clock::now();
        auto r = engine.simple_chat_streaming("", "hi", 8, 0.f, &sink);
        if (!r || !sink.first) return state.SkipWithError("no token");
        // Time stops at the first event, not at the return: a token after 3 ms in a call lasting 5
        // ms counts as 3 ms.
        state.SetIterationTime(std::chrono::duration<double>(*sink.first - t0).count());
    }
}
BENCHMARK(BM_FirstTokenThroughEngine)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_FirstByteDirectCurl(benchmark::State& state) {
    qv::test::FakeLlmServer srv;
    srv.set_fallback(stream_reply(1));
    std::string url = srv.url() + "/v1/chat/completions";
    for (auto _ : state) {
        std::optional<Clock::time_point> first;
        auto t0 = Clock::now();
        // The request body goes in through stdin ("@-"), and --no-buffer makes curl pass output on
        // as it arrives, without which the first callback could come late.
        auto r = run_curl({.args = {"-s", "--no-buffer", "-X", "POST", "--data-binary", "@-", url},
                           .stdin_data = std::string(R"({"messages":[],"stream":true})"),
                           .capture_stderr = false,
                           .on_stdout = [&](std::string_view) {
                               // Output may come in several pieces; later ones must not move the
                               // time.
                               if (!first) first = Clock::now();
                           }});
        if (!r || !first) return state.SkipWithError("no reply");
        state.SetIterationTime(std::chrono::duration<double>(*first - t0).count());
    }
}
BENCHMARK(BM_FirstByteDirectCurl)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_StreamThousandPieces(benchmark::State& state) {
    qv::test::FakeLlmServer srv;
    srv.answer_probes();
    srv.set_fallback(stream_reply(1000));
    SharedLlmEngine engine;
    engine.install(LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    std::size_t events = 0;
    for (auto _ : state) {
        FirstTokenSink sink;
        auto r = engine.simple_chat_streaming("", "hi", 1000, 0.f, &sink);
        // The count must match exactly, so a lost or an extra event ends the run instead of
        // skewing the rate.
        if (!r || sink.events != 1000) return state.SkipWithError("stream incomplete");
        events += sink.events;
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamThousandPieces)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
