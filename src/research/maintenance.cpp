/*
 * Looks through the stored meetings, preps, facts and commitments and queues maintenance jobs for
 * whatever still needs work. generate_maintenance_tasks first checks the open queue, then runs the
 * rules of one Pass in a fixed order, so earlier rules get first claim on the pass's limit. Rules
 * that return a bool can end the pass when the counter is full; the Status rules do not look at
 * the limit and end it only by failing. Many rules ask the queue for an equal job before adding
 * one, which lets the pass be repeated.
 */
#include "research/maintenance.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "db/topics.h"
#include "llm/shared_engine.h"
#include "memory/fact_store.h"
#include "research/frame.h"
#include "research/idle_notes_hooks.h"
#include "research/planner.h"

namespace qv::research {

namespace {

// A queue longer than this means the worker is behind; adding more only delays what waits.
// The capped rules of one pass queue 15 at most, so a pass cannot flood it either.
constexpr std::int64_t kBackPressureJobs = 50;
constexpr std::int64_t kPassLimit = 15;
// Each of these bounds what one pass reads: the newest sessions, the soonest preps (their
// research and briefings matter first), and names compared pairwise, 80 giving 3,160 pairs.
// Older meetings were offered to earlier passes; each session looked at costs two reads.
constexpr std::size_t kIngestSessions = 12;
// Each prep costs model calls to plan its research and queues a review and a briefing; later
// preps wait for the next pass.
constexpr std::size_t kPrepsPerPass = 3;
constexpr std::size_t kDuplicateNames = 80;
// Two edits between short names ("ann", "dan") say nothing; between longer ones they are
// most often one entity spelt two ways.
constexpr std::size_t kDuplicateNameMinBytes = 4;
constexpr std::size_t kDuplicateMaxEdits = 2;
// Bounds the entity loads of one pass; names past the first are not looked at.
constexpr std::size_t kPruneEntities = 30;
// Below a handful of open items the review is not worth a model call.
constexpr std::size_t kOpenCommitmentsForReview = 4;

// vague_facts acts on lines that begin with "DEEPEN:" and a number and ignores the rest, "FINE"
// included; change the wording and the parser together.
constexpr std::string_view kVagueFactsSystem =
    "Which of these facts need more detail to be useful in a live meeting?\n"
    "Reply DEEPEN: N (what's missing) for each fact that's too vague.\n"
    "Reply FINE for facts that are specific enough.\n"
    "Only flag facts where more detail would actually help.";
// streams cuts the reply at "GROUP:" and stream_group looks for a line starting with "SESSIONS:",
// so both words are part of the parser. "NONE" needs no handling, as it contains no "GROUP:".
constexpr std::string_view kStreamsSystem =
    "Look at these meeting titles and find groups of related meetings.\n"
    "Related means: same topic, same series, same person/company, or recurring.\n"
    "\n"
    "For each group found, reply:\n"
    "GROUP: suggested_stream_name\n"
    "SESSIONS: id1, id2, id3\n"
    "\n"
    "If no meetings are related, reply: NONE\n"
    "Only group meetings that are clearly related — don't force groups.";
// Every stream proposal says this; an open one holds back the next question to the model.
constexpr std::string_view kStreamProposalWords = "could be grouped into a stream called";

// "acme_corp" becomes "acme corp". The duplicate lookups must search for the same spaced form the
// descriptions are written in.
std::string spaced(std::string_view key) { return replace_all(key, "_", " "); }

// One pass: its store, engine and counter. A rule returns true when the pass must stop.
class Pass {
public:
    // Both are kept as references, so a Pass must not outlive the arguments it was built from.
    Pass(db::Database& db, const llm::SharedLlmEngine& engine) : db_(db), engine_(engine) {}

    // Counts add's attempts and also the jobs that the living-notes hook and the research planner
    // queue themselves.
    std::int64_t queued = 0;
    bool full() const { return queued >= kPassLimit; }

    // A failed insert is logged and still counted: the limit bounds the attempts.
    void add(db::NewAgentTask task) {
        ++queued;
        log_if_failed(db::add_agent_task(db_, task), fmt::format("[idle] Queueing {}", task.task_type));
    }

