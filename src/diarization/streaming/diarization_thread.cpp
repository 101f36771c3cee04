/*
 * Cuts incoming audio into fixed steps, feeds them to the streaming diarizer and hands the results
 * out over channels. run_diarization_thread loads the models, seeds the known voices and then
 * gives control to a loop that waits for audio, applies queued people links and steps while a
 * whole step is pending. The loop only borrows the setup and the diarizer, and once it has
 * started, both of its exits save the voices.
 */
#include "diarization/streaming/diarization_thread.h"

#include <algorithm>
#include <utility>

#include "core/cpu.h"
#include "core/log.h"
#include "core/memory_usage.h"
#include "diarization/streaming/streaming_diarizer.h"
#include "diarization/streaming/voice_persistence.h"

namespace qv::diarization {

namespace {

// The lane arrives at the 16 kHz capture rate; sample counts turn into seconds by it.
constexpr double kThreadRate = 16000.0;
constexpr std::uint64_t kThreadStatusEvery = 480000;   // 30 s of audio
// Bounds the embeddings shared with the session over a long meeting; cutting back to 250 once past
// 300 erases in batches instead of on every append.
constexpr std::size_t kSharedTrimAbove = 300;
constexpr std::size_t kSharedKeep = 250;

// The running thread's state: the diarizer and the samples not yet stepped.
class DiarizeLoop {
public:
    DiarizeLoop(DiarizationThreadSetup& setup, StreamingDiarizer& diarizer) : setup_(setup), d_(diarizer) {}

    void run(std::stop_token stop) {
        for (;;) {
            auto message = setup_.audio.recv(stop);
            // Empty: the owner asked to stop with nothing queued, which ends the audio as surely
            // as the session stop dropping its sender.
            if (!message) return shutdown(Ended::audio_closed);
            take(std::move(*message));
            // A message may complete several steps or none: 20,000 samples give two steps of 8,000
            // and leave 4,000 for the next message.
            while (pending_.size() - used_ >= kDiarizerStepSamples) {
                if (!step()) return shutdown(Ended::events_closed);
            }
            // One erase per message, after the last step, because step() addresses pending_
            // through used_ and holds a span into it.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ = 0;
        }
    }

private:
    void take(std::vector<float> samples) {
        const std::uint64_t n = samples.size();
        pending_.insert(pending_.end(), samples.begin(), samples.end());
        apply_people_links();
        received_ += n;
        // True when this message took the total to or past a multiple of 480,000: 479,000 + 1,600
        // = 480,600 leaves 600, which is below 1,600. An empty message never logs.
        if (received_ % kThreadStatusEvery < n)
            qv::log("[diarize] {:.0f}s audio | buffer: {} | RSS: {:.0f}MB | speakers: {}",
                    static_cast<double>(received_) / kThreadRate, pending_.size() - used_, get_rss_mb(),
                    d_.clustering.speakers.size());
    }

    void apply_people_links() {
        auto& speakers = d_.clustering.speakers;
        while (auto link = setup_.people_links.try_recv()) {
            const auto& [index, people_id] = *link;
            // Tested before the subtraction below, so index - 1 is never negative when it is cast
            // to an unsigned position. Speaker 1 is speakers[0].
            if (index < 1) {
                qv::log("[diarize] people-link: dropping speaker_index={} (must be >= 1; 0=You sentinel)", index);
            } else if (static_cast<std::size_t>(index - 1) < speakers.size()) {
                speakers[static_cast<std::size_t>(index - 1)].people_id = people_id;
                qv::log("[diarize] people-link: stamped centroid {} (1-based={}) -> people_id={}", index - 1, index,
                        people_id);
            } else {
                qv::log("[diarize] people-link: speaker_index={} OOB (current num_speakers={}); name_resolver and "
                        "clustering disagree",
                        index, speakers.size());
            }
        }
    }

