/*
 * Reports go to whichever record the calling thread's slot holds, and are dropped when it holds
 * none. ScopedCurrentProgress fills the slot and remembers the old content, so scopes nest.
 */
#include "audio/final_repass_progress.h"

namespace qv::audio {

namespace {
thread_local std::shared_ptr<RepassHeartbeat> final_repass_current;
}  // namespace

namespace final_repass_progress {

void heartbeat_current(std::string phase) {
    if (final_repass_current) final_repass_current->heartbeat(std::move(phase));
}

void still_working_current() {
    if (final_repass_current) final_repass_current->still_working();
}

void expect_remaining_current(double seconds) {
    if (final_repass_current) final_repass_current->expect_remaining(seconds);
}

// The record is held: the decode's end reaches the record its beginning reached.
ScopedDecoding::ScopedDecoding() : record_(final_repass_current) {
    // Tests the held copy, not the slot, so begin and end stay paired even if the slot changes in
    // between.
    if (record_) record_->decoding(true);
}

ScopedDecoding::~ScopedDecoding() {
    if (record_) record_->decoding(false);
}

ScopedCurrentProgress::ScopedCurrentProgress(std::shared_ptr<RepassHeartbeat> progress)
    : previous_(std::exchange(final_repass_current, std::move(progress))) {}

ScopedCurrentProgress::~ScopedCurrentProgress() {
    // Right only when scopes end in reverse order on the thread that opened them, as local objects
    // do.
    final_repass_current = std::move(previous_);
}

}  // namespace final_repass_progress

}  // namespace qv::audio