    bool unscanned_transcripts() {
        auto sessions = db::get_unscanned_sessions(db_);
        // A failed read is treated as no sessions, so the later rules still run.
        if (!sessions) return false;
        for (const auto& s : *sessions) {
            add({.task_type = "scan_transcript",
                 .description = fmt::format("Scan '{}' ({} segments) — transcript has unextracted knowledge: facts, "
                                            "decisions, action items, people mentioned.",
                                            s.title, s.total_segments),
                 .priority = 2,
                 .context = dump_json(nlohmann::json{{"session_id", s.id}, {"title", s.title}})});
            if (full()) return true;
        }
        return false;
    }

    Result<bool> notes_ingestion(const IdleNotesHooks* hooks) {
        if (!hooks || !hooks->ingest_meeting) return false;
        auto sessions = db::list_sessions(db_);
        if (!sessions) return false;
        // i counts the sessions looked at, not those queued: running or already ingested meetings
        // use up part of the twelve.
        for (std::size_t i = 0; i < sessions->size() && i < kIngestSessions; ++i) {
            const auto& s = (*sessions)[i];
            if (!s.ended_at) continue;
            // The lookup finds an earlier job by the session id in its description, so the id must
            // stay in that text.
            auto exists = db::task_exists(db_, "notes_ingest_meeting", s.id);
            if (!exists) return std::unexpected(exists.error());
            if (*exists || !has_meeting_material(s.id)) continue;
            const std::string title = s.title.value_or("Meeting");
            add({.task_type = "notes_ingest_meeting",
                 .description = fmt::format("Prepare Notes diary proposals for meeting {} — '{}'", s.id, title),
                 .priority = 4,
                 .context = dump_json(nlohmann::json{
                     {"activity_status", "preparing Notes proposals"}, {"session_id", s.id}, {"title", title}})});
            if (full()) return true;
        }
        return false;
    }

    Result<bool> living_notes(const IdleNotesHooks* hooks) {
        if (!hooks || !hooks->queue_due_qel_work_tasks) {
            // The pass is repeated, so the once_flag limits this message to one per process.
            static std::once_flag said;
            std::call_once(said, [] { log("[idle] Living note works are not in this build; no refresh queued"); });
            return full();
        }
        if (full()) return true;
        // full() has been ruled out above, so the difference is at least 1; a negative one would
        // turn into a huge size_t. With 12 jobs counted the hook is given room for 3.
        auto n = hooks->queue_due_qel_work_tasks(db_, static_cast<std::size_t>(kPassLimit - queued));
        if (!n) return std::unexpected(n.error().context("living note works"));
        queued += *n;
        return full();
    }

    bool prep_research() {
        auto preps = db::get_pending_preps(db_);
        if (!preps) return false;
        for (std::size_t i = 0; i < preps->size() && i < kPrepsPerPass; ++i) {
            const auto id = prep_string((*preps)[i], "id");
            if (id.empty()) continue;
            // Checked before planning, which costs model calls, and to keep the remaining count
            // passed below above zero.
            if (full()) return true;
            auto n = plan_and_queue_prep_research(db_, engine_, id, static_cast<std::size_t>(kPassLimit - queued));
            if (!n) {
                log("[idle] Prep research planning failed for {}: {}", id, n.error().describe());
                // One prep that cannot be planned does not hold back the next; its failure ends
                // here as a log line.
                continue;
            }
            queued += static_cast<std::int64_t>(*n);
            if (full()) return true;
        }
        return false;
    }

