#include "research/meeting_jobs.h"

#include <chrono>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/llm_priority.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/memory_usage.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/agent_tasks.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/shared_engine.h"
#include "memory/fact_store.h"
#include "research/web_facts.h"

namespace qv::research {

namespace {

// Bounds the read of a long meeting; only the first chunks reach the model, the rest only
// counts toward the chunk total the progress text shows.
constexpr std::size_t kTranscriptCap = 50000;
// Under this a transcript is a line or two, not worth four model calls.
constexpr std::size_t kMinTranscriptBytes = 100;
// About 750 tokens of transcript: with the prompt and the output budget it fits a small
// model's context. Larger chunks risk overflowing it; smaller ones cut more exchanges apart.
constexpr std::size_t kChunkBytes = 3000;
// Two calls per chunk, so a scan holds the shared model for at most four calls.
constexpr std::size_t kAnalysedChunks = 2;
// A note of a word or two holds no fact.
constexpr std::size_t kMinNoteBytes = 11;
// Research is queued only while fewer jobs than this wait, so scans cannot flood the queue,
// and only from the first entities, which bounds the fact loads of one scan.
constexpr std::int64_t kThinEntityQueueLimit = 31;
constexpr std::size_t kThinEntitiesLooked = 20;
// Lower runs first (the column's default is 5): a meeting's scan and its prep's chat go ahead
// of research. User reviews never run; their number only orders the approval list.
constexpr std::int32_t kScanResearchPriority = 5;
constexpr std::int32_t kScanTranscriptPriority = 2;
// Of the two reviews, a stale action item is listed above an unused prep, which is only a
// clean-up.
constexpr std::int32_t kStalePrepPriority = 6;
constexpr std::int32_t kScanPrepPriority = 3;
constexpr std::int32_t kStaleCommitmentPriority = 5;
// A prep a week old that no recording used was most likely a test or a cancelled meeting.
constexpr std::int64_t kStalePrepSeconds = 7 * 86400;
// Passes over an empty chat ("[]") and anything too short to hold a message.
constexpr std::size_t kMinPrepChatBytes = 11;
// Skips short replies ("yes, do that"); a fact needs an entity, an attribute and a value.
constexpr std::size_t kMinChatMessageBytes = 16;
// Each must stay on a threshold of fact_source_label, which names the source from it. What
// the user typed is trusted above a note, and a note above what transcription heard.
constexpr double kTranscriptConfidence = 0.85;
constexpr double kNoteConfidence = 0.95;
constexpr double kUserConfidence = 1.0;
constexpr std::string_view kNoFacts = "No concrete facts found.";

constexpr std::string_view kFactSystem =
    "You are a meeting transcript analyzer. Extract ONLY concrete, verifiable facts.\n"
    "\n"
    "OUTPUT FORMAT — one per line:\n"
    "entity_name.attribute = value\n"
    "NUMBER: entity.metric = number with units\n"
    "\n"
    "RULES:\n"
    "1. entity_name = the ACTUAL name of the person, company, or thing (tavik_orlen, acme_corp)\n"
    "2. Keep ALL numbers, dates, dollar amounts exactly as stated\n"
    "3. Attributes should be specific and useful: role, company, team_size, revenue, deadline\n"
    "4. If someone states a number, prefix with NUMBER:\n"
    "\n"
    "WHAT TO EXTRACT: facts that would be useful to recall in a future meeting —\n"
    "someone's role, a company's metrics, a project deadline, a decision, a commitment.\n"
    "\n"
    "WHAT TO SKIP: opinions, feelings, conversational filler, dialogue that doesn't\n"
    "contain verifiable information. If you can't imagine looking this up later to\n"
    "prepare for a meeting, don't extract it.";

constexpr std::string_view kItemSystem =
    "Extract decisions, action items, and open questions from this transcript.\n"
    "\n"
    "FORMAT — one per line:\n"
    "DECISION: what was decided\n"
    "ACTION: owner: what they committed to do (by deadline if mentioned)\n"
    "QUESTION: question that was asked but not answered\n"
    "\n"
    "Only extract items explicitly stated. Don't infer.";

constexpr std::string_view kCommitmentSystem =
    "Review these open action items. For each, reply:\n"
    "STALE: N (reason) — likely no longer relevant\n"
    "ACTIVE: N — still relevant\n"
    "Use [N] numbers.";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void progress(db::Database& db, std::string_view task_id, std::string_view text) {
    log_if_failed(db::update_task_progress(db, task_id, text), "[idle] Progress");
}

// The model's item lines of one chunk: decisions and open questions become insights, actions
// with an owner become commitments.
struct ItemCounts {
    std::size_t decisions = 0;
    std::size_t actions = 0;
};

void store_items(db::Database& db, std::string_view session_id, std::string_view reply, ItemCounts& counts) {
    for (const auto raw : split_lines(reply)) {
        const auto line = trim(raw);
        if (line.size() < 7) continue;
        if (line.starts_with("DECISION:")) {
            log_if_failed(db::insert_insight(db, new_uuid_v4(), session_id, "decision", trim(line.substr(9))),
                          "[idle] Storing a decision");
            ++counts.decisions;
        } else if (line.starts_with("ACTION:")) {
            const auto rest = trim(line.substr(7));
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos) continue;
            log_if_failed(db::add_commitment_with_assignment(db, {.id = new_uuid_v4(),
                                                                  .session_id = std::string(session_id),
                                                                  .type = "action_item",
                                                                  .owner = std::string(trim(rest.substr(0, colon))),
                                                                  .description = std::string(trim(rest.substr(colon + 1)))}),
                          "[idle] Storing an action item");
            ++counts.actions;
        } else if (line.starts_with("QUESTION:")) {
            log_if_failed(db::insert_insight(db, new_uuid_v4(), session_id, "open_question", trim(line.substr(9))),
                          "[idle] Storing an open question");
        }
    }
}

void keep_summary(std::vector<std::string>& kept, const StoredFacts& stored, std::string_view prefix) {
    if (stored.summary.empty() || stored.summary == kNoFacts) return;
    kept.push_back(fmt::format("{}{}", prefix, stored.summary));
}

// Entities the store knows by one or two facts get a research job, from the first 20 only.
Status queue_thin_entity_research(db::Database& db, std::string_view task_id) {
    auto open = db::pending_task_count(db, std::nullopt);
    if (!open) return std::unexpected(open.error().context("count queued jobs"));
    if (*open >= kThinEntityQueueLimit) return {};
    memory::LocalFactStore store(db);
    auto entities = store.list_entities();
    if (!entities) return std::unexpected(entities.error().context("list entities"));
    if (entities->size() > kThinEntitiesLooked) entities->resize(kThinEntitiesLooked);
    for (const auto& entity : *entities) {
        auto facts = store.get_entity(entity);
        if (!facts) return std::unexpected(facts.error().context("load entity"));
        if (facts->empty() || facts->size() > 2) continue;
        const auto name = display_name(entity);
        // The queue matches "_" literally; the description shows the name spaced.
        auto exists = db::task_exists(db, "research", name);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) continue;
        std::vector<std::string> lines;
        for (const auto& f : *facts) lines.push_back(fmt::format("{}.{} = {}", entity, f.attribute, f.value));
        const nlohmann::json context = {{"depth", 0}, {"entity", entity}, {"existing_facts", join(lines, "\n")}};
        log_if_failed(db::add_agent_task(db, {.task_type = "research",
                                              .description = fmt::format(
                                                  "Research '{}' — {} fact{}, needs more context for coaching.", name,
                                                  facts->size(), facts->size() == 1 ? "" : "s"),
                                              .priority = kScanResearchPriority,
                                              .parent_task_id = std::string(task_id),
                                              .context = dump_json(context)}),
                      "[idle] Queueing thin-entity research");
    }
    return {};
}

