// The streaming diarizer over the two-minute test conversation (make test-data), with the
// stand-ins: the energy segmentation model and the voice embedding model. Their networks are
// tiny, so the figures are our own work plus the runtime's per-call cost, not a real model's.
//
//   BM_ThreadConversation   the "diarization" thread end to end: separation quality (diarization
//                           error rate with a 0.5 s collar, overall and after the first 30 s) and
//                           CPU per minute of audio, of the thread and of the whole process (the
//                           runtime's worker threads do part of each run and spin after it)
//   BM_ConversationLabels   the streaming and the final labels of the same conversation, the
//                           final re-pass run over rows that span the streaming utterances: the
//                           error rate of each with its missed, false-alarm and confusion time,
//                           and how far the rows reach past the speech of their turns
//   BM_StepsConversation    the diarizer stepped directly: p95 and worst step time, and the CPU
//                           per minute of audio split into segmentation runs, embedding
//                           extractions and the rest (our own code), from the calls counted and
//                           their cost measured alone
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "diarization/streaming/diarization_thread.h"
#include "diarization/streaming/streaming_diarizer.h"
#include "repass/conversation_labels.h"
#include "support/diarization_score.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace {

using namespace qv::diarization;

constexpr double kRate = 16000.0;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

std::optional<StreamingDiarizer> bench_diarizer() {
    auto d = StreamingDiarizer::create(qv::test::segmentation_energy_model(), qv::test::voices_embedding_model());
    if (!d) return std::nullopt;
    d->rolling_buffer.session_start = std::chrono::steady_clock::now();
    return std::move(*d);
}

struct Conversation {
    std::vector<float> pcm;
    std::vector<qv::test::SpeakerTurn> truth;
    double minutes() const { return static_cast<double>(pcm.size()) / kRate / 60.0; }
};

const Conversation& conversation() {
    static const Conversation c = [] {
        Conversation out;
        out.pcm = qv::test::read_wav_pcm16(qv::test::conversation_wav());
        if (auto t = qv::test::read_speaker_turns(qv::test::conversation_truth())) out.truth = std::move(*t);
        return out;
    }();
    return c;
}

