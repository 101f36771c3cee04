/*
 * Measures two costs with Google Benchmark: decoding the test speech through the transcription
 * engine, and writing or loading an hour of buffered audio. The decode benchmarks pick a model and
 * share one helper, which loads the engine and times repeated decodes of the same samples. The
 * buffer benchmarks save equal chunks into a temporary session folder; the write one times the
 * saves, the load one times reading that session back. A missing model, missing speech or failed
 * setup marks the benchmark as skipped with a message.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/log.h"
#include "core/uuid.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "transcription/model_manager.h"

namespace {

namespace fs = std::filesystem;
using qv::transcription::AudioBufferManager;
using qv::transcription::TranscriptionEngine;

// A fresh folder under the system temporary folder, removed when dropped.
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-bench-buffer-XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. On failure
        // path_ stays empty and the destructor removes nothing.
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~BenchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Decodes the test speech once per iteration; the counter is seconds of audio per second of
// decoding (the inverse of the real-time factor). Thread count follows the processors the
// process may use, so run under `taskset -c 0,1` for the two-thread figure.
void bench_decode(benchmark::State& state, const fs::path& model) {
    qv::set_log_to_stderr(false);
    auto pcm = qv::test::read_wav_pcm16(qv::test::speech_wav());
    if (pcm.empty()) return state.SkipWithError("no test speech; run scripts/make-test-data.sh");
    auto engine = TranscriptionEngine::load(model.string());
    if (!engine) return state.SkipWithError(engine.error().message().c_str());
    // One untimed decode reports a failure here and keeps first-call costs out of the figures; the
    // timed loop does not check its results.
    if (!engine->transcribe_with_prompt(pcm, std::nullopt, 0.0)) return state.SkipWithError("decode failed");
    for (auto _ : state) benchmark::DoNotOptimize(engine->transcribe_with_prompt(pcm, std::nullopt, 0.0));
    double audio_s = static_cast<double>(pcm.size()) / 16000.0;
    // The library multiplies this by the iterations and divides by elapsed time: 10 s of audio
    // decoded in 2 s gives 5.
    state.counters["audio_s_per_s"] = benchmark::Counter(audio_s, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = qv::transcription::whisper_thread_count(qv::transcription::available_parallelism());
}

void BM_DecodeTinyRandomModel(benchmark::State& state) {
    if (!fs::exists(qv::test::tiny_whisper_model())) return state.SkipWithError("no tiny model");
    bench_decode(state, qv::test::tiny_whisper_model());
}
// Wall-clock time sets the rate, because the main thread's processor time would miss work done on
// other decoding threads.
BENCHMARK(BM_DecodeTinyRandomModel)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_DecodeRealModel(benchmark::State& state) {
    auto app = qv::app_data_dir();
    auto places = qv::transcription::default_model_search_dirs();
    if (app) places.insert(places.begin(), *app / "models");
    BenchDir scratch;   // searched as the app folder, so the user's folder is not created
    auto model = qv::transcription::ModelManager(scratch.path(), places).get_best_model();
    if (!model) return state.SkipWithError("no real whisper model installed");
    bench_decode(state, *model);
}
BENCHMARK(BM_DecodeRealModel)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One hour of audio in chunks of state.range(0) milliseconds (7: a microphone that hands over
// about 140 chunks a second).
void BM_WriteOneHourOfChunks(benchmark::State& state) {
    const auto chunk_ms = static_cast<std::size_t>(state.range(0));
    // Integer division drops a partial last chunk: 7 ms gives 514285 chunks, 5 ms short of the
    // hour.
    const std::size_t chunks = 3600 * 1000 / chunk_ms;
    // 16 samples per millisecond is 16 kHz, so a 7 ms chunk holds 112 floats.
    std::vector<float> samples(16 * chunk_ms, 0.25f);
    for (auto _ : state) {
        state.PauseTiming();
        {
            BenchDir dir;
            AudioBufferManager buffer(dir.path());
            if (!buffer.start_session(qv::new_uuid_v4())) return state.SkipWithError("start_session failed");
            state.ResumeTiming();
            for (std::size_t i = 0; i < chunks; ++i)
                if (!buffer.save_chunk(samples, static_cast<double>(i * chunk_ms) / 1000.0))
                    return state.SkipWithError("save_chunk failed");
            // Paused before the scope closes, so destroying the buffer and then deleting its
            // folder stay untimed.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    // Counts float bytes in memory, not file sizes: 514285 chunks of 112 samples make 230,399,680
    // bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * samples.size() * 4));
}
BENCHMARK(BM_WriteOneHourOfChunks)->Arg(7)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadOneHourOfChunks(benchmark::State& state) {
    const auto chunk_ms = static_cast<std::size_t>(state.range(0));
    const std::size_t chunks = 3600 * 1000 / chunk_ms;
    std::vector<float> samples(16 * chunk_ms, 0.25f);
    BenchDir dir;
    AudioBufferManager buffer(dir.path());
    std::string id = qv::new_uuid_v4();
    if (!buffer.start_session(id)) return state.SkipWithError("start_session failed");
    for (std::size_t i = 0; i < chunks; ++i) buffer.save_chunk(samples, static_cast<double>(i * chunk_ms) / 1000.0);
    auto loaded = AudioBufferManager::load_audio_from_dir(buffer.base() / id);
    // Checked once before timing: 7 ms chunks must load as 57,599,920 samples.
    if (!loaded || loaded->size() != chunks * samples.size()) return state.SkipWithError("load returned wrong audio");
    // The check above has already read these files, so timed loads may come from the page cache
    // rather than the disk.
    for (auto _ : state) benchmark::DoNotOptimize(AudioBufferManager::load_audio_from_dir(buffer.base() / id));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * samples.size() * 4));
}
BENCHMARK(BM_LoadOneHourOfChunks)->Arg(7)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
