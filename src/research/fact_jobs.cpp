/*
 * Keeps stored facts current and tidy: jobs check a fact against the web, review or merge what is
 * known about entities, and replace vague values with specific ones. A job takes its subject from
 * the task's context, puts the stored facts in front of the model and turns the reply into store
 * changes or follow-up tasks. The two jobs that use the web must pass requests_to_send first; when
 * held there they return without completing the task and later start again from the top. Missing
 * context skips the task, a failed fact load or model call returns an error, and the other endings
 * complete the task with a summary and a count.
 */
#include "research/fact_jobs.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/background_requests.h"
#include "agent/web_tools.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "memory/domains.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"
#include "research/web_facts.h"

namespace qv::research {

namespace {

// Shorter is an empty results page or an error text, nothing to check a fact against.
constexpr std::size_t kMinSourceBytes = 50;
// A check needs the passage that confirms or contradicts one value; deepening looks for new
// detail, so it reads further.
constexpr std::size_t kValidateSourceBytes = 2000;
constexpr std::size_t kDeepenSourceBytes = 3000;
// Enough of a value to recognise it in the one-line summary.
constexpr std::size_t kShownValueBytes = 40;
// A verdict word and its reason; the cap only stops a model that rambles.
constexpr std::uint32_t kVerdictTokens = 1000;
// Lower comes first: a review for the user ranks above the default 5, deepening runs after
// ordinary research.
constexpr std::int32_t kReviewPriority = 4;
constexpr std::int32_t kDeepenPriority = 6;
// Read from a source with the fact in hand: above a first web find (0.75), below what the
// meeting itself said (0.85).
constexpr double kValidatedConfidence = 0.8;
constexpr double kDeepenedConfidence = 0.8;
// Only facts nobody vouches for can go: the model's own guesses (0.5) and facts that a stale
// mark or age brought down. Fresh web, transcript and user facts stay.
constexpr double kPruneBelow = 0.6;

// handle_validation_result acts on the first two answers only. PAGE_CHANGED, like UNVERIFIABLE in
// the search prompts, ends as "Could not verify" and leaves the fact as it was.
constexpr std::string_view kPageSystem =
    "Compare a stored fact against the current page content.\n"
    "Reply CONFIRMED if the page still states the same fact.\n"
    "Reply OUTDATED: new_value if the page shows different/updated information.\n"
    "Reply PAGE_CHANGED if the page no longer discusses this topic.";
constexpr std::string_view kFallbackSearchSystem =
    "Based on search results, is this fact still accurate?\nReply CONFIRMED, OUTDATED: new_value, or UNVERIFIABLE.";
constexpr std::string_view kSearchSystem =
    "Based on search results, is this fact accurate?\nReply CONFIRMED, OUTDATED: new_value, or UNVERIFIABLE.";
constexpr std::string_view kConsolidateSystem =
    "Review these facts. For each issue found, reply with ONE action per line:\n"
    "MERGE: N, M -> keep N (reason) — two facts say the same thing\n"
    "PRUNE: N (reason) — fact is low value or irrelevant\n"
    "LOCK: N (reason) — fact is important, should be preserved\n"
    "CONFLICT: N vs M (reason) — facts contradict each other\n"
    "If all facts are clean: reply CLEAN\n"
    "Use the [N] numbers shown, not UUIDs.";
constexpr std::string_view kPruneSystem =
    "You are reviewing stored knowledge about an entity to ensure quality.\n\n"
    "For each item, decide:\n"
    "KEEP: N — useful and specific enough to help in a meeting\n"
    "ENRICH: N (what's missing) — this is correct but too sparse or vague to be useful on its own. It needs more "
    "context, specifics, or verification to be valuable.\n"
    "NOISE: N (reason) — wrong entity, dictionary definition, about a different person/company with the same name, "
    "or completely irrelevant to this entity\n"
    "STALE: N (reason) — was relevant but likely outdated now\n\n"
    "ENRICH is for facts that are on the right track but incomplete — they need research, not deletion.\n"
    "NOISE is for facts that are genuinely wrong or don't belong at all.\n"
    "When in doubt between NOISE and ENRICH, choose ENRICH.\n"
    "Locked items cannot be changed — skip them.\n"
    "Use the [N] numbers.";
constexpr std::string_view kCleanSystem =
    "Are these two entities the same person/company? Compare their facts.\n"
    "Reply MERGE: canonical_name (the better name to keep)\n"
    "Or reply DISTINCT: reason why they're different";
// exec_deepen searches the reply for the NO_IMPROVEMENT marker and hands any other reply to the
// fact parser, so both the marker and the line format must stay in step with that code.
constexpr std::string_view kDeepenSystem =
    "You are deepening a vague fact using source material. Replace it with SPECIFIC details.\n\n"
    "RULES:\n"
    "1. ONLY use information from the source material below\n"
    "2. New value must be MORE SPECIFIC: numbers, dates, percentages, names\n"
    "3. If source doesn't have more detail, reply: NO_IMPROVEMENT\n"
    "4. Format: entity_name.attribute = improved_value";

using Facts = std::vector<memory::EntityFactView>;

// The pointer leads into the caller's list and is valid only while that list lives unchanged. The
// attribute must match exactly; of several, the first wins.
const memory::EntityFactView* fact_with_attribute(const Facts& facts, std::string_view attribute) {
    for (const auto& f : facts)
        if (f.attribute == attribute) return &f;
    return nullptr;
}

// The page a fact was read from, without its "web:" prefixes; none for other sources.
std::optional<std::string> page_of(const memory::EntityFactView* fact) {
    // Accepts null, so callers can pass on the result of fact_with_attribute without a check of
    // their own.
    if (!fact || !fact->source) return std::nullopt;
    std::string_view source = *fact->source;
    // Sources such as "transcript" or "idle_validate" name no page, and the jobs search the web
    // for those facts instead. Stacked "web:" marks are all removed.
    if (source.size() < 4 || !(source.starts_with("web:") || source.starts_with("http"))) return std::nullopt;
    while (source.starts_with("web:")) source.remove_prefix(4);
    return std::string(source);
}

// Text of more than 50 bytes, else none.
std::optional<std::string> usable(Result<std::string> text) {
    // A failed read and a text too short to use look the same to the caller. Exactly 50 bytes is
    // still too short.
    if (!text || text->size() <= kMinSourceBytes) return std::nullopt;
    return std::move(*text);
}

// A fact's source address is whatever the one who stored the fact wrote, the model included, and
// a search of a fact spells the stored value out: neither goes before the user's yes. The job is
// held with its requests and runs again once approved.
// An address written as this machine or the local network names no page to read.
std::optional<std::string> readable_page(db::Database& db, const memory::EntityFactView* fact) {
    // A fact without a page and a page whose address is refused both give none here. A caller that
    // must tell them apart asks page_of as well.
    auto url = page_of(fact);
    if (url && !agent::check_address_to_file(db, *url).has_value()) return std::nullopt;
    return url;
}

// The requests of this run: the approved ones; none when the job is held for the user instead
// (or failed to be).
Result<std::optional<agent::BackgroundRequests>> requests_to_send(db::Database& db, const db::AgentTask& task,
                                                                  std::string_view what, std::string_view entity,
                                                                  agent::BackgroundRequests wanted) {
    // Approved requests replace `wanted` entirely, so what goes out is what the user agreed to,
    // even if the fact has changed since and this run would have worded its search differently.
    if (auto approved = agent::approved_requests(task)) return approved;
    auto id = agent::hold_for_approval(db, task, what, wanted, {.entity = std::string(entity)});
    if (!id) return std::unexpected(id.error());
    return std::nullopt;
}

// The search of the requests sent (each job sends at most one).
Result<std::string> search_sent(db::Database& db, const agent::BackgroundRequests& sent) {
    // The approved requests may hold only a page. Without this test front() would be called on an
    // empty list, which is undefined behaviour.
    if (sent.searches.empty()) return fail("no search to send");
    return agent::idle_web_search(db, sent.searches.front());
}

// A change that took effect: a statement that changed a row.
bool changed(const Result<int>& rows, std::string_view what) { return log_if_failed(rows, what) && *rows > 0; }

// Adds 0.05 and stops at 1.0: 0.80 becomes 0.85, 0.98 becomes 1.0. A fact that is gone gives zero
// rows and no error, which is why callers wrap this in changed() before they count it.
Result<int> confirm_fact(db::Database& db, std::string_view entity, std::string_view attribute) {
    return db.execute("UPDATE facts SET confidence = MIN(confidence + 0.05, 1.0), last_confirmed_at = datetime('now') "
                      "WHERE entity = ?1 AND attribute = ?2",
                      {entity, attribute});
}

// The rest of an action line after its item number: "2 (too vague)" -> "(too vague)".
std::string_view reason_of(std::string_view rest) {
    // Strips digits and spaces only, so a number written as "[2]" stays in the text. A reason that
    // itself starts with a number loses it: "2 2019 figures" gives "figures".
    rest = trim(rest);
    while (!rest.empty() && ((rest.front() >= '0' && rest.front() <= '9') || rest.front() == ' ')) rest.remove_prefix(1);
    return trim(rest);
}

std::string shown_value(const memory::EntityFactView& f) {
    return f.value.empty() ? std::string("?") : std::string(truncate_utf8(f.value, kShownValueBytes));
}

// The prompts number facts from 1 while this indexes from 0, so it relies on parse_int_ref to
// return the position already lowered by one. An unreadable number or one past the end gives null,
// and the callers pass over that line.
const memory::EntityFactView* item(const Facts& facts, std::string_view rest) {
    auto index = parse_int_ref(rest);
    return index && *index < facts.size() ? &facts[*index] : nullptr;
}

}  // namespace

// Takes the most direct evidence there is. A transcript fact is confirmed at once, without web or
// model; a fact read from a page is compared with that page, with a search as fallback; other
// facts are checked by search alone. Each route past the first builds a prompt, and
// handle_validation_result acts on the reply.
Status exec_validate(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const auto context = research_context(task);
    const auto entity = context_text(context, "entity");
    const auto attribute = context_text(context, "attribute");
    const auto value = context_text(context, "value");
    if (entity.empty()) return db::skip_task(db, task.id, "missing entity");
    auto facts = memory::LocalFactStore(db).get_entity(entity);
    if (!facts) return std::unexpected(facts.error().context("load facts"));
    // Null when the fact was removed after the task was queued. The job then goes by search, with
    // the value that the task carries.
    const auto* fact = fact_with_attribute(*facts, attribute);

    if (fact && fact->source == "transcript") {
        const auto confirmed = changed(confirm_fact(db, entity, attribute), "[idle] Confirming a fact");
        return db::complete_task(db, task.id, "Transcript-sourced fact confirmed", confirmed ? 1 : 0);
    }
    const auto spaced_entity = display_name(entity);
    const auto spaced_attribute = display_name(attribute);
    // Asks page_of and not readable_page: a web fact whose address is refused still takes the page
    // route, finds no page in its requests and falls back to the search.
    const bool from_page = page_of(fact).has_value();
    agent::BackgroundRequests wanted;
    if (from_page) {
        wanted.page = readable_page(db, fact);
        // The fallback search is filed together with the page, so one approval covers both and a
        // failed page read does not hold the job a second time. It leaves out the stored value,
        // because it looks for what is true now.
        wanted.searches = {fmt::format("{} {} current", spaced_entity, spaced_attribute)};
    } else {
        wanted.searches = {fmt::format("{} {} {}", spaced_entity, spaced_attribute, value)};
    }
    auto sent = requests_to_send(db, task, fmt::format("Checking the fact {}.{}", spaced_entity, spaced_attribute),
                                 entity, std::move(wanted));
    if (!sent) return std::unexpected(sent.error());
    // An empty answer means the task is waiting for the user. Completing it here would end the
    // check before anything was sent.
    if (!*sent) return {};

    std::string_view system;
    std::string user;
    if (from_page) {
        if (auto page = (*sent)->page ? usable(agent::idle_read_page(db, *(*sent)->page)) : std::nullopt) {
            system = kPageSystem;
            user = fmt::format("Stored fact: {}.{} = {}\n\nCurrent page content:\n{}", entity, attribute, value,
                               truncate_utf8(*page, kValidateSourceBytes));
        } else {
            // What the web says about the fact now.
            auto results = search_sent(db, **sent);
            // A failed search completes the task instead of returning an error. Nothing was
            // learned, so the fact keeps its value and confidence.
            if (!results) return db::complete_task(db, task.id, "Could not verify — search failed", 0);
            auto text = usable(std::move(results));
            if (!text) return db::complete_task(db, task.id, "Could not verify — no search results", 0);
            system = kFallbackSearchSystem;
            user = fmt::format("Fact: {}.{} = {}\n\nSearch results:\n{}", entity, attribute, value,
                               truncate_utf8(*text, kValidateSourceBytes));
        }
    } else {
        auto text = usable(search_sent(db, **sent));
        if (!text) return db::complete_task(db, task.id, "Could not verify — no source available", 0);
        system = kSearchSystem;
        user = fmt::format("Fact: {}.{} = {}\n\nSearch:\n{}", entity, attribute, value,
                           truncate_utf8(*text, kValidateSourceBytes));
    }
    auto reply = engine.simple_chat(system, user, kVerdictTokens, 0.0f);
    if (!reply) return std::unexpected(reply.error().context("validate fact"));
    return handle_validation_result(db, entity, attribute, value, *reply, task.id);
}

// Acts on the verdict at the start of the reply, in any letter case: "Confirmed." counts, while
// "The fact is confirmed" ends as not verified. A new value goes into the store unless the fact is
// locked or came from the user; then it becomes a review task and the fact stays as it is.
Status handle_validation_result(db::Database& db, std::string_view entity, std::string_view attribute,
                                std::string_view value, std::string_view reply, std::string_view task_id) {
    const auto trimmed = trim(reply);
    const auto verdict = to_lower_ascii(trimmed);
    if (verdict.starts_with("confirmed")) {
        const auto confirmed = changed(confirm_fact(db, entity, attribute), "[idle] Confirming a fact");
        return db::complete_task(db, task_id, "Validated: confirmed current", confirmed ? 1 : 0);
    }
    if (!verdict.starts_with("outdated:")) return db::complete_task(db, task_id, "Could not verify", 0);

    // "outdated:" is 9 bytes long. The value is cut from `trimmed` and not from the lower-cased
    // copy, so it keeps its capitals: "OUTDATED: Berlin office" gives "Berlin office". All text
    // after the colon is taken.
    const auto new_value = trim(trimmed.substr(9));
    if (new_value.empty()) return db::complete_task(db, task_id, "Outdated but no new value provided", 0);
    memory::LocalFactStore store(db);
    // Loaded afresh, after the model has answered, so a lock set while the check was running is
    // respected.
    auto facts = store.get_entity(entity);
    if (!facts) return std::unexpected(facts.error().context("load facts"));
    const auto* fact = fact_with_attribute(*facts, attribute);
    if (fact && (fact->locked || fact->source == "user")) {
        // The action carries the entity, attribute and new value, so the update can be made from
        // the review alone. A failure to queue is only logged, and the task still completes.
        log_if_failed(db::add_agent_task(
                          db, {.task_type = std::string(db::kUserReviewTask),
                               .description = fmt::format("Fact may be outdated: {}.{} = '{}'. New info: '{}'. This "
                                                          "fact is user-stated or locked — needs your confirmation to "
                                                          "update.",
                                                          entity, attribute, value, new_value),
                               .priority = kReviewPriority,
                               .parent_task_id = std::string(task_id),
                               .context = dump_json(nlohmann::json{{"attribute", attribute},
                                                                   {"entity", entity},
                                                                   {"new", new_value},
                                                                   {"old", value}}),
                               .user_action = dump_json(nlohmann::json{{"action", "update_fact"},
                                                                       {"attribute", attribute},
                                                                       {"entity", entity},
                                                                       {"value", new_value}})}),
                      "[idle] Queueing a fact review");
        return db::complete_task(db, task_id, "Outdated but protected — created user review", 0);
    }
    auto written = store.upsert_with_confidence(entity, attribute, new_value, false, "idle_validate", std::nullopt,
                                                kValidatedConfidence);
    // The store reports a refused write as a success whose text starts with "LOCKED:", so success
    // alone does not prove a change. log_if_failed must come first: it guards the access to the
    // text.
    const bool took = log_if_failed(written, "[idle] Updating an outdated fact") && !written->starts_with("LOCKED:");
    return db::complete_task(db, task_id, fmt::format("Updated: {} → {}", value, new_value), took ? 1 : 0);
}

// Shows the model the entity's facts as a numbered list and carries out the action lines of its
// reply one by one. What the model proposes is checked here again before a fact is removed, and
// contradictions are left to the user. The entity's domain is rebuilt at the end.
Status exec_consolidate(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const auto entity = context_text(research_context(task), "entity");
    if (entity.empty()) return db::skip_task(db, task.id, "missing entity");
    memory::LocalFactStore store(db);
    auto facts = store.get_entity(entity);
    if (!facts) return std::unexpected(facts.error().context("load facts"));
    if (facts->empty()) return db::complete_task(db, task.id, "No facts to consolidate", 0);

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < facts->size(); ++i) {
        const auto& f = (*facts)[i];
        lines.push_back(fmt::format("[{}] {}.{} = {} (confidence: {:.2f})", i + 1, entity, f.attribute, f.value,
                                    f.confidence));
    }
    const auto name = display_name(entity);
    auto reply = engine.simple_chat(kConsolidateSystem, fmt::format("Facts for '{}':\n{}", name, join(lines, "\n")),
                                    window_token_budget(engine.context_window(), 30, 96, 12000), 0.0f);
    if (!reply) return std::unexpected(reply.error().context("consolidate facts"));

