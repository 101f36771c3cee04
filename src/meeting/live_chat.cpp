#include "meeting/live_chat.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode.h"
#include "db/commitments.h"
#include "db/preps.h"
#include "db/segments.h"
#include "llm/shared_engine.h"
#include "meeting/briefing.h"
#include "meeting/prompts.h"
#include "memory/fact_store.h"
#include "memory/user_profile.h"

namespace qv::meeting {

Guarded<std::vector<memory::ActiveDomain>> ACTIVE_DOMAINS;

namespace {

using nlohmann::json;

// Shorter words are mostly glue ("the", "and", "for"); the first eight words rank the facts.
constexpr std::size_t kQueryWordMinBytes = 4;
// Every word is looked for in every fact: more words cost more tests and let a long message's
// side words rank facts too.
constexpr std::size_t kQueryWordsMax = 8;
// The newest rows, what the question most likely refers to; the excerpt is the last few
// minutes of talk.
constexpr std::size_t kRecentLines = 10;
constexpr std::size_t kExcerptBytes = 3000;
// The newest open items only, so they cannot crowd the talk out of the prompt.
constexpr std::size_t kOpenCommitmentLines = 10;
// A chat question may touch anything the memory holds, so it gets a wide share; expanding one
// answer needs only the facts near it.
constexpr std::size_t kChatFactChars = 60000;
constexpr std::size_t kExpandFactChars = 8000;
// The end of the prep talk holds what the user settled on last; the briefing opens with its
// overview and key context.
constexpr std::size_t kPrepChatTailBytes = 2000;
constexpr std::size_t kBriefingHeadBytes = 6000;

// A chat reply may hold diagram lines besides the text; a rewrite or an expansion returns one
// answer. Some variety in wording, low enough to keep to the facts given.
constexpr std::uint32_t kLiveChatMaxTokens = 4000;
constexpr std::uint32_t kRewriteMaxTokens = 3000;
constexpr float kLiveTemperature = 0.4f;

std::string transcript_line(const db::TranscriptSegment& row) { return fmt::format("{}: {}", row.speaker, row.text); }

// The last ten rows, newest first.
std::string recent_lines(const std::vector<db::TranscriptSegment>& rows) {
    std::vector<std::string> lines;
    for (auto it = rows.rbegin(); it != rows.rend() && lines.size() < kRecentLines; ++it)
        lines.push_back(transcript_line(*it));
    return join(lines, "\n");
}

std::string ranked_facts(db::Database& db, std::string_view text, std::size_t max_chars) {
    auto facts = memory::LocalFactStore(db).build_context_ranked(query_words(text), max_chars);
    return facts ? std::move(facts->text) : std::string();
}

std::string open_commitment_lines(db::Database& db) {
    auto rows = db::get_commitments(db, "open");
    if (!rows) return {};
    std::vector<std::string> lines;
    for (const auto& c : *rows) {
        if (lines.size() == kOpenCommitmentLines) break;
        const auto owner = c.find("owner"), description = c.find("description"), status = c.find("status");
        if (owner == c.end() || description == c.end() || status == c.end() || !owner->is_string() ||
            !description->is_string() || !status->is_string())
            continue;
        lines.push_back(fmt::format("- {} owes: {} ({})", owner->get_ref<const std::string&>(),
                                    description->get_ref<const std::string&>(), status->get_ref<const std::string&>()));
    }
    return join(lines, "\n");
}

std::string domain_context(db::Database& db, const std::vector<db::TranscriptSegment>& rows,
                           std::string_view open_items, Guarded<std::vector<memory::ActiveDomain>>& active) {
    auto index = memory::domains::load_domain_index(db);
    const std::vector<memory::DomainPack> packs = index ? std::move(*index) : std::vector<memory::DomainPack>{};

    std::set<std::string, std::less<>> participants;
    for (const auto& row : rows) participants.insert(replace_all(to_lower_full(row.speaker), " ", "_"));
    std::vector<memory::DomainPack> present;
    for (const auto& p : packs)
        if (p.entity && participants.contains(*p.entity)) present.push_back(p);

    const auto ids = active.with([&](std::vector<memory::ActiveDomain>& list) {
        return memory::domains::detect_active_domains(recent_lines(rows), packs, list);
    });
    // Detection names domains by id ("entity:<entity>").
    std::vector<memory::DomainPack> discussed;
    for (const auto& p : packs)
        if (std::find(ids.begin(), ids.end(), p.id) != ids.end()) discussed.push_back(p);

    return memory::domains::assemble_domain_context(present, discussed, open_items, std::nullopt);
}

const std::string* prep_text(const json& prep, const char* key) {
    auto it = prep.find(key);
    return it != prep.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void append_prep_blocks(std::string& context, db::Database& db, std::string_view session_id) {
    const auto prep = db::get_meeting_prep_by_session(db, session_id);
    if (!prep) return;
    if (auto chat = prep_text(*prep, "prep_chat"); chat && !chat->empty())
        context += fmt::format("\n[Prep conversation (what user discussed before this meeting):\n{}]",
                               utf8_tail(*chat, kPrepChatTailBytes));
    if (auto notes = prep_text(*prep, "generated_notes")) {
        if (auto briefing = trim_unicode(*notes); !briefing.empty())
            context += fmt::format("\n[Prepared research briefing - use this during the live meeting:\n{}]",
                                   truncate_utf8(briefing, kBriefingHeadBytes));
    }
    if (auto points = prep_text(*prep, "talking_points"); points && !points->empty())
        context += fmt::format("\n[Talking points:\n{}]", *points);
    if (auto cache = prep_text(*prep, "context_cache"); cache && !cache->empty()) {
        if (auto truth = BriefingPacket::from_json(*cache).to_context_string(); !truth.empty())
            context += fmt::format("\n[Ground truth — reason from these facts:\n{}]", truth);
    }
}

}  // namespace

std::vector<std::string> query_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto word : split_unicode_whitespace(text)) {
        if (out.size() == kQueryWordsMax) break;
        if (word.size() >= kQueryWordMinBytes) out.emplace_back(word);
    }
    return out;
}

