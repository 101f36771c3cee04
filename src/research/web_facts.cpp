/*
 * Turns the text of a web search into stored facts about one entity, and decides whether another
 * search should follow. A pass first asks the model whether the results concern the right entity,
 * then has it extract fact lines, which are parsed and written to the fact store one by one. With
 * a research target, the facts now held are measured against it, and an open gap may queue a child
 * research task. The task, its ledger row and an evidence card record the outcome. Progress,
 * ledger and card updates are best effort: their failures are logged, while a failed verify or
 * extract request or a failed task completion ends the pass with an error.
 */
#include "research/web_facts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/state.h"
#include "llm/shared_engine.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"
#include "meeting/grounding/measure.h"
#include "meeting/grounding/target_contract.h"
#include "research/frame.h"
#include "research/ledger.h"

namespace qv::research {

namespace {

namespace grounding = meeting::grounding;

// Prompt budget of one pass: the check that the results are about our entity needs their
// start and a few neighbours' facts, not the whole text; the prompt's label says 2000 chars.
constexpr std::size_t kVerifyTextBytes = 2000;
// Together these two bound the neighbour section to about 1500 bytes plus headings; it goes into
// both the verify and the extract prompt.
constexpr std::size_t kRelatedBlocks = 3;
constexpr std::size_t kRelatedBlockBytes = 500;
// The measurement gets one short quote and a bounded part of the page, so its judge call stays
// small whatever the search returned.
constexpr std::size_t kQuoteBytes = 240;
constexpr std::size_t kSourceMaterialBytes = 2000;
// Enough of the page for the evidence card to show where a claim came from.
constexpr std::size_t kSnippetBytes = 1000;
// Keeps the result line short: four items per entity, the rest counted, and the first open
// anchors only; the continue prompt gets more, since the model picks its gap from them.
constexpr std::size_t kSummaryItems = 4;
constexpr std::size_t kFitNoteAnchors = 4;
constexpr std::size_t kContinueAnchors = 6;
// A verdict with its reason, or one query; the cap only stops a model that rambles.
constexpr std::uint32_t kReplyTokens = 1000;
// Each follow-up is a child of the pass before; past three levels the queries only get
// narrower. A queue this long means research already waits, so no more is added.
constexpr std::uint64_t kMaxFollowUpDepth = 3;
constexpr std::int64_t kMaxOpenTasks = 30;
// Fixed whatever the pass's confidence: above a web or transcript pass, below a note or the
// user. The source label still follows the pass.
constexpr double kNumberConfidence = 0.9;
// The lowest threshold that fact_source_label names "web_research"; below it a fact reads as
// idle research.
constexpr double kWebConfidence = 0.75;

// Also an input to score_candidate, where "sharper" contains the advantage word "sharp". A
// follow-up therefore starts with advantage 77, actionability 73 and sharpness 71; rewording this
// text can change those scores.
constexpr std::string_view kFollowUpUse = "follow-up research that may improve the brief with a sharper angle";

// The caller matches the start of the reply against these words. WRONG and AMBIGUOUS end the pass,
// PARTIAL only changes the result text, and any other reply goes on to extraction.
constexpr std::string_view kVerifySystem =
    "You are verifying whether search results are about the RIGHT entity.\n\nI searched for an entity from a "
    "meeting. The search results may be about:\n- The correct entity (matches the meeting context)\n- A different "
    "person/company with the same name\n- A mix of different entities\n\nReply with EXACTLY one of:\nMATCH: brief "
    "explanation of why these results are about the right entity\nWRONG: these results are about a different entity "
    "(explain who/what they're actually about)\nPARTIAL: some results match, some don't (explain which parts "
    "match)\nAMBIGUOUS: multiple entities with this name in results, can't determine which is ours";

// The format and the NO_RESULTS word are a contract with the code:
// parse_and_store_facts_with_confidence needs the dot and the " = " with its spaces, and
// extract_and_store_from_web looks for NO_RESULTS.
constexpr std::string_view kExtractSystem =
    "Extract structured facts from these search results. ONLY extract information that is about the specific entity "
    "described in the context below.\n\nFormat: entity_name.attribute = value\n\nRULES:\n1. entity_name = actual name "
    "(lowercase, underscores)\n2. ONLY facts supported by the search text AND relevant to the entity from the "
    "meeting\n3. Keep exact numbers, dates, dollar amounts\n4. Skip information about DIFFERENT entities with similar "
    "names\n5. If results are irrelevant, write: NO_RESULTS\n6. Also extract connections: if the entity relates to "
    "another entity we know about, note the relationship (e.g., person.company = company_name)\n7. IMPORTANT: Check "
    "the 'Already known' facts below. If you're adding more detail about something already known, use the SAME "
    "attribute name to UPDATE it with a richer version. Example: if 'company.revenue = $10M' exists and you found "
    "'$12M in 2024', use attribute 'revenue' with value '$12M (as of 2024)' — NOT a new attribute 'revenue_2024'.";

// A format pattern with three slots filled in order: verdict, fit and the anchor sentence, which
// may be empty. It is parsed at run time, so a literal brace added here would have to be doubled.
constexpr std::string_view kContinueSystem =
    "We just researched an entity. An independent measure of the accumulated findings against the research target "
    "reports: {} ({}/100).{}\n\nShould we explore further or STOP?\n- Only CONTINUE if you can identify a SPECIFIC "
    "gap that would materially change meeting preparation.\n- 'More would be nice' is NOT enough — name exactly "
    "what's missing and why it matters.\n- If the last search found little new, that's a strong signal we have "
    "enough.\n\nReply DONE if we have good depth for this meeting (this is the DEFAULT — choose this unless there's "
    "a clear gap).\nReply CONTINUE: a_specific_new_search_query — only if you can name the gap.\nReply IRRELEVANT if "
    "this entity doesn't matter for this meeting.";

// The text after a verdict word, or `fallback` when the reply is no longer than the word.
std::string after_prefix(std::string_view trimmed, std::size_t prefix_bytes, std::string_view fallback) {
    // prefix_bytes counts the colon: 6 for "WRONG:" and 10 for "AMBIGUOUS:". A bare "WRONG" has 5
    // bytes and gets the fallback.
    if (trimmed.size() < prefix_bytes) return std::string(fallback);
    return std::string(trim(trimmed.substr(prefix_bytes)));
}

// A store failure reads the same as an entity without facts: empty text, so the prompts go on
// without it.
std::string entity_context(memory::LocalFactStore& store, std::string_view entity) {
    auto context = store.format_entity_context(entity);
    return context ? std::move(*context) : std::string();
}

// Names of other entities the entity's facts mention, then its parent; at most three rendered.
std::string related_entities_text(memory::LocalFactStore& store, std::string_view entity) {
    std::vector<std::string> related;
    auto facts = store.get_entity(entity);
    auto names = store.list_entities();
    // If either read fails, only the parent can still be found.
    if (facts && names) {
        // Fact values are prose, so an entity "acme_corp" has to be searched for as "acme corp".
        // The forms are built once, before the loop over the facts.
        std::vector<std::pair<std::string, std::string>> spoken;   // name, lower-cased display form
        for (const auto& name : *names)
            if (name != entity) spoken.emplace_back(name, to_lower_utf8(display_name(name)));
        for (const auto& fact : *facts) {
            const auto value = to_lower_utf8(fact.value);
            for (const auto& [name, form] : spoken)
                if (value.find(form) != std::string::npos && std::ranges::find(related, name) == related.end())
                    related.push_back(name);
        }
    }
    // Added last, so the parent falls outside the cap when the facts already named three entities.
    if (auto parent = store.get_parent(entity); parent && std::ranges::find(related, *parent) == related.end())
        related.push_back(*parent);
    std::string text;
    // The cap counts names, not rendered blocks: a related entity with no context still uses up
    // one of the three places.
    for (std::size_t i = 0; i < related.size() && i < kRelatedBlocks; ++i) {
        const auto context = entity_context(store, related[i]);
        if (!context.empty())
            text += fmt::format("[{}]\n{}\n", display_name(related[i]), truncate_utf8(context, kRelatedBlockBytes));
    }
    return text;
}

// One pass's inputs read from the task.
struct Pass {
    // Two references and the source_url view point into the caller's data, so a Pass must not
    // outlive the call that made it.
    db::Database& db;
    const db::AgentTask& task;
    std::string entity;
    std::string name;
    nlohmann::json context;
    std::string meeting_title;
    std::string goal;
    std::string objective_id;
    std::string expected_use;
    std::string prep_id;
    // Without a value, ledger() does nothing; a task need not have a ledger row.
    std::optional<std::string> ledger_id;
    std::optional<std::string_view> source_url;
    // Fixed before any search text is judged, so the evidence card carries the rating of the angle
    // and not of what was found.
    UsefulnessScore scores;