    // Adds at most two jobs for each of three preps, a review and a briefing, without looking at
    // the limit. It can therefore take the counter past 15, for example from 14 to 20.
    Status prep_briefings() {
        auto preps = db::get_pending_preps(db_);
        if (!preps) return {};
        for (std::size_t i = 0; i < preps->size() && i < kPrepsPerPass; ++i) {
            const auto& prep = (*preps)[i];
            const auto id = prep_string(prep, "id");
            if (id.empty()) continue;
            auto title = prep_string(prep, "title");
            if (title.empty()) title = "meeting";
            const auto context = dump_json(nlohmann::json{{"prep_id", id}});
            auto review = unless_prep_has("review_research", id);
            if (!review) return std::unexpected(review.error());
            if (*review)
                add({.task_type = "review_research",
                     .description = fmt::format("Review research strategy for '{}' — analyze what was tried, mine chat "
                                                "for user signals, find new angles, enrich existing knowledge.",
                                                title),
                     .priority = 2, .prep_id = id, .context = context});
            // Existing notes turn the briefing into a refinement. The check below covers just the
            // chosen kind: a prep whose generate_notes job finished an hour ago and left notes can
            // get a refine_notes job in the next pass.
            const bool refine = !prep_string(prep, "generated_notes").empty();
            auto briefing = unless_prep_has(refine ? "refine_notes" : "generate_notes", id);
            if (!briefing) return std::unexpected(briefing.error());
            if (!*briefing) continue;
            if (refine)
                add({.task_type = "refine_notes",
                     .description = fmt::format("Improve briefing for '{}' — update with new facts, add visuals, clean "
                                                "stale content.",
                                                title),
                     .priority = 5, .prep_id = id, .context = context});
            else
                add({.task_type = "generate_notes",
                     .description = fmt::format("Generate meeting briefing for '{}' — curate facts, write narrative, "
                                                "add visual aids.",
                                                title),
                     .priority = 3, .prep_id = id, .context = context});
        }
        return {};
    }

    Status meeting_audit() {
        auto exists = db::task_exists(db_, "meeting_audit", "");
        if (!exists) return std::unexpected(exists.error());
        if (!*exists)
            add({.task_type = "meeting_audit",
                 .description = "Scan meetings for: empty recordings, orphaned sessions, unscanned transcripts, stale "
                                "preps, unmined prep chats. Safe cleanups are automatic; destructive actions need "
                                "approval.",
                 .priority = 3});
        return {};
    }

    // Compares the first 80 names pairwise, with j starting after i so that a pair comes up once.
    // Short names, measured in bytes, are passed over on either side.
    Result<bool> duplicate_entities(const std::vector<std::string>& entities) {
        const std::size_t n = std::min(entities.size(), kDuplicateNames);
        // Lengths in characters are counted once for each name here, since the pair loop below
        // would otherwise repeat the work thousands of times.
        std::vector<std::size_t> chars(n);
        for (std::size_t i = 0; i < n; ++i) chars[i] = utf8_length(entities[i]);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& a = entities[i];
            if (a.size() < kDuplicateNameMinBytes) continue;
            for (std::size_t j = i + 1; j < n; ++j) {
                const auto& b = entities[j];
                if (b.size() < kDuplicateNameMinBytes) continue;
                // Names whose lengths differ by more than the limit cannot be within it.
                if ((chars[i] > chars[j] ? chars[i] - chars[j] : chars[j] - chars[i]) > kDuplicateMaxEdits) continue;
                // "jon_smith" and "john_smith" are 9 and 10 characters long, pass the length test
                // and have distance 1, so they are described as differing by 1 char.
                const auto distance = memory::levenshtein(a, b);
                if (distance > kDuplicateMaxEdits) continue;
                // The description shows names spaced; the queue matches "_" literally.
                auto exists = db::task_exists(db_, "clean", spaced(a));
                if (!exists) return std::unexpected(exists.error());
                if (!*exists)
                    add({.task_type = "clean",
                         .description = fmt::format("Possible duplicate: '{}' vs '{}' (differ by {} char{}). Split "
                                                    "facts means neither entity has complete context.",
                                                    spaced(a), spaced(b), distance, distance == 1 ? "" : "s"),
                         .priority = 4,
                         .context = dump_json(nlohmann::json{{"entity_a", a}, {"entity_b", b}})});
                // Asked for each near pair, whether or not a job was added. A counter that
                // prep_briefings already took past the limit therefore stops the pass at the first
                // near pair.
                if (full()) return true;
            }
        }
        return false;
    }

