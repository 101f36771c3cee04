/*
 * Takes one transcript token at a time through several speaker-boundary detectors and spreads what
 * they find to the log, the page, a side file and bounded candidate lists. run_token_detectors is
 * the entry: it converts the token into the form each detector wants and runs them in a fixed
 * order, because a confirmed change point feeds the faithful cascade and a co-occurrence hit marks
 * a boundary for the pending clusters. The change-point detector's lock spans the whole run and
 * the other slots are locked briefly inside it. run_identity_maintenance is a separate path that,
 * on certain ticks, runs the identity pass over the centroid store and archive.
 */
#include "diarization/live/live_boundary_detectors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/fd_io.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "diarization/live/identity_projection.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/streaming/plda.h"

namespace qv::diarization {
namespace {

// Names of the first five features in the candidate's own order, joined by commas; seven features
// give five names, two give two.
std::string lbd_top(const BoundaryCandidate& c) {
    std::vector<std::string> names;
    for (const auto& f : c.features) {
        if (names.size() == 5) break;
        names.emplace_back(f.feature);
    }
    return join(names, ",");
}

// The full list of feature names for the candidate lists, where lbd_top stops at five for log and
// page.
std::vector<std::string> lbd_families(const BoundaryCandidate& c) {
    std::vector<std::string> names;
    for (const auto& f : c.features) names.emplace_back(f.feature);
    return names;
}

// Unix time in milliseconds. A system clock set before 1970 gives 0, since the cast to unsigned
// would turn a negative count into a huge one.
std::uint64_t lbd_wall_clock_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Turns NaN and both infinities into "no value", so that a measurement that failed does not reach
// a detector as a number.
std::optional<float> lbd_finite(float v) { return std::isfinite(v) ? std::optional(v) : std::nullopt; }

// The change-point record of a token: plain values as they are, voice values only when finite.
ChangePointToken lbd_change_point_token(double start, const audio::FrameAggregate& a) {
    return {.start_time = start,
            .zcr_mean = a.zcr_mean,
            .spectral_flatness = a.spectral_flatness,
            .spectral_rolloff = a.spectral_rolloff,
            .rms_mean = a.rms_mean,
            .spectral_centroid = a.spectral_centroid,
            .f0_mean = lbd_finite(a.f0_mean),
            .formant_f1 = lbd_finite(a.formant_f1),
            .formant_f2 = lbd_finite(a.formant_f2),
            .hnr_db = lbd_finite(a.hnr_db),
            .naq = lbd_finite(a.naq),
            .pitch_slope_hz_per_s = a.pitch_slope_hz_per_s,
            .jitter_pct = a.jitter_pct};
}

// Reads token.frames without a test, so the caller must have checked it; run_token_detectors
// returns early when it is missing.
TokenSnapshot lbd_snapshot(const DetectorToken& token) {
    const auto& a = *token.frames;
    TokenSnapshot snap;
    snap.t = token.start;
    // Always held.
    snap.set_scalar("zcr_mean", a.zcr_mean);
    snap.set_scalar("rms_mean", a.rms_mean);
    snap.set_scalar("spectral_centroid", a.spectral_centroid);
    snap.set_scalar("spectral_rolloff", a.spectral_rolloff);
    snap.set_scalar("spectral_flatness", a.spectral_flatness);
    snap.set_scalar("vad_posterior", token.vad_posterior);
    // Without a segmentation the two pyannote scalars are not set at all, rather than set to 0,
    // which would read as a measured value.
    if (token.segmentation) {
        snap.set_scalar("pyannote_silence", token.segmentation->silence);
        snap.set_scalar("pyannote_overlap_local_ratio", token.segmentation->overlap_local_ratio);
    }
    // Held only when finite.
    const std::pair<std::string_view, float> finite[] = {
        {"f0_mean", a.f0_mean},
        {"energy_slope", a.energy_slope},
        {"shimmer_pct", a.shimmer_pct},
        {"pitch_slope_hz_per_s", a.pitch_slope_hz_per_s},
        {"spectral_crest", a.spectral_crest},
        {"jitter_pct", a.jitter_pct},
        {"formant_f2", a.formant_f2},
        {"spectral_skewness", a.spectral_skewness},
        {"formant_f2_bw", a.formant_f2_bw},
        {"f3_minus_f2", a.f3_minus_f2},
        {"formant_f3_bw", a.formant_f3_bw},
        {"h1_a3_db", a.h1_a3_db},
        {"f0_derivative_mean", a.f0_derivative_mean},
        {"naq", a.naq},
        {"spectral_kurtosis", a.spectral_kurtosis},
        {"formant_f1_intensity", a.formant_f1_intensity},
        {"formant_f2_intensity", a.formant_f2_intensity},
        {"f2_minus_f1", a.f2_minus_f1},
        {"hnr_db", a.hnr_db},
        {"formant_f1", a.formant_f1},
        {"formant_f1_bw", a.formant_f1_bw},
        {"formant_f3", a.formant_f3},
        {"cpp_db", a.cpp_db},
        {"f0_contour_skewness", a.f0_contour_skewness},
    };
    // Each name in the table is passed on, with nullopt standing in for a value that is not
    // finite.
    for (const auto& [name, value] : finite) snap.set_scalar(name, lbd_finite(value));
    snap.set_vector("wespeaker_emb", token.wespeaker);
    snap.set_vector("plda_whitened_emb", token.plda);
    return snap;
}

// Fills one slot per entry of kCooccurrenceSignals. Values are picked by name and not by position,
// so the table can be reordered without touching this chain, but a name added to the table needs a
// branch here or its slot stays empty. The two drops come from the caller because they depend on
// the previous token.
CooccurrenceToken lbd_cooccurrence_token(const DetectorToken& token, std::optional<float> wespeaker_drop,
                                               std::optional<float> plda_drop) {
    const auto& a = *token.frames;
    CooccurrenceToken out;
    out.start = token.start;
    for (std::size_t k = 0; k < kCooccurrenceSignalCount; ++k) {
        const std::string_view name = kCooccurrenceSignals[k].name;
        // Starts empty for each slot, so no value carries over from the one before. For example,
        // "pyannote_silence" without a segmentation matches no branch and leaves its slot empty.
        std::optional<float> v;
        if (name == "f0_mean") v = lbd_finite(a.f0_mean);
        else if (name == "pitch_slope_hz_per_s") v = lbd_finite(a.pitch_slope_hz_per_s);
        else if (name == "f0_derivative_mean") v = lbd_finite(a.f0_derivative_mean);
        else if (name == "jitter_pct") v = lbd_finite(a.jitter_pct);
        else if (name == "shimmer_pct") v = lbd_finite(a.shimmer_pct);
        else if (name == "naq") v = lbd_finite(a.naq);
        else if (name == "hnr_db") v = lbd_finite(a.hnr_db);
        else if (name == "formant_f1") v = lbd_finite(a.formant_f1);
        else if (name == "formant_f2") v = lbd_finite(a.formant_f2);
        else if (name == "formant_f3") v = lbd_finite(a.formant_f3);
        else if (name == "spectral_centroid") v = lbd_finite(a.spectral_centroid);
        else if (name == "spectral_rolloff") v = lbd_finite(a.spectral_rolloff);
        else if (name == "spectral_flatness") v = lbd_finite(a.spectral_flatness);
        else if (name == "rms_mean") v = lbd_finite(a.rms_mean);
        else if (name == "energy_slope") v = lbd_finite(a.energy_slope);
        else if (name == "zcr_mean") v = lbd_finite(a.zcr_mean);
        else if (name == "voiced_fraction") v = lbd_finite(a.voiced_fraction);
        else if (name == "vad_posterior") v = token.vad_posterior;
        else if (name == "speaking_rate_local") v = token.speaking_rate_local;
        else if (name == "pyannote_silence" && token.segmentation) v = token.segmentation->silence;
        else if (name == "wespeaker_cos_drop") v = wespeaker_drop;
        else if (name == "plda_cos_drop") v = plda_drop;
        out.signals[k] = v;
    }
    return out;
}

// Appends the lines to the side file, created 0600 and never through a link; a failed write is
// logged and ends the append.
void lbd_append_sidecar(const std::filesystem::path& path, std::span<const std::string> lines) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; the lines
    // are then dropped. O_APPEND puts each write at the file's current end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    for (const auto& line : lines)
        if (!log_if_failed(write_all(fd, line), fmt::format("[boundary] Appending to {}", path.string()))) break;
    ::close(fd);
}

// Feeds the token to the cascade unless the lane lags too far behind. The candidates are carried
// out of the cascade's lock first, so that events and file writes happen without holding it.
void lbd_faithful(LiveSpeakerIdentity& identity, std::string_view session_id, const DetectorToken& token) {
    // Written as a negated "less than" so that a NaN lag also skips the token.
    if (!(token.lane_lag_s < kDetectorLagLimitS)) return;
    const auto found = slots(identity).faithful_cascade.with([&](std::optional<FaithfulCascade>& cascade) {
        return cascade ? cascade->on_token(lbd_snapshot(token)) : std::vector<BoundaryCandidate>{};
    });
    report_faithful_boundaries(identity, session_id, found);
}

}  // namespace

