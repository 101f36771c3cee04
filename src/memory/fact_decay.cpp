// Decay, confidence floor and size cap of the fact store.
//
// Age of a fact = whole days since its reference time (last_accessed, else created_at); a time
// that does not read as "YYYY-MM-DD HH:MM:SS" counts as the caller's assumed age + 1. From 30
// days the confidence is multiplied by 0.8, from 60 days by 0.5. Using a fact in a prompt
// (touch_facts) restarts its age.
//
// Decay runs at most once per 24 hours (the last run is kept in app_settings): start-up and
// every model load call decay_and_compact, and ageing per call would let an unused fact vanish
// within a day. Calls in between apply the floor and the cap only.
//
// Every removed fact is copied to facts_archive first; a fact whose copy fails stays in
// `facts` for the next run. Each call is one transaction.
#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "db/database.h"
#include "db/state.h"
#include "memory/fact_sql.h"
#include "memory/fact_store.h"

namespace qv::memory {
namespace {

using namespace std::chrono_literals;

// Each decay run (at most one a day) takes a fifth off a fact unused for a month and half off one unused
// for two, so a stale fact sinks under the floor within a few runs; higher factors keep stale facts longer.
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kHalveFromDays = 60;
constexpr std::int64_t kShrinkFromDays = 30;
constexpr double kHalveFactor = 0.5;
constexpr double kShrinkFactor = 0.8;
constexpr auto kDecayEvery = 24h;
// Long id lists are deleted in slices: SQLite limits the parameters of one statement.
constexpr std::size_t kDeleteSlice = 500;

bool fact_decay_due(db::Database& db, SystemTime now) {
    auto last = db::get_setting(db, kLastFactDecayKey);
    if (!last) return true;
    auto at = detail::parse_fact_time(*last);
    // A clock set back would otherwise hold decay off until it caught up again.
    if (!at || *at > now) return true;
    return now - *at >= kDecayEvery;
}

struct DecayRow {
    std::string id;
    std::optional<SystemTime> reference;   // none: unreadable, aged as assumed + 1
    double confidence = 0.0;
};

std::optional<DecayRow> fact_decay_read(const db::Statement& r) {
    auto id = detail::text_col(r, 0);
    auto confidence = detail::number_col(r, 2);
    auto created_at = detail::text_col(r, 3);
    if (!id || !confidence || !created_at) return std::nullopt;
    // A last_accessed that is present but unreadable is not replaced by created_at.
    std::optional<SystemTime> reference;
    if (r.is_null(1)) {
        reference = detail::parse_fact_time(*created_at);
    } else if (auto text = detail::text_col(r, 1)) {
        reference = detail::parse_fact_time(*text);
    }
    return DecayRow{std::move(*id), reference, *confidence};
}

Status fact_decay_ages(db::Database& db, SystemTime now, std::uint32_t assumed_age_days) {
    auto rows = detail::read_kept_rows<DecayRow>(
        db, "SELECT id, last_accessed, confidence, created_at FROM facts WHERE locked = 0", {}, fact_decay_read);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        using std::chrono::seconds;
        const std::int64_t age_days =
            row.reference ? std::chrono::duration_cast<seconds>(now - *row.reference).count() / kSecondsPerDay
                          : static_cast<std::int64_t>(assumed_age_days) + 1;
        double factor = 1.0;
        if (age_days >= kHalveFromDays) {
            factor = kHalveFactor;
        } else if (age_days >= kShrinkFromDays) {
            factor = kShrinkFactor;
        } else {
            continue;
        }
        auto n = db.execute("UPDATE facts SET confidence = ?1 WHERE id = ?2", {row.confidence * factor, row.id});
        if (!n) return std::unexpected(n.error());
    }
    return {};
}

Result<std::vector<std::string>> fact_decay_ids(db::Database& db, std::string_view sql, db::Params params) {
    return detail::read_kept_rows<std::string>(db, sql, params,
                                               [](const db::Statement& r) { return detail::text_col(r, 0); });
}

// The unlocked facts worth least (importance x confidence, then oldest) beyond `max_facts`;
// locked facts count towards the size but are never chosen.
Result<std::vector<std::string>> fact_decay_over_cap(db::Database& db, std::size_t max_facts) {
    auto n = db.query_one("SELECT COUNT(*) FROM facts", {}, [](const db::Statement& r) { return r.int64(0); });
    if (!n) return std::unexpected(n.error());
    const std::int64_t total = n->value_or(0);
    if (total <= static_cast<std::int64_t>(max_facts)) return std::vector<std::string>{};
    return fact_decay_ids(db,
                          "SELECT id FROM facts WHERE locked = 0 "
                          "ORDER BY (COALESCE(importance, 0.5) * confidence) ASC, created_at ASC, rowid ASC LIMIT ?1",
                          {total - static_cast<std::int64_t>(max_facts)});
}

}  // namespace

Result<std::size_t> LocalFactStore::archive_and_delete(const std::vector<std::string>& ids) {
    std::vector<std::string> archived;
    archived.reserve(ids.size());
    for (const auto& id : ids) {
        if (detail::archive_fact(db_, id, std::nullopt)) archived.push_back(id);
    }
    if (archived.size() < ids.size())
        qv::log("[fact_store] {} facts kept: their archive copy failed", ids.size() - archived.size());
    std::size_t removed = 0;
    for (std::size_t first = 0; first < archived.size(); first += kDeleteSlice) {
        const std::size_t n = std::min(kDeleteSlice, archived.size() - first);
        std::string sql = "DELETE FROM facts WHERE id IN (?";
        for (std::size_t i = 1; i < n; ++i) sql += ",?";
        sql += ")";
        auto st = db_.prepare(sql);
        if (!st) return std::unexpected(st.error());
        for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), archived[first + i]);
        auto changed = st->run();
        if (!changed) return std::unexpected(changed.error());
        removed += static_cast<std::size_t>(*changed);
    }
    return removed;
}

Result<std::size_t> LocalFactStore::decay_and_compact(std::uint32_t assumed_age_days, std::size_t max_facts,
                                                      double floor) {
    auto lock = db_.lock();
    const SystemTime now = clock_.system_now();
    auto removed = db_.transaction(
        [&]() -> Result<std::size_t> {
            if (fact_decay_due(db_, now)) {
                if (auto aged = fact_decay_ages(db_, now, assumed_age_days); !aged)
                    return std::unexpected(aged.error());
                if (auto kept = db::set_setting(db_, kLastFactDecayKey, to_sqlite_utc(now)); !kept)
                    return std::unexpected(kept.error());
            }
            auto low = fact_decay_ids(db_, "SELECT id FROM facts WHERE locked = 0 AND confidence < ?1", {floor});
            if (!low) return std::unexpected(low.error());
            auto below_floor = archive_and_delete(*low);
            if (!below_floor) return below_floor;
            auto over = fact_decay_over_cap(db_, max_facts);
            if (!over) return std::unexpected(over.error());
            auto over_cap = archive_and_delete(*over);
            if (!over_cap) return over_cap;
            return *below_floor + *over_cap;
        },
        db::TxMode::Immediate);
    if (removed && *removed > 0) qv::log("[fact_store] decay_and_compact: removed {} facts", *removed);
    return removed;
}

Result<std::size_t> LocalFactStore::compact(std::size_t max_facts) {
    return db_.transaction(
        [&]() -> Result<std::size_t> {
            auto over = fact_decay_over_cap(db_, max_facts);
            if (!over) return std::unexpected(over.error());
            return archive_and_delete(*over);
        },
        db::TxMode::Immediate);
}

}  // namespace qv::memory
