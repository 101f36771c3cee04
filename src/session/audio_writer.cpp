#include "session/audio_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "audio/sample_math.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/repeat_throttle.h"
#include "core/text.h"
#include "db/sessions.h"
#include "session/app_state.h"
#include "session/audio_intake.h"
#include "transcription/provisional_event.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
using transcription::BufferLane;

constexpr double kWriterRate = 16000.0;
// A microphone that delivered nothing for this long starts again: it was muted or restarted.
constexpr auto kWriterMicPause = 1s;
// Held at a restart to learn when it was spoken: the capture hands on what it queued meanwhile
// in a burst (a helper's first half second waits out the capture's liveness probe), and the
// chunks after the burst arrive as they are spoken.
constexpr double kWriterMicHoldS = 1.0;
constexpr auto kWriterMicHoldLongest = 2s;
// Below this a restart is taken to continue the lane: arrival times jitter by a few chunks.
constexpr double kWriterMicGapS = 0.5;
// A lane's first start is placed from this late on: the most punctual chunk of its first second
// tells when it began within a few milliseconds, and the two lanes must line up closer than a word.
constexpr double kWriterStartGapS = 0.02;
// Chunks on their way at End (the capture ends within a turn of its stop) are waited for this long.
constexpr auto kWriterSealWait = 500ms;
// A chunk that reached the disk later than this after its capture: the disk does not keep up.
constexpr auto kWriterBehind = 1s;
constexpr auto kWriterPoll = 100ms;
constexpr auto kWriterLagEvery = 1s;
// A line of what each lane kept, every this much of the system lane's audio: what a slow or
// killed meeting's log tells of its disk.
constexpr double kWriterReportEveryS = 30.0;

double writer_seconds(const AudioMessage& m) { return static_cast<double>(m.samples.size()) / kWriterRate; }

class AudioWriter {
public:
    AudioWriter(AppState& state, AudioWriterInputs in)
        : state_(state),
          in_(std::move(in)),
          clock_(state.hooks.clock ? *state.hooks.clock : SystemClock::instance()),
          next_lag_check_(clock_.steady_now() + kWriterLagEvery) {}

    void run(std::stop_token stop) {
        for (;;) {
            if (stop.stop_requested()) {
                while (auto m = in_.capture.try_recv()) take(std::move(*m));
                return seal("the program closes");
            }
            if (auto s = in_.seal.try_recv(); s || s.error() == RecvError::Disconnected) {
                // A wait for the capture's last sends, in real time whatever clock the session runs on.
                const auto until = std::chrono::steady_clock::now() + kWriterSealWait;
                for (;;) {
                    auto m = in_.capture.try_recv();
                    if (m) {
                        take(std::move(*m));
                        continue;
                    }
                    if (m.error() == RecvError::Disconnected || std::chrono::steady_clock::now() >= until ||
                        stop.stop_requested())
                        break;
                    (void)in_.capture.wait_for(20ms, stop);
                }
                return seal("the recording ended");
            }
            auto m = in_.capture.recv_for(kWriterPoll);
            if (m) take(std::move(*m));
            else if (m.error() == RecvError::Disconnected) return seal("its capture ended");
            tick();
        }
    }

private:
    struct LaneStart {
        double first_at_s = -1.0;   // the lane time its first chunk was placed at
        double through_s = 0.0;
        double began_s = std::numeric_limits<double>::infinity();
        bool told = false;
    };

    // A lane's first second after a (re)start, held to learn when it was heard.
    struct MicHold {
        std::vector<AudioMessage> chunks;
        double audio_s = 0.0;
        std::chrono::steady_clock::time_point since;
    };

    double session_s(std::chrono::steady_clock::time_point t) const {
        return std::chrono::duration<double>(t - in_.session_start).count();
    }

