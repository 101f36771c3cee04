// The local action-item extraction after a recording stops: the whole transcript, merged into
// speaker turns, goes to the local model once; the items it is sure of (confidence 0.7 or
// more) become the session's "pending" local action items for the user to confirm or dismiss,
// and the page gets them in "action-items://digest".
//
//   // on the stop path, beside the final re-pass and the meeting sync:
//   run_local_extraction({.session_id = id, .app_data_dir = dir, .slot = engine.slot(), .events = sink});
//
// A session is extracted at most once while any of its items is active: a second run returns
// the stored rows without asking the model. The rows of one extraction are stored together or
// not at all.
//
// Thread rule: run_local_extraction is the body of the "action-items-local" thread and opens
// its own Database and engine handle; extract_locally_blocking runs on the caller's thread with
// the handles it is given and blocks on the database and the model.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/highlights.h"
#include "db/records.h"
#include "meeting/reply_records.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
struct EngineSlot;
}  // namespace qv::llm

namespace qv::meeting {

// The transcript stops after the turn that brings it to this many bytes.
inline constexpr std::size_t kActionItemTranscriptBytes = 50'000;
// Below this many bytes there is nothing worth a model request.
inline constexpr std::size_t kActionItemMinTranscriptBytes = 80;
// Items the model is less sure of are dropped; the prompt's own 0.3 floor lets too much through.
inline constexpr double kActionItemMinConfidence = 0.7;

// The fixed instructions of the extraction request.
std::string_view local_extraction_system_prompt();

// One "label: text" line per speaker turn ("Speaker" for an empty label), cut after the turn
// that reaches kActionItemTranscriptBytes, with "…(transcript truncated)" then.
std::string build_action_item_transcript(std::span<const db::TranscriptSegment> segments);

// The items of a reply: a ```json fence or a bare one is removed, then the text is read as an
// object, as a bare array, or as the object between its first "{" and last "}". An unreadable
// reply is logged and gives no items.
std::vector<RawActionItem> read_action_item_reply(std::string_view reply);

// The rows worth keeping, in reply order: a summary that is not blank, a confidence (a number,
// or a text read as one) clamped to 0..1 of at least kActionItemMinConfidence; new ids, status
// "pending".
std::vector<db::LocalActionItemRow> action_item_rows(std::string_view session_id,
                                                     const std::vector<RawActionItem>& items);

// The session's local action items: the stored ones when any is active, otherwise those the
// model found now (stored in one transaction), or none when the transcript is too short.
// Errors: "LLM not ready", the database's, the model request's.
Result<std::vector<db::LocalActionItemRow>> extract_locally_blocking(std::string_view session_id, db::Database& db,
                                                                     const llm::SharedLlmEngine& engine);

struct LocalExtractionJob {
    std::string session_id;
    std::filesystem::path app_data_dir;
    std::shared_ptr<llm::EngineSlot> slot;   // the application engine's slot
    EventSink* events = nullptr;             // the page; no event when null
};

// The whole run: its own Database and engine handle, the extraction, then the log line and the
// digest event, or the failure's log line and no event.
void run_local_extraction(const LocalExtractionJob& job);

}  // namespace qv::meeting
