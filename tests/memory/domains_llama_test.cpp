// Knowledge domains against the real llama-server on the generated tiny GGUF: the briefing
// request and the merge questions go over the real API, whatever noise the model writes.
#include <gtest/gtest.h>

#include "domain_fixture.h"
#include "llm/tiny_llama.h"
#include "support/temp_dir.h"

namespace qv::memory::test {
namespace {

struct DomainsLlama : FactTest {
    qv::test::ScopedHome home{dir.path()};
    llm::SharedLlmEngine engine;

    void SetUp() override {
        qv::test::reset_lanes();
        ASSERT_TRUE(qv::test::load_tiny_llama(engine, log));
    }
};

TEST_F(DomainsLlama, TheStoredBriefingIsTheReplyAndTheIdleRunCompletes) {
    put({.id = "f1", .entity = "acme_corp", .attribute = "founded", .value = "2019", .importance = 0.9});
    put({.id = "f2", .entity = "acme_corp", .attribute = "hq", .value = "Berlin", .importance = 0.8});
    put({.id = "f3", .entity = "acme_crop", .attribute = "ceo", .value = "Dana"});
    auto pack = domains::build_entity_domain(db, engine, "acme_corp");
    ASSERT_TRUE(pack && *pack) << (pack ? "no pack" : pack.error().describe());
    EXPECT_EQ(log.lines_starting("[llm] Chat: content=").size(), 1u) << "one briefing request";
    EXPECT_NE((*pack)->briefing_text, "acme corp: founded = 2019; hq = Berlin");
    EXPECT_EQ(qv::test::text_of(db, "SELECT briefing_text FROM domain_index WHERE entity = 'acme_corp'"),
              (*pack)->briefing_text);
    EXPECT_TRUE(log.contains("[domains] Built entity domain: acme_corp (2 facts)"));

    auto summary = domains::run_idle_intelligence(db, engine);
    ASSERT_TRUE(summary) << summary.error().describe();
    EXPECT_EQ(log.lines_starting("[llm] Chat: content=").size(), 2u) << "one merge question";
    EXPECT_LE(summary->entities_merged, 1u);
    EXPECT_EQ(log.lines_starting("[idle] Intelligence run: ").size(), 1u);
}

}  // namespace
}  // namespace qv::memory::test