    std::int32_t actions = 0;
    // The numbers in the reply refer to `facts` as it was printed. Removals go to the store and
    // leave this list alone, so later lines still point at the right items; reloading it inside
    // the loop would shift them.
    for (const auto raw : split_lines(*reply)) {
        const auto line = trim(raw);
        // Unlike the verdicts above, action words are matched in capitals and at the very start of
        // the line: "prune: 2" or "- PRUNE: 2" does nothing. Nor does a CLEAN reply, which needs
        // no branch.
        if (line.starts_with("PRUNE:")) {
            const auto* f = item(*facts, line.substr(6));
            // The model's word is not enough to remove a fact. A guess at 0.5 can go, a web find
            // at 0.75 cannot; once exec_prune_noise has marked that find stale it stands at 0.375
            // and can.
            if (!f || f->locked || f->confidence >= kPruneBelow) continue;
            if (log_if_failed(store.remove_fact(f->id), "[idle] Pruning a fact")) ++actions;
        } else if (line.starts_with("LOCK:")) {
            const auto* f = item(*facts, line.substr(5));
            if (f && changed(db.execute("UPDATE facts SET locked = 1 WHERE id = ?1", {f->id}), "[idle] Locking a fact"))
                ++actions;
        } else if (line.starts_with("CONFLICT:")) {
            // Neither fact is touched. The review quotes the model's line and has no ready-made
            // action, as it is open which of the two is right.
            auto queued = db::add_agent_task(
                db, {.task_type = std::string(db::kUserReviewTask),
                     .description = fmt::format("Contradiction in '{}' facts: {}", name, trim(line.substr(9))),
                     .priority = kReviewPriority,
                     .parent_task_id = task.id});
            if (log_if_failed(queued, "[idle] Queueing a contradiction review")) ++actions;
        }
    }
    // Comes after the loop so that the domain is built from the facts that remain, and runs even
    // when no action was taken. A failure is only logged, because the changes above are already
    // stored.
    log_if_failed(memory::domains::build_entity_domain(db, engine, entity), "[idle] Rebuilding a domain");
    return db::complete_task(db, task.id, fmt::format("Consolidated: {} actions, domain rebuilt", actions), actions);
}

