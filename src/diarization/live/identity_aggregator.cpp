/*
 * Runs the Wave 11 aggregator through a live session: it is built and placed in a slot at the
 * start, fed with utterances, audio, signals and ticks, then ended and destroyed. Once installed
 * it is reached under the slot's lock, and a null aggregator turns the call into a no-op. When the
 * switches let it drive the labels, its events come back through a tap, and drain_event_tap turns
 * them into row updates, history changes and UI events. Otherwise it observes and logs, and the
 * tap slot stays empty.
 */
#include "diarization/live/identity_aggregator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/time.h"
#include "db/speaker_labels.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/live/speaker_names.h"
#include "diarization/oracle.h"
#include "diarization/streaming/plda.h"

namespace qv::diarization {
namespace {

namespace fs = std::filesystem;
namespace w11 = wave11;
using Aggregator = std::unique_ptr<w11::Wave11Diarizer>;

// NaN carries no confidence.
float aggregator_unit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// Used for log text only; a value that matches no case gives "?".
std::string_view aggregator_level_name(w11::LabelConfidence level) {
    switch (level) {
    case w11::LabelConfidence::Pending: return "Pending";
    case w11::LabelConfidence::Provisional: return "Provisional";
    case w11::LabelConfidence::High: return "High";
    case w11::LabelConfidence::Locked: return "Locked";
    }
    return "?";
}

std::string_view aggregator_reason_name(w11::MergeReason reason) {
    return reason == w11::MergeReason::UserDirected ? "UserDirected" : "CosineConvergence";
}

// An empty result means that no cluster owns the utterance yet. The doubled braces print as single
// ones.
std::string aggregator_result_text(const w11::AttributionResult& result) {
    if (!result) return "Pending";
    return fmt::format("Owned {{ cluster_id: {}, observation_confidence: {}, overlap_seconds: {} }}",
                       result->cluster_id, result->observation_confidence, result->overlap_seconds);
}

// Deletes the folders earlier sessions left (session_<digits>, real folders only: a link is
// neither followed nor removed).
void aggregator_prune_scratch(const fs::path& root, const fs::path& keep) {
    // regex_match tests the whole name, so "session_12" qualifies but "session_12a" and
    // "old_session_12" do not.
    static const std::regex kSessionFolder("session_[0-9]+");
    std::error_code ec;
    // symlink_status looks at the root itself, so a root that is a link is not walked. A missing
    // root also ends here.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    std::size_t removed = 0;
    // The error_code overloads keep a failed listing from throwing; an error ends the walk and
    // leaves the remaining folders for a later start.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == keep.string() || !std::regex_match(name, kSessionFolder)) continue;
        std::error_code kind_ec;
        // is_directory follows links and would accept a link to a folder, so the second test is
        // needed to skip it.
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code remove_ec;
        // remove_all reports failure as the largest uintmax_t value. One folder that cannot be
        // removed is logged and the walk goes on.
        if (fs::remove_all(it->path(), remove_ec) != static_cast<std::uintmax_t>(-1) && !remove_ec) ++removed;
        else qv::log("[wave11] remove earlier scratch folder {}: {}", it->path().string(), remove_ec.message());
    }
    if (removed > 0) qv::log("[wave11] removed {} earlier scratch folder(s)", removed);
}

// Whitening is optional: each failure is logged and leaves the aggregator usable without it. The
// aggregator is changed without a lock, so this must run before it is placed in the slot.
void aggregator_attach_plda(const LiveSpeakerIdentity& identity, w11::Wave11Diarizer& aggregator) {
    const fs::path models = identity.app_data_dir() / "models";
    const fs::path xvec = models / "xvec_transform.npz", plda = models / "plda.npz";
    std::error_code ec;
    // An error while testing a path reads as "not there". Both files are required; one alone is
    // not used.
    if (!fs::exists(xvec, ec) || !fs::exists(plda, ec)) {
        qv::log("[wave11] WARNING: PLDA NPZ files missing — running without whitening");
        return;
    }
    auto normalizer = diarization::PldaNormalizer::create(xvec, plda);
    if (!normalizer) {
        qv::log("[wave11] WARNING: PLDA load failed — running without whitening: {}", normalizer.error().describe());
        return;
    }
    aggregator.with_plda(std::move(*normalizer));
    qv::log("[wave11] PLDA normalizer wired — whitened-space active");
}

// The payload is the bare row count as text, for example "3".
void aggregator_emit_relabeled(const LiveSpeakerIdentity& identity, int rows) {
    identity.events().emit("transcript:relabeled", std::to_string(rows));
}

// A `from` of -1 stands for rows that were still pending. The ordered JSON type keeps the keys in
// the order written here.
void aggregator_emit_relabel(const LiveSpeakerIdentity& identity, const std::string& sid, std::int32_t from,
                             std::int32_t to) {
    nlohmann::ordered_json payload{{"session_id", sid}, {"from_speaker_index", from}, {"to_speaker_index", to}};
    identity.events().emit("segment:relabel", payload.dump());
}

// Applies tapped events to the database, the names, the history and the UI. The call operators
// serve std::visit on the correction queue; `merge` and `committed` serve the other two queues. It
// holds references only, so it must not outlive the drain that builds it. Without a session id the
// handlers only log.
struct TapApplier {
    LiveSpeakerIdentity& identity;
    SpeakerNames& names;
    DiarizeHistory& history;
    const std::optional<std::string>& sid;