// One minus the cosine of the two vectors: 0 for the same direction, 1 for (1, 0) against (0, 1),
// 2 for opposite ones. Length plays no part, so (1, 0) against (3, 0) also gives 0.
std::optional<float> cosine_drop(const std::vector<float>* current, const std::vector<float>* previous) {
    // A missing, empty or differently sized vector gives no value instead of 0, which would claim
    // that the voice stayed the same.
    if (!current || !previous || current->empty() || current->size() != previous->size()) return std::nullopt;
    double dot = 0.0, a = 0.0, b = 0.0;
    for (std::size_t k = 0; k < current->size(); ++k) {
        dot += double((*current)[k]) * (*previous)[k];
        a += double((*current)[k]) * (*current)[k];
        b += double((*previous)[k]) * (*previous)[k];
    }
    const double na = std::sqrt(a), nb = std::sqrt(b);
    // Keeps a zero or nearly zero vector out of the division below.
    if (na < 1e-8 || nb < 1e-8) return std::nullopt;
    // Rounding can push the quotient slightly past 1, which without the clamp would give a
    // negative drop.
    return static_cast<float>(1.0 - std::clamp(dot / (na * nb), -1.0, 1.0));
}

// One file for all sessions, which is why each line carries its session_id.
std::filesystem::path boundary_sidecar_path(const std::filesystem::path& app_data_dir) {
    return app_data_dir / "quorvane_boundaries.jsonl";
}

