// The correction and attribution pass the page runs while a meeting records: the local model
// sees the session's last 30 rows, tagged with the voice changes the live pipeline detected, and
// the people the system knows, and answers with text and speaker fixes per row:
//
//   [12] TEXT: corrected words        sets the text of row 12 (the one window row of that number)
//   [12] SPEAKER: Dana                relabels row 12 as a model correction (label arbiter)
//   none                              nothing to fix
//
// Bullets ("- ", "* "), bold marks and code-fence lines around the reply are read through.
// After the fixes, rows that now carry a proper name name their speaker index in the registry
// and that name spreads to the index's rows still labelled "Speaker N" or "Others". When
// anything changed and the PLDA files are in the models folder, the rows still labelled
// "Others" are re-segmented by seeded VBx against the named speakers' buffered embeddings.
//
// One accepted run per 30 s, process-wide (CorrectionDebounce): a call inside the window does
// nothing and answers 0, and every accepted call restarts the window.
//
// Thread rule: a call runs to completion on the calling (blocking-pool) thread. The voice-change
// list and the embedding buffer are copied under their locks and released at once; the model
// call, the PLDA file reads, the VBx run and the database writes run without a slot lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "diarization/streaming/diarize_messages.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::speaker {
class SpeakerRegistry;
}

namespace qv::diarization {
class LiveSpeakerIdentity;
}

namespace qv::meeting {

// The start of the last accepted run; the first call is always accepted.
class CorrectionDebounce {
public:
    static constexpr std::chrono::seconds kWindow{30};
    explicit CorrectionDebounce(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
    // None when the run may start (the window restarts now); otherwise the whole seconds since
    // the last accepted start.
    std::optional<std::int64_t> refuse_or_start();
    // The one instance the command uses.
    static CorrectionDebounce& process();

private:
    const Clock& clock_;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_;
};

// What one run uses; every pointer must outlive the call.
struct CorrectAttributeApp {
    db::Database* db = nullptr;
    EventSink* events = nullptr;
    // The acoustic changes and the diarizer's embeddings.
    const diarization::LiveSpeakerIdentity* identity = nullptr;
    speaker::SpeakerRegistry* registry = nullptr;
    std::filesystem::path models_dir;   // holds xvec_transform.npz and plda.npz when present
    CorrectionDebounce* debounce = nullptr;
    std::function<bool()> model_ready;
    // One chat with the local model (at most 1500 tokens, temperature 0.1): system, user -> reply.
    std::function<Result<std::string>(std::string_view system, std::string_view user)> ask;
};

// The number of corrections applied (fixes, propagated names). Errors: "Failed to load segments:
// ...", "LLM call failed: ...".
Result<std::uint32_t> correct_and_attribute(const CorrectAttributeApp& app, std::string_view session_id);

// The embedding buffer as one block of values, so the copy under the buffer's lock is one
// allocation and a few copies instead of one allocation per embedding.
struct FlatEmbeddings {
    std::vector<float> values;
    std::vector<std::pair<std::size_t, double>> sizes_and_times;   // per embedding, in order
};
FlatEmbeddings flat_copy(const std::vector<diarization::TimedEmbedding>& buffer);

// The rows still labelled "Others" that seeded VBx gives to a named speaker, relabelled; the
// number relabelled. Ends silently without buffered embeddings, anchors or PLDA files.
std::uint32_t seeded_resegmentation(const CorrectAttributeApp& app, std::string_view session_id);

}  // namespace qv::meeting
