/*
 * Finds works that are due and runs them again without a user's message. Living works take two
 * steps: queue_due_qel_work_tasks turns due rows into agent tasks, and
 * refresh_note_qel_work_for_idle runs the pass for one work. Standing works have no task here:
 * list_due_standing_work_ids only reads, and refresh_note_qel_work_for_standing runs the pass and
 * moves next_run_at. Both kinds of pass end in complete_note_qel_work_data. Due times are compared
 * as SQLite datetime text, which sorts in time order.
 */
#include "notes/qel_work_schedule.h"

#include <charconv>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "core/unicode.h"
#include "db/agent_tasks.h"
#include "db/database.h"

namespace qv::notes::qel_work {
namespace {

// Works of the scope (?1), for statements on `note_ai_blocks` aliased w.
constexpr std::string_view kInScope = "EXISTS (SELECT 1 FROM note_pages p WHERE p.id = w.page_id AND p.local_scope = ?1)";

std::string text_column(const db::Statement& row) { return row.text(0); }

// The N of "every:<N><unit>": an unsigned 32-bit number with at most one leading "+"; 1 when
// it is not one, or is 0.
std::uint32_t cadence_count(std::string_view digits) {
    // from_chars accepts no plus sign, so one is dropped first; "++5" still has one left and
    // counts as 1.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 1;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must fill the whole text: "15x" stops early, "-5" does not parse as unsigned and
    // "4294967296" overflows 32 bits, so each gives 1.
    if (ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return 1;
    return n;
}

}  // namespace

// For example " Every:15M " becomes "every:15m", the unit is 'm', the digits are "15" and the
// result is "+15 minutes". "every:h" has no digits and gives "+1 hour"; "every:10w" has no known
// unit and falls through to "+1 day".
std::string cadence_modifier(const nlohmann::json& anchor) {
    std::string cadence = "daily";
    if (anchor.is_object()) {
        auto it = anchor.find("cadence");
        if (it != anchor.end() && it->is_string()) cadence = it->get<std::string>();
    }
    cadence = std::string(trim_unicode(cadence));
    // The cast matters: tolower is undefined for the negative values that a signed char can hold.
    for (auto& c : cadence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (cadence == "hourly") return "+1 hour";
    constexpr std::string_view kEvery = "every:";
    if (cadence.size() > kEvery.size() && cadence.starts_with(kEvery)) {
        const char unit = cadence.back();
        const std::string_view word = unit == 'm' ? "minute" : unit == 'h' ? "hour" : unit == 'd' ? "day" : "";
        if (!word.empty()) {
            // The digits lie between the prefix and the unit: "every:15m" has 9 characters, less 6
            // and 1 leaves 2.
            const auto n = cadence_count(std::string_view(cadence).substr(kEvery.size(), cadence.size() - kEvery.size() - 1));
            return fmt::format("+{} {}{}", n, word, n > 1 ? "s" : "");
        }
    }
    return "+1 day";
}

// Returns how many tasks were added. Paused and working rows are skipped, a NULL next_run_after
// counts as due, and the longest overdue come first, so a small limit does not starve old works.
Result<std::int64_t> queue_due_qel_work_tasks(db::Database& db, std::size_t limit) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    if (limit == 0) return 0;
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // A refresh task still open, or finished since the work fell due, already covers it.
    auto ids = db.query(
        fmt::format("SELECT w.id FROM note_ai_blocks w WHERE {} AND w.mode = 'living' "
                    "AND w.status NOT IN ('paused', 'working') "
                    "AND (w.next_run_after IS NULL OR w.next_run_after <= datetime('now')) "
                    "AND NOT EXISTS (SELECT 1 FROM agent_tasks t WHERE t.task_type = ?2 "
                    "AND instr(t.description, w.id) > 0 AND (t.status IN ('pending', 'in_progress', 'needs_approval') "
                    "OR (t.status = 'done' AND t.completed_at >= COALESCE(w.next_run_after, '')))) "
                    "ORDER BY COALESCE(w.next_run_after, w.updated_at) ASC LIMIT ?3",
                    kInScope),
        {*scope, kRefreshTaskType, static_cast<std::int64_t>(limit)}, text_column);
    if (!ids) return std::unexpected(ids.error());
    std::int64_t added = 0;
    for (const auto& id : *ids) {
        nlohmann::json context = {{"work_id", id}};
        // The id has to stay in the description: the query above looks for it there with instr to
        // find a work's earlier tasks. Without it, a work that is still due would be queued again
        // on the next call.
        auto task = db::add_agent_task(db, {.task_type = std::string(kRefreshTaskType),
                                            .description = fmt::format("Refresh living Notes Qel block {}", id),
                                            .priority = 5,
                                            .context = context.dump()});
        // The error replaces the count; tasks added before it are not taken back here.
        if (!task) return std::unexpected(task.error());
        ++added;
    }
    return added;
}

// Changes no work row, so an id keeps coming back until refresh_note_qel_work_for_standing has
// moved its next_run_at. A work that has never been scheduled is due at once and is ordered by its
// creation time.
Result<std::vector<std::string>> list_due_standing_work_ids(db::Database& db, std::size_t limit) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return db.query(fmt::format("SELECT w.id FROM note_ai_blocks w WHERE {} AND w.mode = 'standing' "
                                "AND w.status <> 'paused' AND (w.next_run_at IS NULL OR w.next_run_at <= datetime('now')) "
                                "ORDER BY COALESCE(w.next_run_at, w.created_at) ASC LIMIT ?2",
                                kInScope),
                    {*scope, static_cast<std::int64_t>(limit)}, text_column);
}

Status refresh_note_qel_work_for_idle(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id,
                                      const PassSteps& steps) {
    auto work = get_note_qel_work_data(db, work_id);
    if (!work) return std::unexpected(work.error());
    // Mode and status are read afresh, as either may have changed since the work was queued. Such
    // a work counts as success without a pass.
    if (work->mode != "living" || work->status == "paused") return {};
    auto document = load_page_document(db, work->page_id);
    if (!document) return std::unexpected(document.error());
    // The stored request was composed with the note's text at the anchor: others' words.
    return complete_note_qel_work_data(
        db, engine, work->id, *document,
        fmt::format(fmt::runtime(kIdleRefreshRequest),
                    agent::wrap_outside_content(work->prompt, "the block's request as first made")),
        steps);
}

// next_run_at is written twice around a pass. With an "hourly" cadence and a start at 10:00 it
// first becomes 10:30; a pass that ends well at 10:05 then sets 11:05, since 'now' is read again
// at that moment.
Status refresh_note_qel_work_for_standing(db::Database& db, const llm::SharedLlmEngine& engine,
                                          std::string_view work_id, const PassSteps& steps) {
    auto work = get_note_qel_work_data(db, work_id);
    if (!work) return std::unexpected(work.error());
    if (work->mode != "standing") return {};
    const auto reschedule = [&](std::string_view modifier) -> Status {
        // The modifier comes from fixed words and a parsed number only.
        auto moved = db.execute(fmt::format("UPDATE note_ai_blocks SET next_run_at = datetime('now', '{}'), "
                                            "updated_at = datetime('now') WHERE id = ?1",
                                            modifier),
                                {work->id});
        if (!moved) return std::unexpected(moved.error());
        return {};
    };
    if (work->status != "paused") {
        auto document = load_page_document(db, work->page_id);
        if (!document) return std::unexpected(document.error());
        // A pass that keeps failing is retried at this pace, not every idle cycle.
        if (auto held = reschedule("+30 minutes"); !held) return held;
        // Returning here skips the cadence step, which leaves the 30-minute time in place.
        if (auto ran = complete_note_qel_work_data(db, engine, work->id, *document, work->prompt, steps); !ran)
            return ran;
    }
    return reschedule(cadence_modifier(work->anchor));
}

}  // namespace qv::notes::qel_work
