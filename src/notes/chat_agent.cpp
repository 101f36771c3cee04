/*
 * Turns one user message about the notes into one action. chat_notes_data, at the end, gathers the
 * open page's blocks and the semantic matches, renders them into a prompt sized to the model's
 * context window, and offers the tools that suit what is open. The model is asked once;
 * interpret_reply maps its text or its first tool call to a ChatAgentResult, which goes out as
 * JSON. Page-wide work is only requested in that result and not started here, while a single-block
 * edit is handed to compose before the result returns.
 */
#include "notes/chat_agent.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/unicode.h"
#include "llm/chat.h"
#include "llm/shared_engine.h"
#include "notes/compose.h"
#include "notes/semantic.h"
#include "notes/store.h"

namespace qv::notes::chat_agent {
namespace {

using Json = nlohmann::json;

// The tool names in this text must stay the same as those in tools_for_open_page and
// interpret_reply; a tool renamed in one place only would end in the unknown-name fallback. The
// text is the same with or without an open page, so it also names tools that a given request does
// not offer.
constexpr std::string_view kChatSystem =
    "You are the Notes assistant. The user is working on a notebook page and may ask you to answer a question, "
    "transform the page, research, or you may need to ask back.\n"
    "\n"
    "Decision rules:\n"
    "- The user wants the page to CHANGE (reorganize, clean, condense, summarize, restructure, fix, enhance, add "
    "structure, rewrite, simplify) → call reorganize_page. Never write the new page in chat: Qel produces a "
    "reviewable proposal anchored to the actual page content.\n"
    "- The user wants EXTERNAL information (web search, find recent news, research X, find sources) → call "
    "research_and_enrich_page.\n"
    "- The user wants ONE specific block changed and you can identify it by id from the open-page list → call "
    "propose_block_edit.\n"
    "- The user asks an actual question the provided context can answer → call answer_with_text. Stay grounded; "
    "don't invent content not in the context.\n"
    "- The request is ambiguous → call ask_clarification.\n"
    "\n"
    "Never generate page-replacement content as a chat answer. Routing through reorganize_page is the only way the "
    "page actually changes.";

constexpr std::string_view kNotSure = "I'm not sure how to help with that — could you say more?";
constexpr std::string_view kSayMore = "Could you say a bit more about what you'd like me to do?";
constexpr std::string_view kWhichBlock = "Which block did you want to change? Click it on the page first.";
constexpr std::string_view kOpenPageFirst = "Open the page you want me to work on first, then send the request again.";
constexpr std::string_view kEditDrafted =
    "I drafted a suggested change for that note. Review it on the page before applying.";
// Low, so answers keep to the notes and tool calls stay well formed.
constexpr float kChatTemperature = 0.2f;

// Builds one function description in the JSON schema form used for tool calls. Each parameter is a
// string and is listed as required, so a tool with an optional or numeric argument needs more than
// this helper. The schema only guides the model: chat_argument still checks what comes back.
Json chat_tool(std::string_view name, std::string_view description,
               std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& [key, what] : params) {
        properties[std::string(key)] = {{"type", "string"}, {"description", what}};
        required.push_back(key);
    }
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", description},
              {"parameters", {{"type", "object"}, {"properties", properties}, {"required", required}}}}}};
}

// The argument's string value trimmed; empty when missing or not a string.
std::string chat_argument(const Json& args, std::string_view key) {
    // The arguments are written by the model, so their shape is checked at each step. {"text": 5},
    // a missing "text" and a text of spaces all give the same empty string, which lets each caller
    // handle them with one fallback.
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return std::string(trim_unicode(it->get_ref<const std::string&>()));
}

ChatAgentResult chat_answer(std::string text) { return {.answer = std::move(text), .action = "answer"}; }

std::string chat_reply_text(const llm::ChatResponse& reply) {
    if (!reply.content) return {};
    return std::string(trim_unicode(*reply.content));
}

}  // namespace

ChatAgentResult ChatAgentResult::clarification(std::string text) {
    return {.answer = std::move(text), .action = "clarification"};
}

