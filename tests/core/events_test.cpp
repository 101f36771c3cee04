/*
 * Checks that emitting a page event raises the right counter by the right amount. Each case sends
 * one event through a sink that only counts deliveries, and compares the shared counters from
 * before and after.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/page_event_counters.h"

namespace qv {
namespace {

// A sink that keeps nothing: only the counting of emit() is under test.
class CountedSink final : public EventSink {
public:
    int delivered = 0;

protected:
    // Called through emit(), so the count shows that the event was sent on and not merely tallied.
    void deliver(std::string_view, std::string_view) override { ++delivered; }
};

// The order here must match the added column of CountCase, since the two are compared by index.
std::array<std::uint64_t, 4> page_event_counts() {
    return {page_events::EMIT_TRANSCRIPT_SEGMENT.load(), page_events::EMIT_TRANSCRIPT_RELABELED.load(),
            page_events::EMIT_TRANSCRIPT_CORRECTED.load(), page_events::EMIT_CHAT_TOKEN.load()};
}

struct CountCase {
    const char* name;
    std::string event;
    std::string payload;
    std::array<std::uint64_t, 4> added;   // segment, relabeled, corrected, chat_token
};
class PageEventCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(PageEventCounts, EachSentEventCountsOnceWhereItIsSent) {
    const auto& c = GetParam();
    CountedSink sink;
    // The counters are global and keep what earlier cases added, so only the difference is
    // checked.
    const auto before = page_event_counts();
    sink.emit(c.event, c.payload);
    const auto after = page_event_counts();
    EXPECT_EQ(sink.delivered, 1);
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i] - before[i], c.added[i]) << i;
}

// A split counts once for each child row, so three children add 3 to the segment counter and an
// empty list adds nothing. A payload that can't be parsed also adds nothing but is still
// delivered. Names must match in full: "transcript:segments" counts nowhere.
INSTANTIATE_TEST_SUITE_P(
    Events, PageEventCounts,
    ::testing::Values(CountCase{"segment", "transcript:segment", R"({"id":1})", {1, 0, 0, 0}},
                      CountCase{"split_counts_its_rows", "transcript:split",
                                R"({"session_id":"s","children":[{"id":1},{"id":2},{"id":3}]})", {3, 0, 0, 0}},
                      CountCase{"split_without_rows", "transcript:split", R"({"children":[]})", {0, 0, 0, 0}},
                      CountCase{"unreadable_split", "transcript:split", "{not json", {0, 0, 0, 0}},
                      CountCase{"relabeled", "transcript:relabeled", "3", {0, 1, 0, 0}},
                      CountCase{"corrected", "transcript:corrected", R"({"session_id":"s"})", {0, 0, 1, 0}},
                      CountCase{"chat_token", "chat:token", R"({"text":"Hi"})", {0, 0, 0, 1}},
                      CountCase{"other_events_count_nowhere", "cards-updated", "{}", {0, 0, 0, 0}},
                      CountCase{"names_are_exact", "transcript:segments", "{}", {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
