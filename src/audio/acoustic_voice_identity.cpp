// Voice-identity frames of a whole session. An hour is about 360,000 frames, so from 2000
// frames up the frames are cut into one contiguous chunk per worker; each worker owns its FFT
// workspace and result list and only touches the shared done counter every 256 frames. The
// calling thread polls that counter to keep the final re-pass supervisor seeing heartbeats:
// progress is reported on the calling thread only, because the progress record is found
// through that thread's slot.
#include "audio/acoustic_features.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "audio/acoustic_voice_measures.h"
#include "audio/final_repass_progress.h"
#include "core/cpu.h"
#include "core/log.h"

namespace qv::audio {

namespace {

// 2000 frames is about 20 s of audio; below it starting threads costs more than they save.
constexpr std::uint64_t kVoiceIdParallelFrom = 2000;
// On top of the one core always left free: more workers end a long re-pass sooner but take more
// of a machine that is still in use while it runs in the background.
constexpr unsigned kVoiceIdMaxWorkers = 8;
// Workers touch the shared done counter once per this many frames, not per frame, to keep them
// off one cache line; the progress shown lags by at most this many frames per worker.
constexpr std::uint64_t kVoiceIdDoneStride = 256;
// About every 5 s of audio: often enough for the re-pass heartbeat, rare enough to cost nothing.
constexpr std::uint64_t kVoiceIdSingleReportEvery = 500;
// How often the caller reports workers' progress; the heartbeat it feeds only needs seconds.
constexpr auto kVoiceIdPollInterval = std::chrono::milliseconds(200);

using VoiceIdValues = std::vector<VoiceFrameValues>;

// Decrements the running-workers count however the worker leaves.
struct VoiceIdRunningGuard {
    std::atomic<std::size_t>& running;
    ~VoiceIdRunningGuard() { running.fetch_sub(1, std::memory_order_acq_rel); }
};

VoiceIdValues voice_id_single(std::span<const float> x, std::uint64_t total, std::span<const float> window,
                              const AcousticFeatures::VoiceFramesProgress& report) {
    VoiceFftScratch scratch;
    VoiceIdValues values;
    values.reserve(total);
    for (std::uint64_t p = 0; p < total; ++p) {
        values.push_back(compute_voice_frame(x.subspan(p * kHopLen, kFrameLen), window, scratch));
        const std::uint64_t done = p + 1;
        if (p == 0 || done % kVoiceIdSingleReportEvery == 0 || done == total) report(done, total);
    }
    return values;
}

VoiceIdValues voice_id_parallel(std::span<const float> x, std::uint64_t total, std::span<const float> window,
                                unsigned workers, const AcousticFeatures::VoiceFramesProgress& report) {
    const std::uint64_t chunk = (total + workers - 1) / workers;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    for (std::uint64_t start = 0; start < total; start += chunk) chunks.emplace_back(start, std::min(start + chunk, total));

    std::atomic<std::uint64_t> done{0};
    std::atomic<std::size_t> running{chunks.size()};
    std::vector<VoiceIdValues> results(chunks.size());   // in chunk order, so in frame order
    std::vector<std::exception_ptr> failures(chunks.size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            threads.emplace_back([&, i] {
                VoiceIdRunningGuard guard{running};
                try {
                    set_thread_qos(kQosBackground);
                    const auto [start, end] = chunks[i];
                    VoiceFftScratch scratch;
                    VoiceIdValues values;
                    values.reserve(end - start);
                    std::uint64_t pending = 0;
                    for (std::uint64_t p = start; p < end; ++p) {
                        values.push_back(compute_voice_frame(x.subspan(p * kHopLen, kFrameLen), window, scratch));
                        if (++pending == kVoiceIdDoneStride) {
                            done.fetch_add(pending, std::memory_order_relaxed);
                            pending = 0;
                        }
                    }
                    done.fetch_add(pending, std::memory_order_relaxed);
                    results[i] = std::move(values);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        }
        while (running.load(std::memory_order_acquire) != 0) {
            report(std::min(done.load(std::memory_order_relaxed), total), total);
            std::this_thread::sleep_for(kVoiceIdPollInterval);
        }
        for (auto& t : threads) t.join();
    }
    for (const auto& failure : failures) {
        if (failure) throw std::runtime_error("voice-signal worker panicked");
    }
    VoiceIdValues values;
    values.reserve(total);
    for (const auto& part : results) values.insert(values.end(), part.begin(), part.end());
    return values;
}

}  // namespace

unsigned voice_frames_worker_count(std::uint64_t total, std::optional<unsigned> available_parallelism) {
    if (total < kVoiceIdParallelFrom) return 1;
    if (!available_parallelism || *available_parallelism < 2) return 1;
    return std::min(*available_parallelism - 1, kVoiceIdMaxWorkers);
}

void report_voice_frames_progress(std::uint64_t done, std::uint64_t total) {
    final_repass_progress::heartbeat_current(fmt::format("final_voice_signal {}/{}", done, total));
    if (done % 2000 == 0 || done < 2 || done == total) {
        log("[final-repass.voice-signal] progress final PCM voice frames {}/{}", done, total);
    }
}

FrameSeries AcousticFeatures::extract_voice_identity_frames(std::span<const float> samples) {
    return extract_voice_identity_frames_with_threads(
        samples, {.available_parallelism = available_parallelism(), .progress = report_voice_frames_progress});
}

FrameSeries AcousticFeatures::extract_voice_identity_frames_with_threads(std::span<const float> x,
                                                                         const VoiceFramesOptions& options) {
    const VoiceFramesProgress report =
        options.progress ? options.progress : [](std::uint64_t, std::uint64_t) {};
    const std::uint64_t total = frame_count(x.size());
    report(0, total);
    FrameSeries s;
    if (total == 0) return s;

    const auto window = hann_window();
    const unsigned workers = voice_frames_worker_count(total, options.available_parallelism);
    const VoiceIdValues values = workers <= 1 ? voice_id_single(x, total, window, report)
                                              : voice_id_parallel(x, total, window, workers, report);
    report(total, total);

    s.n_frames = total;
    s.rms.reserve(total);
    s.zcr.reserve(total);
    s.f0.reserve(total);
    s.spectral_centroid.reserve(total);
    s.spectral_rolloff.reserve(total);
    s.spectral_flatness.reserve(total);
    s.formant_f1.reserve(total);
    s.formant_f2.reserve(total);
    s.formant_f3.reserve(total);
    s.hnr_db.reserve(total);
    for (const auto& v : values) {
        s.rms.push_back(v.rms);
        s.zcr.push_back(v.zcr);
        s.f0.push_back(v.f0);
        s.spectral_centroid.push_back(v.spectral_centroid);
        s.spectral_rolloff.push_back(v.spectral_rolloff);
        s.spectral_flatness.push_back(v.spectral_flatness);
        s.formant_f1.push_back(v.formant_f1);
        s.formant_f2.push_back(v.formant_f2);
        s.formant_f3.push_back(v.formant_f3);
        s.hnr_db.push_back(v.hnr_db);
    }
    return s;
}

}  // namespace qv::audio
