/*
 * Tests a notes command's payload against its row of argument specs and turns the first mismatch
 * into an InvalidArgument error. check_notes_args settles absent and null values itself and hands
 * the others to notes_args_reason, which picks the test for the kind; the integer kinds and the
 * elements of a byte list share one range check. The helpers return the bare reason, and the outer
 * function puts the key and command around it. The payload is only looked at: nothing is converted
 * or stored.
 */
#include "commands/notes_args.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::commands {
namespace {

using nlohmann::json;

// Goes by how the value is stored, not by its size: parsed text 3 is an "integer", while 3.0 is
// "floating point" and so fails an integer kind.
std::string_view notes_args_found(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string_view notes_args_expected(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Bool: return "a boolean";
        case ArgType::Int32: return "i32";
        case ArgType::Int64: return "i64";
        case ArgType::UInt64: return "u64";
        case ArgType::Number: return "f64";
        case ArgType::StringList:
        case ArgType::Bytes: return "a sequence";
        case ArgType::Json: return "any value";
    }
    return "a value";
}

std::string notes_args_type_error(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", notes_args_found(v), expected);
}

// Called with integers only, so dump() gives plain digits: 300 in a byte list reads "invalid
// value: integer `300`, expected u8".
std::string notes_args_value_error(const json& v, std::string_view expected) {
    return fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected);
}

// The reason an integer is out of [lo, hi] or not an integer; none when it fits.
std::optional<std::string> notes_args_integer(const json& v, std::int64_t lo, std::uint64_t hi,
                                              std::string_view expected) {
    // Has to come before the signed test, because is_number_integer() is true for unsigned values
    // too: 9223372036854775808 read as an int64 would come out negative. `lo` is not needed here,
    // as no caller passes one above 0.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > hi) return notes_args_value_error(v, expected);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The cast happens only once n is known not to be negative; -1 cast to unsigned would be
        // 18446744073709551615. For a u64, where lo is 0, -1 already fails the first half.
        if (n < lo || (n >= 0 && static_cast<std::uint64_t>(n) > hi)) return notes_args_value_error(v, expected);
        return std::nullopt;
    }
    return notes_args_type_error(v, expected);
}

// What is wrong with a present, non-null value of `type`; none when it decodes.
std::optional<std::string> notes_args_reason(ArgType type, const json& v) {
    const auto expected = notes_args_expected(type);
    switch (type) {
        case ArgType::String:
            if (v.is_string()) return std::nullopt;
            return notes_args_type_error(v, expected);
        case ArgType::Bool:
            if (v.is_boolean()) return std::nullopt;
            return notes_args_type_error(v, expected);
        case ArgType::Int32:
            return notes_args_integer(v, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), expected);
        case ArgType::Int64:
            return notes_args_integer(v, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), expected);
        case ArgType::UInt64:
            return notes_args_integer(v, 0, std::numeric_limits<std::uint64_t>::max(), expected);
        case ArgType::Number:
            // An integer passes as well: 3 is as good as 3.5 here, and no range is tested.
            if (v.is_number()) return std::nullopt;
            return notes_args_type_error(v, expected);
        case ArgType::StringList:
            if (!v.is_array()) return notes_args_type_error(v, expected);
            for (const auto& e : v)
                if (!e.is_string()) return notes_args_type_error(e, "a string");
            return std::nullopt;
        case ArgType::Bytes:
            if (!v.is_array()) return notes_args_type_error(v, expected);
            // The first bad element ends the test with its own reason. [1, 300, "x"] reports 300
            // as out of range for a u8 and never gets to "x"; the error names the list's key, not
            // the position.
            for (const auto& e : v)
                if (auto bad = notes_args_integer(e, 0, 255, "u8")) return bad;
            return std::nullopt;
        case ArgType::Json: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Status check_notes_args(std::string_view command, std::span<const ArgSpec> specs, const json& payload) {
    auto fail = [&](std::string_view key, const std::string& reason) -> Status {
        return std::unexpected(Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason),
                                     ErrorKind::InvalidArgument));
    };
    // A row without keys accepts whatever was sent, since there is nothing to look up and no first
    // key to name in an error.
    if (!payload.is_object()) {
        if (specs.empty()) return {};
        const auto key = specs.front().key;
        return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     command, key));
    }
    // The loop goes over the specs, not the payload, so a key that the row does not list is
    // ignored.
    for (const auto& spec : specs) {
        auto it = payload.find(spec.key);
        if (it == payload.end()) {
            if (spec.optional) continue;
            return fail(spec.key, fmt::format("command {} missing required key {}", command, spec.key));
        }
        // Null is settled before notes_args_reason is called, because that function would report
        // it as a wrong type even for an optional key.
        if (it->is_null() && (spec.optional || spec.type == ArgType::Json)) continue;
        if (it->is_null()) return fail(spec.key, notes_args_type_error(*it, notes_args_expected(spec.type)));
        if (auto reason = notes_args_reason(spec.type, *it)) return fail(spec.key, *reason);
    }
    return {};
}

}  // namespace qv::commands
