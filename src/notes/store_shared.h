// Statements the store's operations share across its files (notes/store.cpp for blocks and
// pages, notes/store_proposals.cpp for proposals, and the document, folder and page modules).
// Not for use outside the notes store: each takes the active scope its caller already read,
// inside the caller's transaction.
//
// Thread rule: the caller's Database on the caller's thread, under its lock.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "db/database.h"

namespace qv::notes::store::shared {

// Sets the page's `updated_at` to now when it is in the scope.
Status touch_page(db::Database& db, std::string_view scope, std::string_view page_id);

// The position after the page's last block (1 for an empty page or one out of scope); 1 when
// the query fails, since a misplaced block is better than a lost one.
double next_sort_order(db::Database& db, std::string_view scope, std::string_view page_id);

// The columns of a new block that differ between writers.
struct NewBlock {
    std::string_view id;
    std::string_view page_id;
    std::string_view kind;
    std::string_view content;
    std::string_view semantic_json;
    std::string_view ai_context_json;
    double sort_order = 1.0;
    bool user_owned = true;
    std::string_view created_by;
};
// Inserts the block only when its page is in the scope; the number of rows written (0 or 1).
Result<int> insert_block(db::Database& db, std::string_view scope, const NewBlock& block);

// `fn(scope)` (the active scope) in one immediate transaction under the handle's lock; `fn`
// returns Status or Result<T>.
template <class F>
auto scoped_write(db::Database& db, F&& fn) {
    auto guard = db.lock();
    return db.transaction(
        [&]() -> std::invoke_result_t<F&, const std::string&> {
            auto scope = db.current_local_scope();
            if (!scope) return std::unexpected(scope.error());
            return fn(*scope);
        },
        db::TxMode::Immediate);
}

}  // namespace qv::notes::store::shared
