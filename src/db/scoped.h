// Operations on rows of the active local scope: the scope is read once at the start, under the
// handle's lock, and a failed read is the operation's error (never a fall-back to the legacy
// scope). Included only by src/db/*.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/database.h"

namespace qv::db::detail {

// fn(scope) under the lock; fn returns a Result or Status.
template <class F>
auto with_active_scope(Database& db, F&& fn) -> std::invoke_result_t<F&, const std::string&> {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    return fn(*scope);
}

// One statement with `params` bound as ?1.. and the active scope after them; the rows changed.
template <class... P>
Result<std::uint64_t> execute_in_scope(Database& db, std::string_view sql, const P&... params) {
    return with_active_scope(db, [&](const std::string& scope) -> Result<std::uint64_t> {
        auto r = db.execute(sql, {Param(params)..., Param(scope)});
        if (!r) return std::unexpected(r.error());
        return static_cast<std::uint64_t>(*r);
    });
}

}  // namespace qv::db::detail