// An open job of that kind for the prep, or one done in the last 24 hours.
Result<bool> prep_task_exists(db::Database& db, std::string_view task_type, std::string_view prep_id) {
    auto n = db.query_one(
        "SELECT COUNT(*) FROM agent_tasks WHERE task_type = ?1 AND prep_id = ?2 AND "
        "(status IN ('pending', 'in_progress', 'needs_approval') OR "
        "(status = 'done' AND completed_at > datetime('now', '-24 hours')))",
        {task_type, prep_id}, [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!n) return std::unexpected(n.error().context("check for an existing prep job"));
    return n->value_or(0) > 0;
}

// The session sweep of the audit, within the active scope. A session left open is ended at
// its start plus its last row's end, so its length survives; none is closed while recording.
void sweep_sessions(db::Database& db, std::vector<std::string>& actions) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!log_if_failed(scope, "[idle] Meeting audit scope")) return;
    const auto run = [&](std::string_view sql, std::string_view what) {
        auto n = db.execute(sql, {*scope});
        if (!log_if_failed(n, "[idle] Meeting audit")) return;
        if (*n > 0) actions.push_back(fmt::vformat(what, fmt::make_format_args(*n)));
    };
    run("UPDATE sessions SET archived = 1, archive_reason = 'Empty recording — no transcript' "
        "WHERE local_scope = ?1 AND total_segments = 0 AND ended_at IS NOT NULL AND COALESCE(archived, 0) = 0 "
        "AND started_at < datetime('now', '-5 minutes')",
        "Archived {} empty sessions");
    if (!llm_priority::RECORDING_ACTIVE.load())
        run("UPDATE sessions SET ended_at = COALESCE(datetime(started_at, '+' || CAST(COALESCE("
            "(SELECT MAX(end_time) FROM segments WHERE segments.session_id = sessions.id), 0) AS INTEGER) || "
            "' seconds'), started_at), title = COALESCE(title, '') || ' (incomplete)' "
            "WHERE local_scope = ?1 AND ended_at IS NULL AND started_at < datetime('now', '-30 minutes')",
            "Closed {} orphaned sessions");
    run("UPDATE sessions SET archived = 1, archive_reason = 'Old recording with minimal content' "
        "WHERE local_scope = ?1 AND total_segments IN (1, 2) AND COALESCE(archived, 0) = 0 "
        "AND started_at < datetime('now', '-90 days')",
        "Archived {} old minimal sessions (90+ days)");
}

