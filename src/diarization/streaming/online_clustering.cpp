/*
 * Assigns each utterance to a known speaker as it arrives, or founds a new speaker when enough
 * unplaced utterances call for one. An assignment scores the embedding against every centroid; an
 * accepting speaker is chosen and may learn from the utterance, otherwise the utterance joins a
 * pending pool that either becomes a new speaker or leaves the closest one as fallback. Speakers
 * are known by their index in `speakers`, which this code only appends to. The two pending vectors
 * run in parallel and must grow, shrink and clear together. All of this state changes during a
 * call without any locking here.
 */
#include "diarization/streaming/online_clustering.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "diarization/diar_debug.h"
#include "diarization/streaming/voice_quality.h"

namespace qv::diarization {

namespace {

constexpr float kStaleRate = 0.3f;           // a voice unheard for a while catches up fast
// Five minutes unheard counts as a while: shorter and an ordinary lull in a meeting would let a
// few embeddings drag a settled centroid.
constexpr double kStaleAfterSeconds = 300.0;
// The running mean's weight stops falling here, so a long-heard centroid still follows slow drift
// instead of freezing on its first minutes.
constexpr float kMinRate = 0.05f;
// Equals the sample count at which evaluate_match starts to use the signals. Change both together,
// or a speaker would be ranked by one rule and accepted by another.
constexpr std::uint32_t kMatureFingerprint = 4;   // samples before a fingerprint may veto or rank
// A new speaker is made only from enough pending embeddings that matched each other or stood apart
// from every known voice, so its first assignment is reported as sure.
constexpr float kSpawnConfidence = 0.9f;

// A missing fingerprint counts as immature, so callers may dereference it once this returns true.
bool mature(const std::optional<MultimodalFingerprint>& fp) { return fp && fp->count >= kMatureFingerprint; }

// A NaN rank sorts below everything.
float rank_key(float r) { return std::isnan(r) ? -std::numeric_limits<float>::infinity() : r; }

// The session median as the log lines show it: "Some(0.52)", "Some(1.0)" or "None".
std::string median_text(std::optional<float> m) {
    if (!m) return "None";
    std::string v = fmt::format("{}", *m);
    // A whole number prints as bare digits, such as "1", and gets ".0" added; "0.52", "1e-05" and
    // "nan" contain other characters and stay as they are.
    if (v.find_first_not_of("-0123456789") == std::string::npos) v += ".0";
    return fmt::format("Some({})", v);
}

// True for an empty span, so callers must test for emptiness themselves.
bool all_finite(std::span<const float> v) {
    return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

}  // namespace

// Equals the cosine only when both vectors have unit length; nothing is normalised here. Vectors
// of different length score 0, as if unrelated, instead of failing.
float embedding_dot(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return 0.0f;
    // Independent partial sums let the compiler vectorise without reordering a single sum.
    std::array<float, 16> acc{};
    std::size_t i = 0;
    // Takes whole blocks of 16. A length of 40 runs two blocks and leaves 8 elements for the plain
    // loop at the end.
    for (; i + 16 <= a.size(); i += 16) {
        for (std::size_t j = 0; j < 16; ++j) acc[j] += a[i + j] * b[i + j];
    }
    // Folded as a tree so the four vector chains combine in two vector adds.
    for (std::size_t j = 0; j < 4; ++j) acc[j] = (acc[j] + acc[j + 4]) + (acc[j + 8] + acc[j + 12]);
    float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

// Returns the mean direction at unit length: {1, 0} and {0, 1} average to {0.5, 0.5} and come out
// as about {0.707, 0.707}. The first embedding sets the length; longer ones are cut and shorter
// ones add nothing to the remaining places.
std::vector<float> average_embeddings(std::span<const std::vector<float>> embeddings) {
    if (embeddings.empty()) return {};
    const std::size_t dim = embeddings.front().size();
    std::vector<float> mean(dim, 0.0f);
    for (const auto& e : embeddings) {
        const std::size_t n = std::min(e.size(), dim);
        for (std::size_t i = 0; i < n; ++i) mean[i] += e[i];
    }
    const auto count = static_cast<float>(embeddings.size());
    float norm = 0.0f;
    for (float& x : mean) {
        x /= count;
        norm += x * x;
    }
    norm = std::sqrt(norm);
    // Embeddings that cancel out leave a mean near zero, which is returned as it is instead of
    // being divided by almost nothing.
    if (norm > 1e-8f)
        for (float& x : mean) x /= norm;
    return mean;
}

bool pending_pool_distant_from_centroids(std::span<const std::vector<float>> pending,
                                         std::span<const std::optional<MultimodalFingerprint>> fingerprints,
                                         std::span<const SpeakerCentroid> speakers, float threshold) {
    // With no speakers yet, everything is distant, which lets the first one be founded.
    if (speakers.empty() || pending.empty()) return true;
    float best_sum = 0.0f;
    for (const auto& p : pending) {
        // Starting at 0 makes a negative cosine count as 0, so one strongly opposed voice cannot
        // pull the average down and hide a close one.
        float best = 0.0f;
        for (const auto& s : speakers) {
            if (s.embedding.size() != p.size()) continue;
            best = std::max(best, embedding_dot(p, s.embedding));   // a NaN cosine never raises it
        }
        best_sum += best;
    }
    if (best_sum / static_cast<float>(pending.size()) > threshold - 0.1f) return false;
    for (const auto& fp : fingerprints) {
        if (!fp) continue;
        for (const auto& s : speakers) {
            if (!mature(s.fingerprint)) continue;
            const SignalVerdicts v = signal_verdicts(*s.fingerprint, *fp);
            // Two agreeing signals with none against suggest a known voice even though the cosine
            // is low, and one such pair is enough to refuse.
            if (!v.any_disagrees() && v.agreeing() >= 2) return false;
        }
    }
    return true;
}

// A speaker whose utterances scatter more gets a lower bar: a base of 0.75 with variance 0.2 gives
// 0.72. Below three embeddings the variance says little, so the base threshold is used without the
// clamp.
float OnlineClustering::speaker_threshold(const SpeakerCentroid& speaker) const {
    if (speaker.count < 3) return threshold;
    return std::clamp(threshold - 0.15f * speaker.variance, 0.6f, 0.88f);
}

double OnlineClustering::now_seconds() const {
    const auto since = clock_->system_now().time_since_epoch();
    // A clock set before its epoch gives 0 instead of a negative time.
    return std::max(0.0, std::chrono::duration<double>(since).count());
}

// Moves the centroid towards the embedding and returns whether it did. The caller relies on the
// result to keep the fingerprint in step: where the centroid may not learn, the fingerprint must
// not either.
bool OnlineClustering::update_centroid_if_live_learning_allowed(std::size_t index, std::span<const float> embedding,
                                                                std::string_view path) {
    if (index >= speakers.size()) return false;
    SpeakerCentroid& s = speakers[index];
    // A speaker tied to a person keeps its centroid, variance, count and last_seen exactly as they
    // were.
    if (s.people_id) {
        log("[cluster] skip_centroid_update Speaker {} people_id={} reason=confirmed_identity_anchor path={}",
            index + 1, *s.people_id, path);
        return false;
    }
    const double now = now_seconds();
    // Must be taken before the centroid moves, as the variance below measures the distance to the
    // old one.
    const float cosine = embedding_dot(embedding, s.embedding);
    // A clock that stepped backwards counts as no gap. Otherwise the rate is 1/2 at count 1, 1/5
    // at count 4 and 0.05 from count 19 on; after a long silence 0.3 applies whatever the count.
    const float rate = std::max(now - s.last_seen, 0.0) > kStaleAfterSeconds
                           ? kStaleRate
                           : std::max(1.0f / (static_cast<float>(s.count) + 1.0f), kMinRate);
    // A running mean of the squared cosine distance. With rate 0.2, a cosine of 0.8 and an old
    // variance of 0.01 it becomes 0.2 * 0.04 + 0.8 * 0.01 = 0.016.
    if (s.count > 0) s.variance = rate * (1.0f - cosine) * (1.0f - cosine) + (1.0f - rate) * s.variance;
    const std::size_t n = std::min(embedding.size(), s.embedding.size());
    for (std::size_t i = 0; i < n; ++i) s.embedding[i] = (1.0f - rate) * s.embedding[i] + rate * embedding[i];
    // Blending two unit vectors gives a shorter one, so the centroid is scaled back to unit
    // length; without that, later dot products would shrink and fall under the thresholds.
    float norm = 0.0f;
    for (float x : s.embedding) norm += x * x;
    norm = std::sqrt(norm);
    if (norm > 1e-8f)
        for (float& x : s.embedding) x /= norm;
    ++s.count;
    s.last_seen = now;
    return true;
}

// One assignment call's working state: the utterance, its scores against every speaker and
// the steps that act on them.
struct OnlineClustering::AssignStep {
    // Chosen once per call. The quality and cosine_only paths both score by cosine alone and
    // differ in when they learn and when they may found a speaker; multimodal adds the
    // fingerprint.
    enum class Path { quality, multimodal, cosine_only };
    struct Scored {
        float cosine = 0.0f;
        // Orders the accepting speakers. It is multimodal_match for a mature fingerprint on the
        // multimodal path and the cosine otherwise.
        float rank = 0.0f;
        // Set on the multimodal path only; elsewhere it stays Weak even for a speaker that
        // accepts.
        SignalDecision decision = SignalDecision::Weak;
        bool accepts = false;
    };
    struct Assigned {
        std::size_t index;
        float confidence;
    };

    // The references point at the clustering and at the arguments of the running call, so a step
    // must not outlive that call.
    OnlineClustering& c;
    const std::vector<float>& embedding;
    const std::optional<MultimodalFingerprint>& fingerprint;
    std::uint32_t vq_frame_count;
    float vq_median;
    const AssignmentContext& context;
    Path path;

    // Parallel to c.speakers as it stood when score() ran; a speaker founded afterwards has no
    // entry here.
    std::vector<Scored> scored;
    std::size_t best = 0;   // highest rank above 0, for the log
    float best_rank = 0.0f;
    SignalDecision best_decision = SignalDecision::Weak;

    // Must run before the other steps, which all read `scored` or the best fields.
    void score() {
        scored.resize(c.speakers.size());
        for (std::size_t i = 0; i < c.speakers.size(); ++i) {
            const SpeakerCentroid& s = c.speakers[i];
            Scored& sc = scored[i];
            sc.cosine = embedding_dot(embedding, s.embedding);
            const float thr = c.speaker_threshold(s);
            if (path == Path::multimodal) {
                sc.decision = evaluate_match(s.fingerprint, fingerprint, sc.cosine, thr);
                if (mature(s.fingerprint)) {
                    // The utterance's fingerprint can be dereferenced because the multimodal path
                    // is chosen only when there is one.
                    sc.rank = s.fingerprint->multimodal_match(*fingerprint);
                } else {
                    // A young fingerprint neither confirms nor vetoes: the cosine decides, and an
                    // accepted utterance teaches the fingerprint until it is mature. Refusing
                    // every match until then would leave it young for good, and each voice would
                    // found a new speaker whenever two of its utterances met in the pool.
                    sc.rank = sc.cosine;
                }
                sc.accepts =
                    sc.decision == SignalDecision::StrongAccept || sc.decision == SignalDecision::CorroborateAccept;
            } else {
                sc.rank = sc.cosine;
                sc.accepts = sc.cosine >= thr;
            }
            // Tracks the highest rank whether or not that speaker accepts, so the logged best
            // match can differ from the assigned speaker. A NaN or non-positive rank never passes,
            // and with none above 0 the log names Speaker 1.
            if (sc.rank > best_rank) {
                best_rank = sc.rank;
                best = i;
                best_decision = sc.decision;
            }
        }
    }

    void log_scoring() const {
        switch (path) {
            case Path::quality:
                log("[cluster] local={} best_match=Speaker {} sim={:.3f} (base={:.2f}) vq={:.2f}/{:.2f}", 0, best + 1,
                    best_rank, c.threshold, vq_median, context.quality.gate_threshold);
                return;
            case Path::cosine_only:
                log("[cluster] local={} best_match=Speaker {} sim={:.3f} (base={:.2f})", 0, best + 1, best_rank,
                    c.threshold);
                return;
            case Path::multimodal: break;
        }
        // The bounds test matters while there are no speakers, when `best` is still 0.
        const bool best_mature = best < c.speakers.size() && mature(c.speakers[best].fingerprint);
        log("[cluster.mm] local={} best_match=Speaker {} decision={} rank={:.3f} (base={:.2f}) signals={}", 0,
            best + 1, signal_decision_name(best_decision), best_rank, c.threshold,
            best_mature ? "cosine+multimodal" : "cosine-only(coldstart)");
        for (std::size_t i = 0; i < c.speakers.size(); ++i) {
            const Scored& sc = scored[i];
            const SpeakerCentroid& s = c.speakers[i];
            if (!sc.accepts) continue;
            if (s.stale) {
                log("[voice_store_stale_match] people_id={} cos={:.3f} base_thresh={:.2f} stale=true decision={}",
                    s.people_id.value_or("<unstamped>"), sc.cosine, c.threshold, signal_decision_name(sc.decision));
            }
            // This decision needs a speaker fingerprint of at least four samples, so both
            // fingerprints exist here.
            if (sc.decision == SignalDecision::CorroborateAccept) {
                log("[mm_save] cluster={} cos={:.3f} mm_dist={:.3f} verdict=accept signals=cosine+multimodal", i + 1,
                    sc.cosine, s.fingerprint->multimodal_match(*fingerprint));
            }
        }
    }

    // The speaker with the highest cosine; the later one on ties; a NaN cosine never wins.
    std::optional<std::size_t> closest() const {
        std::optional<std::size_t> chosen;
        // Lets even a negative cosine win, so the result is empty only when there are no speakers
        // or no cosine is a usable number.
        float best_cos = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < scored.size(); ++i) {
            if (scored[i].cosine >= best_cos) {
                best_cos = scored[i].cosine;
                chosen = i;
            }
        }
        return chosen;
    }

    // The accepting speaker of highest rank, the earliest among equals.
    std::optional<std::size_t> best_accepting() const {
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < scored.size(); ++i) {
            // The strict comparison keeps the earlier speaker on ties, and rank_key lets a NaN
            // rank lose to any finite one.
            if (scored[i].accepts && (!chosen || rank_key(scored[i].rank) > rank_key(scored[*chosen].rank)))
                chosen = i;
        }
        return chosen;
    }