    void take(AudioMessage m) {
        // The capture watchdog's sign of life: what capture delivers, however slow the loop.
        state_.capture_counters->chunks_received.fetch_add(1, std::memory_order_relaxed);
        const AudioSource source = m.source;
        if (source == AudioSource::Microphone && state_.mic_muted.get()) return;
        const std::size_t i = lane_index(source);
        std::optional<std::chrono::steady_clock::time_point>& last = last_[i];
        std::optional<MicHold>& hold = hold_[i];
        // The system lane is placed at its start only: its capture never pauses by itself, and a
        // stall that hands on a burst would read as a stretch it did not hear.
        const bool restarted =
            !last || (source == AudioSource::Microphone && m.captured_at - *last > kWriterMicPause);
        last = m.captured_at;
        if (!hold && !restarted) {
            keep(std::move(m), lane_end(source));
            return;
        }
        if (!hold) hold = MicHold{.since = clock_.steady_now()};
        hold->audio_s += writer_seconds(m);
        hold->chunks.push_back(std::move(m));
        if (hold->audio_s >= kWriterMicHoldS - 1e-9) release(source);
    }

    double& lane_end(AudioSource source) { return source == AudioSource::System ? system_end_s_ : mic_end_s_; }

    // The held stretch began when its most punctual chunk says: each chunk's arrival less the
    // audio up to its end; a chunk that waited only makes that later. Both lanes are placed so
    // on the session's clock at their first start (a capture that begins late), the microphone
    // at a restart too (unmuted, its capture restarted): what the lane did not hear goes to disk
    // as a gap, and the system lane's is silence to the loop too, whose system clock is its samples.
    void release(AudioSource source) {
        const std::size_t i = lane_index(source);
        if (!hold_[i]) return;
        MicHold held = std::move(*hold_[i]);
        hold_[i].reset();
        double began = std::numeric_limits<double>::infinity();
        double through = 0.0;
        for (const auto& c : held.chunks) {
            through += writer_seconds(c);
            if (c.captured_at != std::chrono::steady_clock::time_point{})
                began = std::min(began, session_s(c.captured_at) - through);
        }
        double& end_s = lane_end(source);
        const double gap = began - end_s;
        const double least = placed_[i] ? kWriterMicGapS : kWriterStartGapS;
        placed_[i] = true;
        if (std::isfinite(gap) && gap >= least) {
            const bool system = source == AudioSource::System;
            const auto samples = static_cast<std::uint64_t>(std::llround(gap * kWriterRate));
            const double at = end_s + static_cast<double>(samples) / kWriterRate;
            log_if_failed(in_.buffer.save_gap(samples, end_s, system ? BufferLane::System : BufferLane::Microphone),
                          fmt::format("[audio-writer] session {} {} gap", truncate_utf8(in_.session_id, 8),
                                      audio_source_name(source)));
            if (system) send_silence(samples, end_s);
            else qv::log("[audio-writer] microphone starts again at {:.2f}s after {:.2f}s it did not hear", at, gap);
            end_s = at;
        }
        for (auto& c : held.chunks) keep(std::move(c), end_s);
    }

    // Silence on the loop's system lane, in capture-sized pieces, so its clock reaches `from` +
    // the samples as the disk's does.
    void send_silence(std::uint64_t samples, double from) {
        constexpr std::uint64_t kPiece = 1600;
        for (std::uint64_t done = 0; done < samples;) {
            const std::uint64_t n = std::min(kPiece, samples - done);
            AudioMessage m{AudioSource::System, audio::SampleChunk(static_cast<std::size_t>(n), 0)};
            m.at_s = from + static_cast<double>(done) / kWriterRate;
            done += n;
            (void)in_.loop.send(std::move(m));
        }
    }