void queue_unscanned(db::Database& db, std::string_view task_id, std::vector<std::string>& actions) {
    auto sessions = db::get_unscanned_sessions(db);
    if (!log_if_failed(sessions, "[idle] Listing unscanned meetings")) return;
    for (const auto& s : *sessions) {
        auto queued = db::add_agent_task(
            db, {.task_type = "scan_transcript",
                 .description = fmt::format("Scan meeting '{}' ({} segments) for facts, decisions, and action items. "
                                            "This meeting has transcript content that hasn't been analyzed for "
                                            "knowledge extraction.",
                                            s.title, s.total_segments),
                 .priority = kScanTranscriptPriority,
                 .parent_task_id = std::string(task_id),
                 .context = dump_json(nlohmann::json{{"session_id", s.id}, {"title", s.title}})});
        if (log_if_failed(queued, "[idle] Queueing a transcript scan"))
            actions.push_back(fmt::format("Queued transcript scan: '{}'", s.title));
    }
}

// A pending prep with the two columns the pending list leaves out.
struct PendingPrep {
    std::string id;
    std::string title;
    std::string created_at;
    std::string session_id;
    std::string prep_chat;
};

Result<std::vector<PendingPrep>> pending_preps(db::Database& db) {
    auto guard = db.lock();   // one scope for both reads
    auto preps = db::get_pending_preps(db);
    if (!preps) return std::unexpected(preps.error());
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    using Extra = std::pair<std::string, std::pair<std::string, std::string>>;
    auto extras = db.query("SELECT id, COALESCE(session_id, ''), COALESCE(prep_chat, '') FROM meeting_prep "
                           "WHERE local_scope = ?1 AND status = 'prep'",
                           {*scope}, [](const db::Statement& row) -> Extra {
                               return {row.get<std::string>(0).value_or(""),
                                       {row.get<std::string>(1).value_or(""), row.get<std::string>(2).value_or("")}};
                           });
    if (!extras) return std::unexpected(extras.error());
    std::unordered_map<std::string, std::pair<std::string, std::string>> by_id(extras->begin(), extras->end());
    std::vector<PendingPrep> out;
    for (const auto& p : *preps) {
        PendingPrep prep{.id = context_text(p, "id"), .title = context_text(p, "title"),
                         .created_at = context_text(p, "created_at"), .session_id = {}, .prep_chat = {}};
        if (auto it = by_id.find(prep.id); it != by_id.end()) std::tie(prep.session_id, prep.prep_chat) = it->second;
        out.push_back(std::move(prep));
    }
    return out;
}