    void operator()(const w11::Labeled& e) const {
        qv::log("[wave11-tap] Labeled cluster {} → {}", e.cluster_id, e.label);
        if (!sid) return;
        // The write is reported only if it succeeded, but the name is stored and the UI told in
        // either case.
        if (auto rows = db::update_all_segments_speaker(identity.db(), *sid, e.cluster_id, e.label))
            report_write({.scope = WriteScope::Bulk,
                          .session_id = *sid,
                          .speaker_index = e.cluster_id,
                          .source = WriteSource::name_resolver,
                          .outcome = WriteOutcome::Applied,
                          .operation = "update_all_segments_speaker",
                          .rows_affected = *rows});
        names.set(e.cluster_id, e.label);
        identity.events().emit("speakers:renamed", "null");
    }
    void operator()(const w11::AttributionPatched& e) const {
        qv::log("[wave11-tap] AttributionPatched {} → {} range={:.2f}-{:.2f}", e.from_cluster, e.to_cluster, e.start,
                e.end);
        // Only a patch out of the pending state (-1) changes rows here; a patch between two
        // clusters is just logged.
        if (e.from_cluster != -1 || !sid) return;
        const std::string label = names.label_for(e.to_cluster);
        // A failed write counts as 0 rows, so the UI is not told of a change that did not happen.
        const int rows = oracle::route_update_pending_segments_in_range(identity.db(), *sid, e.to_cluster, label,
                                                                        WriteSource::wave11_pending, e.start, e.end)
                             .value_or(0);
        if (rows <= 0) return;
        qv::log("[wave11-tap] Upgraded {} pending rows to cluster {} ({})", rows, e.to_cluster, label);
        aggregator_emit_relabel(identity, *sid, -1, e.to_cluster);
        aggregator_emit_relabeled(identity, rows);
    }
    void operator()(const w11::LabelConfidenceChanged& e) const {
        qv::log("[wave11-tap] LabelConfidenceChanged cluster {} {}→{}", e.cluster_id, aggregator_level_name(e.from),
                aggregator_level_name(e.to));
    }

    // Moves rows and history from the losing cluster to the winner. With loser 4 and winner 2,
    // each history entry with index 4 gets index 2 and the label of 2.
    void merge(const w11::MergeEvent& e) const {
        qv::log("[wave11-tap] Merge {} → {} ({})", e.loser, e.winner, aggregator_reason_name(e.reason));
        if (!sid) return;
        const int rows =
            oracle::route_relabel_segments_speaker(identity.db(), *sid, e.loser, e.winner, WriteSource::wave11_merge)
                .value_or(0);
        const std::string label = names.label_for(e.winner);
        // The history must follow the merge, because pending rows are labelled from it and would
        // otherwise still receive the losing speaker.
        for (DiarizeHistoryEntry& entry : history) {
            if (entry.speaker_index != e.loser) continue;
            entry.speaker_index = e.winner;
            entry.label = label;
        }
        // Sent even when no row changed; only the row-count event depends on `rows`.
        aggregator_emit_relabel(identity, *sid, e.loser, e.winner);
        if (rows > 0) aggregator_emit_relabeled(identity, rows);
    }

