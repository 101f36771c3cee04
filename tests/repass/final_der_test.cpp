// The final labels against the streaming labels on the generated two-voice conversation, scored
// by the streaming diarizer's own measure: the live rows are the streaming diarizer's utterances
// (each with its streaming speaker), stored in a real listener.db; the whole re-pass runs over
// them with the stand-in voice model and the model-server double, and its final labels must
// separate the voices no worse than the streaming ones did, and within 5 %.
#include <gtest/gtest.h>

#include "repass/conversation_labels.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace final_der_test {

TEST(FinalLabelsQuality, NoWorseThanTheStreamingLabelsOnTheConversation) {
    test::LogCapture quiet(true);
    test::TempDir dir{"final-der"};
    const auto run = test::label_conversation(dir.path());
    ASSERT_TRUE(run) << run.error().message();
    const auto& streaming = run->streaming_score;
    const auto& final_score = run->final_score;

    RecordProperty("streaming_der_pct", std::to_string(streaming.rate() * 100.0));
    RecordProperty("final_der_pct", std::to_string(final_score.rate() * 100.0));
    // Missed and false-alarm time come from the rows' extents, which the re-pass leaves alone;
    // only the confusion is the labels'.
    std::printf("streaming DER %.1f %% (confusion %.2f s), final DER %.1f %% (confusion %.2f s), missed %.2f s, "
                "false alarm %.2f s of %.1f s over %zu rows\n",
                streaming.rate() * 100.0, streaming.confusion_s, final_score.rate() * 100.0, final_score.confusion_s,
                final_score.missed_s, final_score.false_alarm_s, final_score.scored_s, run->rows);
    EXPECT_LE(final_score.rate(), streaming.rate() + 1e-9);
    // Rows that ran on into the silence after each turn cost 7 % here on false alarm alone.
    EXPECT_LE(final_score.rate(), 0.05) << "false alarm " << final_score.false_alarm_s << " s";
}

}  // namespace final_der_test
}  // namespace qv::repass