Status flag_stale_preps(db::Database& db, std::string_view task_id, const std::vector<PendingPrep>& preps,
                        std::vector<std::string>& actions) {
    const auto now = epoch_seconds_now();
    for (const auto& p : preps) {
        if (p.created_at.empty() || !p.session_id.empty()) continue;
        const auto created = parse_sqlite_utc(p.created_at);
        if (!created) continue;
        const auto age = now - epoch_seconds(*created);
        if (age < kStalePrepSeconds) continue;
        auto exists = prep_task_exists(db, db::kUserReviewTask, p.id);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) continue;
        const auto title = p.title.empty() ? std::string("Untitled") : p.title;
        auto queued = db::add_agent_task(
            db, {.task_type = std::string(db::kUserReviewTask),
                 .description = fmt::format("Meeting prep '{}' was created {} days ago but never used for a "
                                            "recording. It may have been a test or the meeting was cancelled. "
                                            "Archive it?",
                                            title, age / 86400),
                 .priority = kStalePrepPriority,
                 .prep_id = p.id,
                 .parent_task_id = std::string(task_id),
                 .context = dump_json(nlohmann::json{{"prep_id", p.id}, {"title", title}}),
                 .user_action = dump_json(nlohmann::json{{"action", "archive_prep"}, {"prep_id", p.id}})});
        if (log_if_failed(queued, "[idle] Flagging a stale prep"))
            actions.push_back(fmt::format("Flagged stale prep: '{}'", title));
    }
    return {};
}

Status queue_prep_scans(db::Database& db, std::string_view task_id, const std::vector<PendingPrep>& preps,
                        std::vector<std::string>& actions) {
    for (const auto& p : preps) {
        if (p.prep_chat.size() < kMinPrepChatBytes) continue;
        auto exists = prep_task_exists(db, "scan_prep", p.id);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) continue;
        const auto title = p.title.empty() ? std::string("Prep") : p.title;
        auto queued = db::add_agent_task(
            db, {.task_type = "scan_prep",
                 .description = fmt::format("Extract facts from prep chat for '{}'. User shared information during "
                                            "preparation that should be stored as high-confidence facts.",
                                            title),
                 .priority = kScanPrepPriority,
                 .prep_id = p.id,
                 .parent_task_id = std::string(task_id),
                 .context = dump_json(nlohmann::json{{"prep_id", p.id}})});
        if (log_if_failed(queued, "[idle] Queueing a prep chat scan"))
            actions.push_back(fmt::format("Queued prep chat scan: '{}'", title));
    }
    return {};
}

std::string string_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

std::optional<std::uint64_t> read_rss_mb_idle() {
    auto kb = read_rss_kb();
    if (!kb) return std::nullopt;
    return *kb / 1024;
}

std::vector<std::string> chunk_transcript(std::string_view transcript) {
    std::vector<std::string> chunks;
    std::vector<std::string_view> lines;   // of the open chunk
    std::size_t bytes = 0;
    const auto text_of = [&] {
        std::string out;
        out.reserve(bytes);
        for (const auto line : lines) {
            out += line;
            out += '\n';
        }
        return out;
    };
    for (const auto line : split_lines(transcript)) {
        if (!lines.empty() && bytes + line.size() > kChunkBytes) {
            chunks.push_back(text_of());
            lines.erase(lines.begin(), lines.end() - std::min<std::size_t>(lines.size(), 2));
            bytes = 0;
            for (const auto kept : lines) bytes += kept.size() + 1;
        }
        lines.push_back(line);
        bytes += line.size() + 1;
    }
    if (auto open = text_of(); !trim(open).empty()) chunks.push_back(std::move(open));
    if (chunks.empty()) chunks.emplace_back(transcript);
    return chunks;
}