    // Gives the pending rows in the committed range to the cluster. The UI gets the range update
    // even if no row matched or the write failed, and the row count only when it is above zero.
    void committed(const w11::ClusterCommitted& e) const {
        qv::log("[wave11-tap] ClusterCommitted {} range={:.2f}-{:.2f}", e.cluster_id, e.start, e.end);
        if (!sid) return;
        const std::string label = names.label_for(e.cluster_id);
        const int rows = oracle::route_update_pending_segments_in_range(identity.db(), *sid, e.cluster_id, label,
                                                                        WriteSource::wave11_commit, e.start, e.end)
                             .value_or(0);
        nlohmann::ordered_json payload{{"session_id", *sid},
                                       {"start_time_seconds", e.start},
                                       {"end_time_seconds", e.end},
                                       {"speaker_index", e.cluster_id},
                                       {"speaker", label}};
        identity.events().emit("segment:update", payload.dump());
        if (rows > 0) aggregator_emit_relabeled(identity, rows);
    }
};

// "non-finite" or "not positive"; empty for a valid range.
std::string_view aggregator_range_error(double start, double end) {
    // Tested first because NaN makes the comparison below meaningless. An empty range such as 2.0
    // to 2.0 is then "not positive".
    if (!std::isfinite(start) || !std::isfinite(end)) return "non-finite";
    if (!(end > start)) return "not positive";
    return {};
}

}  // namespace

// Replaces whatever aggregator the slot holds. If the new one cannot be built, the slot ends up
// null and the session goes on without it.
void start_identity_aggregator(LiveSpeakerIdentity& identity, w11::Wave11Options options) {
    if (!identity.switches().wave11) return;
    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
    const std::int64_t now = epoch_seconds(clock.system_now());
    // The start second is both the session key and the folder suffix. A clock before the epoch
    // gives 0 rather than a huge unsigned number.
    const std::uint64_t t = now > 0 ? static_cast<std::uint64_t>(now) : 0;

    const fs::path root = identity.app_data_dir() / "wave11_scratch";
    const fs::path scratch = root / fmt::format("session_{}", t);
    // The current folder's name is passed as the one to keep, so a second start within the same
    // second does not delete it.
    aggregator_prune_scratch(root, scratch.filename());
    if (auto made = create_private_dir(scratch); !made)
        qv::log("[wave11] scratch dir create failed ({}): {} — the archive keeps memory only", scratch.string(),
                made.error().describe());
    qv::log("[wave11] session start sid={} scratch={}", t, scratch.string());

    const bool drives = identity.switches().wave11_drives_effective();
    Aggregator aggregator;
    std::unique_ptr<w11::EventTap> tap;
    // Only a driving aggregator gets a tap, since drain_event_tap returns early in the other mode
    // and would leave the events queued.
    if (drives) {
        if (auto made = w11::Wave11Diarizer::new_with_tap(t, scratch, std::move(options))) {
            aggregator = std::make_unique<w11::Wave11Diarizer>(std::move(made->first));
            tap = std::make_unique<w11::EventTap>(std::move(made->second));
        } else {
            qv::log("[wave11] aggregator not started: {}", made.error().describe());
        }
    } else if (auto made = w11::Wave11Diarizer::create(t, scratch, std::move(options))) {
        aggregator = std::make_unique<w11::Wave11Diarizer>(std::move(*made));
    } else {
        qv::log("[wave11] aggregator not started: {}", made.error().describe());
    }
    if (aggregator) {
        // Done before the slot is filled, so no lock is needed and the SessionStart signal
        // precedes those that arrive through the slot.
        aggregator_attach_plda(identity, *aggregator);
        aggregator->record_signal(w11::SessionStart{}, w11::SignalSource::System, 0.0, 1.0f);
    }

    // Ids start at 1 because ingest_utterances does not hand out 0. The tick time starts at 0.0,
    // so the first tick is due once session time reaches the interval.
    slots(identity).next_utterance_id.store(1);
    slots(identity).aggregator_tick_count.store(0);
    slots(identity).last_aggregator_tick_at.set(0.0);
    // Holds the same number as the session key; apply_user_correction converts it back to address
    // this session.
    slots(identity).session_started_at.set(static_cast<double>(t));

    // The earlier session's aggregator is destroyed outside the lock: that joins its threads.
    Aggregator earlier = slots(identity).identity_aggregator.with(
        [&](Aggregator& slot) { return std::exchange(slot, std::move(aggregator)); });
    // The earlier aggregator's threads have ended before its tap is replaced below.
    earlier.reset();
    // Noted before the move, which leaves `tap` null. Storing a null tap also clears one left by
    // an earlier driving session.
    const bool tapped = tap != nullptr;
    slots(identity).event_tap.set(std::move(tap));
    if (tapped) qv::log("[wave11] event tap installed — DB + UI will be driven by Wave 11");
}

