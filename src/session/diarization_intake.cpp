/*
 * Empties the diarization channels without blocking and turns their messages into shared session
 * state. Each speaker event passes through three steps in a fixed order: a history entry, a
 * recorded change, then the update of the current speaker. Change events and acoustic change
 * points end up in the same `acoustic_changes` list, each with its own cap. The wave11 switches
 * decide whether events feed the history and whether change points are handed back to the caller.
 */
#include "session/diarization_intake.h"

#include <iterator>

#include "core/log.h"
#include "session/app_state.h"

namespace qv::session {
namespace {

namespace diar = diarization;

// Drops the oldest `trim` items in one move once the list holds more than `cap`.
template <class T>
void intake_trim(std::vector<T>& list, std::size_t cap, std::size_t trim) {
    // `trim` must not exceed `cap` + 1, or the erase would run past the end. One block goes per
    // call: 601 history entries become 301.
    if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(trim));
}

void intake_record_change(AppState& state, const diar::SpeakerEvent& event) {
    const std::int32_t previous = state.current_speaker.get().index;
    state.acoustic_changes.with([&](std::vector<AcousticChange>& changes) {
        // The speaker field keeps the diarizer's 0-based number; the previous one is an index.
        changes.push_back({.time_s = event.start,
                           .score = event.confidence,
                           .from_index = static_cast<std::size_t>(previous),
                           .to_index = static_cast<std::size_t>(event.speaker)});
        // The list also holds change points, which may fill it to 100, so one change event can cut
        // those too: 80 entries grow to 81, then drop to 56.
        intake_trim(changes, kSpeakerChangeEventCap, kSpeakerChangeEventTrim);
    });
}

void intake_move_current_speaker(AppState& state, const diar::SpeakerEvent& event, std::int32_t index,
                                 const std::string& label) {
    state.current_speaker.with([&](CurrentSpeaker& current) {
        if (event.is_change && index != current.index) {
            qv::log("[diarize] Speaker change (acoustic): {} → {}", current.name, label);
            current = {label, index};
            return;
        }
        // An event for another speaker that is not flagged as a change ends here and leaves the
        // current speaker as it was.
        if (index != current.index) return;
        // The registry may have learnt this speaker's name since the last event.
        if (auto named = state.speaker_registry.get(index); named && *named != current.name) {
            qv::log("[diarize] Speaker identified: {} → {}", current.name, *named);
            current.name = std::move(*named);
        }
    });
}

}  // namespace

void drain_speaker_events(AppState& state, DiarizeHistory& history) {
    const bool drives = state.switches.wave11_drives_effective();
    state.speaker_event_rx.with([&](Receiver<diar::SpeakerEvent>& rx) {
        if (!rx) return;
        while (auto event = rx.try_recv()) {
            // The diarizer counts from 0 and the registry from 1, so speaker 0 becomes index 1;
            // index 0 is the microphone's.
            const auto index = static_cast<std::int32_t>(event->speaker + 1);
            const std::string label = state.speaker_registry.label_for(index);
            // With the aggregator driving labels, its attributions feed the history instead.
            if (!drives) history.push_back({label, event->start, event->end, index, event->is_change});
            // Must run before the move below, since it reads the current speaker as the one being
            // left.
            if (event->is_change) intake_record_change(state, *event);
            intake_move_current_speaker(state, *event, index, label);
        }
    });
    intake_trim(history, kDiarizeHistoryCap, kDiarizeHistoryTrim);
}

std::vector<diar::ChangePoint> drain_diarization_buffers(AppState& state,
                                                         Receiver<std::vector<diar::TimedPyannoteFrame>>& frames,
                                                         Receiver<diar::CentroidSnapshot>& centroids,
                                                         Receiver<diar::ChangePoint>& change_points) {
    if (frames) {
        while (auto batch = frames.try_recv()) {
            state.segmentation_frames.with([&](std::vector<diar::TimedPyannoteFrame>& kept) {
                kept.insert(kept.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
                intake_trim(kept, kFrameCap, kFrameTrim);
            });
        }
    }

    if (centroids) {
        std::optional<diar::CentroidSnapshot> latest;
        while (auto snapshot = centroids.try_recv()) latest = std::move(*snapshot);
        // Older snapshots in the queue are skipped; when none arrived, the stored one stays.
        if (latest) state.speaker_centroids.set(std::move(*latest));
    }

    std::vector<diar::ChangePoint> kept;
    if (!change_points) return kept;
    const bool keep = state.switches.wave11;
    state.acoustic_changes.with([&](std::vector<AcousticChange>& changes) {
        while (auto cp = change_points.try_recv()) {
            qv::log("[change-detect] acoustic change at {:.2f}s cosine={:.3f} drop={:.3f}", cp->t, cp->cosine_at,
                    cp->cosine_drop);
            // A change point names no speakers, so both indexes are 0.
            changes.push_back({.time_s = cp->t, .score = cp->cosine_drop, .from_index = 0, .to_index = 0});
            if (keep) kept.push_back(*cp);
        }
        intake_trim(changes, kChangePointCap, kChangePointTrim);
    });
    return kept;
}

}  // namespace qv::session