    // One 8,000-sample step; false once the speaker-event receiver is gone.
    bool step() {
        const std::span<const float> chunk(pending_.data() + used_, kDiarizerStepSamples);
        used_ += kDiarizerStepSamples;
        // Time comes from sample counts, not from a clock, and used_ must already include this
        // step: after a first message of 20,000 samples, 12,000 are left unstepped, so the step
        // ends at 8,000 / 16,000 = 0.5 s.
        const double end_s = static_cast<double>(received_ - (pending_.size() - used_)) / kThreadRate;
        if (setup_.audio_tap) (void)setup_.audio_tap->send({{chunk.begin(), chunk.end()}, end_s});

        StepOutput out = d_.process_step(chunk);
        // Taken out even without an identity tap, so the next step starts with an empty list.
        auto fingerprints = std::exchange(d_.outgoing_fingerprints, {});
        if (setup_.identity_tap) {
            // Events, embeddings and fingerprints pair up by index. The embeddings are copied
            // here, so this has to come before they are moved into the shared list.
            for (std::size_t k = 0; k < out.events.size() && k < out.embeddings.size(); ++k)
                (void)setup_.identity_tap->send(
                    {out.events[k], out.embeddings[k], k < fingerprints.size() ? fingerprints[k] : std::nullopt});
        }
        if (!out.embeddings.empty() && setup_.embeddings)
            append_shared_embeddings(*setup_.embeddings, std::move(out.embeddings));
        // A receiver that has gone away is ignored here; only a failed event send below stops the
        // loop.
        for (auto& c : std::exchange(d_.outgoing_change_points, {})) (void)setup_.change_points.send(std::move(c));
        if (auto frames = std::exchange(d_.outgoing_frames, {}); !frames.empty())
            (void)setup_.frames.send(std::move(frames));

        for (const SpeakerEvent& e : out.events) {
            qv::log("[diarize] Speaker {} at {:.1f}-{:.1f}s (conf: {:.2f})", e.speaker, e.start, e.end, e.confidence);
            if (!setup_.events.send(e)) return false;
        }
        // One snapshot per step with events, however many there were. Its speaker numbers start at
        // 1, while SpeakerEvent counts from 0.
        if (!out.events.empty()) {
            CentroidSnapshot snapshot;
            const auto& speakers = d_.clustering.speakers;
            for (std::size_t i = 0; i < speakers.size(); ++i)
                snapshot.push_back({static_cast<std::int32_t>(i + 1), speakers[i].embedding, speakers[i].variance});
            (void)setup_.centroids.send(std::move(snapshot));
        }
        return true;
    }

    enum class Ended { audio_closed, events_closed };

    void shutdown(Ended why) {
        if (why == Ended::audio_closed)
            qv::log("[diarize] Audio channel closed, {} speakers detected", d_.clustering.speakers.size());
        else
            qv::log("[diarize] Result channel closed, stopping");
        persist_voices_on_shutdown(setup_.database_dir, setup_.session_id, d_.clustering.speakers);
    }

    DiarizationThreadSetup& setup_;
    StreamingDiarizer& d_;
    std::vector<float> pending_;
    std::size_t used_ = 0;   // leading samples of pending_ already stepped
    // Counts stepped and pending samples alike and is never reset, since the step times are
    // computed from it.
    std::uint64_t received_ = 0;
};

}  // namespace

void append_shared_embeddings(SharedEmbeddings& list, std::vector<TimedEmbedding> embeddings) {
    list.with([&](std::vector<TimedEmbedding>& v) {
        v.insert(v.end(), std::make_move_iterator(embeddings.begin()), std::make_move_iterator(embeddings.end()));
        // For example, 298 entries plus 5 make 303, so the oldest 53 go and 250 stay.
        if (v.size() > kSharedTrimAbove) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(kSharedKeep));
    });
}

void run_diarization_thread(DiarizationThreadSetup setup, std::stop_token stop) {
    set_thread_qos(kQosUtility);
    auto diarizer = StreamingDiarizer::create(setup.segmentation_model, setup.embedding_model);
    // Returning destroys the setup and its channel ends; the loop never ran, so no voices are
    // saved.
    if (!diarizer) {
        qv::log("[diarize] Failed to initialize: {}", diarizer.error().describe());
        return;
    }
    diarizer->rolling_buffer.session_start = setup.session_start;
    if (setup.vbx) {
        if (auto vbx = diarizer->enable_vbx(setup.xvec_transform, setup.plda); !vbx)
            qv::log("[diarize] VBx failed, using cosine fallback: {}", vbx.error().describe());
        else
            qv::log("[diarize] VBx enabled — PLDA + HMM + Bayesian tracking");
    }
    // Seeding comes before the first step, so the stored voices take the lowest speaker numbers.
    if (!setup.stored_voices.empty()) diarizer->seed_voices(std::move(setup.stored_voices));
    else qv::log("[diarize] No stored voices — cold start");
    qv::log("[diarize] StreamingDiarizer initialized — processing audio");
    DiarizeLoop(setup, *diarizer).run(stop);
}

}  // namespace qv::diarization