// Closes the session, logs its totals and destroys the aggregator. The tap is left in place, so
// events already queued can still be drained.
void end_identity_aggregator(LiveSpeakerIdentity& identity) {
    if (!identity.switches().wave11) return;
    std::uint64_t clusters = 0, attributions = 0, signals = 0;
    slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
        if (!aggregator) return;
        // Two snapshots are needed: the first supplies the age that end_session takes, the second
        // the totals after closing. An age of 0 is passed as 1.0.
        const auto before = aggregator->snapshot();
        aggregator->end_session(before.age_seconds > 0.0 ? before.age_seconds : 1.0);
        const auto after = aggregator->snapshot();
        clusters = after.live_clusters;
        attributions = after.attribution_lookups;
        signals = after.turn_signals_recorded;
    });
    // Called after the lock above is released, because it takes the same slot itself.
    drop_identity_aggregator(identity);
    // With no start time, later user corrections are skipped.
    slots(identity).session_started_at.set(std::nullopt);
    qv::log("[wave11] session end — clusters={} attributions={} turn_signals={}", clusters, attributions, signals);
}

void drop_identity_aggregator(LiveSpeakerIdentity& identity) {
    // Taken out under the lock, destroyed outside it: the join waits for the thread's last fold.
    Aggregator ended =
        slots(identity).identity_aggregator.with([](Aggregator& slot) { return std::exchange(slot, nullptr); });
    ended.reset();
}

// g++ 12 reports the events moved out of the tap's queue as maybe uninitialized once this is
// inlined; every event is built whole by its producer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void drain_event_tap(LiveSpeakerIdentity& identity, SpeakerNames& names, const std::optional<std::string>& sid,
                     DiarizeHistory& history) {
    // Drains corrections, then merges, then commits. A Labeled correction sets a name that
    // label_for can then give to the merges and commits of the same drain. The tap's slot stays
    // locked during the database writes.
    if (!identity.switches().wave11_drives_effective()) return;
    slots(identity).event_tap.with([&](std::unique_ptr<w11::EventTap>& tap) {
        if (!tap) return;
        const TapApplier apply{identity, names, history, sid};
        while (auto e = tap->correction.try_recv()) std::visit(apply, *e);
        while (auto e = tap->merge.try_recv()) apply.merge(*e);
        // Other event kinds are taken off this queue too, and dropped without action.
        while (auto e = tap->diarization.try_recv())
            if (const auto* committed = std::get_if<w11::ClusterCommitted>(&*e)) apply.committed(*committed);
    });
}
#pragma GCC diagnostic pop

void record_change_signals(LiveSpeakerIdentity& identity, std::span<const ChangePoint> points) {
    if (!identity.switches().wave11 || points.empty()) return;
    slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
        if (!aggregator) return;
        for (const auto& cp : points) {
            const float conf = aggregator_unit(cp.cosine_drop);
            // A current centroid of 0 is passed on as "no next label". The raw drop stays in the
            // signal while the confidence is clamped: a drop of 1.3 gives confidence 1.0.
            w11::AcousticCosineDrop kind{.next_label = cp.curr_centroid != 0 ? std::optional(cp.curr_centroid)
                                                                              : std::nullopt,
                                         .cosine_drop = cp.cosine_drop,
                                         .prev_label = cp.prev_centroid};
            aggregator->record_signal(kind, w11::SignalSource::Acoustic, cp.t, conf);
            qv::log("[wave11] signal AcousticCosineDrop src=Acoustic ts={:.2f} conf={:.2f}", cp.t, conf);
        }
    });
}

void ingest_archive_audio(LiveSpeakerIdentity& identity, Receiver<AudioTapChunk>& audio) {
    if (!audio) return;
    // The receiver is emptied before the lock is taken, which keeps the lock short. Without an
    // aggregator the chunks are discarded.
    std::vector<AudioTapChunk> chunks;
    while (auto chunk = audio.try_recv()) chunks.push_back(std::move(*chunk));
    if (chunks.empty()) return;
    // A chunk holding half a second of samples and ending at 12.0 is filed at 11.5.
    slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
        if (!aggregator) return;
        // The tap stamps a step with its end; the archive wants its start.
        for (const auto& c : chunks)
            aggregator->archive().ingest_audio(
                c.samples, aggregator->session_key(),
                c.end_s - static_cast<double>(c.samples.size()) / w11::AudioArchive::kSampleRate);
    });
}

