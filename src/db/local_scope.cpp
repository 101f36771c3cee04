#include "db/local_scope.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/ddl/notes.h"
#include "db/schema.h"

namespace qv::db {

// Unicode white space, so an address pasted with a no-break or ideographic space around it
// still names the same account.
std::string normalize_account_email(std::string_view email) { return to_lower_ascii(trim_unicode(email)); }

Result<std::string> local_scope_for_email(std::string_view email) {
    std::string normalized = normalize_account_email(email);
    if (normalized.empty() || normalized.find('@') == std::string::npos)
        return fail("valid email is required for local account scope", ErrorKind::InvalidArgument);
    return "account:" + sha256_hex(normalized);
}

Status Database::ensure_local_scope_schema() {
    auto guard = lock();
    // Failures here are expected (the column exists, not logged) or retried at the next open.
    auto attempt = [this](std::string_view sql) { add_column_logged(*this, sql, "[db] Local scope migration"); };
    for (const char* table : {"sessions", "meeting_streams", "note_notebooks", "note_pages", "note_proposals",
                              "note_activity", "meeting_prep"}) {
        attempt(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT NOT NULL DEFAULT '{}'", table, "local_scope",
                            kLocalLegacyScope));
    }
    attempt("ALTER TABLE note_pages ADD COLUMN document_json TEXT");
    attempt("ALTER TABLE note_pages ADD COLUMN document_version INTEGER NOT NULL DEFAULT 1");
    attempt("ALTER TABLE note_proposals ADD COLUMN proposal_payload_json TEXT NOT NULL DEFAULT '{}'");
    attempt("ALTER TABLE note_proposals ADD COLUMN anchor_json TEXT NOT NULL DEFAULT '{}'");
    attempt(ddl::kCreateNoteFolders);
    attempt("ALTER TABLE note_pages ADD COLUMN folder_id TEXT");
    attempt("CREATE INDEX IF NOT EXISTS idx_note_pages_scope_folder ON note_pages(local_scope, folder_id)");
    // idx_meeting_prep_scope_session: a session's prep is looked up by session within the
    // scope, up to ten times along a continued session; without it the planner walks every prep
    // of the scope by creation time.
    return execute_batch(R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_scope_visible_started ON sessions(local_scope, COALESCE(archived, 0), started_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_scope_archived_started ON sessions(local_scope, archived, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_streams_scope_created ON meeting_streams(local_scope, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_notebooks_scope_updated ON note_notebooks(local_scope, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_pages_scope_notebook ON note_pages(local_scope, notebook_id, pinned DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_proposals_scope_status ON note_proposals(local_scope, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_activity_scope_created ON note_activity(local_scope, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_meeting_prep_scope_schedule ON meeting_prep(local_scope, status, scheduled_start_at, created_at);
CREATE INDEX IF NOT EXISTS idx_meeting_prep_scope_created ON meeting_prep(local_scope, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_meeting_prep_scope_session ON meeting_prep(session_id, local_scope, created_at DESC);
)sql");
}

Result<std::optional<std::string>> Database::active_local_scope() {
    auto value = query_one("SELECT value FROM user_profile WHERE key = ?1", {kActiveScopeKey},
                           [](const Statement& row) { return row.get<std::string>(0); });
    if (!value) return std::unexpected(value.error());
    if (!*value || trim_unicode(**value).empty()) return std::optional<std::string>{};
    return *value;
}

Result<std::string> Database::current_local_scope() {
    auto active = active_local_scope();
    if (!active) return std::unexpected(active.error());
    return active->value_or(std::string(kLocalLegacyScope));
}

Result<std::string> Database::set_active_local_account(std::string_view email) {
    // Checked and hashed before the lock is taken.
    auto scope = local_scope_for_email(email);
    if (!scope) return scope;
    std::string normalized = normalize_account_email(email);
    constexpr std::string_view upsert =
        "INSERT INTO user_profile (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";
    // Both keys or neither: a scope without its address (or the reverse) would pair one
    // account's rows with another account's identity.
    auto stored = transaction([&]() -> Status {
        if (auto r = execute(upsert, {kActiveScopeKey, *scope}); !r) return std::unexpected(r.error());
        if (auto r = execute(upsert, {kActiveEmailKey, normalized}); !r) return std::unexpected(r.error());
        return {};
    });
    if (!stored) return std::unexpected(stored.error());
    return scope;
}

Status Database::clear_active_local_account() {
    auto r = execute("DELETE FROM user_profile WHERE key IN (?1, ?2)", {kActiveScopeKey, kActiveEmailKey});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace qv::db
