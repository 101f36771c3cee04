/*
 * Reviews what is known about an upcoming meeting and turns a language model's suggestions into
 * actions. exec_review_research gathers the prep, its frame, the chat, past searches and stored
 * facts into one prompt, then reads the reply line by line and passes each recognised line to a
 * search, store or clean-up step. The steps share a Review, which carries the ids and the frame
 * they need and collects the summary that becomes the job's result. A search line does not go to
 * the web from here: it is first resolved against local knowledge and, if still worth it, queued
 * as a separate research task.
 */
#include "research/review_job.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/preps.h"
#include "llm/shared_engine.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"
#include "research/context_resolution.h"
#include "research/frame.h"
#include "research/idle_jobs.h"
#include "research/ledger.h"
#include "research/planner.h"
#include "research/scoring.h"

namespace qv::research {

namespace {

// A shorter prep chat is an empty array or close to it.
constexpr std::size_t kChatMinBytes = 10;
// The user's own asks; past this, a long chat would crowd the history and knowledge beside it.
constexpr std::size_t kChatBytes = 2000;
// The store packs facts by confidence into the larger budget; the prompt keeps the head of it,
// the most trusted facts.
constexpr std::size_t kKnowledgeBudget = 5000;
constexpr std::size_t kKnowledgeBytes = 3000;
// Shorter is hardly a query; much longer would drop short real ones, such as a company name.
constexpr std::size_t kSearchMinBytes = 6;
// Summary lines name a query, not quote it; a decision word is longer than "Queued:", so its
// query gets a little less room.
constexpr std::size_t kQueuedQueryBytes = 80;
constexpr std::size_t kDecisionQueryBytes = 70;
// Enough of a value to recognise the fact in the summary.
constexpr std::size_t kStoredValueBytes = 50;
// A clean-up runs at the default rank, after the research the review itself queues (1).
constexpr std::int32_t kPruneNoisePriority = 5;
// A STORE line is a fact the user gave in the prep chat, so it is trusted as the user's word.
constexpr double kChatFactConfidence = 1.0;

constexpr std::string_view kDefaultExpectedUse = "helps the user stand out with a more specific angle";
constexpr std::string_view kEmDash = "—";

// exec_review_research matches these action words exactly, capitals included, at the start of a
// trimmed line, and search_action splits at the em dash; a change of format here needs the same
// change there.
constexpr std::string_view kReviewSystem =
    "You are reviewing and expanding research for an upcoming meeting. Look at everything: what was tried, what the "
    "user said, what's known, what's missing.\n"
    "\n"
    "Think OUTWARD from what's known:\n"
    "- From a company → research its industry, competitors, recent news, market trends, tech stack\n"
    "- From a person → research their background, what they care about publicly, their team\n"
    "- From a topic → research current trends, challenges, innovations in that space\n"
    "- From what's known → what ADJACENT knowledge would make the user sound informed?\n"
    "\n"
    "The goal: the user walks into this meeting knowing not just the basics, but the CONTEXT — industry dynamics, "
    "recent developments, what the other side likely cares about, talking points that show depth.\n"
    "\n"
    "Reply with actions, one per line:\n"
    "SEARCH: specific_google_query — why this helps the user\n"
    "STORE: entity.attribute = value — fact from chat that wasn't stored\n"
    "CLEANUP: entity — this entity has wrong/irrelevant data\n"
    "ENOUGH — we truly have enough context for this meeting\n"
    "\n"
    "Be specific with queries. Explore outward from known entities.";

std::string or_default(const nlohmann::json& prep, std::string_view key, std::string_view fallback) {
    auto value = prep_string(prep, key);
    return value.empty() ? std::string(fallback) : value;
}

// An empty array, "[]", has 2 bytes and is not even parsed. A chat that yields no user messages
// also ends as "no chat yet", so that part of the prompt is never blank.
std::string chat_text(const nlohmann::json& prep) {
    const auto chat = prep_string(prep, "prep_chat");
    std::string text;
    if (chat.size() > kChatMinBytes) text = truncate_utf8(join(chat_user_messages(chat), "\n"), kChatBytes);
    return text.empty() ? "no chat yet" : text;
}

// Covers tasks tied to the prep and also those whose description contains the meeting's title,
// newest first, at most 15. A failed query is an error here, whereas finding no rows is a normal
// answer with its own wording.
Result<std::string> research_history(db::Database& db, std::string_view prep_id, std::string_view title) {
    auto rows = db.query(
        "SELECT substr(description, 1, 150), substr(result, 1, 200) FROM agent_tasks\n"
        "         WHERE task_type = 'research' AND status = 'done' AND (prep_id = ?1 OR description LIKE ?2)\n"
        "         ORDER BY completed_at DESC LIMIT 15",
        {prep_id, fmt::format("%{}%", title)}, [](const db::Statement& row) -> std::optional<std::string> {
            auto description = row.get<std::string>(0);
            // A NULL result is allowed and shows nothing after the arrow, so a search that left no
            // text still counts as tried; a row that cannot be read is dropped.
            auto result = row.get<std::optional<std::string>>(1);
            if (!description || !result) return std::nullopt;
            return fmt::format("Searched: {} → {}", *description, result->value_or(""));
        });
    if (!rows) return std::unexpected(rows.error().context("research history"));
    std::vector<std::string> lines;
    for (auto& line : *rows)
        if (line) lines.push_back(std::move(*line));
    return lines.empty() ? std::string("no research attempted yet") : join(lines, "\n");
}

std::string knowledge_text(db::Database& db) {
    auto context = memory::LocalFactStore(db).build_context_all(kKnowledgeBudget);
    if (!context || context->text.empty()) return "nothing known";
    return std::string(truncate_utf8(context->text, kKnowledgeBytes));
}

// What one review runs with, and what it did.
struct Review {
    // Filled by position in exec_review_research, so the members must keep this order; db and task
    // are borrowed for the length of the job.
    db::Database& db;
    const db::AgentTask& task;
    std::string prep_id;
    nlohmann::json prep;
    MeetingFrame frame;
    std::string objective_id;
    std::vector<std::string> summary;
};

// When the query normalises to no entity, the query text takes the entity's place in the key,
// while the candidate itself is filed under "meeting_research".
ResearchCandidate review_candidate(const Review& r, std::string_view query, std::string_view reason) {
    const auto entity = memory::normalize_entity(query);
    ResearchCandidate c;
    c.semantic_key = semantic_key({r.prep_id, r.objective_id, entity.empty() ? query : std::string_view(entity), query});
    c.objective_id = r.objective_id;
    c.entity = entity.empty() ? "meeting_research" : entity;
    c.topic = std::string(query);
    c.query = std::string(query);
    c.expected_use = reason.empty() ? std::string(kDefaultExpectedUse) : std::string(reason);
    return c;
}

// Records the local lookup first and queues second, so the ledger shows why an angle was or was
// not pursued. Errors in those two steps go back to the caller; a line with too little text is
// ignored.
Status search_action(Review& r, std::string_view rest) {
    if (rest.size() < kSearchMinBytes) return {};
    std::string_view query = rest, reason;
    // "acme pricing — shows depth — extra" gives the query "acme pricing" and the reason "shows
    // depth"; without a dash the whole line is the query.
    if (const auto dash = rest.find(kEmDash); dash != std::string_view::npos) {
        query = rest.substr(0, dash);
        auto after = rest.substr(dash + kEmDash.size());
        reason = trim(after.substr(0, after.find(kEmDash)));
    }
    query = trim(query);
    auto candidate = review_candidate(r, query, reason);
    const auto resolution = resolve_candidate(r.db, r.prep, r.frame, candidate);
    // Written as done whatever the outcome, with no search query, since this row stands for the
    // local check and not for a search.
    auto lookup = record_decision(r.db, r.prep_id, candidate.objective_id, candidate.semantic_key, kLocalLookup, "done",
                                  candidate.entity, candidate.topic, std::nullopt, resolution.scores,
                                  resolution.decision, resolution.reason, r.task.id);
    if (!lookup) return std::unexpected(lookup.error().context("record review angle"));
    // The card is built with the id of the row just written, so it has to come after it; losing a
    // card is logged and does not stop the review.
    if (!trim(resolution.local_evidence).empty())
        log_if_failed(insert_evidence_card(r.db, local_evidence_card(r.prep_id, *lookup, candidate, resolution)),
                      "[idle-research] Local evidence card");
    if (!resolution.should_research) {
        r.summary.push_back(fmt::format("{}: {}", resolution.decision, truncate_utf8(query, kDecisionQueryBytes)));
        return {};
    }
    // The candidate is given away here and not used again; query is a view into the model's reply,
    // so it is still good for the summary. The task gets the query the resolution worked out,
    // which need not be the line's.
    auto queued = queue_research_task(r.db, r.prep_id, r.task.id, std::move(candidate), resolution.search_query,
                                      resolution.scores, r.prep, r.frame);
    if (!queued) return std::unexpected(queued.error().context("queue review angle"));
    if (*queued) r.summary.push_back(fmt::format("Queued: {}", truncate_utf8(query, kQueuedQueryBytes)));
    return {};
}

// "Acme.Head Count = 250" stores the attribute head_count with the value 250. A line without " =
// ", or without a dot before it, is ignored and not treated as an error, so one malformed line
// does not end the review.
void store_action(Review& r, std::string_view rest) {
    const auto eq = rest.find(" = ");
    if (eq == std::string_view::npos) return;
    const auto left = rest.substr(0, eq);
    // Looked for left of the equals sign only, so a dot in the value, as in 3.5, does not count.
    const auto dot = left.find('.');
    if (dot == std::string_view::npos) return;
    const auto entity = memory::normalize_entity(left.substr(0, dot));
    const auto attribute = replace_all(to_lower_utf8(trim(left.substr(dot + 1))), " ", "_");
    const auto value = trim(rest.substr(eq + 3));
    if (entity.empty() || value.empty()) return;
    auto stored = memory::LocalFactStore(r.db).upsert_with_confidence(entity, attribute, value, false, "chat_signal",
                                                                      std::nullopt, kChatFactConfidence);
    // A locked fact is refused with "LOCKED:<id>"; only a written fact is reported.
    if (!log_if_failed(stored, "[idle-research] Storing a chat fact") || stored->starts_with("LOCKED:")) return;
    r.summary.push_back(fmt::format("Stored from chat: {}.{} = {}", entity, attribute, truncate_utf8(value, kStoredValueBytes)));
}

// Queues a clean-up task instead of changing facts here, and only when none for the name is found.
// If that check itself fails, the error ends the review.
Status cleanup_action(Review& r, std::string_view rest) {
    const auto entity = memory::normalize_entity(rest);
    if (entity.empty()) return {};
    const auto name = replace_all(entity, "_", " ");
    // Descriptions show the name spaced; the queue matches "_" literally.
    auto exists = db::task_exists(r.db, "prune_noise", name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};
    log_if_failed(db::add_agent_task(r.db, {.task_type = "prune_noise",
                                            .description = fmt::format("Review '{}' — research review flagged "
                                                                       "potential issues", name),
                                            .priority = kPruneNoisePriority,
                                            .prep_id = r.prep_id,
                                            .parent_task_id = r.task.id,
                                            .context = dump_json(nlohmann::json{{"entity", entity}})}),
                  "[idle-research] Queueing prune_noise");
    r.summary.push_back(fmt::format("Flagged for review: {}", name));
    return {};
}

}  // namespace

Status exec_review_research(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    Review r{db, task, job_prep_id(task), nlohmann::json::object(), {}, {}, {}};
    if (r.prep_id.empty()) return db::skip_task(db, task.id, "no prep_id");
    log_if_failed(db::update_task_progress(db, task.id, "Reviewing research strategy..."), "[idle-research] Progress");
    if (auto prep = db::get_meeting_prep(db, r.prep_id)) r.prep = std::move(*prep);
    const auto title = or_default(r.prep, "title", "Meeting");

    // Each search action needs the frame, so a failure here ends the job before the review prompt
    // is sent.
    auto frame = ensure_meeting_frame(db, engine, r.prep);
    if (!frame) return std::unexpected(frame.error());
    r.frame = std::move(*frame);
    r.objective_id = r.frame.objectives.empty() ? "obj_1" : r.frame.objectives.front().id;

    auto history = research_history(db, r.prep_id, title);
    if (!history) return std::unexpected(history.error());
    const auto user = fmt::format(
        "Meeting: {}\nPeople: {}\nTopics: {}\nGoal: {}\n\nUser said in chat:\n{}\n\nResearch history (what was searched "
        "and what happened):\n{}\n\nCurrent knowledge:\n{}",
        title, or_default(r.prep, "people", "not specified"), or_default(r.prep, "topics", "not specified"),
        or_default(r.prep, "goal", "not specified"), chat_text(r.prep), *history, knowledge_text(db));
    auto reply = engine.simple_chat(kReviewSystem, user, 3000, 0.2f);
    if (!reply) return std::unexpected(reply.error().context("research review"));
    log_if_failed(db::update_task_progress(db, task.id, "Processing review findings..."), "[idle-research] Progress");

    // Lines are handled in the reply's order and unknown ones passed over. An error from a search
    // or clean-up returns at once, without completing the task; the lines before it have been
    // carried out by then.
    for (const auto raw : split_lines(*reply)) {
        const auto line = trim(raw);
        if (line.starts_with("SEARCH:")) {
            if (auto done = search_action(r, trim(line.substr(7))); !done) return done;
        } else if (line.starts_with("STORE:")) {
            store_action(r, trim(line.substr(6)));
        } else if (line.starts_with("CLEANUP:")) {
            if (auto done = cleanup_action(r, trim(line.substr(8))); !done) return done;
        } else if (line.starts_with("ENOUGH")) {
            // Anything the model wrote after this line is not carried out, while the actions
            // before it stand.
            r.summary.push_back("Sufficient knowledge — no more research needed");
            break;
        }
    }
    const auto result = r.summary.empty() ? std::string("Reviewed research — no new angles found") : join(r.summary, ". ");
    return db::complete_task(db, task.id, result, static_cast<std::int32_t>(r.summary.size()));
}

}  // namespace qv::research