void BM_ThreadConversation(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto& conv = conversation();
    if (conv.pcm.empty() || conv.truth.empty()) return state.SkipWithError("no conversation (make test-data)");
    double der = 0, der_settled = 0, thread_cpu = 0, process_cpu = 0, wall = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        auto [audio_tx, audio_rx] = qv::make_channel<std::vector<float>>();
        auto [link_tx, link_rx] = qv::make_channel<PeopleLink>();
        auto [change_tx, change_rx] = qv::make_channel<ChangePoint>();
        auto [frame_tx, frame_rx] = qv::make_channel<std::vector<TimedPyannoteFrame>>();
        auto [event_tx, event_rx] = qv::make_channel<SpeakerEvent>();
        auto [snap_tx, snap_rx] = qv::make_channel<CentroidSnapshot>();
        // The audio loop's chunks: 0.1 s.
        for (std::size_t at = 0; at < conv.pcm.size(); at += 1600)
            audio_tx.send({conv.pcm.begin() + static_cast<std::ptrdiff_t>(at),
                           conv.pcm.begin() + static_cast<std::ptrdiff_t>(std::min(conv.pcm.size(), at + 1600))});
        audio_tx.reset();
        DiarizationThreadSetup setup{.audio = std::move(audio_rx),
                                     .people_links = std::move(link_rx),
                                     .change_points = std::move(change_tx),
                                     .frames = std::move(frame_tx),
                                     .events = std::move(event_tx),
                                     .centroids = std::move(snap_tx),
                                     .segmentation_model = qv::test::segmentation_energy_model(),
                                     .embedding_model = qv::test::voices_embedding_model(),
                                     .session_id = "bench",
                                     .session_start = std::chrono::steady_clock::now()};
        double cpu = 0;
        const double process_before = process_cpu_s();
        const auto started = std::chrono::steady_clock::now();
        std::thread([&] {
            const double before = thread_cpu_s();
            run_diarization_thread(std::move(setup));
            cpu = thread_cpu_s() - before;
        }).join();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        process_cpu = process_cpu_s() - process_before;
        thread_cpu = cpu;

        std::vector<qv::test::SpeakerTurn> hypothesis;
        while (auto e = event_rx.try_recv()) hypothesis.push_back({e->start, e->end, std::to_string(e->speaker), ""});
        events = hypothesis.size();
        der = qv::test::diarization_error_rate(conv.truth, hypothesis).rate();
        der_settled = qv::test::diarization_error_rate(conv.truth, hypothesis, {.from_s = 30.0}).rate();
    }
    if (events == 0) return state.SkipWithError("no speaker events");
    state.counters["der_pct"] = der * 100.0;
    state.counters["der_after_30s_pct"] = der_settled * 100.0;
    state.counters["events"] = static_cast<double>(events);
    state.counters["thread_cpu_s_per_min"] = thread_cpu / conv.minutes();
    state.counters["process_cpu_s_per_min"] = process_cpu / conv.minutes();
    state.counters["wall_s_per_min"] = wall / conv.minutes();
}
BENCHMARK(BM_ThreadConversation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConversationLabels(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    std::optional<qv::test::ConversationLabels> run;
    for (auto _ : state) {
        qv::test::TempDir dir{"bench-der"};
        auto got = qv::test::label_conversation(dir.path());
        if (!got) return state.SkipWithError(got.error().message().c_str());
        run = std::move(*got);
    }
    const auto put = [&](const char* name, const qv::test::DerScore& s) {
        const std::string n(name);
        state.counters[n + "_der_pct"] = s.rate() * 100.0;
        state.counters[n + "_missed_s"] = s.missed_s;
        state.counters[n + "_false_alarm_s"] = s.false_alarm_s;
        state.counters[n + "_confusion_s"] = s.confusion_s;
    };
    put("streaming", run->streaming_score);
    put("final", run->final_score);
    state.counters["scored_s"] = run->final_score.scored_s;
    state.counters["rows"] = static_cast<double>(run->rows);
    // A row's end past its turn's last sound is false alarm beyond the 0.5 s collar.
    double after_max = 0, after_sum = 0, before_max = 0;
    const auto overhangs = qv::test::row_overhangs(run->truth, run->final_turns);
    for (const auto& o : overhangs) {
        after_max = std::max(after_max, o.after);
        after_sum += o.after;
        before_max = std::max(before_max, o.before);
    }
    state.counters["row_end_past_speech_max_s"] = after_max;
    state.counters["row_end_past_speech_mean_s"] = overhangs.empty() ? 0.0 : after_sum / static_cast<double>(overhangs.size());
    state.counters["row_start_before_speech_max_s"] = before_max;
}
BENCHMARK(BM_ConversationLabels)->Unit(benchmark::kMillisecond)->Iterations(1);

// CPU of `n` calls of `fn`, (thread, process), per call.
template <class F>
std::pair<double, double> cpu_per_call(int n, F&& fn) {
    const double t0 = thread_cpu_s(), p0 = process_cpu_s();
    for (int i = 0; i < n; ++i) fn();
    return {(thread_cpu_s() - t0) / n, (process_cpu_s() - p0) / n};
}

void BM_StepsConversation(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto& conv = conversation();
    if (conv.pcm.empty()) return state.SkipWithError("no conversation (make test-data)");
    std::vector<double> step_ms;
    double thread_cpu = 0, process_cpu = 0;
    std::uint64_t seg_calls = 0, emb_calls = 0;
    std::optional<StreamingDiarizer> d;
    for (auto _ : state) {
        state.PauseTiming();
        d = bench_diarizer();
        if (!d) return state.SkipWithError("stand-ins missing (make test-data)");
        step_ms.clear();
        state.ResumeTiming();
        const double t0 = thread_cpu_s(), p0 = process_cpu_s();
        const std::span<const float> pcm(conv.pcm);
        for (std::size_t at = 0; at + kDiarizerStepSamples <= pcm.size(); at += kDiarizerStepSamples) {
            const auto started = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(d->process_step(pcm.subspan(at, kDiarizerStepSamples)));
            const auto took = std::chrono::steady_clock::now() - started;
            step_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
            d->outgoing_change_points.clear();
            d->outgoing_frames.clear();
            d->outgoing_fingerprints.clear();
        }
        thread_cpu = thread_cpu_s() - t0;
        process_cpu = process_cpu_s() - p0;
        seg_calls = d->segmentation.call_count();
        emb_calls = d->embedding_model.calls();
    }
    std::sort(step_ms.begin(), step_ms.end());
    const double minutes = conv.minutes();
    state.counters["p95_step_ms"] = step_ms[step_ms.size() * 95 / 100];
    state.counters["max_step_ms"] = step_ms.back();
    state.counters["thread_cpu_s_per_min"] = thread_cpu / minutes;
    state.counters["process_cpu_s_per_min"] = process_cpu / minutes;

    // Each part alone, as often as the run called it.
    const auto window = std::span<const float>(conv.pcm).subspan(20 * 16000, RollingBuffer::kSamples);
    const auto speech = std::span<const float>(conv.pcm).subspan(2 * 16000, 32000);
    const auto seg = cpu_per_call(50, [&] { benchmark::DoNotOptimize(d->segmentation.run(window)); });
    const auto emb = cpu_per_call(50, [&] { benchmark::DoNotOptimize(d->embedding_model.extract(speech)); });
    const double seg_per_min = static_cast<double>(seg_calls) / minutes;
    const double emb_per_min = static_cast<double>(emb_calls) / minutes;
    state.counters["seg_calls_per_min"] = seg_per_min;
    state.counters["emb_calls_per_min"] = emb_per_min;
    state.counters["seg_thread_cpu_s_per_min"] = seg_per_min * seg.first;
    state.counters["emb_thread_cpu_s_per_min"] = emb_per_min * emb.first;
    state.counters["own_thread_cpu_s_per_min"] =
        thread_cpu / minutes - seg_per_min * seg.first - emb_per_min * emb.first;
    state.counters["seg_process_cpu_s_per_min"] = seg_per_min * seg.second;
    state.counters["emb_process_cpu_s_per_min"] = emb_per_min * emb.second;
    state.counters["own_process_cpu_s_per_min"] =
        process_cpu / minutes - seg_per_min * seg.second - emb_per_min * emb.second;
}
BENCHMARK(BM_StepsConversation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