    // Every call closes the row with status "done"; the decision tells how the research ended.
    void ledger(std::string_view decision, std::string_view reason) const {
        if (ledger_id)
            log_if_failed(update_status(db, *ledger_id, "done", decision, reason, source_url),
                          "[research] Ledger update");
    }
    // Completes the task with its summary and hands back the fact count, so callers can return the
    // result directly. Unlike a ledger failure, a failure here is returned.
    Result<std::size_t> finish(std::string_view result, std::size_t facts) const {
        if (auto done = db::complete_task(db, task.id, result, static_cast<std::int32_t>(facts)); !done)
            return std::unexpected(done.error());
        return facts;
    }
};

Pass read_pass(db::Database& db, const db::AgentTask& task, std::string_view entity, std::string_view known_facts,
               std::optional<std::string_view> source_url) {
    // The values are positional and must follow the member order of Pass; the empty ones are
    // filled in below, except that a ledger id or prep may stay absent.
    Pass p{db, task, std::string(entity), display_name(entity), research_context(task), {}, {}, {}, {}, {}, {},
           source_url, {}};
    p.meeting_title = context_text(p.context, "meeting_title");
    p.goal = context_text(p.context, "goal");
    p.objective_id = context_text(p.context, "objective_id");
    p.expected_use = context_text(p.context, "expected_use");
    if (p.expected_use.empty()) p.expected_use = kDefaultResearchUse;
    auto query = context_text(p.context, "search_query");
    // An older or hand-made context may lack a query; the display name stands in so that the angle
    // can still be scored.
    if (query.empty()) query = p.name;
    // An empty id means the task belongs to no prep; later steps then write no evidence card and
    // queue no follow-up.
    p.prep_id = task.prep_id.value_or("");
    p.ledger_id = task_ledger_id(db, p.context, task.id);
    // Comes last because it reads the title, goal and expected use set above, the last of them
    // after its default.
    p.scores = scores_from_context_or_default(p.context, p.meeting_title, p.goal, p.name, query, p.expected_use,
                                              known_facts);
    return p;
}

// Empty sections are left out altogether, so the model sees no heading without content. The
// extract prompt instead writes "unknown", "nothing yet" or "none".
std::string verify_user_text(const Pass& p, std::string_view known_facts, std::string_view related,
                             std::string_view text) {
    std::string user = fmt::format("Entity I'm looking for: {}", p.name);
    if (!known_facts.empty()) user += fmt::format("\n\nWhat I already know about them:\n{}", known_facts);
    if (!p.meeting_title.empty()) user += fmt::format("\n\nMeeting context: {}", p.meeting_title);
    if (!p.goal.empty()) user += fmt::format("\n\nMeeting goal: {}", p.goal);
    if (!related.empty()) user += fmt::format("\n\nRelated entities I know about:\n{}", related);
    user += fmt::format("\n\nSearch results (first 2000 chars):\n{}", truncate_utf8(text, kVerifyTextBytes));
    return user;
}

grounding::TargetFit measure_pass(const llm::SharedLlmEngine& engine, const Pass& p, const ResearchTarget& target,
                                  const StoredFacts& stored, std::string_view facts_after, std::string_view text) {
    const auto source = p.source_url ? fmt::format("web:{}", *p.source_url) : std::string("web:search");
    grounding::MeasureInput input;
    // The facts are everything now held about the entity, while the draft names only what this
    // search added.
    input.facts = std::string(facts_after);
    input.request = std::string(target.seed_request);
    input.draft = fmt::format("facts stored from this search: {}", stored.summary);
    input.evidence = {nlohmann::json{{"quote", truncate_utf8(text, kQuoteBytes)}, {"source_id", source}}};
    input.why_it_matters = p.expected_use;
    input.source_context = std::string(truncate_utf8(text, kSourceMaterialBytes));
    input.artifact_type = grounding::ArtifactType::Research;
    return grounding::measure_against_target(engine, target.contract, input);
}

// Queues the follow-up the model asked for, when depth, queue and prep allow it.
Status queue_follow_up(const llm::SharedLlmEngine& engine, const Pass& p, std::uint64_t depth,
                       const std::string& query, std::string_view facts_after) {
    // Depths 0, 1 and 2 may queue a child; at 3 the chain ends. Each of these limits is a normal
    // outcome and returns success, and the cheap test runs before any database read.
    if (depth >= kMaxFollowUpDepth) return {};
    auto open = db::pending_task_count(p.db, std::nullopt);
    if (!open) return std::unexpected(open.error().context("count open tasks"));
    if (*open >= kMaxOpenTasks || p.prep_id.empty()) return {};
    auto prep = db::get_meeting_prep(p.db, p.prep_id);
    // A prep that can't be read ends the follow-up quietly, whereas a failed task count or meeting
    // frame is returned as an error.
    if (!prep) return {};
    auto frame = ensure_meeting_frame(p.db, engine, *prep);
    if (!frame) return std::unexpected(frame.error());
    ResearchCandidate candidate;
    candidate.objective_id = p.objective_id.empty() ? "obj_followup" : p.objective_id;
    // Ties the angle to prep, objective, entity and query, for example
    // "prep_1|obj_followup|acme_corp|acme_pricing_2024". Case and punctuation in the query make no
    // difference, so a rephrasing that changes only those gives the same key.
    candidate.semantic_key = semantic_key({p.prep_id, candidate.objective_id, p.entity, query});
    candidate.entity = p.entity;
    candidate.topic = query;
    candidate.query = query;
    candidate.expected_use = kFollowUpUse;
    // The query doubles as the topic, and the facts just gathered are the local context; when
    // there are any, they raise meeting fit by 10 and set novelty and credibility.
    const auto scores = score_candidate(p.meeting_title, p.goal, query, query, kFollowUpUse, facts_after);
    // A refusal or failure to queue is only logged; the pass that asked for the follow-up still
    // completes.
    log_if_failed(queue_research_task(p.db, p.prep_id, p.task.id, std::move(candidate), query, scores, *prep, *frame),
                  "[research] Follow-up research");
    return {};
}

}  // namespace

// A missing, unreadable or non-object context becomes an empty object, so callers can look up keys
// without checking the type first.
nlohmann::json research_context(const db::AgentTask& task) {
    if (task.context)
        if (auto parsed = parse_json(*task.context); parsed && parsed->is_object()) return std::move(*parsed);
    return nlohmann::json::object();
}

// A value that isn't a string counts as absent, as does a missing key.
std::string context_text(const nlohmann::json& context, std::string_view key) {
    auto it = context.find(key);
    return it != context.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Not reversible: "a_b" and "a b" display alike. Use it for prompts, summaries and text search,
// not to look an entity up.
std::string display_name(std::string_view entity) { return replace_all(entity, "_", " "); }

// The id in the task's own context wins; the database is asked only when the context has none.
std::optional<std::string> task_ledger_id(db::Database& db, const nlohmann::json& context, std::string_view task_id) {
    if (auto id = context.find("ledger_id"); id != context.end() && id->is_string()) return id->get<std::string>();
    return ledger_id_for_task(db, task_id);
}

UsefulnessScore scores_from_context_or_default(const nlohmann::json& context, std::string_view meeting_title,
                                               std::string_view goal, std::string_view topic, std::string_view query,
                                               std::string_view expected_use, std::string_view known_facts) {
    // Reusing the scores stored with the task keeps the rating it was queued with.
    // read_usefulness_score takes text, hence the dump; an object with a missing or non-numeric
    // score is not patched but replaced by a fresh score.
    if (auto stored = context.find("scores"); stored != context.end())
        if (auto read = read_usefulness_score(stored->dump())) return *read;
    return score_candidate(meeting_title, goal, topic, query, expected_use, known_facts);
}

// The tests run from high to low and each bound is inclusive, so exactly 0.75 reads as
// "web_research" and 0.74 as "idle_research". Reordering them would let a lower label catch higher
// values.
std::string_view fact_source_label(double confidence) {
    if (confidence >= 1.0) return "user";
    if (confidence >= 0.95) return "meeting_note";
    if (confidence >= 0.85) return "transcript";
    if (confidence >= 0.75) return "web_research";
    return "idle_research";
}

// Handles the reply line by line and skips what doesn't fit the form. "- acme corp.Annual Revenue
// = $12M (2024)" stores the attribute "annual_revenue" and adds "annual revenue: $12M (2024)" to
// the summary. The count covers each line the store accepted, so two lines for the same attribute
// count twice.
StoredFacts parse_and_store_facts_with_confidence(db::Database& db, std::string_view text, std::string_view session_id,
                                                  double confidence) {
    // Taken once from the pass's confidence, so a NUMBER line is stored with 0.9 but keeps the
    // label of the pass.
    const auto source = fact_source_label(confidence);
    const std::optional<std::string_view> session =
        session_id.empty() ? std::nullopt : std::optional<std::string_view>(session_id);
    memory::LocalFactStore store(db);
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;   // display name, items
    std::size_t count = 0;
    for (auto line : split_lines(text)) {
        line = trim(line);
        while (line.starts_with("- ")) line.remove_prefix(2);
        while (line.starts_with("* ")) line.remove_prefix(2);
        double line_confidence = confidence;
        // Case-sensitive, and looked for after the bullets are gone; 7 is the length of the
        // marker.
        if (line.starts_with("NUMBER:")) {
            line = trim(line.substr(7));
            line_confidence = kNumberConfidence;
        }
        // Splits at the first " = ", so the value may contain another one. The line was trimmed,
        // so "acme.revenue = " with no value has lost its last space and is skipped.
        const auto eq = line.find(" = ");
        if (eq == std::string_view::npos) continue;
        const auto value = trim(line.substr(eq + 3));
        const auto left = line.substr(0, eq);
        // Searched only left of the equals sign, so the dot in "$1.5M" doesn't count. It is the
        // first dot: further dots stay in the attribute.
        const auto dot = left.find('.');
        // Values under 3 bytes are dropped, so a bare "42" is not stored while "42%" is.
        if (value.size() < 3 || dot == std::string_view::npos) continue;
        const auto entity = memory::normalize_entity(left.substr(0, dot));
        if (entity.size() <= 1) continue;
        const auto attribute = replace_all(to_lower_utf8(trim(left.substr(dot + 1))), " ", "_");
        auto stored = store.upsert_with_confidence(entity, attribute, value, false, source, session, line_confidence);
        if (!stored) {
            // One failed write costs only its own line; the remaining facts are still stored.
            log("[idle] Failed to store fact {}.{}: {}", entity, attribute, stored.error().describe());
            continue;
        }
        if (stored->starts_with(memory::kLockedPrefix)) continue;   // the store kept the user's value
        ++count;
        const auto name = display_name(entity);
        // Groups are kept in order of first mention, so the summary follows the reply.
        auto group = std::ranges::find(groups, name, &std::pair<std::string, std::vector<std::string>>::first);
        if (group == groups.end()) group = groups.insert(groups.end(), {name, {}});
        group->second.push_back(fmt::format("{}: {}", display_name(attribute), value));
    }
    if (count == 0) return {"No concrete facts found.", 0};
    std::vector<std::string> entries;
    for (const auto& [name, items] : groups) {
        // Six items for one entity show four and then " (+2 more)". The count returned with the
        // summary still includes the hidden ones.
        const std::vector<std::string> shown(items.begin(), items.begin() + std::min(items.size(), kSummaryItems));
        const auto more =
            items.size() > kSummaryItems ? fmt::format(" (+{} more)", items.size() - kSummaryItems) : std::string();
        entries.push_back(fmt::format("{} — {}{}", name, join(shown, ", "), more));
    }
    return {join(entries, ". "), count};
}

std::uint32_t window_token_budget(std::optional<std::uint64_t> context_window, std::uint64_t percent,
                                  std::uint64_t min, std::uint64_t max) {
    // Multiplies before dividing, so whole-number arithmetic doesn't lose the percentage. Without
    // a known window, 32768 at 6 percent gives 1966.
    const std::uint64_t budget = context_window.value_or(32768) * percent / 100;
    // min must not exceed max, as std::clamp requires, and max has to fit 32 bits for the cast.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(budget, min, max));
}

std::uint32_t extraction_token_budget(std::optional<std::uint64_t> context_window) {
    // A window of 8192 allows 491 tokens and one of 1000 is lifted from 60 to 96; from 25000
    // upwards the cap of 1500 holds.
    return window_token_budget(context_window, 6, 96, 1500);
}

// Reads a one-based list number at the start of the text and returns a zero-based index: "3.
// pricing" gives 2, and both "1" and "0" give 0. Text that doesn't begin with a digit gives none.
// The caller must still compare the index with its list's size.
std::optional<std::size_t> parse_int_ref(std::string_view text) {
    text = trim(text);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    auto n = parse_unsigned<std::uint64_t>(text.substr(0, digits));
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(*n == 0 ? 0 : *n - 1);
}

std::int32_t completeness_level(const grounding::TargetFit& fit) {
    // Levels 3 and 4 are kept for a "ready" verdict, with and without open anchors. Otherwise the
    // level comes from the number: 39 gives 0, 40 gives 1 and 80 or more gives 2.
    if (fit.verdict == "ready") return fit.missed_anchors.empty() ? 4 : 3;
    return static_cast<std::int32_t>(std::min<std::uint32_t>(fit.fit / 40, 2));
}

std::string fit_note(const grounding::TargetFit& fit) {
    // Begins with a space because the caller appends it straight after the summary.
    auto note = fmt::format(" Target fit: {} ({}/100).", fit.verdict.empty() ? "unmeasured" : fit.verdict, fit.fit);
    if (!fit.missed_anchors.empty()) {
        const auto& anchors = fit.missed_anchors;
        const std::vector<std::string> shown(anchors.begin(), anchors.begin() + std::min(anchors.size(), kFitNoteAnchors));
        note += fmt::format(" Not yet addressed: {}.", join(shown, ", "));
    }
    if (fit.verification_status == "unverified") note += " Verification was unavailable for this pass.";
    return note;
}

// The angle's scores decide, not the facts found. Advantage 77 with sharpness 71 gives "use"; an
// internal topic without local knowledge drops to 65 and gives "keep_as_context"; the default 55
// gives "discard". The card is inserted with any of the three.
std::string_view evidence_decision(const UsefulnessScore& scores) {
    if (scores.user_advantage >= 75 && scores.sharpness >= 70) return "use";
    if (scores.user_advantage >= 65) return "keep_as_context";
    return "discard";
}

Result<std::size_t> extract_and_store_from_web(db::Database& db, const llm::SharedLlmEngine& engine,
                                               std::string_view entity, std::string_view known_facts,
                                               std::string_view text, const db::AgentTask& task, std::uint64_t depth,
                                               std::optional<std::string_view> source_url,
                                               const ResearchTarget* target) {
    const Pass p = read_pass(db, task, entity, known_facts, source_url);
    log_if_failed(db::update_task_progress(db, task.id, fmt::format("Verifying search results match '{}'...", p.name)),
                  "[research] Progress");
    memory::LocalFactStore store(db);
    // Read before anything is stored, and used in both prompts to tell namesakes apart.
    const auto related = related_entities_text(store, entity);

    auto verdict = engine.simple_chat(kVerifySystem, verify_user_text(p, known_facts, related, text), kReplyTokens, 0.1f);
    // A failed request returns before finish, so the task is not completed with a made-up result.
    if (!verdict) return std::unexpected(verdict.error().context("verify search results"));
    const auto answer_text = trim(*verdict);
    // Only the comparison uses the lower-cased copy; the reason is cut from the original, so its
    // capitals survive in the ledger and the result.
    const auto answer = to_lower_ascii(answer_text);
    if (answer.starts_with("wrong")) {
        const auto why = after_prefix(answer_text, 6, "different entity");
        p.ledger("discarded_wrong_entity", why);
        return p.finish(fmt::format("Search results are about a different entity: {}. No facts stored.", why), 0);
    }
    if (answer.starts_with("ambiguous")) {
        p.ledger("tentative_assumption", after_prefix(answer_text, 10, "ambiguous entity"));
        return p.finish("Ambiguous results — kept as tentative context", 0);
    }
    const std::string_view partial = answer.starts_with("partial") ? " (partial match)" : "";

    log_if_failed(db::update_task_progress(db, task.id, fmt::format("Extracting verified facts about '{}'...", p.name)),
                  "[research] Progress");
    // Extraction gets the whole search text, while verification saw only its start.
    const auto user = fmt::format(
        "Entity: {}\nMeeting: {}\n\nAlready known:\n{}\n\nRelated entities:\n{}\n\nSearch results:\n{}\n\nExtract NEW "
        "facts about this entity only.",
        p.name, p.meeting_title.empty() ? "unknown" : p.meeting_title, known_facts.empty() ? "nothing yet" : known_facts,
        related.empty() ? "none" : related, text);
    auto reply = engine.simple_chat(kExtractSystem, user, extraction_token_budget(engine.context_window()), 0.0f);
    if (!reply) return std::unexpected(reply.error().context("extract facts"));
    // Looked for anywhere in the reply, so fact lines next to the marker are not stored either.
    if (reply->find("NO_RESULTS") != std::string::npos) {
        p.ledger("no_relevant_evidence", "Search results did not contain relevant facts.");
        return p.finish("Search results didn't contain relevant facts", 0);
    }

    // Stored without a session, at the confidence that carries the "web_research" label.
    const auto stored = parse_and_store_facts_with_confidence(db, *reply, "", kWebConfidence);
    // A card needs both a prep to belong to and a stored claim; without either, only the task and
    // the ledger tell of the pass.
    if (stored.count > 0 && !p.prep_id.empty()) {
        EvidenceCardInput card{.prep_id = p.prep_id,
                               .ledger_id = p.ledger_id,
                               .objective_id = p.objective_id.empty() ? std::nullopt
                                                                      : std::optional<std::string>(p.objective_id),
                               .entity = p.entity,
                               .claim = stored.summary,
                               .source_url = source_url ? std::optional<std::string>(*source_url) : std::nullopt,
                               .source_title = "Web research",
                               .snippet = std::string(truncate_utf8(text, kSnippetBytes)),
                               .source_type = "web",
                               .scores = p.scores,
                               .decision = std::string(evidence_decision(p.scores)),
                               .merged_into = std::nullopt};
        log_if_failed(insert_evidence_card(db, card), "[research] Evidence card");
    }
    // Has to be read after the store step, so that the measurement and the follow-up question see
    // the new facts.
    const auto facts_after = entity_context(store, entity);

    std::string note;
    // Without a target there is no measurement, no completeness update and no follow-up, and the
    // note stays empty.
    if (target) {
        const auto fit = measure_pass(engine, p, *target, stored, facts_after, text);
        log_if_failed(db::set_entity_completeness(db, entity, completeness_level(fit),
                                                  static_cast<std::int32_t>(stored.count)),
                      "[research] Completeness");
        log("[research] {} target fit: {} ({}/100), {} anchors open", entity, fit.verdict, fit.fit,
            fit.missed_anchors.size());
        note = fit_note(fit);
        // With anchors in the contract, only missed ones count as a gap, whatever the verdict
        // says. Without anchors, the verdict alone decides. The model is not asked when there is
        // no gap.
        const bool gap = !fit.missed_anchors.empty() || (target->contract.relevance_anchors.empty() && fit.verdict != "ready");
        if (gap)
            if (auto query = llm_should_continue_research(engine, entity, stored.summary, facts_after, p.meeting_title, fit))
                if (auto queued = queue_follow_up(engine, p, depth, *query, facts_after); !queued)
                    return std::unexpected(queued.error());
    }

    const auto result = stored.count > 0
                            ? fmt::format("Found{}: {}{}", partial, stored.summary, note)
                            : fmt::format("Search completed{} but no new relevant facts found.{}", partial, note);
    auto done = p.finish(result, stored.count);
    if (!done) return done;
    // Written after the task has completed, so a failed completion doesn't leave the ledger saying
    // the work is done. "saturated" marks a pass that stored nothing.
    p.ledger(stored.count > 0 ? "evidence_added" : "saturated", result);
    log("[idle] Research '{}': {}", entity, result);
    return done;
}

// Stopping is the default: a failed request, DONE, IRRELEVANT and any unexpected reply all give no
// query. Only a reply that starts with "CONTINUE:", in any case, leads to another search.
std::optional<std::string> llm_should_continue_research(const llm::SharedLlmEngine& engine, std::string_view entity,
                                                        std::string_view just_found, std::string_view all_known,
                                                        std::string_view meeting_title,
                                                        const grounding::TargetFit& fit) {
    std::string anchors;
    if (!fit.missed_anchors.empty()) {
        const auto& open = fit.missed_anchors;
        const std::vector<std::string> shown(open.begin(), open.begin() + std::min(open.size(), kContinueAnchors));
        anchors = fmt::format("\nAnchors from the research target that the findings do not yet address: {}.",
                              join(shown, " · "));
    }
    // The pattern is a constant passed through fmt::runtime, so a mismatch between its slots and
    // these three arguments shows up only when the call runs.
    const auto system = fmt::format(fmt::runtime(kContinueSystem), fit.verdict.empty() ? "unmeasured" : fit.verdict,
                                    fit.fit, anchors);
    const auto user = fmt::format("Entity: {}\nMeeting: {}\nJust found: {}\nAll facts so far:\n{}", display_name(entity),
                                  meeting_title, just_found, all_known.empty() ? "nothing" : all_known);
    auto reply = engine.simple_chat(system, user, kReplyTokens, 0.1f);
    if (!reply) return std::nullopt;
    const auto trimmed = trim(*reply);
    if (!to_lower_ascii(trimmed).starts_with("continue:")) return std::nullopt;
    // 9 is the length of "continue:"; everything after it becomes the query, trimmed.
    auto query = std::string(trim(trimmed.substr(9)));
    if (query.empty()) return std::nullopt;   // a gap with no search names nothing to look up
    return query;
}

}  // namespace qv::research
