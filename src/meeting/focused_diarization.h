// The focused review of the speaker changes the live commit suspected. The page calls it at most
// every 120 s while a meeting records: it takes every pending change out of the list, asks the
// local model once to judge them all, scores each verdict with the signals recorded with the
// change, and then per change commits it (splits the row at the change, or relabels the whole
// row), asks the user, or drops it.
//
//   score = model part + cosine drop + gap + token gap + tags, clamped to [0, 1]
//   < 0.15 Reject (dropped)  < 0.55 Uncertain (a "speaker_change_ambiguous" question)  else Commit
//
// A change is judged at most once: it is gone after a call, except when background model work
// was blocked (nothing is taken) or the model was not ready or failed (the changes go back,
// after any that arrived meanwhile; a refused lane is transient).
//
// Speaker labels reach the rows only through the label arbiter (model corrections, splits as
// splits); a count is raised only for a write the arbiter applied.
//
// Thread rule: one call runs to completion on the calling (blocking-pool) thread; it holds each
// slot's lock only for one access and never across the model call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "diarization/identity/turn_evidence/turn_signal_log.h"
#include "diarization/streaming/diarize_messages.h"
#include "speaker/change_validation.h"
#include "speaker/pending_speaker_change.h"
#include "speaker/speaker_registry.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}

namespace qv::diarization {
class LiveSpeakerIdentity;
}

namespace qv::meeting {

// What one run uses; every pointer must outlive the call.
struct FocusedDiarizationApp {
    db::Database* db = nullptr;
    EventSink* events = nullptr;
    Guarded<std::vector<speaker::PendingSpeakerChange>>* pending = nullptr;
    // The current speaker (read and set), the diarizer's centroids and its embeddings.
    diarization::LiveSpeakerIdentity* identity = nullptr;
    const speaker::SpeakerRegistry* registry = nullptr;
    // Why background model work is blocked now; none when it may run.
    std::function<std::optional<std::string>()> background_blocked;
    std::function<bool()> model_ready;
    // The change-validation call; an error when no server answers or the lane refuses it.
    std::function<Result<std::vector<speaker::ChangeVerdict>>(const speaker::ChangeValidationInput&)> validate;
    // The identity aggregator's turn signals; empty while it is off.
    diarization::wave11::TurnSignalRecorder record_signal;
};

struct FocusedDiarizationResult {
    enum class Outcome { Blocked, NoPending, NotReady, ModelFailed, Done };
    Outcome outcome = Outcome::Done;
    std::string blocked_reason;   // Blocked only
    std::uint32_t committed = 0;
    std::uint32_t splits = 0;
    std::uint32_t rejected = 0;
    std::uint32_t uncertain = 0;
};

FocusedDiarizationResult focused_diarization(const FocusedDiarizationApp& app, std::string_view session_id);

// The score of one verdict with the change's signals, its parts kept for the log line.
struct ChangeScore {
    float score = 0.0f;
    float cosine_drop = 0.0f;
    float gap_s = 0.0f;
    float token_gap_s = 0.0f;
    bool chevrons = false;
    bool dash = false;
    bool question_response = false;
};
ChangeScore score_change(const speaker::ChangeVerdict& verdict, std::span<const std::string> signals);

// The speaker a committed change goes to: the nearest buffered embedding (within 10 s of `t_s`)
// against the other speakers' centroids (from 0.72), else the last earlier system speaker of the
// session that has a centroid, else a new index one past the session's highest.
std::int32_t attribute_new_speaker_index(const FocusedDiarizationApp& app, std::string_view session_id,
                                         std::int32_t current_index, double t_s);

// Splits the stored row of `change` at `token_index`, the new part going to (`label`,
// `speaker_index`), and tells the page with "transcript:split". False when the split was refused.
bool apply_split_for_pending(const FocusedDiarizationApp& app, std::string_view session_id,
                             const speaker::PendingSpeakerChange& change, std::size_t token_index,
                             std::int32_t speaker_index, const std::string& label);

}  // namespace qv::meeting