// One JSON object with its closing newline, so lines can be appended as they are. A time of
// 12.3456 is written as 12.346.
std::string boundary_sidecar_line(std::string_view session_id, const BoundaryCandidate& c,
                                  std::uint64_t wall_clock_ms) {
    // Doubled braces are fmt's way of writing a literal brace. The two strings go through the JSON
    // library, which adds the quotes and escapes; their placeholders therefore stand without
    // quotes.
    return fmt::format(R"({{"session_id":{},"t":{:.3f},"composite_z":{:.2f},"n_contrib":{},"top":{},"wall_clock_ms":{}}})"
                       "\n",
                       nlohmann::json(session_id).dump(), c.time, c.score, c.feature_count,
                       nlohmann::json(lbd_top(c)).dump(), wall_clock_ms);
}

// Each candidate goes to the log, the page, the recent-boundary log and the candidate list; the
// side file gets them together at the end.
void report_faithful_boundaries(LiveSpeakerIdentity& identity, std::string_view session_id,
                                std::span<const BoundaryCandidate> found) {
    if (found.empty()) return;
    // An empty app data folder turns the side file off too, since the path would otherwise be
    // relative to the working directory.
    const bool sidecar = identity.switches().boundary_sidecar && !identity.app_data_dir().empty();
    std::vector<std::string> lines;
    for (const auto& c : found) {
        const std::string top = lbd_top(c);
        // Read once per candidate, so the side file's line and the recent-boundary entry carry the
        // same stamp.
        const std::uint64_t wall = lbd_wall_clock_ms();
        qv::log("[cp-faithful] t={:.2f} Σz={:.2f} n={} layers={}", c.time, c.score, c.feature_count, top);
        if (sidecar) lines.push_back(boundary_sidecar_line(session_id, c, wall));
        // ordered_json keeps the keys in the order written here; the plain json type would sort
        // them.
        nlohmann::ordered_json payload{{"session_id", session_id},
                                       {"t", c.time},
                                       {"composite_z", c.score},
                                       {"n_contrib", c.feature_count},
                                       {"top", top}};
        identity.events().emit("diar:boundary", payload.dump());
        slots(identity).token_identity_loop.recent_boundaries.with([&](auto& log) {
            push_bounded(log, RecentBoundary{wall, std::string(session_id), c.time}, kBoundaryListLimit);
        });
        slots(identity).faithful_candidates.with([&](auto& list) {
            push_bounded(list, LiveBoundaryCandidate{.families = lbd_families(c), .time = c.time, .score = c.score},
                         kBoundaryListLimit);
        });
    }
    // Written after the loop, so the file is opened once per call however many candidates there
    // are.
    if (sidecar) lbd_append_sidecar(boundary_sidecar_path(identity.app_data_dir()), lines);
}

