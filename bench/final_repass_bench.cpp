// The final re-pass's session driver over a one-hour meeting: 1,500 system rows with their
// tokens in a real listener.db, an hour of audio in the session buffer, a scripted recogniser
// whose whole decode re-words every fourth row and hears two of three rows the live decode lost
// (every tenth), and a fixed clustering result. What is timed is the re-pass without whisper: reading the
// audio, the wait for rows, atomization, the reconciliation's writes, the clean-ups and the
// clustering rows. Then the whole decode of the two-minute conversation with the tiny model,
// whose counter is the inverse of the real-time factor (run under `taskset -c 0,1` for the
// two-thread figure).
#include <benchmark/benchmark.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "diarization/segment_row.h"
#include "repass/session_driver.h"
#include "support/full_decode_session.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "transcription/segment_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr double kHourSecs = 3600.0;
// Row slots of the live decode; every tenth was lost, which leaves 1,500 stored rows.
constexpr std::size_t kSlots = 1667;
constexpr double kTerminalSecs = 36.0;   // the 24 s and 12 s slices at the end

// The synthetic hour: five words a row on average, so rows never overlap.
const test::FullDecodeSession& one_hour_session() {
    static const auto session = test::synthetic_full_decode_session(kSlots, kHourSecs, kSlots * 5, 10);
    return session;
}

// The decoded segments as the recogniser reports them (times in 10 ms units), without the words
// of every third lost row: neither decode heard those, so their gaps are decoded again.
std::vector<test::ScriptedSegment> scripted_whole_decode(const std::vector<transcription::Segment>& segments) {
    const double slot = kHourSecs / static_cast<double>(kSlots);
    const auto unheard = [&](double t) { return static_cast<std::size_t>(t / slot) % 30 == 2; };
    const auto ticks = [](double s) { return static_cast<std::int64_t>(std::llround(s * 100.0)); };
    std::vector<test::ScriptedSegment> out;
    for (const auto& s : segments) {
        test::ScriptedSegment seg;
        for (const auto& t : s.tokens) {
            if (unheard(t.start)) continue;
            seg.text += t.text;
            seg.tokens.push_back({.text = t.text, .t0 = ticks(t.start), .t1 = ticks(t.end), .p = t.prob});
        }
        if (seg.tokens.empty()) continue;
        seg.t0 = seg.tokens.front().t0;
        seg.t1 = seg.tokens.back().t1;
        out.push_back(std::move(seg));
    }
    return out;
}

// A steady tone: audible everywhere, so every long gap is decoded again.
const std::vector<float>& one_hour_of_audio() {
    static const auto samples = [] {
        std::vector<float> out(static_cast<std::size_t>(kHourSecs * 16000.0));
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i % 16000) / 16000.0));
        return out;
    }();
    return samples;
}

// One session on disk: the rows and tokens, and the audio buffered and marked complete.
struct RepassFixture {
    test::TempDir dir{"bench-repass"};
    std::string id = new_uuid_v4();
    std::unique_ptr<db::Database> db;
    std::unique_ptr<transcription::AudioBufferManager> buffers;

    std::string prepare() {
        auto opened = db::Database::open(dir.path());
        if (!opened) return opened.error().message();
        db = std::make_unique<db::Database>(std::move(*opened));
        if (auto r = db::create_session(*db, id, "Bench"); !r) return r.error().message();
        const auto& s = one_hour_session();
        auto written = db->transaction([&]() -> Status {
            std::int32_t seq = 0;
            for (const auto& row : s.rows) {
                auto rid = db::insert_segment(*db, {.session_id = id, .sequence_number = ++seq,
                                                    .speaker = row.speaker_index < 0 ? "(pending)" : "Speaker 1",
                                                    .speaker_index = row.speaker_index, .text = row.text,
                                                    .start_time = row.start_time_seconds,
                                                    .end_time = row.end_time_seconds, .audio_source = "system"});
                if (!rid) return std::unexpected(rid.error());
                const auto tokens = transcription::to_decoded_tokens(s.stored.at(row.id));
                if (auto t = db::replace_segment_tokens(*db, id, *rid, tokens, "live"); !t) return t;
            }
            return {};
        });
        if (!written) return written.error().message();
        buffers = std::make_unique<transcription::AudioBufferManager>(dir.path());
        if (auto r = buffers->start_session(id); !r) return r.error().message();
        if (!buffers->save_chunk(one_hour_of_audio(), 0.0)) return "the audio was not saved";
        if (auto r = buffers->mark_session_complete(id, kHourSecs); !r) return r.error().message();
        return {};
    }
};

