/*
 * Keeps a bounded history of voice embeddings and looks for neighbours in it whose nearest speaker
 * differs. The owner reports samples through advance before calling tick, because extraction is
 * paced by that count and not by the time passed in. Detection only reads the stream and labels
 * its entries afresh against the centroids of the current call, so a centroid that has moved can
 * change the label of an older entry.
 */
#include "diarization/streaming/change_detector.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "diarization/diar_debug.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/streaming/online_clustering.h"

namespace qv::diarization {

void EmbeddingStream::advance(std::uint64_t samples) {
    // The room left is checked before adding, since an unsigned sum would wrap to a small count
    // and tick would then refuse to extract until it caught up.
    samples_seen_ = samples > std::numeric_limits<std::uint64_t>::max() - samples_seen_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : samples_seen_ + samples;
}

const EmbeddingStream::Entry* EmbeddingStream::tick(EmbeddingModel& model, std::span<const float> buffer, bool active,
                                                    double now) {
    if (!active || buffer.size() < kWindowSamples) return nullptr;
    // After an extraction at 40,000 samples, a call at 44,000 returns nothing and one at 48,000
    // goes ahead. The first extraction has no such wait.
    if (last_tick_at_ && samples_seen_ - std::min(*last_tick_at_, samples_seen_) < kTickSamples) return nullptr;
    auto embedding = model.extract(buffer.last(kWindowSamples));
    if (!embedding) {
        log("[emb-stream] extract failed: {}", embedding.error().describe());
        return nullptr;
    }
    // Dropping the oldest entry ends the life of pointers to it; the other entries of a deque stay
    // in place when one is added at the back.
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back({std::move(*embedding), now - 1.0});
    // Set only on success, so a failed extraction can be tried again on the next call without
    // waiting for 8,000 more samples.
    last_tick_at_ = samples_seen_;
    return &entries_.back();
}

std::vector<const EmbeddingStream::Entry*> EmbeddingStream::range(double from, double to) const {
    std::vector<const Entry*> out;
    for (const auto& e : entries_)
        if (e.time >= from && e.time <= to) out.push_back(&e);
    return out;
}

namespace change_detector {

namespace {

struct Label {
    std::int32_t label = 0;
    float best = 0.0f;
};

// The label is the speaker's position in the list plus one, and 0 means nobody reached the
// threshold. At 0.72, scores 0.55 and 0.80 give label 2; scores 0.55 and 0.60 give label 0 but
// still report 0.60 as best. Equal scores go to the earlier speaker.
Label nearest_speaker(std::span<const float> embedding, std::span<const SpeakerCentroid> speakers, float threshold) {
    float max = -1.0f;
    std::size_t index = 0;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        const float c = embedding_dot(embedding, speakers[i].embedding);
        if (c > max) {
            max = c;
            index = i;
        }
    }
    return {max >= threshold ? static_cast<std::int32_t>(index + 1) : 0, std::max(max, 0.0f)};
}

}  // namespace

std::vector<ChangePoint> detect_from_stream(const EmbeddingStream& stream, std::span<const SpeakerCentroid> speakers,
                                            float threshold, double now) {
    std::vector<ChangePoint> out;
    if (speakers.empty()) return out;
    const auto recent = stream.range(now - kLookbackSeconds, now);
    if (recent.size() < 2) return out;
    Label prev = nearest_speaker(recent[0]->embedding, speakers, threshold);
    for (std::size_t i = 1; i < recent.size(); ++i) {
        const Label curr = nearest_speaker(recent[i]->embedding, speakers, threshold);
        // Label 0 takes part like the others, so going from speaker 1 through an unmatched entry
        // to speaker 2 reports two changes.
        if (curr.label != prev.label) {
            // The change is placed at the centre of the later window. The drop compares each
            // entry's own best score, possibly for different speakers: 0.80 to 0.74 gives 0.06,
            // and a rise gives 0.
            ChangePoint cp{recent[i]->time, std::max(prev.best - curr.best, 0.0f), curr.best, prev.label, curr.label};
            log("[change-detect] Change at {:.1f}s: centroid {} → {}, cosine {:.2f}→{:.2f} (drop={:.2f})", cp.t,
                cp.prev_centroid, cp.curr_centroid, prev.best, curr.best, cp.cosine_drop);
            out.push_back(cp);
        }
        prev = curr;
    }
    for (const auto& cp : out) {
        diar_debug::emit("change_detector.fire", {{"t", cp.t},
                                                  {"cosine_drop", cp.cosine_drop},
                                                  {"cosine_at", cp.cosine_at},
                                                  {"prev_centroid", cp.prev_centroid},
                                                  {"curr_centroid", cp.curr_centroid}});
    }
    return out;
}

}  // namespace change_detector

}  // namespace qv::diarization
