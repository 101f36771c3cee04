// The live repairs' costs that grow with the meeting: a 34 s stretch of buffered audio read back
// from a two-hour buffer (72,000 chunks of 100 ms, as the capture writes them), with the kept
// chunk index warm, while the buffer keeps writing, from a cold index, and from a fresh listing
// for comparison; one gap repair call that finds no place to repair among 2,000 stored rows; and
// how long a gap rescue holds the audio loop's turn, decoding on the loop as it once did and
// handed to the rescue worker as now, with the tiny whisper model on 31 s of stored audio (its
// random weights decode to the token limit at every fallback temperature, as in the meetings
// where the stall was seen).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "session/app_state.h"
#include "session/live_gap_repair.h"
#include "session/live_gap_rescue.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"
#include "transcription/audio_range.h"
#include "transcription/engine.h"

namespace {

namespace fs = std::filesystem;
using qv::transcription::AudioBufferManager;

constexpr std::size_t kChunkSamples = 1600;   // 100 ms
constexpr std::size_t kTwoHourChunks = 72'000;
constexpr double kWindowS = 34.0;

// One two-hour buffer for every range benchmark; written once, removed at exit.
struct BenchFolder {
    fs::path path_ = fs::temp_directory_path() / ("qv-bench-range-" + qv::new_uuid_v4());
    BenchFolder() { fs::create_directories(path_); }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
};

struct TwoHourBuffer {
    BenchFolder dir;
    std::string id = qv::new_uuid_v4();
    AudioBufferManager buffer{dir.path()};
    std::size_t chunks = 0;
    double timeline() const { return static_cast<double>(chunks) / 10.0; }

