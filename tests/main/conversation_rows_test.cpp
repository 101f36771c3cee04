// The rows a user reads after a meeting: the two-voice conversation through the program's live
// path and its final re-pass (main/live_conversation.h), scored on the stored rows with their
// final labels, not on the streaming diarizer's utterances.
#include <gtest/gtest.h>

#include "live_conversation.h"
#include "repass/conversation_labels.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

// Each stored row keeps to its speaker's turn and carries that speaker. (Once the stop's tail
// rescue stored the last 24 s as one row, cut at its pauses, and each piece ran on to the next
// one's first word: 2.7 s of false alarm, 5.2 % on the rows. End now decodes nothing live.)
TEST(ConversationRows, TheStoredRowsKeepToTheirSpeechAndCarryTheirSpeaker) {
    test::LogCapture quiet(true);
    test::TempDir dir{"conversation-rows"};
    const auto run = test::run_live_conversation(dir.path());
    ASSERT_TRUE(run) << run.error().describe();
    const auto& score = run->stored_score;
    RecordProperty("stored_rows_der_pct", std::to_string(score.rate() * 100.0));
    ASSERT_FALSE(run->stored.empty()) << "no stored row took a final label";
    for (const auto& o : test::row_overhangs(run->truth, run->stored)) {
        SCOPED_TRACE(testing::Message() << "row " << o.start << "-" << o.end);
        EXPECT_LE(o.after, 0.5) << "runs on past its turn";
        EXPECT_LE(o.before, 0.5) << "starts before its turn";
    }
    EXPECT_DOUBLE_EQ(score.confusion_s, 0.0);
    EXPECT_LE(score.rate(), 0.05) << "missed " << score.missed_s << " s, false alarm " << score.false_alarm_s << " s";
}

}  // namespace
}  // namespace qv::main