    // Shows the model up to twenty unlocked facts, the most important first, and queues a job for
    // those it calls too vague. It does not check the limit; if that is passed here,
    // knowledge_pruning stops the pass after its next addition.
    Status vague_facts() {
        struct Fact {
            std::string entity, attribute, value;
        };
        auto facts = [&] {
            // The connection is local to the lambda and is gone before the model call below. Keep
            // the query in here, so that it is not held while the model works.
            auto connection = db_.conn_for_embeddings();
            return db_.query(
                "SELECT entity, attribute, value FROM facts WHERE COALESCE(locked, 0) = 0 "
                "ORDER BY importance DESC LIMIT 20",
                {}, [](const db::Statement& row) -> Result<Fact> {
                    auto e = row.get<std::string>(0);
                    auto a = row.get<std::string>(1);
                    auto v = row.get<std::string>(2);
                    if (!e || !a || !v) return std::unexpected(Error("unreadable fact row"));
                    return Fact{std::move(*e), std::move(*a), std::move(*v)};
                });
        }();
        if (!facts) return std::unexpected(facts.error().context("vague facts"));
        if (facts->empty()) return {};
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < facts->size(); ++i) {
            const auto& f = (*facts)[i];
            // Numbers start at 1 and are the key by which the reply refers back to a fact, so
            // facts must keep its order until the reply is read.
            lines.push_back(fmt::format("[{}] {}.{} = {}", i + 1, spaced(f.entity), spaced(f.attribute), f.value));
        }
        auto reply = engine_.simple_chat(kVagueFactsSystem, join(lines, "\n"), 2000, 0.1f);
        if (!reply) return {};
        for (const auto raw : split_lines(*reply)) {
            const auto line = trim(raw);
            if (!line.starts_with("DEEPEN:")) continue;
            // from_chars takes no leading spaces, hence the trim. "DEEPEN: 3 (no date)" gives n =
            // 3, index 2 and the reason "(no date)"; "DEEPEN: [3]" does not start with a digit
            // after the trim and is skipped.
            const auto rest = trim(line.substr(7));
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
            if (ec != std::errc() || end == rest.data()) continue;
            // Fact 0 is read as the first: models count from either.
            const std::size_t index = n == 0 ? 0 : n - 1;
            if (index >= facts->size()) continue;
            const auto& f = (*facts)[index];
            const auto reason = trim(rest.substr(static_cast<std::size_t>(end - rest.data())));
            // This text must equal the start of the description built below, or the same fact
            // would be queued again.
            auto exists = db::task_exists(db_, "deepen", fmt::format("'{}' > '{}'", spaced(f.entity), spaced(f.attribute)));
            if (!exists) return std::unexpected(exists.error());
            if (*exists) continue;
            add({.task_type = "deepen",
                 .description = fmt::format("'{}' > '{}' needs more detail: {}", spaced(f.entity), spaced(f.attribute),
                                            reason),
                 .priority = 7,
                 .context = dump_json(
                     nlohmann::json{{"attribute", f.attribute}, {"entity", f.entity}, {"value", f.value}})});
        }
        return {};
    }

    // Queues a review for entities that have at least two facts and at least one from automatic
    // gathering, as told by the source text. The thirty places count entities looked at, not jobs
    // queued.
    Result<bool> knowledge_pruning(const std::vector<std::string>& entities) {
        memory::LocalFactStore store(db_);
        for (std::size_t i = 0; i < entities.size() && i < kPruneEntities; ++i) {
            const auto& entity = entities[i];
            auto facts = store.get_entity(entity);
            if (!facts) return std::unexpected(facts.error().context("facts of an entity"));
            if (facts->size() < 2) continue;
            const bool gathered = std::any_of(facts->begin(), facts->end(), [](const memory::EntityFactView& f) {
                // A view of the stored text, not of value_or's copy, which ends with the statement.
                const std::string_view source = f.source ? std::string_view(*f.source) : std::string_view();
                // Plain substring tests: a source such as "web_search" counts through "web". Facts
                // without a source never match, as the view is then empty.
                return source.find("web") != std::string_view::npos || source.find("idle") != std::string_view::npos ||
                       source.find("research") != std::string_view::npos;
            });
            if (!gathered) continue;
            auto exists = db::task_exists(db_, "prune_noise", spaced(entity));
            if (!exists) return std::unexpected(exists.error());
            if (*exists) continue;
            add({.task_type = "prune_noise",
                 .description = fmt::format("Review knowledge about '{}' — check for noise, wrong-entity info, and "
                                            "items that need enrichment.",
                                            spaced(entity)),
                 .priority = 8,
                 .context = dump_json(nlohmann::json{{"entity", entity}})});
            if (full()) return true;
        }
        return false;
    }