// Works in three stages: empty the receiver, feed the aggregator under its lock, then label
// pending rows after the lock is released.
void ingest_utterances(LiveSpeakerIdentity& identity, const SpeakerNames& names,
                       const std::optional<std::string>& sid, Receiver<IdentityTapItem>& utterances,
                       DiarizeHistory& history) {
    if (!utterances) return;
    std::vector<IdentityTapItem> items;
    while (auto item = utterances.try_recv()) items.push_back(std::move(*item));
    if (items.empty()) return;

    const bool drives = identity.switches().wave11_drives_effective();
    // What the row writes need, copied out so that they do not touch the aggregator.
    struct OwnedRange {
        std::int32_t cluster;
        std::string label;
        double start, end;
    };
    std::vector<OwnedRange> owned;
    // Taken before the lock is requested, so the difference inside is the time spent waiting for
    // it.
    const auto asked = std::chrono::steady_clock::now();
    slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
        qv::log("[lag-probe] wave11 lock_wait={}us", waited.count());
        if (!aggregator) return;
        for (auto& item : items) {
            const auto& ev = item.event;
            // A bad range is skipped before an id is drawn, so it uses up none.
            if (const auto bad = aggregator_range_error(ev.start, ev.end); !bad.empty()) {
                qv::log("[wave11] invalid utterance range {:.2f}-{:.2f}: {}", ev.start, ev.end, bad);
                continue;
            }
            std::uint64_t id = slots(identity).next_utterance_id.fetch_add(1);
            // fetch_add returns the old value, so 0 appears only when the counter has wrapped.
            // This utterance then takes 1 and the next gets 2.
            if (id == 0) {
                slots(identity).next_utterance_id.store(2);
                id = 1;
            }
            // The comparison is strict: a ratio equal to the threshold still counts as Solo.
            const bool blended = ev.overlap_ratio > kOverlapBlendedAbove;
            const auto overlap = blended ? w11::OverlapClass::BlendedAB : w11::OverlapClass::Solo;
            qv::log("[wave11] overlap_ratio={:.3f} (threshold={:.2f}) → {}", ev.overlap_ratio, kOverlapBlendedAbove,
                    blended ? "BlendedAB" : "Solo");
            // Embedding and fingerprint are moved out of the item; `ev` refers to its event part,
            // which is still read below.
            const auto result = aggregator->ingest_utterance_raw_with_fp({.id = id,
                                                                          .embedding = std::move(item.embedding.embedding),
                                                                          .overlap = overlap,
                                                                          .fingerprint = std::move(item.fingerprint),
                                                                          .start = ev.start,
                                                                          .end = ev.end,
                                                                          .quality = ev.confidence});
            qv::log("[wave11] ingest utterance id={} range={:.2f}-{:.2f} → {}", id, ev.start, ev.end,
                    aggregator_result_text(result));
            // Only an owned utterance enters the history; a pending one can be assigned later
            // through the tap. The history copies the label first, because the next line moves it
            // away.
            if (drives && result) {
                std::string label = names.label_for(result->cluster_id);
                history.push_back({label, ev.start, ev.end, result->cluster_id, ev.is_change});
                owned.push_back({result->cluster_id, std::move(label), ev.start, ev.end});
            }
            // Recorded in both modes, and at the utterance's end time, whether or not a cluster
            // owns it.
            if (ev.is_change) {
                const float conf = aggregator_unit(ev.confidence);
                aggregator->record_signal(w11::AcousticNewVoice{}, w11::SignalSource::Acoustic, ev.end, conf);
                qv::log("[wave11] signal AcousticNewVoice src=Acoustic ts={:.2f} conf={:.2f}", ev.end, conf);
            }
        }
    });
    // The row writes wait until the lock is free, so the stop and the memory watch are not held
    // behind the database.
    if (!sid) return;
    // A failed write is logged for its own range and the others are still tried. Without a session
    // id the history has been filled but no rows are written.
    for (const auto& o : owned)
        log_if_failed(oracle::route_update_pending_segments_in_range(identity.db(), *sid, o.cluster, o.label,
                                                                     WriteSource::wave11_pending, o.start, o.end),
                      fmt::format("[wave11] Labelling pending rows {:.2f}-{:.2f} as cluster {}", o.start, o.end, o.cluster));
}

