/*
 * Arguments pass through two gates driven by the same table of ArgSpec rows. check_args tests the
 * incoming JSON against the rows and answers bad input with an error; afterwards the Args getters
 * fetch values through find, which throws if a body asks for something its row does not declare.
 * The getters for required keys dereference find's result without a null test, so check_args must
 * have succeeded on the same object first.
 */
#include "commands/command_body.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::commands {
namespace {

using nlohmann::json;

std::string_view arg_type_text(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Bool: return "a boolean";
        case ArgType::Int32: return "a 32-bit integer";
        case ArgType::Int64: return "a 64-bit integer";
        case ArgType::UInt64: return "a non-negative integer";
        case ArgType::Number: return "a number";
        case ArgType::StringList: return "an array of strings";
        case ArgType::Bytes: return "an array of byte values";
        case ArgType::Json: return "a JSON value";
    }
    return "a value";
}

// Judges whether a value fits the type without loss, so that the getters can convert it later
// without a range check of their own.
bool arg_type_ok(ArgType type, const json& v) {
    switch (type) {
        case ArgType::String: return v.is_string();
        case ArgType::Bool: return v.is_boolean();
        case ArgType::Int32:
            // The unsigned case has to come first, because is_number_integer is also true for
            // unsigned values. Read as signed, 18446744073709551615 would turn into -1 and pass
            // the range test below.
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
            if (v.is_number_integer()) {
                auto n = v.get<std::int64_t>();
                return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
            }
            // Numbers stored as floating point end up here, so 3.0 is refused although its value
            // is whole.
            return false;
        case ArgType::Int64:
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
            return v.is_number_integer();
        // Parsed non-negative numbers are stored as unsigned, but JSON built in code from a signed
        // int is not; the second test lets such a 5 through and still refuses -1.
        case ArgType::UInt64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
        case ArgType::Number: return v.is_number();
        case ArgType::StringList:
            if (!v.is_array()) return false;
            // An empty array passes, as there is no element to object to.
            for (const auto& e : v) {
                if (!e.is_string()) return false;
            }
            return true;
        case ArgType::Bytes:
            if (!v.is_array()) return false;
            for (const auto& e : v) {
                // 0 and 255 pass; -1, 256 and 1.0 do not. An unsigned value too large for 64-bit
                // signed reads as negative and is refused as well.
                if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255) return false;
            }
            return true;
        case ArgType::Json: return true;
    }
    return false;
}

template <class T>
std::optional<T> args_optional(const json* v) {
    return v ? std::optional<T>(v->get<T>()) : std::nullopt;
}

// A static null gives Args::value something to return by reference that outlives the call.
const json& args_null() {
    static const json null;
    return null;
}

}  // namespace

Status check_args(std::string_view command, std::span<const ArgSpec> specs, const json& args) {
    // The loop follows the declared rows, so extra keys in the call are ignored, and the first row
    // that fails decides the message.
    for (const auto& arg : specs) {
        auto it = args.find(arg.key);
        // Null counts as absent except for a Json argument, where null is a value in its own
        // right: a required string given as null is reported missing, a required Json given as
        // null is accepted.
        const bool absent = it == args.end() || (it->is_null() && arg.type != ArgType::Json);
        if (absent) {
            if (arg.optional) continue;
            return std::unexpected(Error(
                fmt::format("Invalid arguments for command {}: missing required key {}", command, arg.key),
                ErrorKind::InvalidArgument));
        }
        // Only a Json argument can still be null at this point.
        if (it->is_null() && arg.optional) continue;
        if (!arg_type_ok(arg.type, *it)) {
            return std::unexpected(Error(fmt::format("Invalid arguments for command {}: key {} must be {}", command,
                                                     arg.key, arg_type_text(arg.type)),
                                         ErrorKind::InvalidArgument));
        }
    }
    return {};
}

// Throws rather than returning an error because a mismatch with the row is a mistake in the
// program, not in the call. Reading an optional key as required is refused, since its null result
// would be dereferenced; reading a required key as optional is allowed.
const json* Args::find(std::string_view key, ArgType type, bool required) const {
    const ArgSpec* spec = nullptr;
    for (const auto& s : specs_) {
        if (s.key == key) {
            spec = &s;
            break;
        }
    }
    if (spec == nullptr || spec->type != type || (required && spec->optional))
        throw std::logic_error(fmt::format("the body reads {} as {}{}, which its row does not declare", key,
                                           arg_type_text(type), required ? " (required)" : ""));
    auto it = object_.find(key);
    // Absent and null look the same to the getters.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

// The reference points into the arguments themselves, so it must not be kept longer than they
// live.
const std::string& Args::text(std::string_view key) const {
    return find(key, ArgType::String, true)->get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
    return args_optional<std::string>(find(key, ArgType::String, false));
}

bool Args::flag(std::string_view key) const { return find(key, ArgType::Bool, true)->get<bool>(); }

std::optional<bool> Args::opt_flag(std::string_view key) const {
    return args_optional<bool>(find(key, ArgType::Bool, false));
}

std::int32_t Args::int32(std::string_view key) const { return find(key, ArgType::Int32, true)->get<std::int32_t>(); }

std::optional<std::int32_t> Args::opt_int32(std::string_view key) const {
    return args_optional<std::int32_t>(find(key, ArgType::Int32, false));
}

std::int64_t Args::int64(std::string_view key) const { return find(key, ArgType::Int64, true)->get<std::int64_t>(); }

std::optional<std::int64_t> Args::opt_int64(std::string_view key) const {
    return args_optional<std::int64_t>(find(key, ArgType::Int64, false));
}

std::uint64_t Args::uint64(std::string_view key) const {
    return find(key, ArgType::UInt64, true)->get<std::uint64_t>();
}

std::optional<std::uint64_t> Args::opt_uint64(std::string_view key) const {
    return args_optional<std::uint64_t>(find(key, ArgType::UInt64, false));
}

double Args::number(std::string_view key) const { return find(key, ArgType::Number, true)->get<double>(); }

std::optional<double> Args::opt_number(std::string_view key) const {
    return args_optional<double>(find(key, ArgType::Number, false));
}

// A missing list and an empty one both come back empty; a body that must tell them apart has to
// look at the object itself, as chat_prep does.
std::vector<std::string> Args::strings(std::string_view key) const {
    const json* v = find(key, ArgType::StringList, false);
    return v ? v->get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
    const json* v = find(key, ArgType::Bytes, false);
    return v ? v->get<std::vector<std::uint8_t>>() : std::vector<std::uint8_t>{};
}

// Never fails on a missing key: absent and null both give a reference to JSON null.
const json& Args::value(std::string_view key) const {
    const json* v = find(key, ArgType::Json, false);
    return v ? *v : args_null();
}

}  // namespace qv::commands