    // The utterance is already assigned when this runs; whatever is skipped here affects later
    // matches, not this one. The quality path teaches the centroid alone and never the
    // fingerprint.
    void learn(std::size_t chosen) {
        if (path == Path::quality) {
            if (vq_median >= context.quality.gate_threshold) {
                c.update_centroid_if_live_learning_allowed(chosen, embedding, "quality");
            } else {
                log("[cluster] skip_centroid_update Speaker {} (vq {:.2f} < thr {:.2f})", chosen + 1, vq_median,
                    context.quality.gate_threshold);
            }
            return;
        }
        // Audio below this meeting's usual quality would drag the centroid towards noise.
        const bool poor = vq_frame_count > 0 &&
                          (context.session_median ? vq_median < *context.session_median : vq_median < 0.5f);
        // With a session median of 0.52, a quality of 0.45 teaches nothing; without a median the
        // limit is 0.5. A frame count of 0 switches the test off.
        if (poor) return;
        const bool multimodal = path == Path::multimodal;
        // An update refused for a speaker tied to a person also leaves the fingerprint as it was.
        if (!c.update_centroid_if_live_learning_allowed(chosen, embedding, multimodal ? "multimodal" : "quality_aware"))
            return;
        if (!multimodal) return;
        auto& fp = c.speakers[chosen].fingerprint;
        // A speaker without a fingerprint takes over the utterance's whole, including its count.
        if (fp) fp->update_ema(*fingerprint);
        else fp = fingerprint;
    }