// Reviews an entity's facts for fit and detail. ENRICH queues a deepen task, NOISE removes the
// fact and STALE lowers its confidence. There is no confidence floor as in exec_consolidate: an
// unlocked fact marked as noise goes even at 0.85, so the lock is what protects it.
Status exec_prune_noise(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const auto context = research_context(task);
    const auto entity = context_text(context, "entity");
    if (entity.empty()) return db::skip_task(db, task.id, "missing entity");
    const auto name = display_name(entity);
    log_if_failed(db::update_task_progress(db, task.id, fmt::format("Reviewing knowledge about '{}'...", name)),
                  "[idle] Progress");
    memory::LocalFactStore store(db);
    auto facts = store.get_entity(entity);
    if (!facts) return std::unexpected(facts.error().context("load facts"));
    if (facts->empty()) return db::complete_task(db, task.id, "No knowledge to review", 0);

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < facts->size(); ++i) {
        const auto& f = (*facts)[i];
        // Confidence is shown as a percentage, 0.75 as 75%. The "[locked]" mark only informs the
        // model; the branches that change a fact test the lock themselves.
        lines.push_back(fmt::format("[{}] {} = {} (source: {}, confidence: {:.0f}%){}", i + 1,
                                    f.attribute.empty() ? std::string("info") : display_name(f.attribute), f.value,
                                    f.source.value_or("unknown"), f.confidence * 100.0, f.locked ? " [locked]" : ""));
    }
    auto user = fmt::format("Entity: {}\n\nKnowledge items:\n{}", name, join(lines, "\n"));
    if (const auto title = context_text(context, "meeting_title"); !title.empty())
        user += fmt::format("\n\nThis entity appears in meeting: {}", title);
    if (const auto goal = context_text(context, "goal"); !goal.empty()) user += fmt::format("\nMeeting goal: {}", goal);
    auto reply = engine.simple_chat(kPruneSystem, user, extraction_token_budget(engine.context_window()), 0.0f);
    if (!reply) return std::unexpected(reply.error().context("review knowledge"));

    std::vector<std::string> summary;
    std::int32_t removed = 0;
    for (const auto raw : split_lines(*reply)) {
        const auto line = trim(raw);
        if (line.starts_with("ENRICH:")) {
            // Only queues work and leaves the fact as it is, so there is no lock test here as in
            // the two branches below.
            const auto* f = item(*facts, line.substr(7));
            if (!f) continue;
            const auto attribute = f->attribute.empty() ? std::string("info") : f->attribute;
            const auto missing = reason_of(line.substr(7));
            // The queue matches "_" literally: look for the description's spaced form.
            auto exists = db::task_exists(db, "deepen", fmt::format("'{}' > '{}'", name, display_name(attribute)));
            // A failed lookup is treated like an existing task: when in doubt an enrichment is
            // missed this time, not queued twice.
            if (!exists || *exists) continue;
            // exec_deepen reads these three context fields and skips a task without an entity or
            // value, so their names must match on both sides. The attribute goes in as stored;
            // only the description uses the spaced form.
            log_if_failed(db::add_agent_task(
                              db, {.task_type = "deepen",
                                   .description = fmt::format("'{}' > '{}' is '{}' — needs enrichment: {}", name,
                                                              display_name(attribute), f->value, missing),
                                   .priority = kDeepenPriority,
                                   .parent_task_id = task.id,
                                   .context = dump_json(nlohmann::json{
                                       {"attribute", attribute}, {"entity", entity}, {"value", f->value}})}),
                          "[idle] Queueing a deepen job");
            summary.push_back(fmt::format("Queued enrichment for '{}': {}", display_name(attribute), missing));
        } else if (line.starts_with("NOISE:")) {
            const auto* f = item(*facts, line.substr(6));
            if (!f || f->id.empty() || f->locked) continue;
            // The summary line is added only after the removal succeeded, so the result names only
            // what really went.
            if (!log_if_failed(store.remove_fact(f->id), "[idle] Removing a noise fact")) continue;
            summary.push_back(fmt::format("Removed '{}': {}", shown_value(*f), reason_of(line.substr(6))));
            ++removed;
        } else if (line.starts_with("STALE:")) {
            const auto* f = item(*facts, line.substr(6));
            if (!f || f->id.empty() || f->locked) continue;
            // Halving keeps the fact but puts it within reach of a later PRUNE: 0.85 becomes
            // 0.425, and even 1.0 drops to 0.5, below the 0.6 line.
            if (!changed(db.execute("UPDATE facts SET confidence = confidence * 0.5 WHERE id = ?1", {f->id}),
                         "[idle] Marking a fact stale"))
                continue;
            summary.push_back(fmt::format("Marked stale: '{}'", shown_value(*f)));
        }
    }
    const auto result = summary.empty()
                            ? fmt::format("Reviewed {} items about '{}' — all look relevant and specific.",
                                          facts->size(), name)
                            : fmt::format("Reviewed '{}': {}", name, join(summary, ". "));
    // The count covers removals only. A run that queued enrichments or marked facts stale reports
    // 0, and its work shows in the summary text.
    return db::complete_task(db, task.id, result, removed);
}

