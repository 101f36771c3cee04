// The live gap repair's decode, off the audio loop. A rescue re-decodes some 30 s of stored
// audio; on the loop that held capture intake and both live lanes for a whole decode (8-9 s
// each with the stand-in model, a full encode more with a real one). Here the loop keeps the
// cheap parts, finding the place and counting its try, and the session's rescue worker loads
// and decodes the audio with a whisper state of its own on the live engine's model, at
// background CPU priority so the live lanes keep the processors they need; the loop stores
// what it decoded at a later turn, so every row write stays on the loop.
//
//   idle --submit--> decoding --decoded--> done --take--> idle
//   one place at a time: a submit while one is decoding or not yet taken is refused;
//   abandon() ends a decode in flight at its next step without waiting for it; the destructor
//   abandons and joins.
//
// live_gap_repair_turn is the loop's side of one turn; finish_live_gap_repair its end.
//
// Thread rule: submit, take and busy from the audio loop's thread; the decode runs on the
// worker's own thread ("live-gap-rescue") with the engine it was given, which nothing else uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/live_gap_repair.h"
#include "transcription/engine.h"
#include "transcription/segment.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;

// A finished rescue decode: the place and its words (none: the decode said why in the log).
struct GapRescueDecode {
    GapCandidate candidate;
    std::optional<std::vector<transcription::Segment>> segments;
};

class LiveGapRescue {
public:
    // With `trace`, each decode logs its audio, wall time and the process's processor time
    // meanwhile (loop_trace.h).
    LiveGapRescue(std::string session_id, std::filesystem::path app_data_dir, transcription::TranscriptionEngine engine,
                  bool trace = false);
    ~LiveGapRescue();
    LiveGapRescue(const LiveGapRescue&) = delete;
    LiveGapRescue& operator=(const LiveGapRescue&) = delete;

    const std::string& session_id() const { return session_id_; }
    // Refused (false) while a place waits, is decoding or its decode waits to be taken.
    bool submit(GapCandidate candidate);
    std::optional<GapRescueDecode> take();
    // True while a place waits or is decoding.
    bool busy() const;
    void abandon();
    bool abandoned() const { return thread_.get_stop_token().stop_requested(); }

private:
    void run(std::stop_token stop);

    const std::string session_id_;
    const std::filesystem::path app_data_dir_;
    transcription::TranscriptionEngine engine_;
    const bool trace_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<GapCandidate> job_;
    std::optional<GapRescueDecode> done_;
    bool decoding_ = false;
    std::jthread thread_;   // last: it starts once everything above exists
};

// One turn of the live gap repair for the loop: stores what a finished rescue decoded, then,
// when the worker is free, hands it the next place. The session's worker is made on first use
// with a state of its own on `engine`'s model. The rows stored this turn.
std::size_t live_gap_repair_turn(AppState& state, EventSink* app, std::string_view session_id,
                                 transcription::TranscriptionEngine& engine, const GapSpanServices& services);

// At the loop's end: stores a decode that finished, and abandons one in flight without waiting
// for it (the worker is joined when the next session's replaces it, or with the state).
std::size_t finish_live_gap_repair(AppState& state, EventSink* app, std::string_view session_id,
                                   const GapSpanServices& services);
// At End: the rescue is let go, stored or not; the whole decode after the meeting covers it.
void abandon_live_gap_repair(AppState& state, std::string_view session_id);

}  // namespace qv::session