Status exec_scan_transcript(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    const auto context = research_context(task);
    const auto session_id = context_text(context, "session_id");
    const auto title = string_or(context, "title", "Meeting");
    if (session_id.empty()) return db::skip_task(db, task.id, "missing session_id");

    const auto n = IDLE_CYCLE_COUNT.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto rss_before = read_rss_mb_idle();
    const auto start = std::chrono::steady_clock::now();
    const auto short_id = std::string(truncate_utf8(session_id, 8));
    progress(db, task.id, fmt::format("Loading transcript for '{}'...", title));

    auto transcript = db::get_transcript_text(db, session_id, kTranscriptCap);
    if (!transcript) return std::unexpected(transcript.error().context("load transcript"));
    const auto kb = transcript->size() / 1024;
    if (transcript->size() < kMinTranscriptBytes) {
        if (auto done = db::complete_task(db, task.id, "Transcript too short to extract", 0); !done) return done;
        log("[idle-cycle] #{} session={} transcript_bytes={}KB facts_extracted=0 skipped=too_short took {}ms", n,
            short_id, kb, elapsed_ms(start));
        return {};
    }

    const auto chunks = chunk_transcript(*transcript);
    const auto budget = extraction_token_budget(engine.context_window());
    std::vector<std::string> kept;
    std::size_t facts = 0;
    ItemCounts items;
    for (std::size_t m = 1; m <= std::min(chunks.size(), kAnalysedChunks); ++m) {
        const auto& chunk = chunks[m - 1];
        progress(db, task.id, fmt::format("Analyzing chunk {}/{} of '{}'...", m, chunks.size(), title));
        auto reply = engine.simple_chat(
            kFactSystem, fmt::format("=== Transcript Chunk {}/{} ===\nMeeting: {}\n\n{}", m, chunks.size(), title, chunk),
            budget, 0.0f);
        if (log_if_failed(reply, "[idle] Transcript fact call")) {
            const auto stored = parse_and_store_facts_with_confidence(db, *reply, session_id, kTranscriptConfidence);
            facts += stored.count;
            keep_summary(kept, stored, "");
        }
        auto item_reply = engine.simple_chat(
            kItemSystem, fmt::format("=== Transcript Chunk {}/{} ===\n\n{}", m, chunks.size(), chunk), budget, 0.0f);
        if (log_if_failed(item_reply, "[idle] Transcript item call")) store_items(db, session_id, *item_reply, items);
    }

    if (auto notes = db::get_notes(db, session_id); log_if_failed(notes, "[idle] Loading meeting notes")) {
        for (const auto& note : *notes) {
            if (note.text.size() < kMinNoteBytes) continue;
            const auto stored = parse_and_store_facts_with_confidence(db, note.text, session_id, kNoteConfidence);
            facts += stored.count;
            keep_summary(kept, stored, "From notes: ");
        }
    }

    if (auto queued = queue_thin_entity_research(db, task.id); !queued) return queued;

    const auto result = kept.empty()
                            ? fmt::format("Scanned '{}' but found no concrete facts to extract.", title)
                            : fmt::format("From '{}': {}", title, join(kept, ". "));
    if (auto done = db::complete_task(db, task.id, result, static_cast<std::int32_t>(facts)); !done) return done;
    log("[idle] {}", result);
    const auto rss_after = read_rss_mb_idle();
    const std::int64_t rss_delta = rss_before && rss_after ? static_cast<std::int64_t>(*rss_after) -
                                                                 static_cast<std::int64_t>(*rss_before)
                                                           : 0;
    log("[idle-cycle] #{} session={} transcript_bytes={}KB facts_extracted={} decisions={} actions={} rss_Δ={:+}MB "
        "took {}ms",
        n, short_id, kb, facts, items.decisions, items.actions, rss_delta, elapsed_ms(start));
    return {};
}

