/*
 * Drains the diarization thread's receivers without blocking and folds what arrives into the
 * loop's history and the speaker identity's slots. A speaker event passes through history, change
 * record and current speaker in that order, because the change record needs the speaker that the
 * last step may replace. Frames and centroids go to slots of their own, while change points share
 * one list with the speaker changes and can also be handed back.
 */
#include "diarization/live/diarization_intake.h"

#include <iterator>

#include "core/log.h"
#include "diarization/live/live_speaker_identity.h"

namespace qv::diarization {
namespace {

// Drops the oldest `trim` items in one move once the list holds more than `cap`.
template <class T>
void intake_trim(std::vector<T>& list, std::size_t cap, std::size_t trim) {
    // `trim` must not exceed the list's size, which holds because each trim constant is below its
    // cap: 601 history entries become 301.
    if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(trim));
}

void intake_record_change(LiveSpeakerIdentity& identity, const SpeakerEvent& event) {
    // Read before intake_move_current_speaker runs for the same event; afterwards this would
    // already be the new speaker.
    const std::int32_t previous = slots(identity).current_speaker.get().index;
    slots(identity).acoustic_changes.with([&](std::vector<AcousticChange>& changes) {
        // The speaker field keeps the diarizer's 0-based number; the previous one is an index.
        changes.push_back({.time_s = event.start,
                           .score = event.confidence,
                           .from_index = static_cast<std::size_t>(previous),
                           .to_index = static_cast<std::size_t>(event.speaker)});
        intake_trim(changes, kSpeakerChangeEventCap, kSpeakerChangeEventTrim);
    });
}

void intake_move_current_speaker(LiveSpeakerIdentity& identity, const SpeakerNames& names, const SpeakerEvent& event,
                                 std::int32_t index, const std::string& label) {
    // Name and index change under one lock, so a reader cannot see the new name with the old
    // index. An event for another speaker without `is_change` leaves both alone.
    slots(identity).current_speaker.with([&](CurrentSpeaker& current) {
        if (event.is_change && index != current.index) {
            qv::log("[diarize] Speaker change (acoustic): {} → {}", current.name, label);
            current = {label, index};
            return;
        }
        if (index != current.index) return;
        // The registry may have learnt this speaker's name since the last event.
        if (auto named = names.get(index); named && *named != current.name) {
            qv::log("[diarize] Speaker identified: {} → {}", current.name, *named);
            current.name = std::move(*named);
        }
    });
}

}  // namespace

void LiveSpeakerIdentity::take_speaker_events(Receiver<SpeakerEvent>& rx, const SpeakerNames& names,
                                              DiarizeHistory& history, bool feed_history) {
    if (rx) {
        while (auto event = rx.try_recv()) {
            const auto index = static_cast<std::int32_t>(event->speaker + 1);
            const std::string label = names.label_for(index);
            // With the aggregator driving labels, its attributions feed the history instead.
            if (feed_history) history.push_back({label, event->start, event->end, index, event->is_change});
            if (event->is_change) intake_record_change(*this, *event);
            intake_move_current_speaker(*this, names, *event, index, label);
        }
    }
    // Runs even without a receiver, since ingest_utterances also appends to a history.
    intake_trim(history, kDiarizeHistoryCap, kDiarizeHistoryTrim);
}

std::vector<ChangePoint> LiveSpeakerIdentity::take_diarization_results(
    Receiver<std::vector<TimedPyannoteFrame>>& frames, Receiver<CentroidSnapshot>& centroids,
    Receiver<ChangePoint>& change_points, bool keep) {
    if (frames) {
        while (auto batch = frames.try_recv()) {
            slots_.segmentation_frames.with([&](std::vector<TimedPyannoteFrame>& kept) {
                kept.insert(kept.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
                intake_trim(kept, kFrameCap, kFrameTrim);
            });
        }
    }

    if (centroids) {
        // Each snapshot replaces the one before, so only the newest is stored. If none arrived,
        // the slot keeps its earlier value.
        std::optional<CentroidSnapshot> latest;
        while (auto snapshot = centroids.try_recv()) latest = std::move(*snapshot);
        if (latest) slots_.speaker_centroids.set(std::move(*latest));
    }

    std::vector<ChangePoint> kept;
    if (!change_points) return kept;
    slots_.acoustic_changes.with([&](std::vector<AcousticChange>& changes) {
        while (auto cp = change_points.try_recv()) {
            qv::log("[change-detect] acoustic change at {:.2f}s cosine={:.3f} drop={:.3f}", cp->t, cp->cosine_at,
                    cp->cosine_drop);
            changes.push_back({.time_s = cp->t, .score = cp->cosine_drop, .from_index = 0, .to_index = 0});
            // `keep` governs only the returned copy; the shared list gets the point either way.
            if (keep) kept.push_back(*cp);
        }
        // The list also holds speaker changes, whose cap is lower: 80 entries pass here, but the
        // next change event makes 81 and cuts them to 56.
        intake_trim(changes, kChangePointCap, kChangePointTrim);
    });
    return kept;
}

}  // namespace qv::diarization