    // To disk at the lane's end, then on to the loop with its lane time.
    void keep(AudioMessage m, double& lane_end_s) {
        const bool system = m.source == AudioSource::System;
        std::vector<float> samples = audio::pcm16_to_float(m.samples);
        const double at = lane_end_s;
        lane_end_s = at + writer_seconds(m);
        const auto chunk = in_.buffer.save_chunk(samples, at, system ? BufferLane::System : BufferLane::Microphone);
        const bool late = m.captured_at != std::chrono::steady_clock::time_point{} &&
                          clock_.steady_now() - m.captured_at > kWriterBehind;
        in_.progress->saving_behind.store(in_.buffer.saving_fails() || late, std::memory_order_relaxed);
        if (state_.is_paused.get()) in_.progress->note_paused(m.source, at, lane_end_s);
        tell_saving();
        in_.progress->kept_s[lane_index(m.source)].store(lane_end_s, std::memory_order_relaxed);
        note_lane_start(m, at);
        if (system) {
            log_system_chunk(chunk, m.samples.size(), lane_end_s);
            if (lane_end_s >= next_report_s_) {
                next_report_s_ += kWriterReportEveryS;
                qv::log("[audio-writer] session {} kept system {:.1f}s microphone {:.1f}s; the newest chunk waited "
                        "{:.0f}ms",
                        truncate_utf8(in_.session_id, 8), system_end_s_, mic_end_s_,
                        std::chrono::duration<double, std::milli>(clock_.steady_now() - m.captured_at).count());
            }
        }
        m.at_s = at;
        (void)in_.loop.send(std::move(m));
    }

    // When each lane's capture began on the session's clock, from its first second as the
    // microphone's restart is timed: capture's start-up is told apart from audio lost.
    void note_lane_start(const AudioMessage& m, double at) {
        LaneStart& start = lane_start_[lane_index(m.source)];
        if (start.told || m.captured_at == std::chrono::steady_clock::time_point{}) return;
        if (start.first_at_s < 0.0) start.first_at_s = at;
        start.through_s = at - start.first_at_s + writer_seconds(m);
        start.began_s = std::min(start.began_s, session_s(m.captured_at) - start.through_s);
        if (start.through_s < kWriterMicHoldS - 1e-9) return;
        start.told = true;
        qv::log("[audio-writer] session {}: the {} lane's audio begins {:.2f}s into the session",
                truncate_utf8(in_.session_id, 8), audio_source_name(m.source), std::max(start.began_s, 0.0));
    }

    // The page hears at once when the disk stops taking the audio, and when it takes it again.
    void tell_saving() {
        const bool saved = !in_.buffer.saving_fails();
        if (saved == saved_told_) return;
        saved_told_ = saved;
        transcription::emit_audio_saving(state_.events(), in_.session_id, saved, in_.buffer.saving_error().value_or(""),
                                         in_.buffer.unsaved_seconds());
    }

    void log_system_chunk(std::optional<std::uint32_t> chunk, std::size_t samples, double position) {
        const std::uint32_t call = CH_COUNT.fetch_add(1);
        bool unsaved_line = false;
        if (!chunk) {
            const auto pace = unsaved_.failed(clock_.steady_now());
            unsaved_line = pace.first || pace.since.has_value();
        } else {
            (void)unsaved_.succeeded();
        }
        if (call % 50 == 0 || unsaved_line)
            qv::log("[save_chunk] call={} seq={} len={} at={:.2f}s", call,
                    chunk ? fmt::format("Some({})", *chunk) : std::string("None"), samples, position);
    }

    void tick() {
        const auto now = clock_.steady_now();
        for (AudioSource lane : {AudioSource::System, AudioSource::Microphone})
            if (const auto& hold = hold_[lane_index(lane)]; hold && now - hold->since >= kWriterMicHoldLongest)
                release(lane);
        if (now < next_lag_check_) return;
        next_lag_check_ = now + kWriterLagEvery;
        for (AudioSource lane : {AudioSource::System, AudioSource::Microphone}) {
            const std::size_t i = lane_index(lane);
            // A muted microphone's captions are not behind: nothing of it is being made.
            const double waiting =
                lane == AudioSource::Microphone && state_.mic_muted.get() ? 0.0 : in_.progress->waiting_s(lane);
            if (waiting < kLagToldS && !told_[i]) continue;
            told_[i] = waiting >= kLagToldS;
            transcription::emit_transcription_lag(state_.events(), in_.session_id, audio_source_name(lane), waiting,
                                                  in_.progress->skipped[i].load(std::memory_order_relaxed));
        }
    }

