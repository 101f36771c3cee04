// The error type of every fallible operation: a message (the text that reaches the page
// unchanged) plus the context each layer added on the way out, and a coarse kind that the
// IPC bridge maps to a status. Values; freely copied.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv {

enum class ErrorKind {
    Generic,
    InvalidArgument,
    NotFound,
    Forbidden,
    Busy,
    Timeout,
    Cancelled,
    Io,
    Unavailable,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic, int code = 0)
        : message_(std::move(message)), kind_(kind), code_(code) {}

    // The original text, as the page sees it ("Session not found: <id>").
    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    // A subsystem code where one exists (SQLite result code, errno); 0 otherwise.
    int code() const { return code_; }
    // Outermost first: {"start session", "open database"}.
    const std::vector<std::string>& contexts() const { return contexts_; }

    // Returns the error with what this layer was doing prepended to the chain.
    Error context(std::string what) const& {
        Error e = *this;
        e.contexts_.insert(e.contexts_.begin(), std::move(what));
        return e;
    }
    Error context(std::string what) && {
        contexts_.insert(contexts_.begin(), std::move(what));
        return std::move(*this);
    }

    // "start session: open database: unable to open database file", for log lines.
    std::string describe() const;

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Generic;
    int code_ = 0;
    std::vector<std::string> contexts_;
};

// A class rather than an alias so that it can be [[nodiscard]]: a result dropped on the floor
// is a failure nobody hears of. Everything else is std::expected's own.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    // Not `using Base::operator=`: with it `result = {}` would be ambiguous between the two
    // classes' copy assignments.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_assignable_v<Base&, U &&>)
    Result& operator=(U&& other) {
        Base::operator=(std::forward<U>(other));
        return *this;
    }
    // What a std::expected-typed expression hands over (a callee's value, a monadic step).
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
    return std::unexpected(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// This layer's words around a cause ("Failed to add note: {}"), keeping the cause's kind: a row
// that is not there still answers as not found.
template <class... Args>
std::unexpected<Error> failf_as(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...), cause.kind()));
}

}  // namespace qv
