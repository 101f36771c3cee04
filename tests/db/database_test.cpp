#include "db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "db/local_scope.h"
#include "db/wal_checkpointer.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

using namespace std::chrono_literals;

struct DbTest : ::testing::Test {
    test::TempDir dir{"db"};
    Database db = test::open_db(dir.path());

    void make_table() { ASSERT_TRUE(db.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")); }
    std::int64_t count_t() { return test::int_of(db, "SELECT COUNT(*) FROM t"); }
};

TEST_F(DbTest, OpenCreatesTheFileWithWalBusyTimeoutAndForeignKeys) {
    EXPECT_EQ(db.path(), dir.path() / "listener.db");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "listener.db"));
    // A second connection too: the library's own default for foreign keys is off.
    Database second = test::open_db(dir.path());
    for (Database* h : {&db, &second}) {
        EXPECT_EQ(test::text_of(*h, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(test::int_of(*h, "PRAGMA busy_timeout"), kBusyTimeoutMs);
        EXPECT_EQ(test::int_of(*h, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(test::int_of(*h, "PRAGMA synchronous"), 1);   // NORMAL: the log syncs at checkpoints
        EXPECT_EQ(test::int_of(*h, "PRAGMA wal_autocheckpoint"), 0);   // a commit never checkpoints
    }
}

// Commits leave checkpoints to the background: after a burst of writes the log is copied back,
// and the next commit starts it again from its head instead of making it longer.
TEST_F(DbTest, TheLogIsCheckpointedInTheBackgroundAndReused) {
    make_table();
    auto checkpointer = detail::WalCheckpointer::for_file(db.path());
    // Counted before the burst: on a fast file system the round the burst asks for can end before
    // the test looks, and the commit after it starts the log from its head, too short to ask again.
    const auto before = checkpointer->complete_checkpoints();
    // One commit: a burst of commits could have its log copied and started again half-way, and
    // the shorter log it leaves asks for no round.
    const std::string blob(3000, 'x');
    ASSERT_TRUE(db.transaction([&]() -> Status {
        for (int i = 0; i < 1200; ++i)
            if (auto r = db.execute("INSERT INTO t (v) VALUES (?1)", {blob}); !r) return std::unexpected(r.error());
        return {};
    }));
    EXPECT_GT(std::filesystem::file_size(db.path().string() + "-wal"),
              std::uintmax_t{detail::WalCheckpointer::kCheckpointPages} * 4096);
    // Each commit while the log is long asks again; one round finds it all copied. The next
    // commit waits for the round it asked for, so commits never follow each other through one.
    ASSERT_TRUE(test::wait_until(
        [&] {
            if (checkpointer->complete_checkpoints() > before) return true;
            (void)db.execute("INSERT INTO t (v) VALUES (1)");
            return test::wait_until([&] { return checkpointer->complete_checkpoints() > before; },
                                    std::chrono::seconds(1));
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (2)"));
    // Frames now in the log (the second column); this checkpoint runs on the test's connection.
    auto frames = db.query("PRAGMA wal_checkpoint(PASSIVE)", {}, [](const Statement& st) { return st.int64(1); });
    ASSERT_TRUE(frames && frames->size() == 1u);
    EXPECT_LT(frames->front(), 50);
}

TEST(DbOpen, FailuresReturnTheEngineError) {
    test::TempDir dir("db");
    {
        std::ofstream(dir / "plain-file") << "not a folder";
        auto r = Database::open(dir / "plain-file" / "data");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unable to open database file");
        EXPECT_EQ(primary_code(r.error()), 14);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    }
    {
        std::filesystem::create_directory(dir / "garbage");
        std::ofstream(dir / "garbage" / "listener.db") << std::string(8192, 'x');
        auto r = Database::open(dir / "garbage");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "file is not a database");
        EXPECT_EQ(primary_code(r.error()), 26);
    }
}

TEST_F(DbTest, ParametersRoundTripEveryStorageClass) {
    make_table();
    const std::string bytes("\x00\x01\xff", 3);
    std::optional<std::string> none;
    std::optional<double> half = 0.5;
    struct Case {
        Param in;
        ColumnType type;
        std::string text;
    };
    const Case cases[] = {
        {42, ColumnType::Integer, "42"},
        {true, ColumnType::Integer, "1"},
        {std::int64_t{1} << 40, ColumnType::Integer, "1099511627776"},
        {2.25, ColumnType::Real, "2.25"},
        {half, ColumnType::Real, "0.5"},
        {"it's; DROP TABLE t", ColumnType::Text, "it's; DROP TABLE t"},
        {std::string("caf\xC3\xA9"), ColumnType::Text, "caf\xC3\xA9"},
        {as_blob(bytes), ColumnType::Blob, bytes},
        {as_blob(""), ColumnType::Blob, ""},
        {nullptr, ColumnType::Null, ""},
        {none, ColumnType::Null, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(db.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {static_cast<int>(i), cases[i].in}));
        auto got = db.query_one("SELECT v FROM t WHERE id = ?1", {static_cast<int>(i)}, [](const Statement& row) {
            return std::pair(row.column_type(0), row.column_type(0) == ColumnType::Blob ? row.blob(0) : row.text(0));
        });
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->first, cases[i].type);
        EXPECT_EQ((*got)->second, cases[i].text);
    }
    EXPECT_EQ(count_t(), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(DbTest, StrictReadsRefuseOtherStorageClasses) {
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (i, r, s, b, n, big)"));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (7, 1.5, 'x', ?1, NULL, 5000000000)", {as_blob("ab")}));
    auto st = db.prepare("SELECT i, r, s, b, n, big FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->get<std::int64_t>(0).value(), 7);
    EXPECT_EQ(st->get<bool>(0).value(), true);
    EXPECT_EQ(st->get<double>(0).value(), 7.0);   // an integer widens to a real
    EXPECT_EQ(st->get<double>(1).value(), 1.5);
    EXPECT_EQ(st->get<std::string>(2).value(), "x");
    EXPECT_EQ(st->get<Blob>(3).value().bytes, "ab");
    EXPECT_EQ(st->get<std::optional<std::string>>(4).value(), std::nullopt);
    EXPECT_EQ(st->get<std::optional<std::int64_t>>(0).value(), 7);
    EXPECT_EQ(st->get<std::int64_t>(5).value(), 5000000000);

    auto text_of_int = st->get<std::string>(0);
    ASSERT_FALSE(text_of_int);
    EXPECT_EQ(text_of_int.error().message(), "column 0 (i): expected TEXT, found INTEGER");
    EXPECT_EQ(primary_code(text_of_int.error()), kSqliteMismatch);
    EXPECT_EQ(st->get<std::int64_t>(4).error().message(), "column 4 (n): expected INTEGER, found NULL");
    EXPECT_EQ(st->get<std::int64_t>(1).error().message(), "column 1 (r): expected INTEGER, found REAL");
    EXPECT_EQ(st->get<Blob>(2).error().message(), "column 2 (s): expected BLOB, found TEXT");
    EXPECT_EQ(st->get<double>(2).error().message(), "column 2 (s): expected REAL, found TEXT");
    EXPECT_EQ(st->get<std::int32_t>(5).error().message(), "column 5 (big): integer 5000000000 out of range");
    EXPECT_EQ(st->get<std::optional<std::string>>(0).error().message(), "column 0 (i): expected TEXT, found INTEGER");
}

TEST_F(DbTest, StatementErrorsCarryTheEngineMessage) {
    make_table();
    auto bad_sql = db.prepare("SELEC 1");
    ASSERT_FALSE(bad_sql);
    EXPECT_EQ(bad_sql.error().message(), "near \"SELEC\": syntax error");

    auto st = db.prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    st->bind(3, 1);   // no ?3: reported by the step, not lost
    auto r = st->step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "column index out of range");
    st->reset();
    st->bind_all({1, "a"});
    EXPECT_EQ(st->run().value(), 1);

    auto dup = db.execute("INSERT INTO t (id, v) VALUES (1, 'again')");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.id");
    EXPECT_EQ(primary_code(dup.error()), kSqliteConstraint);

    auto mapped = db.query("SELECT v FROM t", {}, [](const Statement& row) { return row.get<std::int64_t>(0); });
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(), "column 0 (v): expected INTEGER, found TEXT");
}

TEST_F(DbTest, TransactionsCommitOrRollBackAsAWhole) {
    make_table();
    auto ok = db.transaction([&]() -> Result<int> {
        if (!db.execute("INSERT INTO t (id) VALUES (1)")) return fail("insert");
        return 7;
    });
    EXPECT_EQ(ok.value(), 7);

    auto failed = db.transaction([&]() -> Status {
        if (auto r = db.execute("INSERT INTO t (id) VALUES (2)"); !r) return std::unexpected(r.error());
        auto dup = db.execute("INSERT INTO t (id) VALUES (1)");
        if (!dup) return std::unexpected(dup.error());
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: t.id");

    EXPECT_THROW((void)db.transaction([&]() -> Status {
        (void)db.execute("INSERT INTO t (id) VALUES (3)");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(test::texts(db, "SELECT id FROM t ORDER BY id"), std::vector<std::string>{"1"});

    // Nested: an inner failure undoes only the inner work; the outer commit keeps the rest.
    auto outer = db.transaction([&]() -> Status {
        (void)db.execute("INSERT INTO t (id) VALUES (10)");
        auto inner = db.transaction([&]() -> Status {
            (void)db.execute("INSERT INTO t (id) VALUES (11)");
            return fail("inner failed");
        });
        EXPECT_FALSE(inner);
        auto inner_ok = db.transaction([&]() -> Status {
            (void)db.execute("INSERT INTO t (id) VALUES (12)");
            return {};
        });
        EXPECT_TRUE(inner_ok);
        return {};
    });
    ASSERT_TRUE(outer);
    // An outer failure undoes committed inner savepoints too.
    auto outer_fails = db.transaction([&]() -> Status {
        auto inner = db.transaction([&]() -> Result<int> { return db.execute("INSERT INTO t (id) VALUES (20)"); });
        EXPECT_TRUE(inner);
        return fail("outer failed");
    });
    EXPECT_FALSE(outer_fails);
    Database other = test::open_db(dir.path());
    EXPECT_EQ(test::texts(other, "SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "10", "12"}));
}

TEST_F(DbTest, InjectedFaultFailsTheMatchingStatementOnce) {
    make_table();
    db.inject_fault({.sql_contains = "INSERT INTO t", .skip = 1});
    EXPECT_TRUE(db.execute("INSERT INTO t (id) VALUES (1)"));
    EXPECT_TRUE(db.execute("UPDATE t SET v = 1"));   // does not match
    auto r = db.execute("INSERT INTO t (id) VALUES (2)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk I/O error");
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(db.fault_pending());
    EXPECT_TRUE(db.execute("INSERT INTO t (id) VALUES (2)"));
    EXPECT_EQ(count_t(), 2);
}

// The fault loop later operations use: fail the 1st, 2nd, ... statement of an operation until
// it succeeds; after every failure the data must be as before.
TEST_F(DbTest, FaultLoopOverATransactionNeverLeavesHalfAWrite) {
    ASSERT_TRUE(db.execute_batch("CREATE TABLE acct (id INTEGER PRIMARY KEY, amount INTEGER);"
                                 "INSERT INTO acct VALUES (1, 100), (2, 0);"));
    auto move_money = [&]() -> Status {
        return db.transaction([&]() -> Status {
            for (auto sql : {"UPDATE acct SET amount = amount - 30 WHERE id = 1",
                             "UPDATE acct SET amount = amount + 30 WHERE id = 2"}) {
                if (auto r = db.execute(sql); !r) return std::unexpected(r.error());
            }
            return {};
        });
    };
    int failures = 0;
    for (int n = 0;; ++n) {
        db.inject_fault({.skip = n});
        auto r = move_money();
        if (r) break;
        ++failures;
        EXPECT_EQ(test::texts(db, "SELECT amount FROM acct ORDER BY id"), (std::vector<std::string>{"100", "0"}))
            << "after failing statement " << n;
    }
    db.clear_fault();
    EXPECT_EQ(failures, 4);   // BEGIN, two updates, COMMIT
    EXPECT_EQ(test::texts(db, "SELECT amount FROM acct ORDER BY id"), (std::vector<std::string>{"70", "30"}));
}

TEST_F(DbTest, NestedOperationsOnOneThreadDoNotDeadlock) {
    make_table();
    auto guard = db.conn_for_embeddings();
    auto r = db.transaction([&]() -> Result<std::string> {
        if (!db.execute("INSERT INTO t (id) VALUES (1)")) return fail("insert");
        auto st = db.prepare("SELECT id FROM t");   // a live statement holds the lock too
        if (!st || !st->step()) return fail("select");
        return db.current_local_scope();
    });
    EXPECT_EQ(r.value(), "local_legacy");
    EXPECT_EQ(count_t(), 1);
}

// A dropped statement is kept and handed out again for the same text: it must come back
// rewound, with no old bindings, and the same text must still open twice when nested.
TEST_F(DbTest, ReusedStatementsStartAfreshAndNestedUsesOfOneTextWork) {
    make_table();
    const char* insert = "INSERT INTO t (id, v) VALUES (?1, ?2)";
    ASSERT_TRUE(db.execute(insert, {1, "a"}));
    {
        auto st = db.prepare(insert);
        ASSERT_TRUE(st);
        st->bind(1, 2);   // ?2 left unbound: NULL, not the "a" of the last use
        EXPECT_EQ(st->run().value(), 1);
    }
    EXPECT_EQ(test::int_of(db, "SELECT COUNT(*) FROM t WHERE id = 2 AND v IS NULL"), 1);

    const char* all = "SELECT id FROM t ORDER BY id";
    {
        auto half_read = db.prepare(all);   // dropped mid-read: its read must end
        ASSERT_TRUE(half_read && half_read->step().value());
    }
    auto other = test::open_db(dir.path());
    ASSERT_TRUE(other.execute(insert, {3, "c"}));
    EXPECT_EQ(count_t(), 3) << "a statement dropped mid-read kept its old view of the file";

    std::vector<std::int64_t> pairs;
    auto outer = db.query(all, {}, [&](const Statement& row) -> Result<std::int64_t> {
        auto inner = db.query(all, {}, [](const Statement& r) { return r.int64(0); });
        if (!inner) return std::unexpected(inner.error());
        pairs.push_back(static_cast<std::int64_t>(inner->size()));
        return row.int64(0);
    });
    ASSERT_TRUE(outer) << outer.error().message();
    EXPECT_EQ(*outer, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(pairs, (std::vector<std::int64_t>{3, 3, 3}));

    // A failed run leaves nothing behind for the next user of the text.
    auto dup = db.execute(insert, {1, "again"});
    ASSERT_FALSE(dup);
    EXPECT_EQ(db.execute(insert, {4, "d"}).value(), 1);
    EXPECT_EQ(count_t(), 4);
}

TEST_F(DbTest, AnotherThreadWaitsForTheHandle) {
    make_table();
    std::atomic<bool> done{false};
    std::jthread other;
    {
        auto guard = db.lock();
        other = std::jthread([&] {
            (void)db.execute("INSERT INTO t (id) VALUES (2)");
            done = true;
        });
        ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (1)"));
        EXPECT_FALSE(done);   // cannot have run: the guard is held
        EXPECT_EQ(count_t(), 1);
    }
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
    EXPECT_EQ(count_t(), 2);
}

TEST_F(DbTest, SecondHandleWaitsForTheWriteLock) {
    make_table();
    Database writer = test::open_db(dir.path());
    std::atomic<bool> holding{false}, waiting{false};
    std::jthread holder([&] {
        (void)writer.transaction([&]() -> Status {
            (void)writer.execute("INSERT INTO t (id) VALUES (1)");
            holding = true;
            test::wait_until([&] { return waiting.load(); });
            std::this_thread::sleep_for(300ms);   // keep the lock while the other handle waits
            return {};
        });
    });
    ASSERT_TRUE(test::wait_until([&] { return holding.load(); }));
    waiting = true;
    auto r = db.execute("INSERT INTO t (id) VALUES (2)");
    EXPECT_TRUE(r) << r.error().message();
    holder.join();
    EXPECT_EQ(count_t(), 2);
}

TEST_F(DbTest, SecondHandleFailsBusyAfterTheTimeout) {
    make_table();
    Database writer = test::open_db(dir.path());
    auto held = writer.transaction([&]() -> Status {
        (void)writer.execute("INSERT INTO t (id) VALUES (1)");
        auto start = std::chrono::steady_clock::now();
        auto r = db.execute("INSERT INTO t (id) VALUES (2)");
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
            EXPECT_EQ(r.error().message(), "database is locked");
        }
        EXPECT_GE(waited, 4500ms);   // it waited for the lock rather than failing at once
        return {};
    });
    EXPECT_TRUE(held);
    EXPECT_EQ(count_t(), 1);
}

}  // namespace
}  // namespace qv::db