// Optional fields that are not set are left out rather than written as null, so a reader must test
// for the key. An empty block_proposal_id counts as set and is written as "".
nlohmann::json ChatAgentResult::to_json() const {
    Json out{{"answer", answer}, {"action", action}};
    if (qel_page_id) out["qel_page_id"] = *qel_page_id;
    if (qel_prompt) out["qel_prompt"] = *qel_prompt;
    if (qel_source_policy) out["qel_source_policy"] = *qel_source_policy;
    if (block_proposal_id) out["block_proposal_id"] = *block_proposal_id;
    return out;
}

// The list grows with what is open: two tools without a page, four with a page that has no blocks,
// five with both. Leaving out a tool is the first guard against an action that has no target;
// request_qel_work still checks for the page, because a model can name a tool it was not offered.
nlohmann::json tools_for_open_page(bool has_page, bool has_blocks) {
    Json tools = Json::array();
    tools.push_back(chat_tool(
        "answer_with_text",
        "Use this when the user is asking a question that the open page or semantic context can answer in prose. "
        "Cite open-page lines as [open:N] and semantic matches as [N]. Stay grounded — do not invent content that "
        "isn't in the context.",
        {{"text", "The answer, in markdown. Concise and grounded."}}));
    tools.push_back(chat_tool("ask_clarification",
                              "Use this when the user's message is ambiguous and you don't know which action they "
                              "want. Ask back a short, specific question.",
                              {{"question", "One clarifying question to ask the user."}}));
    if (has_page) {
        tools.push_back(chat_tool(
            "reorganize_page",
            "Use this when the user wants the open page itself to change — reorganize, restructure, clean up, "
            "consolidate, summarize, condense, enhance, fix formatting. Kicks off Qel to produce a reviewable "
            "replacement proposal. Prefer this over answer_with_text when the user is telling the page to change.",
            {{"prompt",
              "The exact transformation instruction Qel should follow. Echo or sharpen the user's wording."}}));
        tools.push_back(chat_tool(
            "research_and_enrich_page",
            "Use this when the user wants external information (web search, recent news, deeper research) added to "
            "the open page. Kicks off Qel with research enabled and produces a reviewable proposal.",
            {{"goal", "What to research and how it should be folded into the page."}}));
    }
    if (has_page && has_blocks) {
        tools.push_back(chat_tool("propose_block_edit",
                                  "Use this when the user is asking to change one specific block on the open page. "
                                  "The block_id must match one of the [open:N id=…] entries in the user message.",
                                  {{"block_id", "The id of the block to edit."},
                                   {"instruction", "What change to make to that block."}}));
    }
    return tools;
}

// Starts no work: the action and the qel_ fields carry the request to the caller. A source policy
// other than "research_ok" comes out as "local_first", so the result holds one of these two values
// whatever is passed in.
ChatAgentResult request_qel_work(const std::optional<std::string>& page_id, std::string prompt,
                                 std::string_view source_policy) {
    if (!page_id) return ChatAgentResult::clarification(std::string(kOpenPageFirst));
    const bool research = source_policy == "research_ok";
    return {.answer = research ? "Kicking off research and drafting a proposal — you'll see it appear on the page in a "
                                 "few seconds."
                               : "Drafting a reorganization proposal — you'll see it appear on the page in a few "
                                 "seconds.",
            .action = "qel_work_requested",
            .qel_page_id = *page_id,
            .qel_prompt = std::move(prompt),
            .qel_source_policy = std::string(research ? "research_ok" : "local_first")};
}

