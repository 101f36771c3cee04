// The point where a recording's rows pass from its audio loop to the work after the meeting.
// Once End is pressed the loop writes no row again; the whole decode after the meeting may read
// the rows as soon as the loop is not in the middle of writing some, which is at once when End
// finds it decoding (its decode's words are dropped: the whole decode covers that audio).
//
//   recording --end()--> ended --(the loop leaves its writing, or was not in it)--> handed over
//   the loop:  enter() ... its turn's row work ... leave(); a decode runs outside
//              enter() is refused once ended: the loop goes to its stop path and writes nothing
//   loop_gone() hands over whatever the state (the loop's thread ended, or never started)
//
// Thread rule: any thread; one lock, held for a flag's read or write.
#pragma once

#include <mutex>

namespace qv::session {

class LiveHandOver {
public:
    // The loop's row work begins; false once End was pressed.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (ended_ || gone_) return false;
        writing_ = true;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        writing_ = false;
    }
    // End: the loop decodes and writes nothing more.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    void loop_gone() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        writing_ = false;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_ || gone_;
    }
    // The rows are what the live loop leaves: the re-pass may read them.
    bool handed_over() const {
        std::lock_guard lock(mutex_);
        return gone_ || (ended_ && !writing_);
    }

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    bool gone_ = false;
    bool writing_ = false;
};

}  // namespace qv::session
