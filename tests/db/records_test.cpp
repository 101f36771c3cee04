#include "db/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace qv::db {
namespace {

using Json = nlohmann::ordered_json;

TEST(PageRecords, SessionInfoLeavesOutOnlyAMissingStream) {
    SessionInfo running{.id = "s1", .started_at = "2026-12-16 21:00:00", .total_segments = 3};
    EXPECT_EQ(Json(running).dump(),
              R"({"id":"s1","title":null,"started_at":"2026-12-16 21:00:00","ended_at":null,"total_segments":3})");
    SessionInfo ended{.id = "s2",
                      .title = "Weekly sync",
                      .started_at = "2026-12-16 21:00:00",
                      .ended_at = "2026-12-16 22:00:00",
                      .total_segments = -1,
                      .stream_id = "st"};
    EXPECT_EQ(Json(std::vector{ended}).dump(),
              R"([{"id":"s2","title":"Weekly sync","started_at":"2026-12-16 21:00:00",)"
              R"("ended_at":"2026-12-16 22:00:00","total_segments":-1,"stream_id":"st"}])");
}

TEST(PageRecords, TranscriptSegmentWritesEveryKeyAndNoNonFiniteNumber) {
    TranscriptSegment row{.id = 9007199254740993,
                          .sequence_number = 4,
                          .speaker = "Dana",
                          .speaker_index = 2,
                          .audio_source = "system",
                          .text = "say \"hi\"",
                          .start_time_seconds = 1.5,
                          .end_time_seconds = std::numeric_limits<double>::infinity(),
                          .confidence = NAN,
                          .is_final = false,
                          .split_index = 0,
                          .span_confidence = NAN,
                          .span_evidence_json = R"({"votes":[1,2]})"};
    EXPECT_EQ(Json(row).dump(),
              R"({"id":9007199254740993,"sequence_number":4,"speaker":"Dana","speaker_index":2,)"
              R"("audio_source":"system","text":"say \"hi\"","start_time_seconds":1.5,"end_time_seconds":null,)"
              R"("confidence":null,"is_final":false,"split_index":0,"parent_segment_id":null,"span_status":null,)"
              R"("span_boundary_source":null,"span_confidence":null,"span_evidence_json":"{\"votes\":[1,2]}",)"
              R"("speaker_identity_status":null})");
    row.span_confidence = 0.75;
    row.parent_segment_id = 12;
    row.speaker_identity_status = "assigned";
    auto j = Json(row);
    EXPECT_EQ(j["span_confidence"], 0.75);
    EXPECT_EQ(j["parent_segment_id"], 12);
    EXPECT_EQ(j["speaker_identity_status"], "assigned");
}

TEST(PageRecords, ModelInfoAndAudioDevice) {
    EXPECT_EQ(Json(ModelInfo{"base.en", "Base (English)", 18446744073709551615u, true}).dump(),
              R"j({"name":"base.en","display_name":"Base (English)","size_mb":18446744073709551615,"is_downloaded":true})j");
    EXPECT_EQ(Json(AudioDevice{"alsa_input.usb", "USB Mic", false}).dump(),
              R"({"id":"alsa_input.usb","name":"USB Mic","is_default":false})");
}

}  // namespace
}  // namespace qv::db
