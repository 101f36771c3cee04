// Memory work on the meeting's hot paths (target: p95 under 2 ms each): the action-item store
// matches assignees by name among 5,000 people (LOWER(name)), every card first counts its
// duplicates among the session's 300 active cards, and the meeting tick finds the prep of a
// session continued nine times among 1,000 preps. Writes end in the file's sync: run with
// TMPDIR on a RAM disk as well to see the work apart from the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/cards.h"
#include "db/database.h"
#include "db/people.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPeople = 5000;
constexpr int kActiveCards = 300;
constexpr int kCardSessions = 50;  // history: other sessions with as many cards
constexpr int kPreps = 1000;
constexpr int kChainSteps = 9;

qv::db::Database memory_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
}

void memory_check(const qv::Status& r) {
    if (!r) throw std::runtime_error(r.error().message());
}

// Times `call` alone (the untimed `after` undoes what it added) and reports p50 / p95.
template <class Call, class After>
void memory_timed(benchmark::State& state, Call&& call, After&& after) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = call();
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000.0);
        if (!ok) return state.SkipWithError("the call failed");
        after();
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

struct PeopleFixture {
    qv::test::TempDir dir{"db-memory-bench-people"};
    qv::db::Database db = memory_open(dir.path());
    PeopleFixture() {
        memory_check(db.transaction([&]() -> qv::Status {
            for (int i = 0; i < kPeople; ++i) {
                auto r = qv::db::upsert_person(db, fmt::format("person-{}", i), fmt::format("Person Number {}", i),
                                               "Engineer", "Acme", fmt::format("session-{}", i % 300));
                if (!r) return r;
            }
            return {};
        }));
    }
};

// arg 0: a known name in other letter case, counted for a new session (lookup, update,
// read-back); arg 1: a name nobody has (a full scan, then an insert).
void BM_UpsertPersonByName(benchmark::State& state) {
    PeopleFixture f;
    const bool known = state.range(0) == 0;
    std::mt19937 engine(7);
    std::uniform_int_distribution<int> pick(0, kPeople - 1);
    int n = 0;
    std::string created;
    memory_timed(
        state,
        [&] {
            ++n;
            std::string name = known ? fmt::format("PERSON number {}", pick(engine)) : fmt::format("Newcomer {}", n);
            auto person = qv::db::upsert_person_by_name(f.db, name, fmt::format("live-{}", n));
            if (!person) return false;
            created = known ? std::string() : (*person)["id"].get<std::string>();
            return true;
        },
        [&] {
            if (!created.empty()) (void)f.db.execute("DELETE FROM people WHERE id = ?1", {created});
        });
    state.counters["people"] = kPeople;
}
BENCHMARK(BM_UpsertPersonByName)->ArgName("new_name")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct CardsFixture {
    qv::test::TempDir dir{"db-memory-bench-cards"};
    qv::db::Database db = memory_open(dir.path());
    CardsFixture() {
        memory_check(db.transaction([&]() -> qv::Status {
            for (int s = 0; s < kCardSessions; ++s) {
                std::string session = s == 0 ? "live" : fmt::format("past-{}", s);
                if (auto r = qv::db::create_session(db, session, "Weekly sync"); !r) return r;
                for (int i = 0; i < kActiveCards; ++i) {
                    auto r = qv::db::add_briefing_card(
                        db, {.id = fmt::format("{}-card-{}", session, i),
                             .session_id = session,
                             .type = "suggest",
                             .headline = fmt::format("Card {} asks about the renewal terms and the budget {}", i, s),
                             .detail = "Longer text that the page shows under the headline"});
                    if (!r) return std::unexpected(r.error());
                }
            }
            return {};
        }));
    }
};

// arg 0: a new headline, stored; arg 1: a headline that duplicates an active card.
void BM_AddBriefingCard(benchmark::State& state) {
    CardsFixture f;
    const bool duplicate = state.range(0) == 1;
    int n = 0;
    qv::db::CardAdded want = duplicate ? qv::db::CardAdded::Duplicate : qv::db::CardAdded::Stored;
    memory_timed(
        state,
        [&] {
            ++n;
            std::string headline = duplicate ? fmt::format("CARD {} asks about the renewal terms", n % kActiveCards)
                                             : fmt::format("A new point {} raised by the other side", n);
            auto added = qv::db::add_briefing_card(
                f.db, {.id = fmt::format("new-{}", n), .session_id = "live", .type = "suggest", .headline = headline});
            return added && *added == want;
        },
        [&] { (void)f.db.execute("DELETE FROM briefing_cards WHERE id = ?1", {fmt::format("new-{}", n)}); });
    state.counters["active_cards"] = kActiveCards;
}
BENCHMARK(BM_AddBriefingCard)->ArgName("duplicate")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct PrepChainFixture {
    qv::test::TempDir dir{"db-memory-bench-preps"};
    qv::db::Database db = memory_open(dir.path());
    PrepChainFixture() {
        memory_check(db.transaction([&]() -> qv::Status {
            // Other preps, each linked to a session of its own.
            for (int i = 0; i < kPreps; ++i) {
                std::string session = fmt::format("other-{}", i);
                std::string prep = fmt::format("prep-{}", i);
                if (auto r = qv::db::create_session(db, session, "Earlier meeting"); !r) return r;
                if (auto r = qv::db::create_meeting_prep(db, prep, "Earlier meeting", "Dana, Lee", "Budget", "Agree");
                    !r)
                    return r;
                if (auto r = qv::db::update_meeting_prep_field(db, prep, "session_id", session); !r) return r;
            }
            // chain-0 continues chain-1 ... continues chain-9, whose prep is the one found.
            for (int i = kChainSteps; i >= 0; --i) {
                std::string session = fmt::format("chain-{}", i);
                if (i == kChainSteps) {
                    if (auto r = qv::db::create_session(db, session, "Acme renewal"); !r) return r;
                } else if (auto r = qv::db::create_continued_session(db, fmt::format("chain-{}", i + 1), session); !r) {
                    return r;
                }
            }
            if (auto r = qv::db::create_meeting_prep(db, "chain-prep", "Acme renewal", "Dana", "Renewal", "Close it");
                !r)
                return r;
            return qv::db::update_meeting_prep_field(db, "chain-prep", "session_id",
                                                     fmt::format("chain-{}", kChainSteps));
        }));
    }
};

void BM_PrepBySessionNineStepsBack(benchmark::State& state) {
    PrepChainFixture f;
    memory_timed(
        state,
        [&] {
            auto prep = qv::db::get_meeting_prep_by_session(f.db, "chain-0");
            return prep && (*prep)["id"] == "chain-prep";
        },
        [] {});
    state.counters["preps"] = kPreps + 1;
}
BENCHMARK(BM_PrepBySessionNineStepsBack)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
