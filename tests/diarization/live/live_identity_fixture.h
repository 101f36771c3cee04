// Shared by the live speaker identity's tests: the record on a real SQLite file in a fresh
// folder, the page's events recorded, an optional voice-activity detector, and speaker names
// kept in a map as the session's registry keeps them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/vad.h"
#include "core/guarded.h"
#include "db/database.h"
#include "diarization/live/live_speaker_identity.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::test {

class MapSpeakerNames final : public diarization::SpeakerNames {
public:
    std::optional<std::string> get(std::int32_t index) const override {
        auto it = names.find(index);
        return it == names.end() ? std::nullopt : std::optional(it->second);
    }
    std::string label_for(std::int32_t index) const override {
        return get(index).value_or(fmt::format("Speaker {}", index));
    }
    void set(std::int32_t index, std::string name) override { names[index] = std::move(name); }
    std::map<std::int32_t, std::string> names;
};

struct LiveIdentityFixture : ::testing::Test {
    TempDir dir{"live-identity"};
    RecordedEvents events;
    std::unique_ptr<db::Database> db;
    Guarded<std::optional<audio::Vad>> vad;
    std::unique_ptr<diarization::LiveSpeakerIdentity> identity;

    LiveIdentityFixture() {
        auto opened = db::Database::open(dir.path());
        EXPECT_TRUE(opened) << opened.error().describe();
        if (opened) db = std::make_unique<db::Database>(std::move(*opened));
        make();
    }
    // The record again, with these switches and this normalizer, on the same file.
    void make(diarization::LiveIdentitySwitches switches = {},
              std::shared_ptr<const diarization::PldaNormalizer> plda = nullptr) {
        identity.reset();
        identity = std::make_unique<diarization::LiveSpeakerIdentity>(
            diarization::LiveSpeakerIdentity::Parts{.db = db.get(),
                                                    .events = &events,
                                                    .vad = &vad,
                                                    .app_data_dir = dir.path(),
                                                    .switches = switches,
                                                    .plda_normalizer = std::move(plda)});
    }
};

}  // namespace qv::test
