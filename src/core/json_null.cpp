#include "core/json_null.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qv {

template <class Json, class T>
Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class Json>
Json finite_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <class Json>
Json finite_or_null(const std::optional<float>& value) {
    return value ? finite_or_null<Json>(static_cast<double>(*value)) : Json(nullptr);
}

#define QV_JSON_NULL_FOR(JSON)                                                       \
    template JSON json_or_null<JSON, std::string>(const std::optional<std::string>&); \
    template JSON json_or_null<JSON, bool>(const std::optional<bool>&);               \
    template JSON json_or_null<JSON, int>(const std::optional<int>&);                 \
    template JSON json_or_null<JSON, std::uint32_t>(const std::optional<std::uint32_t>&); \
    template JSON json_or_null<JSON, std::int64_t>(const std::optional<std::int64_t>&); \
    template JSON json_or_null<JSON, std::uint64_t>(const std::optional<std::uint64_t>&); \
    template JSON json_or_null<JSON, float>(const std::optional<float>&);             \
    template JSON json_or_null<JSON, double>(const std::optional<double>&);           \
    template JSON finite_or_null<JSON>(double);                                       \
    template JSON finite_or_null<JSON>(const std::optional<float>&);

QV_JSON_NULL_FOR(nlohmann::json)
QV_JSON_NULL_FOR(nlohmann::ordered_json)

#undef QV_JSON_NULL_FOR

}  // namespace qv