// Lets the model compare two entities by their facts and, when it calls them the same, moves the
// facts of one to the other. The reply only chooses which of the two names survives; a third name
// is not introduced.
Status exec_clean(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const auto context = research_context(task);
    const auto a = context_text(context, "entity_a");
    const auto b = context_text(context, "entity_b");
    if (a.empty() || b.empty()) return db::skip_task(db, task.id, "missing entity pair in context");
    memory::LocalFactStore store(db);
    // A failed read and an entity without facts both become "no facts", so the prompt has no blank
    // section and the comparison still runs.
    const auto block = [&](std::string_view entity) {
        auto text = store.format_entity_context(entity);
        return text && !text->empty() ? std::move(*text) : std::string("no facts");
    };
    auto reply = engine.simple_chat(kCleanSystem,
                                    fmt::format("Entity A '{}' facts:\n{}\n\nEntity B '{}' facts:\n{}", display_name(a),
                                                block(a), display_name(b), block(b)),
                                    kVerdictTokens, 0.0f);
    if (!reply) return std::unexpected(reply.error().context("compare entities"));
    const auto answer = trim(*reply);
    // Merging needs an explicit "merge:" at the start, in any letter case. An empty or unclear
    // reply therefore counts as distinct and changes nothing. substr accepts a reply shorter than
    // six bytes.
    if (!to_lower_ascii(answer.substr(0, 6)).starts_with("merge:"))
        return db::complete_task(db, task.id, fmt::format("Distinct entities: {}", answer), 0);
    // Both sides are normalized, so spelling differences that normalize_entity removes do not
    // matter. For A "acme" and B "acme_inc", the reply "MERGE: acme" moves B's facts into A; a
    // name that does not match A keeps B.
    const bool keep_a = memory::normalize_entity(trim(answer.substr(6))) == memory::normalize_entity(a);
    const auto& from = keep_a ? b : a;
    const auto& into = keep_a ? a : b;
    auto moved = store.merge_entities(from, into);
    const std::size_t count = log_if_failed(moved, "[idle] Merging entities") ? *moved : 0;
    return db::complete_task(db, task.id, fmt::format("Merged '{}' → '{}' ({} facts moved)", from, into, count),
                             static_cast<std::int32_t>(count));
}