    TwoHourBuffer() {
        qv::set_log_to_stderr(false);
        (void)buffer.start_session(id);
        for (std::size_t i = 0; i < kTwoHourChunks; ++i) append();
    }
    void append() {
        static const std::vector<float> chunk(kChunkSamples, 0.01f);
        buffer.save_chunk(chunk, timeline());
        ++chunks;
    }
    fs::path folder() const { return dir.path() / "audio_buffer" / id; }
    static TwoHourBuffer& get() {
        static TwoHourBuffer b;
        return b;
    }
};

// The window the gap repair reads in a long meeting: near the newest audio.
double window_start(const TwoHourBuffer& b) { return b.timeline() - 60.0; }

void expect_full_window(benchmark::State& state, const qv::Result<qv::transcription::BufferedAudio>& got) {
    // Chunk starts are decimals: the cut may move by a sample.
    const auto want = static_cast<std::ptrdiff_t>(kWindowS * 16000.0);
    if (!got || std::abs(static_cast<std::ptrdiff_t>(got->samples.size()) - want) > 2)
        state.SkipWithError("the window did not come back whole");
}

void BM_RangeKeptIndex(benchmark::State& state) {
    auto& b = TwoHourBuffer::get();
    (void)qv::transcription::load_live_session_audio_range(b.dir.path(), b.id, 0.0, 1.0);   // warm
    for (auto _ : state) {
        auto got = qv::transcription::load_live_session_audio_range(b.dir.path(), b.id, window_start(b),
                                                                    window_start(b) + kWindowS);
        expect_full_window(state, got);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_RangeKeptIndex)->Unit(benchmark::kMillisecond);

// A chunk arrives between two reads, as while recording.
void BM_RangeKeptIndexWhileRecording(benchmark::State& state) {
    auto& b = TwoHourBuffer::get();
    for (auto _ : state) {
        state.PauseTiming();
        b.append();
        state.ResumeTiming();
        auto got = qv::transcription::load_live_session_audio_range(b.dir.path(), b.id, window_start(b),
                                                                    window_start(b) + kWindowS);
        expect_full_window(state, got);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_RangeKeptIndexWhileRecording)->Unit(benchmark::kMillisecond);

// The first read after the buffer (re)started the folder: the index is built from a listing.
void BM_RangeColdIndex(benchmark::State& state) {
    auto& b = TwoHourBuffer::get();
    for (auto _ : state) {
        state.PauseTiming();
        qv::transcription::buffer_folder_started(b.folder());
        state.ResumeTiming();
        auto got = qv::transcription::load_live_session_audio_range(b.dir.path(), b.id, window_start(b),
                                                                    window_start(b) + kWindowS);
        expect_full_window(state, got);
    }
}
BENCHMARK(BM_RangeColdIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

// A fresh listing and every ".meta" read on each call: what the index saves.
void BM_RangeFreshListing(benchmark::State& state) {
    auto& b = TwoHourBuffer::get();
    for (auto _ : state) {
        auto got = qv::transcription::load_session_audio_range_uncached(b.folder(), window_start(b),
                                                                        window_start(b) + kWindowS);
        expect_full_window(state, got);
    }
}
BENCHMARK(BM_RangeFreshListing)->Unit(benchmark::kMillisecond)->Iterations(5);

// A session of its own in a fresh data folder with the application state over it.
struct BenchSession {
    qv::test::TempDir dir;
    std::unique_ptr<qv::session::AppState> app;
    std::string sid = qv::new_uuid_v4();

    explicit BenchSession(const char* name) : dir(name) {
        qv::set_log_to_stderr(false);
        auto db = qv::db::Database::open(dir.path());
        if (!db) return;
        app = std::make_unique<qv::session::AppState>(
            qv::session::AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path()});
        (void)qv::db::create_session(app->db, sid, std::nullopt);
    }
};

// 2,000 system rows of alternating speakers with short pauses: no gap, no continuation.
struct TwoThousandRows : BenchSession {
    TwoThousandRows() : BenchSession("bench-gap") {
        if (!app) return;
        for (int i = 0; i < 2000; ++i) {
            const std::int32_t speaker = 1 + i % 2;
            (void)qv::db::insert_segment(app->db, {.session_id = sid,
                                                   .sequence_number = i + 1,
                                                   .speaker = "Speaker " + std::to_string(speaker),
                                                   .speaker_index = speaker,
                                                   .text = "We went over the numbers for the next quarter again.",
                                                   .start_time = 4.0 * i,
                                                   .end_time = 4.0 * i + 3.5,
                                                   .audio_source = "system"});
        }
    }
};

void BM_GapRepairWithoutCandidate(benchmark::State& state) {
    TwoThousandRows rows;
    if (!rows.app) return state.SkipWithError("database");
    qv::test::ScriptedState script;
    qv::transcription::TranscriptionEngine engine(std::make_unique<qv::test::ScriptedContext>(script));
    const qv::session::GapSpanServices services{.build = [](auto, auto) {
        return std::vector<qv::transcription::FullDecodeGapSpan>{};
    }};
    for (auto _ : state) {
        const auto stored = qv::session::run_live_gap_repair(*rows.app, nullptr, rows.sid, engine, services);
        benchmark::DoNotOptimize(stored);
    }
    if (!script.calls.empty()) state.SkipWithError("decoded without a candidate");
}
BENCHMARK(BM_GapRepairWithoutCandidate)->Unit(benchmark::kMillisecond);

// A pause of 25 s between two rows of one speaker, over 31 s of stored audio: the place the
// rescue re-decodes, from the first row's end - 2 s to the second's end + 2 s.
struct GapPlace : BenchSession {
    std::optional<qv::transcription::TranscriptionEngine> engine;

    GapPlace() : BenchSession("bench-rescue") {
        if (!app) return;
        AudioBufferManager buffer(dir.path());
        (void)buffer.start_session(sid);
        const auto speech = qv::test::read_wav_pcm16(qv::test::speech_wav());
        if (speech.empty()) return;
        for (std::size_t at = 0; at < 31 * 16000; at += kChunkSamples) {
            std::vector<float> chunk(kChunkSamples);
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = speech[(at + i) % speech.size()];
            buffer.save_chunk(chunk, static_cast<double>(at) / 16000.0);
        }
        auto loaded = qv::transcription::TranscriptionEngine::load(qv::test::tiny_whisper_model().string());
        if (loaded) engine.emplace(std::move(*loaded));
    }
    // The two rows again and the place untried, as before every repetition.
    void reset() {
        (void)qv::db::delete_segments_for_session(app->db, sid);
        for (const auto& [seq, start] : {std::pair{1, 0.0}, std::pair{2, 27.0}})
            (void)qv::db::insert_segment(app->db, {.session_id = sid,
                                                   .sequence_number = seq,
                                                   .speaker = "Speaker 1",
                                                   .speaker_index = 1,
                                                   .text = "We went over the numbers.",
                                                   .start_time = start + 0.0,
                                                   .end_time = start + 2.0,
                                                   .audio_source = "system"});
        app->live_gap_repair.with([](qv::session::LiveGapRepairState& m) { m.attempts.clear(); });
    }
};

// Arg 0: the decode on the loop's turn (run_live_gap_repair); 1: the turn hands it to the
// worker (live_gap_repair_turn), whose decode runs untimed before the next repetition.
void BM_LoopTurnHeldByAGapRescue(benchmark::State& state) {
    GapPlace place;
    if (!place.app || !place.engine) return state.SkipWithError("no tiny whisper model or speech");
    const auto services = qv::session::GapSpanServices::full_decode();
    const bool worker = state.range(0) == 1;
    std::size_t decodes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        place.reset();
        const auto before = place.engine->call_count();
        state.ResumeTiming();
        if (worker) qv::session::live_gap_repair_turn(*place.app, nullptr, place.sid, *place.engine, services);
        else qv::session::run_live_gap_repair(*place.app, nullptr, place.sid, *place.engine, services);
        state.PauseTiming();
        auto rescue = place.app->live_gap_repair.with([](qv::session::LiveGapRepairState& m) { return m.rescue; });
        if (rescue) {
            while (rescue->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (auto done = rescue->take(); done && done->segments) ++decodes;
        } else if (place.engine->call_count() > before) {
            ++decodes;
        }
        state.ResumeTiming();
    }
    if (decodes == 0) state.SkipWithError("no rescue decoded");
    state.counters["rescue_decodes"] = static_cast<double>(decodes);
    (void)qv::session::finish_live_gap_repair(*place.app, nullptr, place.sid, services);
}
BENCHMARK(BM_LoopTurnHeldByAGapRescue)->ArgName("worker")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

// For comparison: reading the same rows whole.
void BM_WholeRowSnapshot(benchmark::State& state) {
    TwoThousandRows rows;
    if (!rows.app) return state.SkipWithError("database");
    for (auto _ : state) {
        auto got = qv::db::get_segments(rows.app->db, rows.sid);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_WholeRowSnapshot)->Unit(benchmark::kMillisecond);

// The outline read the repair's search starts with.
void BM_OutlineRowSnapshot(benchmark::State& state) {
    TwoThousandRows rows;
    if (!rows.app) return state.SkipWithError("database");
    for (auto _ : state) {
        auto got = qv::db::get_segment_outlines(rows.app->db, rows.sid);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_OutlineRowSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