// Each branch has a fallback for missing arguments, so a poorly formed reply still gives the user
// a sentence. An error comes back only when the block edit itself fails.
Result<ChatAgentResult> interpret_reply(db::Database& db, const llm::SharedLlmEngine& llm,
                                        const llm::ChatResponse& reply, std::string_view question,
                                        const std::optional<std::string>& page_id) {
    const auto text = chat_reply_text(reply);
    if (!reply.tool_calls || reply.tool_calls->empty())
        return chat_answer(text.empty() ? std::string(kNotSure) : text);

    // Only the first call is acted on; further calls in the same reply are ignored, which keeps
    // one message to one action.
    const auto& call = reply.tool_calls->front().function;
    auto parsed = parse_json(call.arguments);
    // Arguments that do not parse count as an empty object, so the branches below take their
    // fallbacks instead of failing the chat.
    const Json args = parsed ? std::move(*parsed) : Json::object();
    // An instruction the model left blank is replaced by the user's own words, so the request
    // still says what was asked.
    const auto or_question = [&](std::string value) { return value.empty() ? std::string(question) : value; };

    if (call.name == "answer_with_text") {
        auto answer = chat_argument(args, "text");
        // Some of the answer may stand beside the call instead of in its argument, so the reply's
        // text is tried before the stock sentence.
        if (answer.empty()) answer = text;
        return chat_answer(answer.empty() ? std::string(kNotSure) : answer);
    }
    if (call.name == "ask_clarification") {
        auto ask = chat_argument(args, "question");
        return ChatAgentResult::clarification(ask.empty() ? std::string(kSayMore) : ask);
    }
    if (call.name == "reorganize_page")
        return request_qel_work(page_id, or_question(chat_argument(args, "prompt")), "local_first");
    if (call.name == "research_and_enrich_page")
        return request_qel_work(page_id, or_question(chat_argument(args, "goal")), "research_ok");
    if (call.name == "propose_block_edit") {
        const auto block_id = chat_argument(args, "block_id");
        // Checked before compose is called: without an id there is no block to edit, so the user
        // is asked for one.
        if (block_id.empty()) return ChatAgentResult::clarification(std::string(kWhichBlock));
        auto filed = compose::propose_note_block_edit_data(db, llm, block_id,
                                                           or_question(chat_argument(args, "instruction")));
        if (!filed) return std::unexpected(filed.error());
        auto id = filed->is_object() ? filed->find("proposal_id") : filed->end();
        // The order of the tests matters: the iterator is read only once the value is known to be
        // an object and the key was found. Without a string id the edit is still reported, with an
        // empty block_proposal_id.
        const bool has_id = filed->is_object() && id != filed->end() && id->is_string();
        return ChatAgentResult{.answer = std::string(kEditDrafted),
                               .action = "block_edit_proposed",
                               .block_proposal_id = has_id ? id->get<std::string>() : std::string()};
    }
    // Reached when the model names a tool that none of the branches knows; the call is dropped and
    // the text beside it becomes the answer.
    return chat_answer(text.empty() ? std::string(kNotSure) : text);
}

// Renders blocks in page order until the budget is used up. Blocks are cut to kOpenBlockChars
// first and then go in whole or not at all, so the model does not see a header without its
// content. The budget is compared with string sizes, which count bytes, so text outside ASCII uses
// it up faster.
std::string render_open_blocks(const std::vector<NoteBlock>& blocks, std::size_t budget_chars) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The number is what an answer cites as [open:N], counted from 1; the id is what
        // propose_block_edit must send back.
        auto one = fmt::format("[open:{} id={} kind={}]\n{}", i + 1, blocks[i].id, blocks[i].kind,
                               store::truncate(blocks[i].content, kOpenBlockChars));
        // The 2 is the blank line between entries. With a budget of 100 and entries of 40, 70 and
        // 10, the second would make 40 + 2 + 70 = 112, so the loop ends with the first alone. The
        // third is not tried although it would fit, which keeps the shown blocks an unbroken run
        // from the top.
        if (out.size() + (i ? 2 : 0) + one.size() > budget_chars) {
            qv::log("[notes] chat: {} of {} open blocks fit the context window", i, blocks.size());
            break;
        }
        if (i) out += "\n\n";
        out += one;
    }
    return out;
}

