#include "db/telemetry.h"

namespace qv::db {

namespace {

// Constant-initialised, so counters constructed during static initialisation find it ready.
constinit std::atomic<TelemetryCounter*> g_telemetry_counters{nullptr};

}  // namespace

TelemetryCounter::TelemetryCounter() {
    next_ = g_telemetry_counters.load();
    while (!g_telemetry_counters.compare_exchange_weak(next_, this)) {
    }
}

void reset_telemetry_counters() {
    for (TelemetryCounter* c = g_telemetry_counters.load(); c != nullptr; c = c->next_) c->n_.store(0);
}

}  // namespace qv::db
