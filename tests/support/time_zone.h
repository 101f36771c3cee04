// TZ for a test's lifetime: the C library reads it again at once, and again when it ends.
#pragma once

#include <ctime>
#include <optional>

#include "support/temp_dir.h"

namespace qv::test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }

private:
    std::optional<ScopedEnv> env_;
};

}  // namespace qv::test