Status exec_meeting_audit(db::Database& db, const db::AgentTask& task) {
    std::vector<std::string> actions;
    sweep_sessions(db, actions);
    queue_unscanned(db, task.id, actions);
    if (auto preps = pending_preps(db); log_if_failed(preps, "[idle] Listing pending preps")) {
        // One commit for what may be hundreds of queued jobs.
        auto queued = db.transaction(
            [&]() -> Status {
                if (auto flagged = flag_stale_preps(db, task.id, *preps, actions); !flagged) return flagged;
                return queue_prep_scans(db, task.id, *preps, actions);
            },
            db::TxMode::Immediate);
        if (!queued) return queued;
    }
    if (auto archived = db::archive_old_tasks(db, 7); log_if_failed(archived, "[idle] Archiving old jobs") && *archived > 0)
        actions.push_back(fmt::format("Archived {} old activity items", *archived));
    const auto result = actions.empty() ? std::string("Everything clean") : join(actions, "; ");
    if (auto done = db::complete_task(db, task.id, result, 0); !done) return done;
    log("[idle] Meeting audit: {}", result);
    return {};
}

Status exec_review_commitments(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view task_id) {
    auto open = db::get_commitments(db, "open");
    if (!open) return std::unexpected(open.error().context("load open commitments"));
    if (open->empty()) return db::complete_task(db, task_id, "No open commitments", 0);

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < open->size(); ++i) {
        const auto& c = (*open)[i];
        lines.push_back(fmt::format("[{}] {} — {} (created: {})", i + 1, string_or(c, "owner", "?"),
                                    string_or(c, "description", "?"), string_or(c, "created_at", "?")));
    }
    auto reply = engine.simple_chat(kCommitmentSystem, fmt::format("Open commitments:\n{}", join(lines, "\n")),
                                    extraction_token_budget(engine.context_window()), 0.0f);
    if (!reply) return std::unexpected(reply.error().context("commitment review"));

    std::int32_t flagged = 0;
    for (const auto raw : split_lines(*reply)) {
        const auto line = trim(raw);
        if (line.size() <= 5 || !line.starts_with("STALE:")) continue;
        const auto index = parse_int_ref(line.substr(6));
        if (!index || *index >= open->size()) continue;
        const auto& c = (*open)[*index];
        const auto id = string_or(c, "id", "");
        log_if_failed(db::add_agent_task(
                          db, {.task_type = std::string(db::kUserReviewTask),
                               .description = fmt::format("Action item may be stale: '{}'. {}",
                                                          string_or(c, "description", ""), trim(line.substr(6))),
                               .priority = kStaleCommitmentPriority,
                               .parent_task_id = std::string(task_id),
                               .context = dump_json(nlohmann::json{{"commitment_id", id}}),
                               .user_action = dump_json(
                                   nlohmann::json{{"action", "resolve_commitment"}, {"commitment_id", id}})}),
                      "[idle] Queueing a stale-commitment review");
        ++flagged;
    }
    return db::complete_task(db, task_id,
                             fmt::format("Reviewed {} commitments, flagged {} as potentially stale", open->size(), flagged),
                             flagged);
}

Status exec_scan_prep(db::Database& db, const db::AgentTask& task) {
    const auto prep_id = context_text(research_context(task), "prep_id");
    auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return fail("Prep not found");
    const auto chat = parse_json(string_or(*prep, "prep_chat", "[]"));
    std::size_t total = 0;
    if (chat && chat->is_array()) {
        for (const auto& message : *chat) {
            if (!message.is_object() || string_or(message, "role", "") != "user") continue;
            const auto content = message.find("content");
            if (content == message.end() || !content->is_string()) continue;
            const auto& text = content->get_ref<const std::string&>();
            if (text.size() < kMinChatMessageBytes) continue;
            total += parse_and_store_facts_with_confidence(db, text, "", kUserConfidence).count;
        }
    }
    return db::complete_task(db, task.id, fmt::format("Extracted {} user-stated facts from prep chat", total),
                             static_cast<std::int32_t>(total));
}

}  // namespace qv::research