// Runs while run_token_detectors holds the change-point detector, so the cascade and list locks
// taken here nest inside that one. Code that locks them in the opposite order could deadlock.
void record_change_point_candidate(LiveSpeakerIdentity& identity, const BoundaryCandidate& c) {
    qv::log("[cp-detector] t={:.2f} tier={} Σz={:.2f} n={} top={}", c.time, tier_name(c.tier), c.score,
            c.feature_count, lbd_top(c));
    const bool confirmed = c.tier == Tier::Confirmed;
    // Only a confirmed candidate is passed to the cascade as a reference time; those of other
    // tiers are just logged and listed.
    if (confirmed)
        slots(identity).faithful_cascade.with([&](auto& cascade) {
            if (cascade) cascade->add_pseudo_gt(c.time);
        });
    slots(identity).change_point_candidates.with([&](auto& list) {
        push_bounded(list,
                     LiveBoundaryCandidate{
                         .families = lbd_families(c), .time = c.time, .score = c.score, .confirmed = confirmed},
                     kChangePointListLimit);
    });
}

void run_token_detectors(LiveSpeakerIdentity& identity, std::string_view session_id, const DetectorToken& token) {
    // A token without frames leaves no trace: the stored embeddings stay as they are, so the next
    // token is compared with the one before this.
    if (!token.frames) return;
    // The body runs even when the slot holds no detector; only steps 1 and 6 need it.
    slots(identity).change_point_detector.with([&](std::optional<ChangePointDetector>& detector) {
        // 1. Change point; the detector stays locked through the batch cascade.
        if (detector) {
            // Comes before the cascade's step so that a change point confirmed by this token is
            // known to the cascade when it takes the same token.
            if (auto c = detector->on_token(lbd_change_point_token(token.start, *token.frames)))
                record_change_point_candidate(identity, *c);
        }
        // 2. Faithful cascade.
        lbd_faithful(identity, session_id, token);
        // 3. Co-occurrence.
        auto& previous_embeddings = slots(identity).token_identity_loop.previous_embeddings;
        // Comparing with the previous embeddings and replacing them happen under one lock, so
        // nothing can change the map in between.
        const auto [wespeaker_drop, plda_drop] =
            previous_embeddings.with([&](std::map<std::string, std::vector<float>>& map) {
                // The first token finds no entry, gets a null pointer and therefore has no drop.
                const auto stored = [&](const char* key) -> const std::vector<float>* {
                    auto it = map.find(key);
                    return it == map.end() ? nullptr : &it->second;
                };
                // Must be computed before the map is overwritten: `stored` points into it, and the
                // token would otherwise be compared with itself and give a drop of 0.
                const auto drops =
                    std::pair(cosine_drop(token.wespeaker ? &*token.wespeaker : nullptr, stored("wespeaker")),
                              cosine_drop(token.plda ? &*token.plda : nullptr, stored("plda")));
                // A missing embedding is stored as an empty vector, which cosine_drop refuses.
                // With tokens A, one without embedding, then B, B gets no drop instead of one
                // measured against the older A.
                map["wespeaker"] = token.wespeaker.value_or(std::vector<float>{});
                map["plda"] = token.plda.value_or(std::vector<float>{});
                return drops;
            });
        const auto signals = lbd_cooccurrence_token(token, wespeaker_drop, plda_drop);
        const auto fired = slots(identity).cooccurrence_detector.with([&](std::optional<CooccurrenceDetector>& d) {
            return d ? d->on_token(signals, {token.row_sequence, token.token_index})
                     : std::optional<CooccurrenceBoundary>{};
        });
        // 4. Pending clusters.
        slots(identity).pending_cluster_manager.with([&](std::optional<PendingClusterManager>& manager) {
            if (!manager) return;
            // Read before the push, so it is the position the new token takes at the end: with 7
            // tokens held, index is 7 and the boundary below is set at that token.
            const std::size_t index = manager->tokens().size();
            manager->push_token({.text = token.text,
                                 .start = token.start,
                                 .end = token.end,
                                 .signals = signals.signals,
                                 .local_density = token.speaking_rate_local,
                                 .tag = {token.row_sequence, token.token_index},
                                 .audio_offset_s = token.start});
            if (fired) manager->push_boundary(index);
        });
        // 5. Co-occurrence report.
        if (fired) {
            std::vector<std::string> names;
            for (const auto& hit : fired->signals) names.push_back(hit.name);
            // front() on an empty vector is undefined, so a hit without signals logs 0.
            const float max_z = fired->signals.empty() ? 0.0f : fired->signals.front().abs_z;
            // Logged before `names` is moved into the list entry below. The min keeps the end
            // iterator inside a list shorter than five.
            qv::log("[cooccur] t={:.2f} max|z|={:.1f} n_fams={} score={:.1f} top={}", fired->t, max_z, fired->n_fams,
                    fired->score,
                    join(std::vector<std::string>(names.begin(), names.begin() + std::min<std::size_t>(5, names.size())),
                         ","));
            // A hit that carries no tag of its own is placed at the current token.
            const auto tag = fired->tag.value_or(CooccurrenceTag{token.row_sequence, token.token_index});
            slots(identity).cooccurrence_candidates.with([&](auto& list) {
                push_bounded(list,
                             LiveBoundaryCandidate{.families = std::move(names),
                                                         .time = fired->t,
                                                         .kind = kRowTokenBoundary,
                                                         .row_sequence = static_cast<std::int32_t>(tag.row_sequence),
                                                         .token_index = static_cast<std::int32_t>(tag.token_index),
                                                         .score = fired->score},
                             kBoundaryListLimit);
            });
        }
        // 6. Batch cascade.
        if (detector) {
            // Still under the lock taken at the top, so the batch sees the detector with this
            // token already added and no other token in between.
            for (const auto& c : detector->maybe_run_batch()) {
                qv::log("[cp-batch] t={:.2f} Σz={:.2f} n={} top={}", c.time, c.score, c.feature_count, lbd_top(c));
                slots(identity).token_identity_loop.batch_candidates.with([&](auto& list) {
                    push_bounded(list,
                                 LiveBoundaryCandidate{.families = lbd_families(c), .time = c.time, .score = c.score},
                                 kBoundaryListLimit);
                });
            }
        }
    });
}

