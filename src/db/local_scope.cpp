#include "db/local_scope.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/text.h"
#include "db/database.h"
#include "db/ddl/notes.h"

namespace qv::db {

namespace {

// Unicode White_Space, so an address pasted with a no-break or ideographic space around it
// still names the same account.
bool scope_is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point at s[i]; returns its length in bytes (1 for an invalid byte).
std::size_t scope_decode(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        out = 0xFFFD;
        return 1;
    }
    out = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

std::string_view scope_trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        std::size_t n = scope_decode(s, begin, c);
        if (!scope_is_space(c)) break;
        begin += n;
    }
    std::size_t end = begin;   // one past the last non-space character
    for (std::size_t i = begin; i < s.size();) {
        char32_t c;
        std::size_t n = scope_decode(s, i, c);
        i += n;
        if (!scope_is_space(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::string normalize_account_email(std::string_view email) { return to_lower_ascii(scope_trim(email)); }

Result<std::string> local_scope_for_email(std::string_view email) {
    std::string normalized = normalize_account_email(email);
    if (normalized.empty() || normalized.find('@') == std::string::npos)
        return fail("valid email is required for local account scope", ErrorKind::InvalidArgument);
    return "account:" + sha256_hex(normalized);
}

Status Database::ensure_local_scope_schema() {
    auto guard = lock();
    // Failures here are expected (the column exists) or retried at the next open.
    auto attempt = [this](std::string_view sql) { (void)execute_batch(sql); };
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
)sql");
}

Result<std::optional<std::string>> Database::active_local_scope() {
    auto value = query_one("SELECT value FROM user_profile WHERE key = ?1", {kActiveScopeKey},
                           [](const Statement& row) { return row.get<std::string>(0); });
    if (!value) return std::unexpected(value.error());
    if (!*value || scope_trim(**value).empty()) return std::optional<std::string>{};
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