    Status commitments() {
        auto open = db::get_commitments(db_, "open");
        if (!open) return std::unexpected(open.error().context("open commitments"));
        // Three open items return here; four go on to the queue check.
        if (open->size() < kOpenCommitmentsForReview) return {};
        auto exists = db::task_exists(db_, "review_commitments", "");
        if (!exists) return std::unexpected(exists.error());
        if (!*exists)
            add({.task_type = "review_commitments",
                 .description = fmt::format("{} open action items — reviewing which are still relevant.", open->size()),
                 .priority = 5});
        return {};
    }

    Status streams() {
        auto sessions = db::list_sessions(db_);
        if (!sessions) return std::unexpected(sessions.error().context("sessions for streams"));
        if (sessions->size() < 2) return {};
        // Asked before the prompt is built, so an open proposal also saves the model call.
        auto proposed = db::task_exists(db_, db::kUserReviewTask, kStreamProposalWords);
        if (!proposed) return std::unexpected(proposed.error());
        if (*proposed) return {};
        std::vector<std::string> lines;
        for (const auto& s : *sessions)
            if (s.title) lines.push_back(fmt::format("[{}] {}", s.id, *s.title));
        if (lines.size() < 2) return {};
        auto reply = engine_.simple_chat(kStreamsSystem, "\nMeetings:\n" + join(lines, "\n"), 2000, 0.1f);
        if (!reply) return {};

        // rest is a view into the reply, which must stay alive through the loop. Each turn drops
        // everything up to and including "GROUP:" (6 bytes) and hands stream_group the text before
        // the next one, or up to the end when next is npos. Text before the first "GROUP:" is
        // ignored.
        std::string_view rest = *reply;
        auto at = rest.find("GROUP:");
        while (at != std::string_view::npos) {
            rest = rest.substr(at + 6);
            const auto next = rest.find("GROUP:");
            if (auto grouped = stream_group(rest.substr(0, next), *sessions); !grouped) return grouped;
            at = next;
        }
        return {};
    }

private:
    // Turns one piece of the reply into a proposal for the user. A first line " Hiring" followed
    // by "SESSIONS: s1, s2" gives the name "Hiring" and two ids. Without a name or with fewer than
    // two ids nothing is queued, and that is no error.
    Status stream_group(std::string_view group, const std::vector<db::SessionInfo>& sessions) {
        const auto group_lines = split_lines(group);
        const std::string name(group_lines.empty() ? std::string_view() : trim(group_lines.front()));
        std::vector<std::string> ids;
        for (const auto line : group_lines) {
            const auto t = trim(line);
            if (!t.starts_with("SESSIONS:")) continue;
            // 9 is the length of "SESSIONS:". Empty parts are dropped, so "s1,, s2," still gives
            // two ids.
            for (const auto id : split(t.substr(9), ','))
                if (!trim(id).empty()) ids.emplace_back(trim(id));
            break;
        }
        if (name.empty() || ids.size() < 2) return {};
        std::vector<std::string> titles;
        for (const auto& id : ids)
            for (const auto& s : sessions)
                if (s.id == id && s.title) {
                    titles.push_back(*s.title);
                    break;
                }
        // Ids that match no titled session add no title. When none matches, the proposal would
        // have no meeting to show and the group is dropped.
        if (titles.empty()) return {};
        // streams asked before the first group; this lookup catches a name that comes up twice in
        // one reply or already stands in another user-review job.
        auto exists = db::task_exists(db_, db::kUserReviewTask, name);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) return {};
        // The description must contain kStreamProposalWords, since streams recognises an open
        // proposal by them.
        add({.task_type = std::string(db::kUserReviewTask),
             .description = fmt::format("These {} meetings look related and {} '{}': {}. Grouping them means their "
                                        "context and knowledge carry forward between meetings.",
                                        titles.size(), kStreamProposalWords, name, join(titles, ", ")),
             .priority = 6,
             .context = dump_json(nlohmann::json{{"session_ids", ids}, {"suggested_name", name}}),
             .user_action = dump_json(
                 nlohmann::json{{"action", "create_stream"}, {"name", name}, {"session_ids", ids}})});
        return {};
    }

    // A failed read counts as nothing there.
    bool has_meeting_material(const std::string& session_id) {
        auto notes = db::get_notes(db_, session_id);
        if (notes && !notes->empty()) return true;
        auto insights = db::get_insights(db_, session_id);
        if (insights && !insights->empty()) return true;
        auto highlights = db::get_highlights(db_, session_id);
        if (highlights && !highlights->empty()) return true;
        auto topics = db::get_topics(db_, session_id);
        return topics && !topics->empty();
    }

    // True when the prep has no job of the kind open or done in the last 24 hours: a job for
    // another prep of the same title does not count.
    Result<bool> unless_prep_has(std::string_view task_type, const std::string& prep_id) {
        // A job done 23 hours ago still holds back a new one, one done 25 hours ago does not, and
        // a skipped job never does. completed_at is compared with the text datetime() returns, so
        // it must be stored in UTC in the same form.
        auto row = db_.query_one(
            "SELECT 1 FROM agent_tasks WHERE task_type = ?1 AND prep_id = ?2 "
            "AND (status IN ('pending', 'in_progress', 'needs_approval') "
            "OR (status = 'done' AND completed_at > datetime('now', '-24 hours'))) LIMIT 1",
            {task_type, prep_id}, [](const db::Statement&) { return true; });
        if (!row) return std::unexpected(row.error());
        return !row->has_value();
    }

    db::Database& db_;
    const llm::SharedLlmEngine& engine_;
};

}  // namespace

