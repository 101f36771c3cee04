// An event sink that keeps every event the core emits, in order, for tests to read back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"

namespace qv::test {

class RecordedEvents final : public EventSink {
public:
    void deliver(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    // (name, payload) of the events with this name, in emit order.
    std::vector<std::pair<std::string, std::string>> named(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events_)
            if (e.first == event) out.push_back(e);
        return out;
    }
    // The payloads of the events with this name, in emit order.
    std::vector<std::string> payloads(std::string_view event) const {
        std::vector<std::string> out;
        for (auto& e : named(event)) out.push_back(std::move(e.second));
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace qv::test
