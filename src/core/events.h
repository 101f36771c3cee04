// Named events from the core to the page ("capture:broken", "transcript:provisional"). The
// shell implements the sink and delivers each event to every window; subsystems only see this
// interface. The payload is the event's JSON text, already serialised by the emitter. Every
// event passes emit(), which also counts it for the memory watch's summary
// (page_event_counters.h), so no emitter counts by hand.
// Thread rule: emit() may be called from any thread. A failed delivery is the sink's concern;
// emitters never learn of it.
#pragma once

#include <string_view>

namespace qv {

class EventSink {
public:
    virtual ~EventSink() = default;
    void emit(std::string_view event, std::string_view payload_json);

protected:
    virtual void deliver(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace qv
