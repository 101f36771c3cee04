#include "meeting/live_cards.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/cards.h"
#include "db/commitments.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/briefing.h"
#include "meeting/card_state.h"
#include "meeting/card_text.h"
#include "meeting/live_answer.h"
#include "meeting/prompts.h"
#include "memory/domains.h"
#include "memory/fact_store.h"
#include "memory/user_profile.h"

namespace qv::meeting {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// The start of the words that fired a card, enough for the card to show what set it off.
constexpr std::size_t kCardTriggerBytes = 100;
// Log lines stay short; the headline's start is enough to tell which card it was.
constexpr std::size_t kCardLogReplyBytes = 200;
constexpr std::size_t kCardLogHeadlineBytes = 60;
// The newest open items only, so the domain context stays within its share of the prompt.
constexpr std::size_t kCardOpenCommitments = 5;
// Room for the few cards one pass may keep; a little temperature lets the advice vary.
constexpr std::uint32_t kCoachingMaxTokens = 1500;
constexpr float kCoachingTemperature = 0.3f;
// The gate's answer is "yes" or "no"; the micro-calls return a name, a verdict or one line.
constexpr std::uint32_t kGateMaxTokens = 50;
// A ceiling, not a length: the prompts ask for one line or a word, so the room only counts
// when a model runs on.
constexpr std::uint32_t kMicroMaxTokens = 500;
constexpr std::string_view kEarlierCutNote = "[earlier conversation truncated to recent context]\n";

// One pass's running tally: every card handed to the store counts toward the budget, only the
// stored ones are answered.
struct CardRun {
    db::Database& db;
    std::string session_id;
    std::size_t handed = 0;
    std::vector<std::string> ids;

    bool at_budget() const { return handed > kCardBudget; }

