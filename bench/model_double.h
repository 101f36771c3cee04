// Shared by the benchmarks of model-backed work: an engine attached to the model-server double,
// which answers every chat at once with one reply, and the p95 statistic of repeated runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "llm/shared_engine.h"
#include "support/fake_llm_server.h"

namespace qv::bench {

struct DoubleEngine {
    test::FakeLlmServer srv;
    llm::SharedLlmEngine engine;
    explicit DoubleEngine(std::string_view reply) {
        srv.answer_probes();
        srv.set_fallback({.body = test::chat_reply(reply)});
        engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
        engine.is_ready();   // the /props read of the first check, untimed
    }
};

inline double p95(const std::vector<double>& v) {
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(std::ceil(0.95 * sorted.size())) - 1];
}

}  // namespace qv::bench
