// The files scripts/make-test-data.sh generates into the build folder: a check that fails
// with the command that makes them (the WAV reader is in support/wav.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/error.h"
#include "support/wav.h"

namespace qv::test {

// Success when `file` exists and is not empty; otherwise a failure that says to run
// `make test-data`. Use as ASSERT_TRUE(generated_file_ready(path)).
::testing::AssertionResult generated_file_ready(const std::filesystem::path& file);

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0, then released).
Result<int> free_loopback_port();

}  // namespace qv::test
