// A Qel work pass: one attempt to turn a request about a note page into one reviewable edit.
// The pass never writes the page; it returns a BuiltQelProposal for its caller to file. It tries
// the strongest path first and falls back step by step:
//   1 the page-editor controller (notes/qel_controller_run.h), which assembles its own result;
//   2 the note agent, whose propose_note_edit stages an edit;
//   3 the agent's plain-text answer, wrapped as an edit;
//   4 a direct draft from one plain model call;
//   5 a status proposal saying the pass produced nothing (blocked).
// Steps 2 to 5 go through assemble_from_edit. Only two failures leave a pass: the page is busy
// with another pass, and the model never became ready.
//
//   auto built = qel_loop::build_note_qel_proposal_with_work(engine, db, page_id, work_id, document_json, prompt);
//
// Page guard: one pass per page in this process (ACTIVE_PAGES); the page is busy from the start
// of the pass to its end, whatever the way out. Model priority: the pass holds the User lane for
// its whole length, so background model work yields to it.
//
// Thread rule: blocks the calling thread (a blocking-pool thread) for the whole pass; passes on
// different pages may run at once, each with its own Database.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_context.h"
#include "core/error.h"
#include "notes/qel_controller_run.h"
#include "notes/qel_loop.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::notes::qel_loop {

inline constexpr std::string_view kPageBusy =
    "Qel is already working on this note. Wait for the current pass to finish, then ask again.";
inline constexpr std::string_view kNeverReady =
    "Local AI didn't finish starting. Wait a few seconds and ask Qel again.";
inline constexpr int kReadyPolls = 60;
inline constexpr std::chrono::milliseconds kReadyPollInterval{500};
inline constexpr std::uint32_t kAgentIterations = 8;
inline constexpr std::chrono::seconds kAgentDeadline{360};

// Holds one page busy; the page is free again when the guard is dropped. Move-only.
class ActivePageGuard {
public:
    ActivePageGuard(ActivePageGuard&& other) noexcept : page_id_(std::move(other.page_id_)) { other.page_id_.reset(); }
    ActivePageGuard& operator=(ActivePageGuard&&) = delete;
    ~ActivePageGuard();

private:
    friend std::optional<ActivePageGuard> try_claim_page(std::string_view page_id);
    explicit ActivePageGuard(std::string page_id) : page_id_(std::move(page_id)) {}
    std::optional<std::string> page_id_;
};

// The page made busy, or none when a pass already holds it.
std::optional<ActivePageGuard> try_claim_page(std::string_view page_id);
// Whether a pass in this process holds the page now.
bool page_is_active(std::string_view page_id);

struct PassOptions {
    // What the user typed for this pass (the block's request, a follow-up); empty when nobody
    // did (a living or standing block the idle worker refreshes, a resume). The rest of the
    // prompt is outside text: nothing of it goes out without the user's yes, nor is it
    // remembered as theirs.
    std::string user_words;
    qel_controller::ControllerRunOptions controller;
    // The readiness wait's pause; std::this_thread::sleep_for when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
};

Result<BuiltQelProposal> build_note_qel_proposal_with_work(const llm::SharedLlmEngine& engine, db::Database& db,
                                                           std::string_view page_id,
                                                           const std::optional<std::string>& work_id,
                                                           std::string_view document_json, std::string_view prompt,
                                                           const PassOptions& options = {});

// Validates, benchmarks and (unless blocked or empty) measures the edit, and builds the payload
// of 19 keys. Never fails.
BuiltQelProposal assemble_from_edit(const llm::SharedLlmEngine& engine, db::Database& db,
                                    const std::optional<std::string>& work_id, std::string_view prompt,
                                    const agent::PendingNoteEdit& edit, std::vector<nlohmann::json> progress_events);

// The markdown of the status proposal that ends an exhausted pass.
std::string status_markdown(std::string_view prompt);

}  // namespace qv::notes::qel_loop