// An error ends the pass but does not take back the jobs already added; the caller then gets the
// error in place of the count.
Result<std::int64_t> generate_maintenance_tasks(db::Database& db, const llm::SharedLlmEngine& engine) {
    auto open = db::pending_task_count(db, std::nullopt);
    if (!open) return std::unexpected(open.error().context("open jobs"));
    // Exactly 50 open jobs still allow a pass; 51 do not.
    if (*open > kBackPressureJobs) return 0;

    Pass pass(db, engine);
    // Held in a local so that the pointer handed to the two Notes rules stays valid while they
    // run.
    const auto hooks = idle_notes_hooks();
    if (pass.unscanned_transcripts()) return pass.queued;
    auto stop = pass.notes_ingestion(hooks.get());
    if (!stop) return std::unexpected(stop.error());
    if (*stop) return pass.queued;
    stop = pass.living_notes(hooks.get());
    if (!stop) return std::unexpected(stop.error());
    // The || keeps prep_research and its model calls from running when living_notes has already
    // filled the pass.
    if (*stop || pass.prep_research()) return pass.queued;
    if (auto done = pass.prep_briefings(); !done) return std::unexpected(done.error());
    if (auto done = pass.meeting_audit(); !done) return std::unexpected(done.error());

    // Read once and shared by duplicate_entities and knowledge_pruning, so both work from the same
    // list.
    auto entities = memory::LocalFactStore(db).list_entities();
    if (!entities) return std::unexpected(entities.error().context("entity list"));
    stop = pass.duplicate_entities(*entities);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) return pass.queued;
    if (auto done = pass.vague_facts(); !done) return std::unexpected(done.error());
    stop = pass.knowledge_pruning(*entities);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) return pass.queued;
    if (auto done = pass.commitments(); !done) return std::unexpected(done.error());
    if (auto done = pass.streams(); !done) return std::unexpected(done.error());
    return pass.queued;
}

}  // namespace qv::research
