// Column values as JSON for the records the page reads: none as null, and a float that is not
// finite as null (JSON has no NaN or infinity). Json is nlohmann::json (keys sorted) or
// nlohmann::ordered_json (field order). Included only by src/db/*.cpp.
#pragma once

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace qv::db::detail {

template <class Json>
Json json_finite_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

template <class Json, class T>
Json json_or_null(const std::optional<T>& v) {
    if (!v) return Json(nullptr);
    if constexpr (std::is_floating_point_v<T>) {
        return json_finite_or_null<Json>(*v);
    } else {
        return Json(*v);
    }
}

}  // namespace qv::db::detail
