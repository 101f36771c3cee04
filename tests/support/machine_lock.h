// A lock every test run on this machine shares. CTest's resource locks order the tests of one
// run only; two runs side by side (two clones, a sanitizer run beside a plain one) still share the
// machine's fixed ports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv::test {

class MachineLock {
public:
    // Blocks until no other process holds the lock `name`.
    explicit MachineLock(const std::string& name);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

// Holds the lock from before the first test of the executable to after its last.
class MachineLockEnvironment : public ::testing::Environment {
public:
    explicit MachineLockEnvironment(std::string name) : name_(std::move(name)) {}
    void SetUp() override { lock_ = std::make_unique<MachineLock>(name_); }
    void TearDown() override { lock_.reset(); }

private:
    std::string name_;
    std::unique_ptr<MachineLock> lock_;
};

}  // namespace qv::test
