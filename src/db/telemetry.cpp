#include "db/telemetry.h"

#include "core/log.h"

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

void log_read_telemetry(std::string_view caller, std::string_view session_id, std::string_view window_req,
                        std::size_t rows, std::size_t text_bytes, std::int64_t elapsed_ms) {
    qv::log("[db-telemetry] caller={} session={} window_req={} window_act={} count={} ~{}KB {}ms", caller,
            short_session_id(session_id), window_req, rows, rows, text_bytes / 1024, elapsed_ms);
}

}  // namespace qv::db
