// How a failed or hung Qel pass becomes something the page can show: the run row is closed,
// and the error text is classified into a status, a short title, a feed entry and failure keys
// in the work's payload (a proposal pending before the failure stays there).
//
//   if (!pass) {
//       if (auto r = qel_run_state::mark_run_failed(db, run_id, text); !r) return r;
//       if (auto r = qel_run_state::update_work_failed(db, work_id, text); !r) return r;
//   }
//   auto n = qel_run_state::recover_stale_note_qel_work(db, [&](auto page) { return busy_elsewhere(page); });
//
// Classes, first match wins on the ASCII-lower-cased text:
//   1 "local ai", "llm not ready", "loading"  -> "Local AI loading", blocked
//   2 "source-backed", "missing evidence", "evidence is unavailable", "could not find enough"
//                                              -> "Needs source", blocked
//   3 "quality", "generic", "placeholder", "another pass" -> "Needs more work", needs_more_work
//   4 "stuck", "timed out", "exceeded"         -> "Timed out", failed (payload stage "timed_out")
//   5 anything else                            -> "Qel could not finish", failed
// A living work that has produced before (`run_count` > 0) stays "live" with its title; its
// payload still carries the class, and it is due again in 30 minutes.
//
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::notes::qel_run_state {

// A run still "working" this long after it started is taken for dead.
inline constexpr int kStaleRunMinutes = 10;
inline constexpr std::string_view kStuckMessage = "Qel got stuck while working on this. Retry or edit the request.";

// Whether a pass is running on the page in this process right now.
using PageBusy = std::function<bool(std::string_view page_id)>;

// Closes the run (by id alone) as "failed" with the text cut to 1,200 characters and "...".
Status mark_run_failed(db::Database& db, std::string_view run_id, std::string_view error_text);

// Classifies the text and writes the work's status, title, feed entry, failure payload keys and,
// for a living work, `next_run_after` (now + 30 minutes), reading and writing the work in one
// immediate transaction. The no-row error when the work is not visible; then nothing is written.
Status update_work_failed(db::Database& db, std::string_view work_id, std::string_view error_text);

// Fails, with the stuck message, every run of the scope still "working" more than 10 minutes
// after it started, and its work, except runs on pages `page_busy` names (a pass that is
// legitimately long is still alive there). The caller's own page must not count as busy: one
// pass per page runs at a time, so an open run there belongs to a pass that died. A failure
// on one run is logged and the scan goes on. Returns how many runs it failed.
Result<std::size_t> recover_stale_note_qel_work(db::Database& db, const PageBusy& page_busy = {});

}  // namespace qv::notes::qel_run_state