std::string render_semantic(const std::vector<SemanticNoteResult>& results) {
    std::string out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) out += "\n\n";
        // These numbers also start at 1; the missing "open:" is what tells a citation of a match
        // from one of a page block.
        out += fmt::format("[{}] {} / {} / {}\n{}", i + 1, results[i].result_type, results[i].title, results[i].kind,
                           store::truncate(results[i].text, kSemanticTextChars));
    }
    return out;
}

// The page's blocks and the diary's notes hold imported notes and pasted mail: marked, so that
// only the question reads as the user's.
std::string chat_user_message(std::string_view question, bool has_page, const std::string& open_blocks,
                              const std::string& semantic) {
    // The placeholders "(none)" here and "(empty)" below are this program's own words, so they
    // stay outside the marking that surrounds note text.
    const auto matches = semantic.empty() ? std::string("(none)")
                                          : agent::wrap_outside_content(semantic, "the notes found in the diary");
    if (!has_page)
        return fmt::format(
            "User said:\n{}\n\nThe user is not on a specific page. Semantic notes from the diary:\n{}", question,
            matches);
    return fmt::format(
        "User said:\n{}\n\nOpen page blocks (these are the page content):\n{}\n\nSemantic notes from elsewhere in "
        "the diary:\n{}",
        question,
        open_blocks.empty() ? std::string("(empty)") : agent::wrap_outside_content(open_blocks, "the open page's blocks"),
        matches);
}

}  // namespace qv::notes::chat_agent

namespace qv::notes::semantic {

// Missing context does not stop the chat: unreadable blocks or a failed search are logged and the
// model is asked with what is left. A model that is not ready, a failed model call or a failed
// block edit is returned as an error.
Result<nlohmann::json> chat_notes_data(db::Database& db, const llm::SharedLlmEngine& llm, std::string_view question,
                                       const std::optional<std::string>& page_id) {
    using namespace chat_agent;
    if (!llm.is_ready()) return std::unexpected(Error("Local AI is not ready."));

    std::vector<NoteBlock> blocks;
    if (page_id) {
        auto loaded = store::load_blocks(db, page_id, std::nullopt, static_cast<std::int64_t>(kOpenPageBlocks));
        if (loaded) blocks = std::move(*loaded);
        else qv::log("[notes] chat: open page blocks unreadable: {}", loaded.error().describe());
    }
    std::vector<SemanticNoteResult> matches;
    auto found = search_notes_semantic_data(db, llm, question, kSemanticMatches);
    if (found) matches = std::move(*found);
    else qv::log("[notes] chat: search failed: {}", found.error().describe());

    const auto semantic = render_semantic(matches);
    // When a page is given but no blocks were loaded, the page-wide tools stay and
    // propose_block_edit goes, since the prompt would hold no block id to name.
    const auto tools = tools_for_open_page(page_id.has_value(), !blocks.empty());
    // What the request holds besides the open blocks; they get the rest of the window.
    const std::size_t fixed = kChatSystem.size() + dump_json(tools).size() +
                              chat_user_message(question, page_id.has_value(), " ", semantic).size();
    // `fixed` was measured with a single space as the blocks, because an empty string would take
    // the "(empty)" path and leave the marking uncounted. With a budget of 24000 and a fixed part
    // of 9000, the blocks get 15000. The comparison comes before the subtraction because an
    // unsigned difference below zero would wrap to a huge budget.
    const auto budget = prompt_budget_chars(llm.context_window().value_or(kDefaultContextWindow), kChatMaxTokens);
    const auto open = render_open_blocks(blocks, budget > fixed ? budget - fixed : 0);

    // Each request stands alone: the system text and one user message, with no earlier turns, so a
    // reply to a clarifying question arrives here without the question it answers.
    auto reply = llm.chat({llm::ChatMessage::system(std::string(kChatSystem)),
                           llm::ChatMessage::user(chat_user_message(question, page_id.has_value(), open, semantic))},
                          tools, kChatMaxTokens, kChatTemperature);
    if (!reply) return std::unexpected(reply.error());
    auto result = interpret_reply(db, llm, *reply, question, page_id);
    if (!result) return std::unexpected(result.error());
    return result->to_json();
}

}  // namespace qv::notes::semantic
