// For a write the caller goes on without: the failure is logged instead of dropped.
//   log_if_failed(db::dismiss_card(db, id), "[cards] Dismissing card");
//   // logs "[cards] Dismissing card failed: <error>"
#pragma once

#include <expected>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace qv {

// True when the write succeeded.
template <class T>
bool log_if_failed(const std::expected<T, Error>& result, std::string_view what) {
    if (result) return true;
    log("{} failed: {}", what, result.error().describe());
    return false;
}

}  // namespace qv
