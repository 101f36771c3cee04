// The account's secret store in memory, for tests that must not touch a keyring: names map to
// values, and chosen names can be made to fail their reads or stores with the keyring's words.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memory/account_secrets.h"

namespace qv::test {

class FakeSecrets final : public memory::AccountSecrets {
public:
    // Read and written by the test only while no other thread uses the store.
    std::map<std::string, std::string> names;
    std::set<std::string> failing_reads, failing_stores;

    Result<std::optional<std::string>> read(std::string_view name) override {
        std::lock_guard lock(mutex_);
        if (failing_reads.contains(std::string(name))) return fail("Keyring error: read refused");
        auto it = names.find(std::string(name));
        if (it == names.end() || it->second.empty()) return std::optional<std::string>{};
        return std::optional(it->second);
    }
    Status store(std::string_view name, std::string_view value) override {
        std::lock_guard lock(mutex_);
        if (failing_stores.contains(std::string(name))) return fail("Keyring error: write refused");
        names[std::string(name)] = std::string(value);
        return {};
    }
    Status remove(std::string_view name) override {
        std::lock_guard lock(mutex_);
        names.erase(std::string(name));
        return {};
    }

private:
    std::mutex mutex_;
};

}  // namespace qv::test