void BM_FinalRepassDriverOneHour(benchmark::State& state) {
    set_log_to_stderr(false);
    const auto model = test::test_data_dir() / "wespeaker-resnet34.onnx";
    if (!fs::exists(model)) return state.SkipWithError("no stand-in embedding model; run scripts/make-test-data.sh");
    const auto whole = scripted_whole_decode(one_hour_session().segments);
    const std::size_t whole_samples = one_hour_of_audio().size();

    double decoded_s = 0.0, coverage_s = 0.0, rows_clustered = 0.0, corrections = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        RepassFixture fixture;
        if (auto failed = fixture.prepare(); !failed.empty()) return state.SkipWithError(failed.c_str());
        test::ScriptedState engine_state;
        engine_state.generate = [&](std::span<const float> samples) {
            // Only the whole decode hears the meeting; the slices add nothing new.
            return samples.size() == whole_samples ? whole : std::vector<test::ScriptedSegment>{};
        };
        repass::SessionDriverServices services;
        services.whisper_model = fixture.dir / "models/ggml-large-v3-turbo.bin";
        services.load_engine = [&](const fs::path&) -> Result<transcription::TranscriptionEngine> {
            return transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(engine_state));
        };
        services.cluster = [&](diarization::EmbeddingModel&, std::span<const float>,
                               std::span<const diarization::SegmentRow> rows, const std::string&, double,
                               db::Database&) -> Result<repass::FinalRepassResult> {
            rows_clustered = static_cast<double>(rows.size());
            return repass::FinalRepassResult{3, {}, 0, {}, 0};
        };
        test::LogCapture log(true);
        state.ResumeTiming();

        auto result = repass::run_for_session(fixture.id, *fixture.buffers, *fixture.db, model, services);

        state.PauseTiming();
        if (!result) return state.SkipWithError(result.error().message().c_str());
        if (std::count(engine_state.sample_counts.begin(), engine_state.sample_counts.end(), whole_samples) != 1)
            return state.SkipWithError("the whole recording was not decoded exactly once");
        decoded_s = 0.0;
        for (std::size_t n : engine_state.sample_counts) decoded_s += static_cast<double>(n) / 16000.0;
        coverage_s = 0.0;
        const std::regex window(R"(\[full-decode-reconcile\] coverage focus decoded .* dur=([0-9.]+) .*)");
        for (const auto& line : log.lines()) {
            std::smatch m;
            if (std::regex_match(line, m, window)) coverage_s += std::stod(m[1]);
        }
        // The whole decode, the two terminal slices and the coverage windows: nothing else.
        if (decoded_s > kHourSecs + kTerminalSecs + coverage_s + 0.01)
            return state.SkipWithError("decoded more than the audio, the terminal slices and the coverage windows");
        const auto summary = log.lines_starting("[full-decode-reconcile] decoded_segments=");
        if (summary.size() != 1) return state.SkipWithError("no reconciliation summary");
        std::smatch m;
        if (std::regex_search(summary[0], m, std::regex(R"(patches_applied=(\d+) gap_spans_inserted=(\d+))")))
            corrections = std::stod(m[1]) + std::stod(m[2]);
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(one_hour_session().rows.size());
    state.counters["rows_clustered"] = rows_clustered;
    state.counters["corrections"] = corrections;
    state.counters["decoded_audio_s"] = decoded_s;
    state.counters["coverage_s"] = coverage_s;
    state.counters["s_per_hour"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FinalRepassDriverOneHour)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The reconciliation's whole decode with the tiny model, as the re-pass runs it (no prompt, one
// call over the whole recording).
void BM_FinalRepassWholeDecodeTinyModel(benchmark::State& state) {
    set_log_to_stderr(false);
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    if (pcm.empty()) return state.SkipWithError("no test conversation; run scripts/make-test-data.sh");
    auto engine = transcription::TranscriptionEngine::load(test::tiny_whisper_model().string());
    if (!engine) return state.SkipWithError(engine.error().message().c_str());
    std::size_t segments = 0;
    for (auto _ : state) {
        auto decoded = engine->transcribe_with_prompt(pcm, std::nullopt, 0.0);
        if (!decoded) return state.SkipWithError(decoded.error().message().c_str());
        segments = decoded->size();
    }
    const double audio_s = static_cast<double>(pcm.size()) / 16000.0;
    state.counters["audio_s"] = audio_s;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["threads"] = transcription::whisper_thread_count(transcription::available_parallelism());
    state.counters["audio_s_per_s"] = benchmark::Counter(audio_s, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FinalRepassWholeDecodeTinyModel)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