// Due at ticks 3, 6, 9 and so on. The lower bound is there for tick 0, which also divides by 3. A
// NaN lag fails the comparison and is not due.
bool identity_maintenance_due(std::uint64_t tick, double lane_lag_s) {
    return tick >= 3 && tick % 3 == 0 && lane_lag_s < kDetectorLagLimitS;
}

// An explicit threshold wins over both defaults; without one, cp_attrib_override raises the bar
// for a merge from 0.8 to 0.85.
float maintenance_merge_threshold(const LiveIdentitySwitches& switches) {
    if (switches.em_merge_thresh) return *switches.em_merge_thresh;
    return switches.cp_attrib_override ? 0.85f : 0.8f;
}

void run_identity_maintenance(LiveSpeakerIdentity& identity, std::string_view session_id, std::uint64_t tick,
                              double lane_lag_s, double now) {
    if (!identity_maintenance_due(tick, lane_lag_s)) return;
    const auto& switches = identity.switches();
    // evict_window_s stays unset, so this path never prunes the archive; project_identity does.
    const IdentityPassSettings settings{.merge_threshold = maintenance_merge_threshold(switches),
                                        .category_min = switches.category_min.value_or(kDefaultCategoryMin),
                                        .category_merge = switches.category_merge};
    // Store first, then archive, the same order as in project_identity; taking them the other way
    // round here could deadlock the two.
    slots(identity).token_centroids.with([&](TokenCentroidStore& store) {
        slots(identity).token_embedding_archive.with([&](TokenEmbeddingArchive& archive) {
            const auto outcome = run_identity_pass(identity.db(), session_id, store, archive, tick, settings, now);
            announce_projected_relabels(&identity.events(),
                                        project_identity_outcome(identity.db(), session_id, store, outcome), tick);
        });
    });
}

}  // namespace qv::diarization
