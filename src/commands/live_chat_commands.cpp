/*
 * Runs the model requests a user makes beside a meeting, one reply per call. All three share
 * with_user_lane, which claims the lane, runs the request and wraps its text or passes its error
 * on; the commands differ in the reason they give and the arguments they read.
 */
#include "commands/live_chat_commands.h"

#include <nlohmann/json.hpp>

#include "llm/engine_start.h"
#include "meeting/live_chat.h"

namespace qv::commands {
namespace {

// The claim, then `ask` on this thread with the User lane held until it returns.
template <class Ask>
Result<Json> with_user_lane(const llm::LlmHost& host, std::string_view reason, Ask&& ask) {
    // `lane` has to stay a named local: its scope is what holds the lane while `ask` runs. If the
    // claim fails, `ask` is never called.
    auto lane = claim_user_priority(host, reason);
    if (!lane) return std::unexpected(lane.error());
    Result<std::string> reply = ask();
    if (!reply) return std::unexpected(reply.error());
    return Json(std::move(*reply));
}

}  // namespace

Result<Json> chat_live(const ModelServices& model, const Args& args) {
    return with_user_lane(model.llm, "chat_live", [&] {
        return meeting::live_chat_reply(model.db, model.llm.engine, args.text("sessionId"), args.text("message"));
    });
}

Result<Json> rewrite_text(const ModelServices& model, const Args& args) {
    return with_user_lane(model.llm, "rewrite_text", [&] {
        return meeting::rewrite_note_reply(model.llm.engine, args.text("text"), args.text("style"));
    });
}

Result<Json> expand_answer(const ModelServices& model, const Args& args) {
    return with_user_lane(model.llm, "expand_answer", [&] {
        return meeting::expand_answer_reply(model.db, model.llm.engine, args.text("sessionId"),
                                            args.text("originalAnswer"), args.text("expansionType"));
    });
}

}  // namespace qv::commands
