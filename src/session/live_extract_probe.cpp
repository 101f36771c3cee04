/*
 * Measures, while recording runs, how long a speaker-embedding model takes on successive 2 s
 * windows of stored session audio. The spawn function starts a worker thread that runs the probe
 * loop, and the loop loads its model once before it looks at any audio. A single position in
 * session seconds drives the loop: it moves on only after a window has been through the model, and
 * each kind of wait leaves it in place. Lag is therefore caught up window by window, not skipped.
 */
#include "session/live_extract_probe.h"

#include <system_error>

#include "core/clock.h"
#include "core/cpu.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "diarization/streaming/embedding_model.h"
#include "llm/llm_priority.h"
#include "session/session_workers.h"
#include "transcription/audio_range.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
namespace prio = llm::llm_priority;

// Waking twice a second is well inside the 2 s each window covers, so the probe keeps pace with live
// whenever the model does. The window stays in step with kProbeWindowSamples (2 s at 16 kHz).
constexpr auto kProbeIdle = 500ms;
constexpr double kProbeWindowS = 2.0;
// A window is taken once it has lain this long in the past, so its chunks are on disk.
constexpr double kProbeSettleS = 1.0;
// Change this together with kProbeWindowS: a 1.5 s window holds 24,000 samples at 16 kHz, which
// would fail the size check each time, and the loop would never get past its first window.
constexpr std::size_t kProbeWindowSamples = 32000;
// A line per 2 s window would be 1,800 lines an hour: the first five show the start-up latency,
// then every tenth (one line in 20 s) the trend.
constexpr std::size_t kProbeFirstLogged = 5;
constexpr std::size_t kProbeLogEvery = 10;

class ProbeSpeakerModel final : public ProbeEmbedder {
public:
    explicit ProbeSpeakerModel(diarization::EmbeddingModel model) : model_(std::move(model)) {}
    Result<std::vector<float>> extract(std::span<const float> samples) override { return model_.extract(samples); }

private:
    diarization::EmbeddingModel model_;
};

Result<std::unique_ptr<ProbeEmbedder>> probe_load_speaker_model(const std::filesystem::path& path) {
    auto model = diarization::EmbeddingModel::new_with_compute_units(
        path, diarization::ComputeUnits::CPUAndNeuralEngine, 2);
    if (!model) return std::unexpected(std::move(model.error()));
    return std::make_unique<ProbeSpeakerModel>(std::move(*model));
}

}  // namespace

bool live_extract_probe_switch_on(std::optional<std::string_view> value) {
    return value && (*value == "1" || iequals_ascii(*value, "true"));
}

void maybe_spawn_live_extract_probe(bool switched_on, SessionWorkers& workers, LiveExtractProbeArgs args,
                                    const Clock* clock) {
    if (!switched_on) return;
    try {
        // The thread owns its copy of the arguments but only borrows the clock, so a non-null
        // clock must outlive the thread.
        workers.spawn("live-extract-probe", [args = std::move(args), clock](std::stop_token stop) {
            set_thread_qos(kQosUtility);
            run_live_extract_probe(args, {.clock = clock}, stop);
        });
    } catch (const std::system_error& e) {
        qv::log("[live-extract-probe] thread not started: {}", e.what());
    }
}

LiveExtractProbeReport run_live_extract_probe(const LiveExtractProbeArgs& args, const LiveExtractProbeSeams& seams,
                                              std::stop_token stop) {
    qv::log("[live-extract-probe] starting (CPU, measure-only) session={}", truncate_utf8(args.session_id, 8));
    auto model = seams.load_model ? seams.load_model(args.model_path) : probe_load_speaker_model(args.model_path);
    if (!model) {
        qv::log("[live-extract-probe] model load failed: {} — probe off", model.error().describe());
        // The empty report looks the same as one from a recording that ended before its first
        // window; only the log tells them apart.
        return {};
    }
    const Clock& clock = seams.clock ? *seams.clock : SystemClock::instance();
    auto idle = [&] {
        if (seams.sleep) seams.sleep(kProbeIdle);
        else (void)sleep_unless_stopped(stop, kProbeIdle);
    };

    LiveExtractProbeReport report;
    // Starts at the session's beginning, not at the present, so a model that is ready 10 s into
    // the session shows a lag of about 10 s on its first window.
    double t = 0.0;
    while (prio::RECORDING_ACTIVE.load(std::memory_order_acquire) && !stop.stop_requested()) {
        if (prio::background_blocked()) {
            idle();
            continue;
        }
        const double elapsed = std::chrono::duration<double>(clock.steady_now() - args.session_start).count();
        // With t = 4 the window 4 to 6 is taken once 7 s have elapsed.
        if (t + kProbeWindowS + kProbeSettleS > elapsed) {
            idle();
            continue;
        }
        auto window = transcription::load_live_session_audio_range(args.app_data_dir, args.session_id, t,
                                                                   t + kProbeWindowS);
        // A failed or short read is tried again at the same t after the wait. The size check also
        // guards the first() call below, which needs at least that many samples.
        if (!window || window->samples.size() < kProbeWindowSamples) {
            idle();
            continue;
        }
        // Counted from the window's start, so it is at least 3 s even when the probe keeps pace.
        const double behind = elapsed - t;
        report.max_behind_s = std::max(report.max_behind_s, behind);
        // Latency is real time even when a seam supplies the session clock.
        const auto began = std::chrono::steady_clock::now();
        const bool ok = (*model)->extract(std::span(window->samples).first(kProbeWindowSamples)).has_value();
        const auto latency_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        // Failed extractions count too; only ok in the log line marks them.
        ++report.windows;
        if (report.windows <= kProbeFirstLogged || report.windows % kProbeLogEvery == 0)
            qv::log("[live-extract-probe] win t={:.1f}s latency={}ms behind_live={:.1f}s blocked={} pressure={} ok={}",
                    t, latency_ms, behind, prio::background_blocked(),
                    prio::now_ms() < prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.load(), ok);
        // No wait follows, so a backlog is worked off back to back, with the recording, stop and
        // blocking checks repeated before each window.
        t += kProbeWindowS;
    }
    qv::log("[live-extract-probe] recording ended; processed={} windows max_behind={:.1f}s", report.windows,
            report.max_behind_s);
    return report;
}

}  // namespace qv::session
