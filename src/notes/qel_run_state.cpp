/*
 * Turns the error text of a failed pass into stored state. The text is matched against an ordered
 * phrase table, and the class it lands in supplies the title, status and stage written to the
 * work. Closing the run and failing the work are separate writes, so a caller that needs both
 * makes both calls, as the recovery scan does. That scan collects stale runs first, then fails
 * them one by one with a fixed message that goes through the same table.
 */
#include "notes/qel_run_state.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log_failure.h"
#include "core/text.h"
#include "core/time.h"
#include "db/database.h"
#include "notes/qel_work.h"
#include "notes/qel_work_events.h"
#include "notes/store.h"

namespace qv::notes::qel_run_state {
namespace {

using Json = nlohmann::json;

// An error can carry a whole model reply; the run row keeps the most for diagnosis, the work's card a
// screen's worth, and a live-feed entry, which accumulates, a line or two.
constexpr std::size_t kRunErrorChars = 1200;
constexpr std::size_t kErrorMessageChars = 1000;
constexpr std::size_t kFeedSummaryChars = 500;
// How long a failed living work waits before its next check.
constexpr std::chrono::seconds kLivingCooldown{1800};

// `stage` and `status` are kept apart because they can differ: a timeout is stored with stage
// "timed_out" in the payload but status "failed" on the work row.
struct FailureClass {
    std::array<std::string_view, 4> phrases;   // empty ones are unused
    std::string_view title;
    std::string_view fixed_message;   // empty: the error text itself
    std::string_view stage;
    std::string_view status;
};

// Order decides when a text fits several rows: "quality check timed out" holds phrases of the
// third and fourth rows and ends as "Needs more work". Phrases must be written in lower case,
// because only the error text is lowered before the search.
constexpr std::array<FailureClass, 4> kClasses = {{
    {{"local ai", "llm not ready", "loading", ""},
     "Local AI loading",
     "Local AI is loading. Retry this Note Qel request once Qel is ready.",
     "blocked",
     "blocked"},
    {{"source-backed", "missing evidence", "evidence is unavailable", "could not find enough"},
     "Needs source",
     "",
     "blocked",
     "blocked"},
    {{"quality", "generic", "placeholder", "another pass"}, "Needs more work", "", "needs_more_work", "needs_more_work"},
    {{"stuck", "timed out", "exceeded", ""}, "Timed out", "", "timed_out", "failed"},
}};
constexpr FailureClass kOtherFailure{{}, "Qel could not finish", "", "failed", "failed"};

const FailureClass& run_state_class(std::string_view error_text) {
    const auto lowered = to_lower_ascii(error_text);
    // The empty check is needed because searching for an empty string succeeds at position 0;
    // without it the unused slot in the first row would turn every error into "Local AI loading".
    for (const auto& c : kClasses)
        for (auto phrase : c.phrases)
            if (!phrase.empty() && lowered.find(phrase) != std::string::npos) return c;
    return kOtherFailure;
}

struct StaleRun {
    std::string run_id;
    std::string work_id;
    std::string page_id;
};

}  // namespace

Status mark_run_failed(db::Database& db, std::string_view run_id, std::string_view error_text) {
    auto closed = db.execute(
        "UPDATE note_ai_block_runs SET status = 'failed', error = ?2, completed_at = datetime('now') WHERE id = ?1",
        {run_id, store::truncate(error_text, kRunErrorChars)});
    if (!closed) return std::unexpected(closed.error());
    return {};
}

Status update_work_failed(db::Database& db, std::string_view work_id, std::string_view error_text) {
    if (auto schema = qel_work::ensure_qel_work_schema(db); !schema) return schema;
    const auto& cls = run_state_class(error_text);
    const std::string message =
        cls.fixed_message.empty() ? store::truncate(error_text, kErrorMessageChars) : std::string(cls.fixed_message);
    const auto now = std::chrono::system_clock::now();
    const auto now_text = to_rfc3339_ms(now);

    // Immediate mode takes SQLite's write lock at the start of the transaction, so no other writer
    // can change the feed or payload between the read and the update that puts them back whole.
    auto guard = db.lock();
    return db.transaction(
        [&]() -> Status {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            auto found = qel_work::find_visible_work(db, *scope, work_id);
            if (!found) return std::unexpected(found.error());
            if (!*found) return std::unexpected(db::query_returned_no_rows());
            const auto& work = **found;
            const bool living = work.mode == "living";
            // With `run_count` 0 a living work takes the class's status and title like any other,
            // but it still gets the cooldown, which depends on `living` alone.
            const bool stays_live = living && work.run_count > 0;

            auto feed = qel_work::as_array(work.live_feed);
            feed.push_back(qel_work_events::live_feed_entry(cls.title, store::truncate(message, kFeedSummaryChars),
                                                            std::nullopt, Json::array()));
            // Starting from a copy keeps the payload's other keys. Anything but an object is
            // replaced by an empty one, since setting a string key on a JSON array or string
            // throws.
            Json payload = work.proposal_payload.is_object() ? work.proposal_payload : Json::object();
            payload["stage"] = cls.stage;
            payload["heartbeat_at"] = now_text;
            payload["final_reason"] = message;
            payload["quality_status"] = cls.status;
            payload["error_message"] = store::truncate(error_text, kErrorMessageChars);
            payload["work_log"] = Json::array({message});
            payload["background_status"] = living ? "cooling_down" : "blocked";
            payload["last_checked_at"] = now_text;
            // The cooldown is written twice and must agree: 1800 seconds here as RFC 3339 text,
            // and '+30 minutes' in the UPDATE in SQLite's datetime format. For other works this
            // key becomes null while the `next_run_after` column keeps its value.
            payload["next_check_after"] = living ? Json(to_rfc3339_ms(now + kLivingCooldown)) : Json(nullptr);
            payload["last_result"] = message;
            payload["last_material_change"] = nullptr;

            auto written = db.execute(
                "UPDATE note_ai_blocks SET status = ?2, title = CASE WHEN ?3 THEN title ELSE ?4 END, "
                "live_feed_json = ?5, proposal_payload_json = ?6, "
                "next_run_after = CASE WHEN ?7 THEN datetime('now', '+30 minutes') ELSE next_run_after END, "
                "updated_at = datetime('now') WHERE id = ?1",
                {work_id, stays_live ? std::string_view("live") : cls.status, stays_live, cls.title, feed.dump(),
                 payload.dump(), living});
            if (!written) return std::unexpected(written.error());
            return {};
        },
        db::TxMode::Immediate);
}

Result<std::size_t> recover_stale_note_qel_work(db::Database& db, const PageBusy& page_busy) {
    if (auto schema = qel_work::ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    std::vector<StaleRun> stale;
    {
        // This block ends the statement and releases the lock taken here before `page_busy` or an
        // update is called, which is why the rows are copied out into `stale`.
        auto guard = db.lock();
        auto scope = db.current_local_scope();
        if (!scope) return std::unexpected(scope.error());
        static const std::string sql = fmt::format(
            "SELECT r.id, r.work_id, w.page_id FROM note_ai_block_runs r "
            "JOIN note_ai_blocks w ON w.id = r.work_id JOIN note_pages p ON p.id = w.page_id "
            "WHERE r.status = 'working' AND r.started_at < datetime('now', '-{} minutes') AND p.local_scope = ?1 "
            "ORDER BY r.started_at ASC",
            kStaleRunMinutes);
        auto st = db.prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all({*scope});
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto run = st->get<std::string>(0);
            auto work = st->get<std::string>(1);
            auto page = st->get<std::string>(2);
            if (run && work && page) stale.push_back({std::move(*run), std::move(*work), std::move(*page)});
        }
    }
    std::size_t failed = 0;
    for (const auto& run : stale) {
        if (page_busy && page_busy(run.page_id)) continue;
        ++failed;
        // The message contains "stuck" and no phrase of the earlier rows, so the work ends as
        // "Timed out"; rewording it can change the class. The two writes are logged apart, so an
        // error in the first does not stop the second.
        log_if_failed(mark_run_failed(db, run.run_id, kStuckMessage),
                      fmt::format("[qel] Closing stale run {}", run.run_id));
        log_if_failed(update_work_failed(db, run.work_id, kStuckMessage),
                      fmt::format("[qel] Failing work {} of stale run {}", run.work_id, run.run_id));
    }
    return failed;
}

}  // namespace qv::notes::qel_run_state
