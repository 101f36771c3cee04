// Who may use the local model when, as the commands apply it. Three patterns:
//
//   - the user-priority claim, before a command answers the user with model output: background
//     model work is held back from the claim until 10 s after the last user request ended, and
//     the request in flight (whoever made it) is cut off;
//       auto lane = claim_user_priority(state.llm_host, "chat_general");
//       if (!lane) return std::unexpected(lane.error());
//       ... model calls on this thread; the User lane ends with `lane`, on every way out ...
//   - the background gate, before work the user did not just ask for;
//       if (auto why = background_gate(GateForm::Meeting, "[insights]")) return nlohmann::json(nullptr);
//   - the readiness wait, before the first model request of a command that may start the server.
//
// The lane is the calling thread's: claim, model calls and the guard's end happen on one thread.
// Thread rule: everything here may be called from any thread; the state is process-wide atomics.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "llm/llm_priority.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
struct LlmHost;
}

namespace qv::commands {

// What the bodies that ask the local model use: the database and the model host (whose engine
// is the application's one engine slot).
struct ModelServices {
    db::Database& db;
    const llm::LlmHost& llm;
};

// The first steps of the claim live beside the lanes, where the notes' work passes reach them too.
using llm::llm_priority::hold_background_for_user;
using llm::llm_priority::raise_user_priority;

// The whole claim: raise_user_priority, the readiness wait, then the User lane. On a readiness
// error nothing more happens: the deadline stays set and no lane is entered.
Result<llm::LlmLaneGuard> claim_user_priority(const llm::LlmHost& host, std::string_view reason);

// At once when a server is loaded (its port is not probed); otherwise ensure_llm_ready, which
// starts one or waits for the start under way. Its error texts reach the page unchanged.
Status wait_for_model(const llm::LlmHost& host);

// Meeting-side work yields to user and live work and to transcription pressure; research work
// yields to user and live work and to a research pause.
enum class GateForm { Meeting, Research };

// Nothing when the work may run; otherwise the reason word, logged as "<tag> Skipping — <reason>"
// when `tag` is not empty. The research form names transcription pressure "none".
std::optional<std::string_view> background_gate(GateForm form, std::string_view tag);

}  // namespace qv::commands