Result<std::string> live_chat_context(db::Database& db, std::string_view session_id, std::string_view message,
                                      Guarded<std::vector<memory::ActiveDomain>>& active) {
    auto rows = db::get_segments(db, session_id);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& row : *rows) lines.push_back(transcript_line(row));
    const std::string transcript = join(lines, "\n");

    const std::string open_items = open_commitment_lines(db);
    std::string context = fmt::format("{}\n\n{}\n[Your profile: {}]", utf8_tail(transcript, kExcerptBytes),
                                      domain_context(db, *rows, open_items, active), memory::profile_text(db));
    if (auto facts = ranked_facts(db, message, kChatFactChars); !facts.empty())
        context += fmt::format("\n[Additional facts:\n{}]", facts);
    append_prep_blocks(context, db, session_id);
    return context;
}

Result<std::string> live_chat_reply(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view session_id,
                                    std::string_view message) {
    auto context = live_chat_context(db, session_id, message, ACTIVE_DOMAINS);
    if (!context) return failf("Failed to load transcript: {}", context.error().message());
    const auto prompt = prompts::live_chat(*context, message);
    auto reply = engine.simple_chat(prompt.system, prompt.user, kLiveChatMaxTokens, kLiveTemperature);
    if (!reply) return failf("Chat failed: {}", reply.error().message());
    return reply;
}

Result<std::string> rewrite_note_reply(const llm::SharedLlmEngine& engine, std::string_view text,
                                       std::string_view style) {
    const auto prompt = prompts::rewrite_note(text, style);
    auto reply = engine.simple_chat(prompt.system, prompt.user, kRewriteMaxTokens, kLiveTemperature);
    if (!reply) return failf("Rewrite failed: {}", reply.error().message());
    return reply;
}

Result<std::string> expand_answer_reply(db::Database& db, const llm::SharedLlmEngine& engine,
                                        std::string_view session_id, std::string_view original,
                                        std::string_view expansion_type) {
    auto rows = db::get_segments(db, session_id);
    const std::string context =
        fmt::format("{}\n{}", rows ? recent_lines(*rows) : std::string(), ranked_facts(db, original, kExpandFactChars));
    const auto prompt = prompts::expand_answer(original, expansion_type, context);
    auto reply = engine.simple_chat(prompt.system, prompt.user, kRewriteMaxTokens, kLiveTemperature);
    if (!reply) return failf("Expand failed: {}", reply.error().message());
    return reply;
}

}  // namespace qv::meeting