// Looks up source material for a vague fact and has the model rewrite it from that. The material
// is the fact's own page or a single search, not both, so unlike exec_validate there is no second
// route when the page gives nothing.
Status exec_deepen(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const auto context = research_context(task);
    const auto entity = context_text(context, "entity");
    const auto attribute = context_text(context, "attribute");
    const auto value = context_text(context, "value");
    if (entity.empty() || value.empty()) return db::skip_task(db, task.id, "missing entity or value");
    memory::LocalFactStore store(db);
    // The entity's other facts are only background for the prompt, so a failed read leaves the
    // section empty and does not stop the job.
    const auto block = store.format_entity_context(entity).value_or("");
    auto facts = store.get_entity(entity);
    if (!facts) return std::unexpected(facts.error().context("load facts"));

    const auto* fact = fact_with_attribute(*facts, attribute);
    agent::BackgroundRequests wanted;
    if (page_of(fact)) {
        // A source that names no page to read gives no material, as a failed read did.
        wanted.page = readable_page(db, fact);
        if (!wanted.page) return db::complete_task(db, task.id, "Could not find source material to deepen", 0);
    } else {
        wanted.searches = {fmt::format("{} {} exact details", display_name(entity), display_name(attribute))};
    }
    auto sent = requests_to_send(db, task,
                                 fmt::format("Deepening the fact {}.{}", display_name(entity), display_name(attribute)),
                                 entity, std::move(wanted));
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return {};
    // The requests that came back decide the route here, not `fact`, so a run after approval uses
    // what was approved.
    auto material = (*sent)->page ? agent::idle_read_page(db, *(*sent)->page) : search_sent(db, **sent);
    if (!material || material->size() < kMinSourceBytes)
        return db::complete_task(db, task.id, "Could not find source material to deepen", 0);
    auto reply = engine.simple_chat(kDeepenSystem,
                                    fmt::format("VAGUE FACT: {}.{} = {}\n\nENTITY CONTEXT:\n{}\n\nSOURCE MATERIAL:\n{}",
                                                entity, attribute, value, block,
                                                truncate_utf8(*material, kDeepenSourceBytes)),
                                    extraction_token_budget(engine.context_window()), 0.0f);
    if (!reply) return std::unexpected(reply.error().context("deepen fact"));
    // The marker counts anywhere in the reply. A reply that has it next to a fact line stores
    // nothing.
    if (reply->find("NO_IMPROVEMENT") != std::string::npos)
        return db::complete_task(db, task.id, "Source material didn't contain more specific info", 0);
    // The task's entity and attribute are not passed on: the names in the reply decide which fact
    // is written.
    const auto stored = parse_and_store_facts_with_confidence(db, *reply, "", kDeepenedConfidence);
    if (stored.count == 0)
        return db::complete_task(db, task.id, "Attempted to deepen but extraction produced no usable results.", 0);
    return db::complete_task(db, task.id, fmt::format("Updated with specifics: {}", stored.summary),
                             static_cast<std::int32_t>(stored.count));
}

}  // namespace qv::research