    void write(db::NewBriefingCard card) {
        card.id = new_uuid_v4();
        card.session_id = session_id;
        card.segment_seq = db::count_segments(db, session_id).value_or(0);
        ++handed;
        auto added = db::add_briefing_card(db, card);
        if (!log_if_failed(added, "[cards] Storing card")) return;
        if (*added == db::CardAdded::Stored) ids.push_back(std::move(card.id));
    }
};

bool user_has_priority(std::uint64_t now) {
    return lanes::ACTIVE_USER_REQUESTS.load() != 0 || now < lanes::USER_PRIORITY_UNTIL_MS.load();
}

bool live_lane_busy(std::uint64_t now) {
    return lanes::ACTIVE_LIVE_REQUESTS.load() != 0 || now < lanes::LIVE_PRIORITY_UNTIL_MS.load();
}

std::string speaker_key(std::string_view name) { return to_lower_utf8(replace_all(name, " ", "_")); }

std::string ask(const llm::SharedLlmEngine& engine, const prompts::Prompt& p, std::uint32_t max_tokens) {
    auto reply = engine.simple_chat(p.system, p.user, max_tokens, 0.0f);
    return reply ? std::move(*reply) : std::string();
}

// Only an answer that begins with "no" drops the card; a failed request (empty) keeps it.
bool relevance_rejects(const llm::SharedLlmEngine& engine, std::string_view card_text, std::string_view recent) {
    const std::string answer = ask(engine, prompts::card_relevance_gate(card_text, recent), kGateMaxTokens);
    return to_lower_utf8(trim_unicode(answer)).starts_with("no");
}

std::optional<std::string> prep_text_of(const json& prep, const char* key) {
    auto it = prep.find(key);
    if (it == prep.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

BriefingPacket packet_of(const std::optional<json>& prep) {
    if (!prep) return {};
    auto cache = prep_text_of(*prep, "context_cache");
    if (!cache || cache->empty()) return {};
    return BriefingPacket::from_json(*cache);
}

bool domain_in_meeting(const memory::DomainPack& d, const std::vector<std::string>& keys, std::string_view prep_text) {
    if (d.entity) {
        const std::string entity = to_lower_utf8(*d.entity);
        if (std::ranges::find(keys, entity) != keys.end()) return true;
        if (!prep_text.empty() && !entity.empty() && prep_text.contains(replace_all(entity, "_", " "))) return true;
    }
    if (prep_text.empty()) return false;
    if (!d.name.empty() && prep_text.contains(to_lower_utf8(d.name))) return true;
    return std::ranges::any_of(d.keywords, [&](const std::string& k) {
        return !k.empty() && prep_text.contains(to_lower_utf8(k));
    });
}

std::string user_notes_text(db::Database& db, std::string_view session_id) {
    auto notes = db::get_notes(db, session_id);
    if (!notes) return {};
    std::vector<std::string> lines;
    for (const auto& n : *notes) {
        if (n.tags.contains("ai") || n.tags.contains("meeting-document")) continue;
        lines.push_back(fmt::format("- [t={:.1f}s] {}", n.timestamp_seconds.value_or(0.0), n.text));
    }
    return join(lines, "\n");
}

struct CoachingContext {
    CardContextParts parts;
    std::size_t participant_domains = 0;
    std::size_t active_domains = 0;
};

CoachingContext gather_coaching_context(db::Database& db, std::string_view session_id, std::string_view recent,
                                        const std::vector<std::string>& keys, const std::optional<json>& prep,
                                        const BriefingPacket& packet) {
    CoachingContext out;
    out.parts.user_background = memory::profile_text(db);
    const auto index = memory::domains::load_domain_index(db).value_or(std::vector<memory::DomainPack>{});

    std::string prep_text;
    if (prep)
        for (const char* key : {"title", "topics", "goal", "people"})
            if (auto t = prep_text_of(*prep, key)) prep_text += " " + *t;
    prep_text = to_lower_utf8(prep_text);

    std::unordered_set<std::string> candidate_ids;
    for (const auto& d : index) {
        if (!domain_in_meeting(d, keys, prep_text)) continue;
        candidate_ids.insert(d.id);
        candidate_ids.insert(d.related_domains.begin(), d.related_domains.end());
    }
    std::vector<memory::DomainPack> candidates, participants;
    for (const auto& d : index)
        if (candidate_ids.contains(d.id)) candidates.push_back(d);
    for (const auto& d : candidates)
        if (d.entity && std::ranges::find(keys, *d.entity) != keys.end()) participants.push_back(d);

    const auto active_ids = CARD_ACTIVE_DOMAINS.with([&](std::vector<memory::ActiveDomain>& active) {
        return memory::domains::detect_active_domains(recent, candidates, active);
    });
    std::vector<memory::DomainPack> active;
    for (const auto& d : candidates)
        if (std::ranges::find(active_ids, d.id) != active_ids.end()) active.push_back(d);
    if (!active.empty())
        log("[topics] candidate (hint, not authoritative): {} (domain: {})", active.front().name, active.front().id);

    const auto open = db::get_commitments(db, "open").value_or(std::vector<json>{});
    const std::string open_lines = join(open_commitment_lines(open, kCardOpenCommitments), "\n");
    out.parts.domain_context = memory::domains::assemble_domain_context(participants, active, open_lines, std::nullopt);
    out.parts.prep_notes = packet.to_context_string();
    if (db::get_continued_from(db, session_id))
        out.parts.earlier_conversation = db::get_prior_transcript(db, session_id).value_or(std::string());
    cap_card_context(out.parts);
    out.parts.user_notes = user_notes_text(db, session_id);
    out.participant_domains = participants.size();
    out.active_domains = active.size();
    return out;
}

void coaching_stage(CardRun& run, const llm::SharedLlmEngine& engine, std::string_view recent,
                    const std::vector<std::string>& keys, const std::optional<json>& prep,
                    const BriefingPacket& packet) {
    const auto ctx = gather_coaching_context(run.db, run.session_id, recent, keys, prep, packet);
    const std::string context = assemble_card_context(ctx.parts);
    log("[cards] Coaching — {} participant domains, {} active domains, {} chars context", ctx.participant_domains,
        ctx.active_domains, context.size());
    log("[card-ctx] full_context={}KB (transcript={}KB domain={}KB user={}KB prep={}KB) recent_text={}KB "
        "active_domains={} participant_domains={} triggered_facts_total={}",
        context.size() / 1024, ctx.parts.earlier_conversation.size() / 1024, ctx.parts.domain_context.size() / 1024,
        ctx.parts.user_background.size() / 1024, ctx.parts.prep_notes.size() / 1024, recent.size() / 1024,
        ctx.active_domains, ctx.participant_domains, card_pipeline_counts().second);

    const auto prompt = prompts::analyze_transcript_for_coaching(recent, context, ctx.parts.user_background);
    std::string reply;
    if (auto r = engine.simple_chat(prompt.system, prompt.user, kCoachingMaxTokens, kCoachingTemperature))
        reply = std::move(*r);
    else
        log("[cards] Coaching LLM call FAILED: {}", r.error().message());
    log("[cards] Coaching output ({} chars): {}", reply.size(), truncate_utf8(reply, kCardLogReplyBytes));

    std::optional<double> at;
    bool at_read = false;
    for (const auto& block : parse_coaching_reply(reply)) {
        if (run.at_budget()) return;
        const auto fields = parse_coaching_body(block.body);
        auto card = build_structured_card_text(fields.trigger, fields.context, fields.connection, fields.lines,
                                               strip_card_preamble(block.body));
        const std::string text = card.detail ? fmt::format("{} — {}", card.headline, *card.detail) : card.headline;
        if (relevance_rejects(engine, text, recent)) {
            log("[cards] Relevance gate REJECTED: {}", truncate_utf8(card.headline, kCardLogHeadlineBytes));
            continue;
        }
        if (!at_read) {
            at_read = true;
            auto last = db::get_segments_tail(run.db, run.session_id, 1);
            if (last && !last->empty()) at = last->back().end_time_seconds;
        }
        run.write({.type = block.type,
                   .headline = std::move(card.headline),
                   .detail = std::move(card.detail),
                   .triggered_by = fields.trigger.empty() ? std::nullopt : std::optional(fields.trigger),
                   .timestamp_seconds = at});
    }
}

void contradiction_check(CardRun& run, const llm::SharedLlmEngine& engine, std::string_view recent,
                         const std::vector<std::string>& keys) {
    memory::LocalFactStore facts(run.db);
    const auto entities = facts.list_entities_for_session(run.session_id, keys);
    if (!entities || entities->empty()) return;

    const std::string mention_reply =
        ask(engine, prompts::detect_entity_mention(recent, join(*entities, ", ")), kMicroMaxTokens);
    const std::string_view mention = trim_unicode(mention_reply);
    if (mention.empty() || mention == "none") return;
    const auto known = facts.format_entity_context(replace_all(to_lower_utf8(mention), " ", "_"));
    if (!known || known->empty()) return;
    if (!to_lower_utf8(ask(engine, prompts::fact_is_contradicted(recent, *known), kMicroMaxTokens)).starts_with("yes"))
        return;

    const std::string headline_reply = ask(engine, prompts::generate_card_headline(recent, *known), kMicroMaxTokens);
    const std::string headline = strip_card_preamble(headline_reply);
    const std::string detail =
        strip_card_preamble(ask(engine, prompts::generate_card_detail(headline_reply, *known), kMicroMaxTokens));
    // A headline request that failed leaves nothing to show.
    if (headline.empty()) return;
    if (relevance_rejects(engine, fmt::format("{} — {}", headline, detail), recent)) {
        log("[cards] Relevance gate REJECTED contradiction card: {}", truncate_utf8(headline, kCardLogHeadlineBytes));
        return;
    }
    run.write({.type = "contradiction",
               .headline = headline,
               .detail = detail.empty() ? std::nullopt : std::optional(detail)});
}

void commitment_check(CardRun& run, const llm::SharedLlmEngine& engine, std::string_view recent) {
    const std::string reply = ask(engine, prompts::detect_commitment_made(recent), kMicroMaxTokens);
    if (says_no_commitment(reply)) return;
    run.write({.type = "commitment", .headline = strip_card_preamble(trim_unicode(reply))});
}

bool starts_with_marker(std::string_view line, std::string_view upper, std::string_view capitalised,
                        std::string& rest) {
    for (std::string_view marker : {upper, capitalised}) {
        if (line.starts_with(marker)) {
            rest = trim_unicode(line.substr(marker.size()));
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<CoachingBlock> parse_coaching_reply(std::string_view reply) {
    std::vector<CoachingBlock> out;
    std::optional<std::string> open_type;
    std::vector<std::string> lines;
    auto close = [&] {
        if (open_type && !lines.empty()) out.push_back({std::move(*open_type), join(lines, "\n")});
        open_type.reset();
        lines.clear();
    };
    for (std::string_view raw : split_lines(reply)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty() || to_lower_utf8(line) == "none") continue;
        if (auto header = detect_card_type(line)) {
            close();
            open_type = std::string(header->kind);
            if (auto rest = trim_unicode(header->rest); !rest.empty()) lines.emplace_back(rest);
        } else if (open_type) {
            lines.emplace_back(line);
        }
    }
    close();
    return out;
}

CoachingFields parse_coaching_body(std::string_view body) {
    CoachingFields f;
    bool in_coaching = false;
    for (std::string_view raw : split_lines(body)) {
        const std::string_view line = trim_unicode(raw);
        std::string rest;
        if (starts_with_marker(line, "TRIGGER:", "Trigger:", rest)) {
            f.trigger = std::move(rest);
            in_coaching = false;
        } else if (starts_with_marker(line, "CONTEXT:", "Context:", rest)) {
            f.context = std::move(rest);
            in_coaching = false;
        } else if (starts_with_marker(line, "CONNECTION:", "Connection:", rest)) {
            f.connection = std::move(rest);
            in_coaching = false;
        } else if (starts_with_marker(line, "COACHING:", "Coaching:", rest)) {
            in_coaching = true;
            if (!rest.empty()) f.lines.push_back(std::move(rest));
        } else if (line.empty()) {
            continue;
        } else if (in_coaching) {
            f.lines.emplace_back(line);
        } else if (f.trigger.empty() && !line.starts_with("ANSWER") && !line.starts_with("SUGGEST") &&
                   !line.starts_with("ALERT")) {
            f.lines.emplace_back(line);
        }
    }
    return f;
}

bool says_no_commitment(std::string_view reply) {
    const std::string r = to_lower_utf8(trim_unicode(reply));
    return r.empty() || r == "none" || r == "none." || r == "no" || r == "no." || r.starts_with("no ") ||
           r.starts_with("no,") || r.contains("no commitment") || r.contains("no action") || r == "nothing" ||
           r == "n/a";
}

void cap_card_context(CardContextParts& parts) {
    parts.domain_context.resize(truncate_utf8(parts.domain_context, kCardDomainContextBytes).size());
    parts.prep_notes.resize(truncate_utf8(parts.prep_notes, kCardPrepNotesBytes).size());
    parts.user_background.resize(truncate_utf8(parts.user_background, kCardBackgroundBytes).size());
    const std::size_t chars = utf8_length(parts.earlier_conversation);
    if (chars > kCardEarlierChars) {
        const std::size_t skip = take_utf8_chars(parts.earlier_conversation, chars - kCardEarlierChars).size();
        parts.earlier_conversation = std::string(kEarlierCutNote) + parts.earlier_conversation.substr(skip);
    }
}

std::string assemble_card_context(const CardContextParts& p) {
    if (p.domain_context.empty() && p.prep_notes.empty() && p.earlier_conversation.empty() && p.user_notes.empty())
        return {};
    std::string out;
    if (!p.earlier_conversation.empty()) out += fmt::format("=== EARLIER CONVERSATION ===\n{}\n", p.earlier_conversation);
    if (!p.domain_context.empty()) out += "=== GROUND TRUTH (reason from these facts) ===\n" + p.domain_context;
    if (!p.user_background.empty()) out += "\n\n=== YOUR BACKGROUND ===\n" + p.user_background;
    if (!p.prep_notes.empty()) out += "\n\n=== PREP NOTES ===\n" + p.prep_notes;
    if (!p.user_notes.empty()) out += "\n\n=== USER NOTES ===\n" + p.user_notes;
    return out;
}

std::vector<std::string> process_transcript_for_cards(db::Database& db, const llm::SharedLlmEngine& engine,
                                                      std::string_view session_id, std::string_view recent_text,
                                                      const std::vector<std::string>& speakers) {
    if (!engine.is_ready()) {
        log("[cards] Skipping — LLM not ready");
        return {};
    }
    if (const std::size_t n = trim_unicode(recent_text).size(); n < kCardMinTextBytes) {
        log("[cards] Skipping — text too short ({})", n);
        return {};
    }
    // Claimed before the priority gates: a text turned away for priority is not tried again.
    if (!claim_recent_text(CARD_LAST_HASH, recent_text)) return {};
    const std::uint64_t now = lanes::now_ms();
    if (user_has_priority(now)) {
        log("[cards] Skipping — user question has priority");
        return {};
    }
    if (live_lane_busy(now)) {
        log("[cards] Skipping — live fast-answer lane is busy");
        return {};
    }
    if (!lanes::request_live_priority("live_coaching")) return {};
    // Held to the end: background work yields, and its release keeps the next pass out for 8 s.
    auto lane = lanes::enter_live_lane("live_coaching");
    if (!lane) return {};

    log("[cards] Analyzing {} chars of transcript", recent_text.size());
    CardRun run{.db = db, .session_id = std::string(session_id)};

    const auto prep = db::get_meeting_prep_by_session(db, session_id);
    const BriefingPacket packet = packet_of(prep);
    const auto matches = CARD_TRIGGERED_FACTS.with([&](auto& by_session) {
        return packet.check_patterns(recent_text, by_session[run.session_id]);
    });
    const std::string trigger(truncate_utf8(recent_text, kCardTriggerBytes));
    for (const auto& m : matches)
        run.write({.type = m.card_type, .headline = m.headline, .detail = m.detail, .triggered_by = trigger});

    std::vector<std::string> keys;
    keys.reserve(speakers.size());
    for (const auto& s : speakers) keys.push_back(speaker_key(s));

    auto over_budget = [&] {
        if (!run.at_budget()) return false;
        log("[cards] Skipping micro-call pipeline — at card budget ({} cards)", run.handed);
        return true;
    };
    if (!over_budget()) {
        coaching_stage(run, engine, recent_text, keys, prep, packet);
        if (!over_budget()) {
            contradiction_check(run, engine, recent_text, keys);
            commitment_check(run, engine, recent_text);
        }
    }
    if (!run.ids.empty())
        log("[cards] Generated {} briefing cards for session {}", run.ids.size(), take_utf8_chars(session_id, 8));
    return std::move(run.ids);
}

}  // namespace qv::meeting
