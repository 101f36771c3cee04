// Capture through helper programs: `loopgrab` (system audio) and `hushwell` (microphone) write
// raw PCM to their standard output (signed 16-bit little-endian, mono, 16 kHz, no header, write
// boundaries meaningless) and free log lines to standard error. A handle owns one running
// helper; its pump thread turns standard output into chunks of at most 1600 samples (100 ms),
// its echo thread copies standard error to our log with the lane's prefix.
//
// Releasing a handle kills the helper (SIGKILL) and reaps it, then lets both threads drain the
// pipes to their end and joins them. Releasing the receiver first only makes the pump stop at
// its next send; the helper runs until its handle goes. The caller finds the helper's path.
// Thread rule: a handle belongs to one owner; the receiver to one consumer thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture_chunk.h"
#include "core/error.h"
#include "core/process.h"

namespace qv::audio {

// Bytes to samples, low byte first. An odd byte at the end of one push becomes the low byte
// of the first sample of the next, so samples stay aligned to the byte stream however the
// helper's writes were cut.
class SampleAssembler {
public:
    SampleChunk push(std::span<const std::uint8_t> bytes);
    bool holds_byte() const { return carry_.has_value(); }

private:
    std::optional<std::uint8_t> carry_;
};

// Buffered reads from a pipe that also end when `stop_fd` (an eventfd) becomes readable while
// the pipe has nothing to give. Data and the end of the stream win over the stop request, so a
// killed helper's last bytes are still read.
class PipeReader {
public:
    static constexpr std::size_t kBufferBytes = 8192;
    PipeReader(int fd, int stop_fd);

    // Up to `max` bytes: what the buffer holds, else one refill of up to 8192 bytes from the
    // pipe. 0 at the end of the stream or when stopped; the errno value on a read error.
    std::expected<std::size_t, int> read_some(std::uint8_t* dst, std::size_t max);
    // The next line without its "\n" (and a "\r" before it); false at the end of the stream.
    std::expected<bool, int> read_line(std::string& line);
    bool stopped() const { return stopped_; }

private:
    std::expected<std::size_t, int> fill();
    int fd_, stop_fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool stopped_ = false;
};

// A started helper and the threads reading its pipes. Going away kills and reaps the helper,
// then tells the readers to stop once the pipes are drained, and joins them: a grandchild that
// kept the pipes open cannot hold the owner up.
struct HelperChild {
    explicit HelperChild(Process p);
    ~HelperChild();
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    Process proc;
    int stop_fd = -1;   // eventfd for the PipeReaders
    std::vector<std::jthread> readers;
};

enum class HelperLane { System, Mic };

// One running helper with its pump and echo threads; the shared body of the two handles.
class HelperCapture {
public:
    static Result<std::pair<ChunkReceiver, HelperCapture>> start(HelperLane lane,
                                                                  const std::filesystem::path& helper,
                                                                  std::vector<std::string> args);
    HelperCapture(HelperCapture&&) noexcept;
    HelperCapture& operator=(HelperCapture&&) noexcept;
    ~HelperCapture();
    pid_t pid() const;

private:
    struct State;
    explicit HelperCapture(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// `loopgrab`, started with no arguments.
class SystemAudioCapture {
public:
    static Result<std::pair<ChunkReceiver, SystemAudioCapture>> start(const std::filesystem::path& helper);
    pid_t pid() const { return helper_.pid(); }

private:
    explicit SystemAudioCapture(HelperCapture h) : helper_(std::move(h)) {}
    HelperCapture helper_;
};

// `hushwell`; a device id that is present and not empty is passed as "--device-id" <id>.
class ProcessedMicCapture {
public:
    static Result<std::pair<ChunkReceiver, ProcessedMicCapture>> start(
        const std::filesystem::path& helper, const std::optional<std::string>& device_id);
    pid_t pid() const { return helper_.pid(); }

private:
    explicit ProcessedMicCapture(HelperCapture h) : helper_(std::move(h)) {}
    HelperCapture helper_;
};

}  // namespace qv::audio
