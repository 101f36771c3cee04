// The speaker names of a recording as the live speaker identity reads them, and as the identity
// aggregator's labels write them. A higher library keeps the names (the speaker registry) and
// implements this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::diarization {

// The stored name of an index, if any, and its label ("Speaker <index>" without one).
class SpeakerNames {
public:
    virtual ~SpeakerNames() = default;
    virtual std::optional<std::string> get(std::int32_t index) const = 0;
    virtual std::string label_for(std::int32_t index) const = 0;
    virtual void set(std::int32_t index, std::string name) = 0;
};

}  // namespace qv::diarization
