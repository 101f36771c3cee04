#include "agent/agent_loop.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent_prompts.h"
#include "agent/meeting_context.h"
#include "agent/outside_content.h"
#include "agent/prep_routing.h"
#include "agent/progress.h"
#include "agent/tool_catalogue.h"
#include "agent/tool_exec.h"
#include "agent/user_messages.h"
#include "agent/web_trail.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "db/streams.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "memory/fact_store.h"

namespace qv::agent {
namespace {

using llm::ChatMessage;
using llm::ToolCallMsg;
using nlohmann::json;

// Room for a long final answer or a batch of tool calls; raising it takes from the window the
// prompt and the growing conversation share. A hotter model varies its prose but breaks tool JSON more.
constexpr std::uint32_t kMaxTokens = 6000;
constexpr float kTemperature = 0.4f;

// Bytes of stored facts in the first prompt (some 4000 tokens of a 32k window). Note runs carry the
// open note and the request as well, so their facts shrink to leave that room.
constexpr std::size_t kFactsBudget = 15000;
constexpr std::size_t kNoteFactsBudget = 6000;
// The refreshed prompt drops the note, approvals and recent work, so it can carry twice the facts
// the model has just been adding to.
constexpr std::size_t kRefreshFactsBudget = 30000;
// Enough for a long note whole; beyond it the model is pointed at inspect_open_note instead.
constexpr std::size_t kOpenNoteChars = 15000;
// A pasted wall of text should not crowd out the note and facts the request is about.
constexpr std::size_t kUserRequestChars = 2000;
// Recent background work is a reminder, not a log: a few done tasks and the start of each result.
// The read lists open tasks before done ones, so a busy queue leaves fewer of the ten to show.
constexpr std::int64_t kRecentTaskRead = 10;
constexpr std::size_t kRecentDoneShown = 8;
constexpr std::size_t kRecentResultChars = 100;
// Calls are told apart by their name and the start of their arguments.
constexpr std::size_t kCallPreviewChars = 100;
// From this many tool turns (and this iteration) on, every tool turn is nudged to conclude.
constexpr std::uint32_t kStallTurns = 4;
// Past this much tool output in one run (some 5000 tokens) the model is told to answer; lower
// cuts research short, higher lets results crowd the facts and the conversation out of the window.
constexpr std::size_t kOverflowBytes = 20000;
// Above kMaxMessages the conversation shrinks to the system message and the last kKeptMessages.
constexpr std::size_t kMaxMessages = 30;
// Ten below the limit, so pruning runs once every few turns rather than on each one.
constexpr std::size_t kKeptMessages = 20;
// The start of a malformed reply shows what went wrong; a whole reply would flood the log.
constexpr std::size_t kMalformedLogBytes = 200;
// Bounds no working model reaches within a reply of kMaxTokens: a reply past them is a server
// gone wrong (or obeying a page), and none of its calls run. One thread per call, and every
// argument text stays in the conversation for the rest of the run.
constexpr std::size_t kMaxCallsPerTurn = 64;
constexpr std::size_t kMaxArgumentBytes = std::size_t{256} << 10;

constexpr std::string_view kDeadlineError =
    "Qel exceeded its wall-clock deadline (iteration {} of {}). Stuck or timed out.";
constexpr std::string_view kTroubleAnswer =
    "I'm having trouble processing that request — it may be too complex for a single step. Try breaking it into "
    "smaller pieces, like \"update the Strategy section with...\" or \"add a new section about...\".";
constexpr std::string_view kMalformedAssistant = "I encountered a formatting issue.";
constexpr std::string_view kMalformedUser =
    "Your previous response was malformed. Focus on one small step. Call a single tool with short arguments.";
constexpr std::string_view kStallNudge =
    "If the requested work is complete, synthesize the real result and respond now. If only a plan exists, continue "
    "executing or state the blocked/queued status with the task id. Do not call a plan done.";
constexpr std::string_view kOverflowNudge =
    "Context is very large. Respond with the real result if complete; otherwise state the exact blocked or queued "
    "status. Do not turn partial planning into a done response.";
constexpr std::string_view kSummaryRequest =
    "You've used all available iterations. Summarize only the work actually completed. If the goal is not complete, "
    "state needs_more_work or blocked with the concrete remaining work. Do not call a plan done.";
constexpr std::string_view kNoSummary = "I wasn't able to complete the task within the available steps.";
constexpr std::string_view kStoppedAnswer = "Stopped at your request before the work was done.";
constexpr std::string_view kStoppedCall = "Stopped at the user's request before this call ran.";
constexpr std::string_view kDuplicateResult =
    "You already called this tool with the same arguments. Use what you have or try a different approach.";
constexpr std::string_view kParallelDuplicateResult = "You already called this with the same arguments.";
constexpr std::string_view kEmptyNote =
    "\n\nOPEN NOTE (current content): (the note is empty — your job is to BUILD it on the subject the user asked "
    "about, not to summarize what's in your facts)";
constexpr std::string_view kOpenNote = "\n\nOPEN NOTE (current content the user is editing{}):\n{}";
constexpr std::string_view kOpenNoteCut =
    " — truncated; call inspect_open_note for structured block-by-block access";
constexpr std::string_view kUserRequest =
    "\n\n═══ USER REQUEST (this is YOUR TASK — research and address THIS exact ask) ═══\n{}";
constexpr std::string_view kPendingQuestions = "\n\nPENDING QUESTIONS / APPROVALS:\n{}\n";
// Where the mode can store facts; the background agent goes on from them.
constexpr std::string_view kAnsweredQuestions =
    "When the user provides information that answers one of these questions:\n1. Store the new information using "
    "store_fact\n2. The background agent will pick up the new facts and continue researching\n";
// No mode offers the review tools: an approval is the user's own act.
constexpr std::string_view kUsersAnswers =
    "Only the user can answer these, in Activity (a reply to a question, Yes or No to an approval); you cannot "
    "approve or dismiss them. Tell the user where they wait.";
constexpr std::string_view kRecentWork =
    "\n\nRECENT BACKGROUND WORK (what you did while idle):\n{}\nIf the user asks what you've been working on, "
    "reference these.";
constexpr std::string_view kStreamBlock =
    "\n\nMEETING STREAM: '{}' ({} previous meetings)\n{}\nContext from this stream carries forward. Reference prior "
    "meetings when relevant.";

// A tool call seen so far: its name and the start of its arguments text.
using SeenCall = std::pair<std::string, std::string>;
// The names of the tools the turn's request carried; nothing else runs.
using Offered = std::span<const std::string_view>;
constexpr std::array<std::string_view, 1> kThinkOnly = {"think"};

// What one call of a turn gives back to the conversation.
struct CallOutcome {
    std::string call_id;
    std::string name;
    std::string text;   // compressed
    bool stored_fact = false;
};

std::string loop_base_prompt(AgentMode mode) {
    std::string base = mode == AgentMode::Note ? std::string(note_prompt()) : general_prompt(tool_names(mode));
    return base + std::string(outside_content_rule());
}

// "\n\nWhat you currently know:\n..." or "" when the store is empty or cannot be read.
std::string loop_facts_block(db::Database& db, std::size_t budget) {
    auto facts = memory::LocalFactStore(db).build_context_all(budget);
    if (!facts || facts->text.empty()) return "";
    return "\n\nWhat you currently know:\n" + facts->text;
}

std::string loop_open_note(std::string_view open_note) {
    auto note = trim_unicode(open_note);
    if (note.empty()) return std::string(kEmptyNote);
    bool cut = utf8_length(note) > kOpenNoteChars;
    // What the page holds may have come from anywhere: pasted, imported, accepted from an earlier run.
    return fmt::format(fmt::runtime(kOpenNote), cut ? kOpenNoteCut : "",
                       wrap_outside_content(take_utf8_chars(note, kOpenNoteChars), "the open note"));
}

std::string loop_pending_questions(db::Database& db, AgentMode mode) {
    auto tasks = db::get_tasks_needing_approval(db);
    if (!tasks || tasks->empty()) return "";
    std::vector<std::string> lines;
    for (const auto& t : *tasks) lines.push_back(fmt::format("- [task_id:{}] {}", t.id, t.description));
    // The questions quote what the jobs read and what the model asked for.
    std::string out =
        fmt::format(fmt::runtime(kPendingQuestions), wrap_outside_content(join(lines, "\n"), "the waiting tasks"));
    const auto offered = tool_names(mode);
    if (std::find(offered.begin(), offered.end(), "store_fact") != offered.end()) out += kAnsweredQuestions;
    out += kUsersAnswers;
    return out;
}

std::string loop_recent_work(db::Database& db) {
    auto tasks = db::get_recent_tasks(db, kRecentTaskRead);
    if (!tasks) return "";
    std::vector<std::string> lines;
    for (const auto& t : *tasks) {
        if (t.status != "done") continue;
        if (lines.size() == kRecentDoneShown) break;
        std::string_view result = t.result ? take_utf8_chars(*t.result, kRecentResultChars) : "done";
        lines.push_back(fmt::format("- [{}] {} -> {}", t.task_type, t.description, result));
    }
    if (lines.empty()) return "";
    // A result holds what the job read: a page the user let the assistant read, a search.
    return fmt::format(fmt::runtime(kRecentWork), wrap_outside_content(join(lines, "\n"), "recent background work"));
}

std::string loop_stream_block(db::Database& db, std::string_view prep_id) {
    auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return "";
    auto it = prep->find("stream_id");
    if (it == prep->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "";
    const std::string& stream_id = it->get_ref<const std::string&>();
    auto sessions = db::get_stream_sessions(db, stream_id);
    if (!sessions || sessions->empty()) return "";
    std::vector<std::string> lines;
    for (const auto& s : *sessions)
        lines.push_back(fmt::format("- {} ({})", s.title.value_or("Untitled"), truncate_utf8(s.started_at, 10)));
    std::string name;
    if (auto streams = db::list_streams(db)) {
        for (const auto& stream : *streams) {
            if (stream.value("id", json()) != json(stream_id)) continue;
            if (auto n = stream.find("name"); n != stream.end() && n->is_string()) name = n->get<std::string>();
            break;
        }
    }
    return fmt::format(fmt::runtime(kStreamBlock), name, sessions->size(),
                       wrap_outside_content(join(lines, "\n"), "the stream's meeting titles"));
}

// Error texts of replies the model wrote but the reader could not use.
bool loop_is_malformed(const Error& error) {
    const std::string& text = error.message();
    for (std::string_view mark : {"parse", "JSON", "syntax error"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

json loop_parse_args(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : json::object();
}

std::string loop_preview(std::string_view arguments) {
    return std::string(take_utf8_chars(arguments, kCallPreviewChars));
}

// A server whose chat template has no tool calls answers the forced `think` in content held to
// the tool's schema (see the think-first request); that content is the call. Content that opens
// an object but does not read as one was cut at the token limit (or holds an escape the parser
// refuses): an error, so the loop treats it as a malformed reply rather than as the answer.
Result<void> loop_content_as_think(llm::ChatResponse& reply, std::uint32_t i) {
    if (reply.tool_calls || !reply.content) return {};
    auto parsed = parse_json(*reply.content);
    if (!parsed || !parsed->is_object()) {
        if (!reply.content->starts_with('{')) return {};
        return std::unexpected(Error(fmt::format("think content is not a complete JSON object ({} chars)",
                                                 reply.content->size())));
    }
    ToolCallMsg call;
    call.id = fmt::format("think_{}", i);
    call.function = {"think", *reply.content};
    reply.tool_calls = std::vector<ToolCallMsg>{std::move(call)};
    reply.content.reset();
    return {};
}

// A tool result as the conversation takes it: shortened, and marked when others wrote it (the web
// tools mark their own, head and tail kept around the cut).
std::string loop_result_text(bool succeeded, std::string_view result, std::string_view tool) {
    std::string text = compress_tool_result(result, tool);
    if (!succeeded || !gives_outside_content(tool)) return text;
    return wrap_outside_content(text, fmt::format("the result of {}", tool));
}

// A reply of more calls than a turn runs, or of a call carrying more than an argument may, is
// refused whole: the run ends with the reason, and not one of its calls has run.
Result<void> loop_refuse_calls(const std::vector<ToolCallMsg>& calls, std::uint32_t i) {
    if (calls.size() > kMaxCallsPerTurn) {
        log("[agent] Iter {}: refused a reply of {} tool calls (a turn runs at most {})", i, calls.size(),
            kMaxCallsPerTurn);
        return std::unexpected(Error(fmt::format("The model asked for {} tool calls in one step, more than the {} a "
                                                 "step may run; none of them ran",
                                                 calls.size(), kMaxCallsPerTurn),
                                     ErrorKind::Unavailable));
    }
    for (const auto& c : calls) {
        if (c.function.arguments.size() <= kMaxArgumentBytes) continue;
        log("[agent] Iter {}: refused a {} call of {} bytes of arguments (a call carries at most {})", i,
            escape_for_log(take_utf8_chars(c.function.name, 40)), c.function.arguments.size(), kMaxArgumentBytes);
        return std::unexpected(Error(fmt::format("The model wrote {} bytes of arguments for one tool call, more than "
                                                 "the {} a call may carry; no call of that step ran",
                                                 c.function.arguments.size(), kMaxArgumentBytes),
                                     ErrorKind::Unavailable));
    }
    return {};
}

bool loop_seen(const std::vector<SeenCall>& seen, const SeenCall& call) {
    for (const auto& s : seen)
        if (s == call) return true;
    return false;
}

class LoopRun {
public:
    LoopRun(const llm::SharedLlmEngine& engine, db::Database& db, std::optional<std::string_view> prep_id,
            AgentMode mode, const ToolContext& ctx)
        : engine_(engine), db_(db), prep_id_(prep_id), mode_(mode), ctx_(ctx) {
        if (!ctx_.web_trail) ctx_.web_trail = std::make_shared<WebTrail>();
        if (prep_id_) ctx_.prep_id = std::string(*prep_id_);
    }

    Result<std::string> run(std::optional<std::string_view> open_note, std::string_view message,
                            std::optional<std::string_view> history, std::uint32_t max_iterations,
                            std::optional<Deadline> deadline);

private:
    std::string system_prompt(std::optional<std::string_view> open_note, std::string_view message);
    void seed_trail(std::string_view message, std::optional<std::string_view> history);
    void seed(std::string system, std::optional<std::string_view> history, std::string_view message);
    void single_turn(std::uint32_t i, const ToolCallMsg& call, Offered offered);
    void parallel_turn(std::uint32_t i, const std::vector<ToolCallMsg>& calls, Offered offered);
    CallOutcome parallel_call(const ToolCallMsg& call, bool duplicate, Offered offered);
    void append_result(CallOutcome outcome);
    void refresh_facts();
    void after_tool_turn(std::uint32_t i);
    std::string finish(std::string answer, std::string_view message);

    const llm::SharedLlmEngine& engine_;
    db::Database& db_;
    std::optional<std::string_view> prep_id_;
    AgentMode mode_;
    // The caller's context with the run's own trail and prep.
    ToolContext ctx_;

    std::string meeting_block_;
    std::vector<ChatMessage> conversation_;
    std::vector<SeenCall> seen_;
    std::uint32_t tool_turns_ = 0;
    std::size_t tool_output_bytes_ = 0;
    bool stored_fact_ = false;
};

std::string LoopRun::system_prompt(std::optional<std::string_view> open_note, std::string_view message) {
    std::string prompt = loop_base_prompt(mode_);
    if (mode_ == AgentMode::Prep) prompt += prep_rules();
    if (prep_id_) {
        meeting_block_ = build_meeting_context(db_, *prep_id_);
        if (!meeting_block_.empty()) prompt += "\n\n" + meeting_block_;
    } else {
        prompt += loop_facts_block(db_, mode_ == AgentMode::Note ? kNoteFactsBudget : kFactsBudget);
    }
    if (mode_ == AgentMode::Note) {
        if (open_note) prompt += loop_open_note(*open_note);
        if (auto ask = trim_unicode(message); !ask.empty())
            prompt += fmt::format(fmt::runtime(kUserRequest), take_utf8_chars(ask, kUserRequestChars));
    }
    prompt += loop_pending_questions(db_, mode_);
    prompt += loop_recent_work(db_);
    if (prep_id_) prompt += loop_stream_block(db_, *prep_id_);
    return prompt;
}

// What the user typed: their words of this run, and the addresses in the earlier lines of the
// history they sent (searches and tickers only from this turn's words). Nothing else is theirs:
// not the context a chat puts around the message, not a document, a note, a calendar entry or a
// transcript, and not a "User: " line that only the model wrote. A run given empty user words
// (a note block the idle worker refreshes) has none.
void LoopRun::seed_trail(std::string_view message, std::optional<std::string_view> history) {
    WebTrail& trail = *ctx_.web_trail;
    const std::string_view words = ctx_.user_words ? std::string_view(*ctx_.user_words) : message;
    remember_user_message(words);
    trail.add_user_text(words);
    if (history)
        for (auto line : split_lines(*history))
            if (line.starts_with("User: ") && user_sent_line(line.substr(6))) trail.add_user_addresses(line.substr(6));
}

void LoopRun::seed(std::string system, std::optional<std::string_view> history, std::string_view message) {
    conversation_.push_back(ChatMessage::system(std::move(system)));
    if (history) {
        for (auto line : split_lines(*history)) {
            if (line.starts_with("User: "))
                conversation_.push_back(ChatMessage::user(std::string(line.substr(6))));
            else if (line.starts_with("Assistant: "))
                conversation_.push_back(ChatMessage::assistant(std::string(line.substr(11))));
        }
    }
    conversation_.push_back(ChatMessage::user(std::string(message)));
}

// Runs one call on the caller's thread.
void LoopRun::single_turn(std::uint32_t i, const ToolCallMsg& call, Offered offered) {
    const std::string& name = call.function.name;
    const std::string& raw = call.function.arguments;
    json args = loop_parse_args(raw);
    SeenCall key{name, loop_preview(raw)};
    bool duplicate = loop_seen(seen_, key);
    seen_.push_back(key);
    std::string text;
    if (duplicate && name != "think") {
        log("[agent] Skipping duplicate: {}({})", name, take_utf8_chars(key.second, 40));
        text = std::string(kDuplicateResult);
    } else if (llm::llm_priority::stop_requested()) {
        text = std::string(kStoppedCall);
    } else {
        auto out = execute_tool(db_, engine_, ctx_, offered, name, args);
        std::string result = out ? std::move(*out) : "Error: " + out.error().message();
        log("[agent] Iter {}: {}({}) → {} chars", i, name, take_utf8_chars(raw, 60), result.size());
        emit_progress_for_tool(ctx_, name, args, result.size());
        text = loop_result_text(out.has_value(), result, name);
        if (name == "store_fact") stored_fact_ = true;
    }
    append_result({call.id, name, std::move(text), false});
}

CallOutcome LoopRun::parallel_call(const ToolCallMsg& call, bool duplicate, Offered offered) {
    const std::string& name = call.function.name;
    if (duplicate && name != "think") {
        log("[agent] Skipping duplicate: {}", name);
        return {call.id, name, std::string(kParallelDuplicateResult), false};
    }
    if (llm::llm_priority::stop_requested()) return {call.id, name, std::string(kStoppedCall), false};
    const std::string& raw = call.function.arguments;
    json args = loop_parse_args(raw);
    auto out = execute_tool(db_, engine_, ctx_, offered, name, args);
    std::string result = out ? std::move(*out) : "Error: " + out.error().message();
    log("[agent] Parallel: {}({}) → {} chars", name, take_utf8_chars(raw, 40), result.size());
    emit_progress_for_tool(ctx_, name, args, result.size());
    return {call.id, name, loop_result_text(out.has_value(), result, name), name == "store_fact"};
}

// One worker thread per call, all started before any is joined. A call whose thread cannot
// be started runs on this thread, so every call still answers.
void LoopRun::parallel_turn(std::uint32_t i, const std::vector<ToolCallMsg>& calls, Offered offered) {
    log("[agent] Iter {}: executing {} tool calls in parallel", i, calls.size());
    std::vector<SeenCall> keys;
    for (const auto& c : calls) keys.emplace_back(c.function.name, loop_preview(c.function.arguments));
    std::vector<CallOutcome> outcomes(calls.size());
    auto lane = llm::llm_priority::CURRENT_LLM_LANE;
    auto stop_scope = llm::llm_priority::CURRENT_STOP_SCOPE;
    auto work = [&, lane, stop_scope](std::size_t k) {
        // A claimed command's request counts in the lane the caller claimed, also from here, and
        // the user's stop reaches it as it reaches the run.
        llm::llm_priority::CURRENT_LLM_LANE = lane;
        llm::llm_priority::StopScope stop(stop_scope);
        try {
            outcomes[k] = parallel_call(calls[k], loop_seen(seen_, keys[k]), offered);
        } catch (...) {
            outcomes[k] = {"", "", "Thread panic", false};
        }
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(calls.size());
        for (std::size_t k = 0; k < calls.size(); ++k) {
            try {
                workers.emplace_back(work, k);
            } catch (const std::system_error& e) {
                log("[agent] Could not start a worker for {}: {}", calls[k].function.name, e.what());
                work(k);
            }
        }
    }   // joined here
    for (auto& k : keys) seen_.push_back(std::move(k));
    for (auto& outcome : outcomes) {
        if (outcome.stored_fact) stored_fact_ = true;
        append_result(std::move(outcome));
    }
}

void LoopRun::append_result(CallOutcome outcome) {
    tool_output_bytes_ += outcome.text.size();
    conversation_.push_back(ChatMessage::tool_result(std::move(outcome.call_id), std::move(outcome.text)));
}

// New facts the model just stored should steer its next step; the rest of the first prompt
// (prep rules, note, approvals, recent work, stream) is left out of the refreshed one.
void LoopRun::refresh_facts() {
    auto facts = memory::LocalFactStore(db_).build_context_all(kRefreshFactsBudget);
    if (!facts) return;
    std::string prompt = loop_base_prompt(mode_);
    if (!meeting_block_.empty()) prompt += "\n\n" + meeting_block_;
    if (!facts->text.empty()) prompt += "\n\nWhat you currently know:\n" + facts->text;
    conversation_.front() = ChatMessage::system(std::move(prompt));
    log("[agent] Refreshed facts in system prompt after store_fact");
}

void LoopRun::after_tool_turn(std::uint32_t i) {
    ++tool_turns_;
    if (mode_ != AgentMode::Note) {
        if (tool_turns_ >= kStallTurns && i >= kStallTurns) {
            log("[agent] Stall detected at iteration {} — nudging", i);
            conversation_.push_back(ChatMessage::user(std::string(kStallNudge)));
        }
        if (tool_output_bytes_ > kOverflowBytes) {
            log("[agent] Context overflow ({} chars) — flagging", tool_output_bytes_);
            conversation_.push_back(ChatMessage::user(std::string(kOverflowNudge)));
        }
    }
    if (conversation_.size() > kMaxMessages) {
        std::size_t before = conversation_.size();
        std::vector<ChatMessage> kept;
        kept.reserve(kKeptMessages + 1);
        kept.push_back(std::move(conversation_.front()));
        std::move(conversation_.end() - kKeptMessages, conversation_.end(), std::back_inserter(kept));
        conversation_ = std::move(kept);
        log("[agent] Pruned messages: {} → {}", before, conversation_.size());
    }
}

// A prep run queues what the model suggests researching next before it answers.
std::string LoopRun::finish(std::string answer, std::string_view message) {
    if (prep_id_) spawn_research_from_conversation(engine_, db_, *prep_id_, message);
    return answer;
}

Result<std::string> LoopRun::run(std::optional<std::string_view> open_note, std::string_view message,
                                 std::optional<std::string_view> history, std::uint32_t max_iterations,
                                 std::optional<Deadline> deadline) {
    const Offered mode_names = tool_names(mode_);
    auto full = select_tools(mode_names);
    json think = json::array();
    for (const auto& def : full)
        if (def.at("function").value("name", "") == "think") think.push_back(def);
    const std::optional<json> full_tools = json(full);
    const std::optional<json> think_tools = think;
    const std::optional<json> required = json("required");
    // As forced structured calls are sent: servers whose chat template has no tool calls ignore
    // "required" and hold the reply to this schema instead.
    const json think_format =
        think.empty() ? json() : llm::json_schema_format("think", think.front().at("function").at("parameters"));

    // The user's stop ends the run at its next step, its tool calls' model requests included.
    const llm::llm_priority::StopScope stop_scope;
    const auto stopped = [](std::string_view where, std::uint32_t i) {
        log("[agent] Stopped by the user at iteration {} ({})", i, where);
        return std::string(kStoppedAnswer);
    };

    seed(system_prompt(open_note, message), history, message);
    seed_trail(message, history);

    bool think_called = false;
    std::uint32_t malformed = 0;
    for (std::uint32_t i = 0; i < max_iterations; ++i) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return std::unexpected(Error(fmt::format(fmt::runtime(kDeadlineError), i, max_iterations),
                                         ErrorKind::Timeout));
        if (llm::llm_priority::stop_requested()) return stopped("before its request", i);
        bool think_first = !think_called && !think.empty();
        auto reply = think_first ? engine_.chat_with_format(conversation_, think_tools, required, think_format,
                                                            kMaxTokens, kTemperature)
                                 : engine_.chat_with_choice(conversation_, full_tools, std::nullopt, kMaxTokens,
                                                            kTemperature);
        if (reply && think_first)
            if (auto as_call = loop_content_as_think(*reply, i); !as_call) reply = std::unexpected(as_call.error());
        if (!reply && llm::llm_priority::stop_requested()) return stopped("during its request", i);
        if (!reply) {
            if (!loop_is_malformed(reply.error())) return std::unexpected(reply.error());
            ++malformed;
            log("[agent] Iter {}: LLM output malformed (attempt {}): {}", i, malformed,
                truncate_utf8(reply.error().message(), kMalformedLogBytes));
            if (malformed > 1) return std::string(kTroubleAnswer);
            conversation_.push_back(ChatMessage::assistant(std::string(kMalformedAssistant)));
            conversation_.push_back(ChatMessage::user(std::string(kMalformedUser)));
            continue;
        }
        malformed = 0;
        if (!reply->tool_calls) {
            log("[agent] Done after {} iterations", i + 1);
            return finish(reply->content.value_or(""), message);
        }
        auto& calls = *reply->tool_calls;
        if (auto refused = loop_refuse_calls(calls, i); !refused) return std::unexpected(refused.error());
        for (const auto& c : calls)
            if (c.function.name == "think") think_called = true;
        conversation_.push_back(ChatMessage::assistant_with_tools(calls));
        stored_fact_ = false;
        const Offered offered = think_first ? Offered(kThinkOnly) : mode_names;
        if (calls.size() == 1)
            single_turn(i, calls.front(), offered);
        else
            parallel_turn(i, calls, offered);
        if (stored_fact_) refresh_facts();
        after_tool_turn(i);
        if (llm::llm_priority::stop_requested()) return stopped("after its tool calls", i);
    }

    if (llm::llm_priority::stop_requested()) return stopped("before its summary", max_iterations);
    conversation_.push_back(ChatMessage::user(std::string(kSummaryRequest)));
    auto summary = engine_.chat(conversation_, std::nullopt, kMaxTokens, kTemperature);
    if (!summary) return std::unexpected(summary.error());
    return finish(summary->content.value_or(std::string(kNoSummary)), message);
}

}  // namespace

Result<std::string> agent_loop_v2_with_context(const llm::SharedLlmEngine& engine, db::Database& db,
                                               std::optional<std::string_view> prep_id, AgentMode mode,
                                               const ToolContext& ctx, std::optional<std::string_view> open_note,
                                               std::string_view message, std::optional<std::string_view> history,
                                               std::uint32_t max_iterations, std::optional<Deadline> deadline) {
    return LoopRun(engine, db, prep_id, mode, ctx).run(open_note, message, history, max_iterations, deadline);
}

std::string compress_tool_result(std::string_view result, std::string_view tool_name) {
    // Every result stays in the conversation for the rest of the run, so larger cuts fill the window
    // sooner. Web text keeps both ends of a page; kWebHead + kWebTail must stay below kWebKeepWhole.
    constexpr std::size_t kKeepWhole = 3000;
    constexpr std::size_t kWebKeepWhole = 5000;
    constexpr std::size_t kWebHead = 3000;
    constexpr std::size_t kWebTail = 1000;
    // Other results keep only their start, where a tool's answer opens.
    constexpr std::size_t kHead = 4000;
    std::size_t length = result.size();
    // Documents are read on purpose with a token budget the model chose; cutting them again
    // would lose what it asked for.
    if (length <= kKeepWhole || tool_name == "get_uploaded_documents") return std::string(result);
    if (tool_name == "web_search" || tool_name == "read_page" || tool_name == "parallel_research") {
        if (length <= kWebKeepWhole) return std::string(result);
        return fmt::format("{}\n\n[... {} chars omitted ...]\n\n{}", truncate_utf8(result, kWebHead),
                           length - kWebHead - kWebTail, utf8_tail(result, kWebTail));
    }
    if (length <= kHead) return std::string(result);
    return fmt::format("{}\n[truncated, {} total chars]", truncate_utf8(result, kHead), length);
}

}  // namespace qv::agent