    void seal(const char* why) {
        const auto began = clock_.steady_now();
        release(AudioSource::System);
        release(AudioSource::Microphone);
        const std::string sid(truncate_utf8(in_.session_id, 8));
        log_if_failed(in_.buffer.mark_session_complete(in_.session_id, system_end_s_),
                      fmt::format("[audio-buffer] session {} complete marker", sid));
        // The meeting keeps what the disk could not take, for its page; the re-pass refines it.
        if (const double unsaved = in_.buffer.unsaved_seconds(); unsaved > 0.0) {
            qv::log("[audio-buffer] session {}: {:.1f}s of the recording could not be saved", sid, unsaved);
            log_if_failed(db::set_session_audio_unsaved(state_.db, in_.session_id, unsaved),
                          fmt::format("[audio-buffer] session {} unsaved seconds", sid));
        }
        qv::log("[audio-buffer] session {} complete marker at {:.2f}s after stop drain {}ms ({}; microphone "
                "{:.2f}s)",
                sid, system_end_s_,
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - began).count(), why,
                mic_end_s_);
        // Capture sees its channel closed and ends; the loop sees the end of its input.
        in_.capture.close();
        in_.loop.reset();
    }

    AppState& state_;
    AudioWriterInputs in_;
    const Clock& clock_;
    double system_end_s_ = 0.0;
    double mic_end_s_ = 0.0;
    // Per lane, AudioSource order: the latest chunk's arrival, the stretch held at a (re)start,
    // and whether the lane's start is placed yet.
    std::array<std::optional<std::chrono::steady_clock::time_point>, 2> last_{};
    std::array<std::optional<MicHold>, 2> hold_{};
    std::array<bool, 2> placed_{};
    RepeatThrottle unsaved_;
    bool saved_told_ = true;
    std::array<bool, 2> told_{};
    std::array<LaneStart, 2> lane_start_{};
    double next_report_s_ = kWriterReportEveryS;
    std::chrono::steady_clock::time_point next_lag_check_;
};

}  // namespace

void LaneProgress::note_paused(AudioSource source, double from_s, double to_s) {
    const std::size_t i = lane_index(source);
    const double heard = heard_s[i].load(std::memory_order_relaxed);
    std::lock_guard lock(paused_mutex_);
    auto& stretches = paused_[i];
    std::erase_if(stretches, [&](const auto& s) { return s.second <= heard; });
    // Chunks of one pause follow each other: one stretch, however long the pause.
    if (!stretches.empty() && from_s - stretches.back().second < 1e-6) stretches.back().second = to_s;
    else stretches.emplace_back(from_s, to_s);
}

double LaneProgress::unheard_paused_s(AudioSource source) const {
    const std::size_t i = lane_index(source);
    const double heard = heard_s[i].load(std::memory_order_relaxed);
    std::lock_guard lock(paused_mutex_);
    double unheard = 0.0;
    for (const auto& [from, to] : paused_[i]) unheard += std::max(0.0, to - std::max(from, heard));
    return unheard;
}

double LaneProgress::waiting_s(AudioSource source) const {
    const std::size_t i = lane_index(source);
    const double waiting = kept_s[i].load(std::memory_order_relaxed) - heard_s[i].load(std::memory_order_relaxed);
    return std::max(0.0, waiting - unheard_paused_s(source));
}

void run_audio_writer(AppState& state, AudioWriterInputs inputs, std::stop_token stop) {
    AudioWriter(state, std::move(inputs)).run(std::move(stop));
}

}  // namespace qv::session
