// What the command bodies are handed, found by type. A body's first parameter names the one
// service it uses (`db::Database&`, `const llm::LlmHost&`, `shell::Shell&`, or a small record
// such as `const PermissionProbes&`); the composition root (src/main) adds the program's parts
// and records, a test adds its own doubles instead. A row of the command table names its body
// with `body<fn>`; at registration the body is bound to its service, and a body whose service
// is missing stays unregistered (its command keeps answering "Command not implemented yet").
//
//   CommandServices services;
//   services.add(state.db).add(state.llm_host).keep(PermissionProbes{});
//   // in the table: {"get_sessions", kNone, body<commands::get_sessions>}
//   // in a group:   Result<Json> get_sessions(db::Database& db, const Args& args);
//
// Thread rule: filled before registration, read-only afterwards.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_body.h"

namespace qv::commands {

class CommandServices {
public:
    // A part of the program that outlives every call; bodies use it by reference. Adding a
    // service of a type already present replaces it.
    template <class T>
    CommandServices& add(T& part) {
        using Bare = std::remove_const_t<T>;
        put(key<Bare>(), std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<Bare*>(&part)));
        return *this;
    }
    // A record the bodies that use it keep alive between them.
    template <class T>
    CommandServices& keep(T record) {
        put(key<T>(), std::make_shared<T>(std::move(record)));
        return *this;
    }
    // The service of type T (const or not); null when none was added.
    template <class T>
    std::shared_ptr<T> find() const {
        return std::static_pointer_cast<T>(get(key<std::remove_const_t<T>>()));
    }

private:
    // One address per type, the same in every translation unit.
    template <class T>
    static const void* key() {
        static const char tag = 0;
        return &tag;
    }
    void put(const void* key, std::shared_ptr<void> service) {
        for (auto& [k, s] : services_) {
            if (k == key) {
                s = std::move(service);
                return;
            }
        }
        services_.emplace_back(key, std::move(service));
    }
    std::shared_ptr<void> get(const void* key) const {
        for (const auto& [k, s] : services_)
            if (k == key) return s;
        return nullptr;
    }

    std::vector<std::pair<const void*, std::shared_ptr<void>>> services_;
};

// A row's way to its body: binds the body to its service, or answers an empty body when the
// service is missing.
using BodyBinder = CommandBody (*)(const CommandServices& services);

template <class F>
struct BodyService;
template <class S>
struct BodyService<Result<Json> (*)(S&, const Args&)> {
    using type = S;
};
template <>
struct BodyService<Result<Json> (*)(const Args&)> {
    using type = void;
};

template <auto Fn>
CommandBody bind_body(const CommandServices& services) {
    using Service = typename BodyService<decltype(Fn)>::type;
    if constexpr (std::is_void_v<Service>) {
        return [](const Args& args) { return Fn(args); };
    } else {
        auto service = services.find<Service>();
        if (!service) return {};
        return [service = std::move(service)](const Args& args) { return Fn(*service, args); };
    }
}

// `body<get_sessions>` in a row of the command table.
template <auto Fn>
inline constexpr BodyBinder body = &bind_body<Fn>;

}  // namespace qv::commands