void tick_identity_aggregator(LiveSpeakerIdentity& identity, double session_time_s) {
    if (!identity.switches().wave11) return;
    // Test and update share one lock, so two callers cannot both claim the same tick. The time
    // moves on even if the slot turns out to hold no aggregator.
    const bool due = slots(identity).last_aggregator_tick_at.with([&](double& last) {
        if (session_time_s - last < kAggregatorTickEveryS) return false;
        last = session_time_s;
        return true;
    });
    if (!due) return;
    slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
        if (!aggregator) return;
        aggregator->tick(session_time_s);
        const std::uint64_t before = slots(identity).aggregator_tick_count.fetch_add(1);
        // `before` is the count ahead of this tick, so the first tick is logged as number 1 and
        // then one in every kAggregatorTickLogEvery.
        if (before % kAggregatorTickLogEvery != 0) return;
        const auto snap = aggregator->snapshot();
        qv::log("[wave11] tick fired — tick#={} clusters={} pending={} turn_signals={} attributions={} ts={:.2f}",
                before + 1, snap.live_clusters, snap.pending_count, snap.turn_signals_recorded,
                snap.attribution_lookups, session_time_s);
    });
}

// The returned recorder refers to `identity`, which must outlive it. It looks up the aggregator on
// each call, so it follows a session change and drops signals while the slot is null. With Wave 11
// off it is empty.
w11::TurnSignalRecorder aggregator_turn_signal_recorder(LiveSpeakerIdentity& identity) {
    if (!identity.switches().wave11) return {};
    return [&identity](const w11::TurnSignal& kind, w11::SignalSource source, double time, float confidence) {
        slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
            if (aggregator) aggregator->record_signal(kind, source, time, confidence);
        });
    };
}

void apply_user_correction(LiveSpeakerIdentity& identity, const Clock& clock, const std::string& label,
                           std::int32_t speaker_index) {
    if (!identity.switches().wave11) return;
    const auto started = slots(identity).session_started_at.get();
    if (!started) {
        qv::log("[wave11] user correction observed but no active wave11 session — skipped");
        return;
    }
    // This is wall-clock time in seconds since the epoch, with fractions, not session time; a
    // negative value becomes 0.
    const double now =
        std::chrono::duration<double>(clock.system_now().time_since_epoch()).count();
    const w11::UserCorrection correction{.label = label,
                                         .at = std::max(now, 0.0),
                                         .session_key = static_cast<std::uint64_t>(*started),
                                         .cluster_id = speaker_index};
    slots(identity).identity_aggregator.with([&](Aggregator& aggregator) {
        if (!aggregator) return;
        // The outcome is only logged; the caller is not told of a rejection.
        if (auto applied = aggregator->apply_user_correction(correction))
            qv::log("[wave11] user correction accepted (shadow): cluster={} label={:?}", speaker_index, label);
        else
            qv::log("[wave11] user correction would be rejected (shadow): cluster={} label={:?} err={}", speaker_index,
                    label, applied.error().describe());
    });
}

ArchiveShed shed_aggregator_archive(LiveSpeakerIdentity& identity) {
    return slots(identity).identity_aggregator.with([](Aggregator& aggregator) {
        ArchiveShed out;
        if (!aggregator) return out;
        // Usage must be read before shed_ram, or the "before" figures would describe the archive
        // after shedding.
        const auto usage = aggregator->archive().usage();
        const auto freed = aggregator->archive().shed_ram();
        out.ram_before_bytes = usage.ram_bytes;
        out.embeddings_before = usage.embeddings;
        out.disk_bytes = usage.disk_bytes;
        out.freed_bytes = freed.audio_bytes;
        out.freed_embeddings = freed.embeddings;
        // Set only when an aggregator was present, which tells a shed that freed nothing from one
        // that did not run.
        out.shed = true;
        return out;
    });
}

AggregatorEvidence aggregator_evidence(LiveSpeakerIdentity& identity) {
    return slots(identity).identity_aggregator.with([](Aggregator& aggregator) {
        AggregatorEvidence out;
        if (!aggregator) return out;
        // The range from 0.0 to the largest double covers the session's whole history. History and
        // pairs are read under one lock, so they describe the same state.
        out.history = aggregator->history_overlapping(0.0, std::numeric_limits<double>::max());
        out.pairs = aggregator->centroid_similarity_pairs();
        return out;
    });
}

}  // namespace qv::diarization
