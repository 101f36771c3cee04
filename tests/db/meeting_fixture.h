// A database with sessions, transcript rows and notes made by plain SQL, for the tests of what
// is stored about a meeting (topics, notes, reconciliation, outputs).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::test {

// A scope that is never active in these tests.
inline constexpr std::string_view kOtherScope = "account:0000000000000000000000000000000000000000000000000000000000000000";

struct MeetingDb {
    TempDir dir{"db-meeting"};
    db::Database db = open_db(dir.path());

    void exec(std::string_view sql, db::Params params = {}) {
        auto r = db.execute(sql, params);
        if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message());
    }
    void session(std::string_view id, std::string_view scope = "local_legacy") {
        exec("INSERT INTO sessions (id, local_scope) VALUES (?1, ?2)", {id, scope});
    }
    // Rows first..last; row n starts at 2n seconds and lasts 2 s.
    void rows(std::string_view session, int first, int last) {
        for (int n = first; n <= last; ++n) {
            exec("INSERT INTO segments (session_id, sequence_number, text, start_time, end_time) "
                 "VALUES (?1, ?2, 'words', ?3, ?4)",
                 {session, n, 2.0 * n, 2.0 * n + 2.0});
        }
    }
    void note(std::string_view id, std::string_view session, std::string_view tags = "[]",
              std::string_view status = "active") {
        exec("INSERT INTO meeting_notes (id, session_id, text, tags, status) VALUES (?1, ?2, 'text', ?3, ?4)",
             {id, session, tags, status});
    }
    std::string text(std::string_view sql) { return text_of(db, sql); }
    std::int64_t count(std::string_view sql) { return int_of(db, sql); }
};

}  // namespace qv::test
