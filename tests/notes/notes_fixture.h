// A real listener.db in a fresh folder for the notes tests, with rows planted by plain SQL where
// a test needs fixed ids and times.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db_test_support.h"
#include "meeting_fixture.h"
#include "support/temp_dir.h"

namespace qv::test {

inline constexpr std::string_view kAnnEmail = "ann@example.com";
inline constexpr std::string_view kBenEmail = "ben@example.com";

struct NotesDb {
    TempDir dir{"notes"};
    db::Database db = open_db(dir.path());

    void exec(std::string_view sql, db::Params params = {}) {
        auto r = db.execute(sql, params);
        if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message());
    }
    std::string text(std::string_view sql) { return text_of(db, sql); }
    std::int64_t count(std::string_view table, std::string_view where = "1") { return count_rows(db, table, where); }
    void sign_in(std::string_view email) {
        if (auto r = db.set_active_local_account(email); !r) throw std::runtime_error(r.error().message());
    }
    // A notebook and a page of `scope` with fixed ids and times.
    void page(std::string_view id, std::string_view scope = "local_legacy", std::string_view notebook = "nb1") {
        exec("INSERT OR IGNORE INTO note_notebooks (id, title, local_scope) VALUES (?1, 'Notes', ?2)", {notebook, scope});
        exec("INSERT INTO note_pages (id, notebook_id, title, local_scope, created_at, updated_at) "
             "VALUES (?1, ?2, 'Plan', ?3, '2026-01-02 03:04:05', '2026-01-02 03:04:05')",
             {id, notebook, scope});
    }
};

}  // namespace qv::test
