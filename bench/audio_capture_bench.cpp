// Capture costs: how long a helper's write takes to reach the consumer as a chunk, what the
// system-audio helper costs in CPU per minute of audio, and the in-process microphone's
// conversion cost.
//
// The latency benchmark runs this program a second time as the fake helper (QV_BENCH_STAMP_WRITER
// set): it writes 20 ms blocks every 20 ms, each starting with its write time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audio/capture_mic.h"
#include "audio/capture_pipe.h"
#include "core/process.h"
#include "stamp_writer.h"

namespace {

using namespace std::chrono_literals;
using qv::bench::now_ns;
using qv::bench::percentile;

constexpr std::size_t kBlockSamples = 320;   // 20 ms
constexpr int kBlocks = 250;                 // 5 s

// From the helper's write to the chunk in the consumer's hand.
void BM_PipeLatency(benchmark::State& state) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("QV_BENCH_STAMP_WRITER", "1", 1);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        auto started = qv::audio::SystemAudioCapture::start(self);
        if (!started) return state.SkipWithError(started.error().message().c_str());
        std::vector<std::int16_t> stream;
        std::size_t next_block = 0;
        while (auto chunk = started->first.recv()) {
            const std::int64_t arrived = now_ns();
            stream.insert(stream.end(), chunk->begin(), chunk->end());
            // Every block completed by this chunk arrived now.
            for (; (next_block + 1) * kBlockSamples <= stream.size(); ++next_block) {
                std::int64_t stamp;
                std::memcpy(&stamp, stream.data() + next_block * kBlockSamples, sizeof stamp);
                latencies_ms.push_back(static_cast<double>(arrived - stamp) / 1e6);
            }
        }
        if (next_block != kBlocks) return state.SkipWithError("blocks went missing");
    }
    ::unsetenv("QV_BENCH_STAMP_WRITER");
    state.counters["median_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_PipeLatency)->Iterations(2)->Unit(benchmark::kSecond);

// loopgrab against the sound server of PULSE_SERVER, recording 20 s of its default monitor.
void BM_LoopgrabCpu(benchmark::State& state) {
    if (std::getenv("PULSE_SERVER") == nullptr) return state.SkipWithError("PULSE_SERVER unset: no sound server");
    constexpr double kAudioSeconds = 20.0;
    double cpu_s = 0, audio_s = 0;
    for (auto _ : state) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_CHILDREN, &before);
        auto proc = qv::Process::spawn({.argv = {QV_LOOPGRAB_PATH}, .stderr_mode = qv::Stdio::Null});
        if (!proc) return state.SkipWithError(proc.error().message().c_str());
        std::size_t bytes = 0;
        char buf[8192];
        while (bytes < static_cast<std::size_t>(kAudioSeconds * 16000 * 2)) {
            ssize_t n = ::read(proc->stdout_fd(), buf, sizeof buf);
            if (n <= 0) return state.SkipWithError("loopgrab ended early");
            bytes += static_cast<std::size_t>(n);
        }
        proc->signal(SIGTERM);
        proc->wait();
        ::getrusage(RUSAGE_CHILDREN, &after);
        auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
        cpu_s += secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
        audio_s += static_cast<double>(bytes) / 32000.0;
    }
    state.counters["cpu_ms_per_audio_min"] = cpu_s / audio_s * 60.0 * 1000.0;
}
BENCHMARK(BM_LoopgrabCpu)->Iterations(1)->Unit(benchmark::kSecond);

// The in-process microphone's work per device buffer: 10 ms of 48 kHz stereo to 16 kHz mono.
void BM_MicChunker48kStereo(benchmark::State& state) {
    qv::audio::MicChunker mic(2, 48000);
    std::vector<std::int16_t> buffer(960);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::int16_t>((i * 97) % 2000 - 1000);
    if (mic.process_i16(buffer).size() != 160) return state.SkipWithError("wrong output size");
    for (auto _ : state) benchmark::DoNotOptimize(mic.process_i16(buffer));
    state.counters["audio_s_per_s"] = benchmark::Counter(0.010, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MicChunker48kStereo);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QV_BENCH_STAMP_WRITER") != nullptr) return qv::bench::run_stamp_writer(kBlockSamples, kBlocks, 20ms);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
