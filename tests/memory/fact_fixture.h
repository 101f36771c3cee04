// A fact store over a real listener.db in a fresh folder, with a hand-driven clock, and rows
// written directly so a test can set any column (ages, locks, NULLs) the writes never produce.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/time.h"
#include "db/database.h"
#include "db_test_support.h"
#include "memory/fact_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::memory::test {

inline constexpr auto kDay = std::chrono::hours(24);

// Columns of a fact row written as it stands; absent optionals are NULL. Times are given as
// an age before the clock's "now", or as raw text.
struct Row {
    std::string id;
    std::string entity;
    std::string attribute = "attr";
    std::string value = "value";
    std::optional<double> confidence = 0.5;
    bool locked = false;
    std::optional<double> importance = 0.5;
    std::optional<std::string> source;
    std::optional<std::string> parent;
    std::optional<std::chrono::seconds> created_ago = std::chrono::hours(24 * 7);
    std::optional<std::chrono::seconds> accessed_ago;
    std::optional<std::string> last_accessed_text;   // wins over accessed_ago
    std::int64_t access_count = 0;
};

struct FactTest : ::testing::Test {
    qv::test::TempDir dir{"memory-facts"};
    db::Database db = qv::test::open_db(dir.path());
    ManualClock clock;
    LocalFactStore facts{db, clock};
    qv::test::LogCapture log{true};

    std::string ago(std::chrono::seconds d) const { return to_sqlite_utc(clock.system_now() - d); }

    void put(const Row& r) {
        std::optional<std::string> created = r.created_ago ? std::optional(ago(*r.created_ago)) : std::nullopt;
        std::optional<std::string> accessed =
            r.last_accessed_text ? r.last_accessed_text
                                 : (r.accessed_ago ? std::optional(ago(*r.accessed_ago)) : std::nullopt);
        ASSERT_TRUE(db.execute("INSERT INTO facts (id, entity, attribute, value, confidence, locked, importance, "
                               "source, parent_entity, created_at, last_accessed, access_count) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                               {r.id, r.entity, r.attribute, r.value, r.confidence, r.locked, r.importance, r.source,
                                r.parent, created, accessed, r.access_count}))
            << r.id;
    }

    std::string col(std::string_view column, std::string_view id) {
        return qv::test::text_of(db, fmt::format("SELECT {} FROM facts WHERE id = '{}'", column, id));
    }
    double confidence(std::string_view id) {
        return db.query_one("SELECT confidence FROM facts WHERE id = ?1", {id},
                            [](const db::Statement& r) { return r.real(0); })
            .value()
            .value_or(-1.0);
    }
    std::int64_t archived(std::string_view where = "1") { return qv::test::count_rows(db, "facts_archive", where); }
    std::int64_t rows(std::string_view where = "1") { return qv::test::count_rows(db, "facts", where); }
};

}  // namespace qv::memory::test