    // Nobody accepted: pool the utterance, found a new speaker from the pool when it agrees with
    // itself or sounds like nobody known, else fall back to the closest speaker.
    std::optional<Assigned> place_unmatched() {
        bool match = false;
        // Searched before the utterance joins the pool, since afterwards it would match itself.
        for (const auto& p : c.pending_embeddings) {
            if (embedding_dot(embedding, p) >= c.threshold) {
                match = true;
                break;
            }
        }
        c.pending_embeddings.push_back(embedding);
        // Pushed even when there is no fingerprint, so that equal positions in the two vectors
        // belong to the same utterance.
        c.pending_fingerprints.push_back(path == Path::multimodal ? fingerprint : std::nullopt);
        if (c.pending_embeddings.size() > kMaxPending) {
            // The oldest entries go first, and by the same number from both vectors.
            const auto excess = static_cast<std::ptrdiff_t>(c.pending_embeddings.size() - kMaxPending);
            c.pending_embeddings.erase(c.pending_embeddings.begin(), c.pending_embeddings.begin() + excess);
            c.pending_fingerprints.erase(c.pending_fingerprints.begin(), c.pending_fingerprints.begin() + excess);
        }
        const std::size_t n = c.pending_embeddings.size();
        // Below three pending embeddings only a match between the new one and an earlier one can
        // found a speaker; from three on, a pool far from every known voice will do as well. Three
        // mutually unlike utterances that resemble nobody known can thus become one speaker. The
        // minimum pool size and the speaker limit hold in both cases.
        const bool spawn = (n < 3 ? match
                                  : match || pending_pool_distant_from_centroids(
                                                 c.pending_embeddings, c.pending_fingerprints, c.speakers, c.threshold)) &&
                           n >= c.min_pending && c.speakers.size() < c.max_speakers;
        // A poor utterance may not trigger a new speaker on the quality path. The pool is kept, so
        // a later, better utterance can still found one from it.
        const bool blocked = spawn && path == Path::quality && context.session_median &&
                             vq_median < *context.session_median;
        if (!spawn || blocked) {
            auto fallback = closest();
            if (blocked) {
                log("[diarize] Cold-start blocked by quality (vq={:.2f} < sess_med={}); fallback to Speaker {}",
                    vq_median, median_text(context.session_median), fallback ? *fallback + 1 : 0);
            }
            // Without any speaker to fall back on, the utterance just waits in the pool and the
            // call reports nothing placed.
            if (!fallback) return std::nullopt;
            // This cosine may be low; the caller compares it with the base threshold before
            // reporting the speaker.
            return Assigned{*fallback, scored[*fallback].cosine};
        }

        SpeakerCentroid s;
        // Averages the whole pool, including members that matched none of the others.
        s.embedding = average_embeddings(c.pending_embeddings);
        // Counting the pool as already heard continues the running mean: after 3 pending
        // embeddings the next one enters at 1/4, not at full weight.
        s.count = n;
        s.last_seen = c.now_seconds();
        // Taken from the current utterance alone; the pooled fingerprints served the distance test
        // and are dropped.
        if (path == Path::multimodal) s.fingerprint = fingerprint;
        c.speakers.push_back(std::move(s));
        // Both are cleared, so the next speaker has to be earned with fresh utterances.
        c.pending_embeddings.clear();
        c.pending_fingerprints.clear();
        const std::size_t index = c.speakers.size() - 1;
        // A match takes precedence in the reason, even if the pool was distant as well.
        const char* reason = match ? "cluster" : "consecutive rejections";
        switch (path) {
            case Path::quality:
                log("[diarize] New speaker {} detected from {} pending (reason: {}, vq={:.2f}, sess_med={}) "
                    "(total: {})",
                    index + 1, n, reason, vq_median, median_text(context.session_median), c.speakers.size());
                break;
            case Path::multimodal:
                log("[diarize.mm] New speaker {} detected from {} pending (reason: {}) (total: {})", index + 1, n,
                    reason, c.speakers.size());
                break;
            case Path::cosine_only:
                log("[diarize] New speaker {} detected from {} pending (reason: {}) (total: {})", index + 1, n, reason,
                    c.speakers.size());
                break;
        }
        return Assigned{index, kSpawnConfidence};
    }
};

// Places one utterance and reports the speaker, a confidence and whether the speaker changed. It
// may change centroids, fingerprints, the pool and the speaker list on the way, so utterances must
// be passed in the order they were spoken.
SpeakerAssignment OnlineClustering::assign_speaker_with_quality(std::vector<float> embedding,
                                                                std::uint32_t vq_frame_count,
                                                                std::optional<MultimodalFingerprint> fingerprint,
                                                                float vq_median, const AssignmentContext& context) {
    using Path = AssignStep::Path;
    // The quality gate wins over a fingerprint: with the gate enabled, a supplied fingerprint is
    // neither compared nor learned.
    const Path path = context.quality.gate_enabled ? Path::quality
                      : fingerprint                ? Path::multimodal
                                                   : Path::cosine_only;
    const std::size_t before = speakers.size();
    AssignStep step{*this, embedding, fingerprint, vq_frame_count, vq_median, context, path};
    std::optional<AssignStep::Assigned> assigned;
    // An empty or non-finite embedding cannot be placed, and pooled it would poison the centroid
    // of a speaker founded from the pool.
    if (!embedding.empty() && all_finite(embedding)) {
        step.score();
        step.log_scoring();
        if (auto chosen = step.best_accepting()) {
            // The confidence is the cosine even when the speaker was chosen by its multimodal
            // rank.
            assigned = AssignStep::Assigned{*chosen, step.scored[*chosen].cosine};
            step.learn(*chosen);
        } else {
            assigned = step.place_unmatched();
        }
    }

    // Stands when nothing could be placed, as for an empty embedding or a first utterance still
    // waiting in the pool.
    SpeakerAssignment result{0, 0.5f, false};
    // An uncertain placement is reported as the speaker who spoke last, without a change. With a
    // base of 0.70, a fallback to index 2 at 0.55 while index 0 spoke last gives index 0 at 0.55.
    // The base threshold is used here, not the speaker's adapted one.
    if (assigned && assigned->confidence < threshold) {
        result = {context.last_speaker.value_or(0), context.last_speaker ? assigned->confidence : 0.5f, false};
    } else if (assigned) {
        // Without a last speaker there is nothing to change from, so the flag stays false.
        result = {assigned->index, assigned->confidence,
                  context.last_speaker.has_value() && *context.last_speaker != assigned->index};
    }

    // Records the placement itself, which can differ from the returned result when the confidence
    // was below the threshold. An assigned_id of -1 means nothing was placed.
    nlohmann::json record = {
        {"before_count", before},
        {"after_count", speakers.size()},
        {"spawned", speakers.size() > before},
        {"assigned_id", assigned ? static_cast<std::int64_t>(assigned->index) : std::int64_t{-1}},
        {"confidence", assigned ? assigned->confidence : 0.0f},
        {"base_threshold", threshold},
    };
    // The quality figures decided nothing about acceptance on the other paths, so they are
    // recorded for this one alone.
    if (path == Path::quality) {
        record["vq_median"] = vq_median;
        record["vq_threshold"] = context.quality.gate_threshold;
        record["session_median"] = context.session_median ? nlohmann::json(*context.session_median) : nullptr;
    }
    diar_debug::emit("cluster.decision", std::move(record));
    return result;
}

}  // namespace qv::diarization
