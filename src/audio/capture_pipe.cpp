/*
 * Runs a capture helper as a child process and turns its two pipes into sample chunks and log
 * lines. HelperCapture::start spawns it and starts an echo thread for standard error and a pump
 * thread for standard output; each reads through its own PipeReader, and the pump passes bytes
 * through a SampleAssembler into the channel whose receiver the caller gets. HelperChild owns the
 * process, the stop event and the threads, and its destructor fixes the order of shutdown. The two
 * capture classes only add their lane, arguments and type.
 */
#include "audio/capture_pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace qv::audio {
namespace {

// 3200 bytes = 1600 samples = 100 ms: the most one chunk may hold.
constexpr std::size_t kPipeReadBytes = 3200;

// Ends on a read error, at the end of the stream, on a stop request, or when the receiver is gone.
// It owns the sender, so returning also closes the channel for the consumer.
void pipe_pump(HelperLane lane, int fd, int stop_fd, ChunkSender tx) {
    PipeReader reader(fd, stop_fd);
    std::vector<std::uint8_t> buf(kPipeReadBytes);
    SampleAssembler assembler;
    while (true) {
        // A read is capped by this buffer and by what the reader still holds, so a full refill of
        // 8192 bytes comes out as 3200, 3200 and 1792 bytes: chunks of 1600, 1600 and 896 samples.
        auto n = reader.read_some(buf.data(), buf.size());
        if (!n) {
            if (lane == HelperLane::System) qv::log("System audio read error: {}", std::strerror(n.error()));
            else qv::log("[mic-helper-stdout] read error: {}", std::strerror(n.error()));
            return;
        }
        if (*n == 0) {
            // read_some returns 0 both at the end of the stream and on a stop request; stopped()
            // tells them apart, so a requested stop is not logged as an exit.
            if (lane == HelperLane::Mic && !reader.stopped()) qv::log("[mic-helper-stdout] helper exited (EOF)");
            return;
        }
        // One chunk per read, even one that completed no sample.
        if (!tx.send(assembler.push({buf.data(), *n}))) return;
    }
}

// Runs on its own thread so that standard error is emptied while the pump waits on standard
// output; otherwise a talkative helper could block on a full pipe.
void pipe_echo(HelperLane lane, int fd, int stop_fd) {
    PipeReader reader(fd, stop_fd);
    std::string line;
    while (true) {
        auto more = reader.read_line(line);
        if (!more) {
            if (lane == HelperLane::Mic) qv::log("[mic-helper-stderr] read error: {}", std::strerror(more.error()));
            return;
        }
        if (!*more) return;
        if (!is_valid_utf8(line)) {
            if (lane == HelperLane::Mic) qv::log("[mic-helper-stderr] read error: {}", "line is not valid UTF-8");
            return;
        }
        if (lane == HelperLane::System) qv::log("[sys-helper-stderr] {}", line);
        else qv::log("[mic-helper-stderr] {}", line);
    }
}

}  // namespace

// Pushing 34 and then 12 78 (hex) gives an empty chunk first, then the sample 0x1234, with 78 held
// for the next push. An empty push leaves a held byte in place.
SampleChunk SampleAssembler::push(std::span<const std::uint8_t> bytes) {
    SampleChunk out;
    std::size_t i = 0;
    const std::size_t total = bytes.size() + (carry_ ? 1 : 0);
    out.reserve(total / 2);
    if (carry_ && !bytes.empty()) {
        // The bytes are widened to int before the shift, and the cast then wraps into the signed
        // range: FF FF becomes 65535 and then -1.
        out.push_back(static_cast<std::int16_t>(*carry_ | (bytes[0] << 8)));
        carry_.reset();
        i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    if (i < bytes.size()) carry_ = bytes[i];
    return out;
}

PipeReader::PipeReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd), buf_(kBufferBytes) {}

// Call only when the buffer is used up, since it discards whatever is left. Blocks without a time
// limit until the pipe or the stop event has something; 0 means the end of the stream or a stop.
std::expected<std::size_t, int> PipeReader::fill() {
    pos_ = end_ = 0;
    if (stopped_) return 0;
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // Without a stop event only the pipe is polled, and the second entry keeps its zero
        // revents.
        int r = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno);
        // Any event leads to a read, not just POLLIN: a hang-up with no data left then reads as 0,
        // the end of the stream. Testing the pipe before the stop event is what lets remaining
        // data through first.
        if (fds[0].revents != 0) {
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return std::unexpected(errno);
            end_ = static_cast<std::size_t>(n);
            return end_;
        }
        if (fds[1].revents != 0) {
            // Remembered, so later calls return 0 at once without polling again.
            stopped_ = true;
            return 0;
        }
    }
}

// May return less than max even when more is waiting in the pipe, because one call never joins
// buffered bytes with a refill.
std::expected<std::size_t, int> PipeReader::read_some(std::uint8_t* dst, std::size_t max) {
    if (pos_ == end_) {
        auto n = fill();
        if (!n || *n == 0) return n;
    }
    std::size_t take = std::min(max, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    return take;
}

// The input "ab\r\n\ncd" yields "ab", an empty line and "cd", each with true, and then false. A
// blank line is therefore told from the end by the result, not by the text.
std::expected<bool, int> PipeReader::read_line(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
        if (pos_ == end_) {
            auto n = fill();
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return any;   // a last line without "\n" still counts
        }
        any = true;
        auto* begin = buf_.data() + pos_;
        auto* nl = static_cast<std::uint8_t*>(std::memchr(begin, '\n', end_ - pos_));
        // No newline in the buffer: keep this part and refill, so a line may be longer than the
        // buffer.
        if (nl == nullptr) {
            line.append(reinterpret_cast<const char*>(begin), end_ - pos_);
            pos_ = end_;
            continue;
        }
        line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nl - begin));
        pos_ += static_cast<std::size_t>(nl - begin) + 1;
        // Done on the assembled line, so a "\r" that arrived in an earlier refill than its "\n" is
        // removed too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
}

// If eventfd fails, stop_fd is -1 and the readers can end only through their pipes.
HelperChild::HelperChild(Process p) : proc(std::move(p)), stop_fd(::eventfd(0, EFD_CLOEXEC)) {}

HelperChild::~HelperChild() {
    // Kill first: the pipes then reach their end and the readers finish on their own; the stop
    // event only matters if something else still holds the pipes open.
    proc.kill_and_wait();
    if (stop_fd >= 0) {
        // The readers only poll the event and never read it, so the counter stays above zero and
        // this one write wakes them all.
        std::uint64_t one = 1;
        ssize_t ignored = ::write(stop_fd, &one, sizeof one);
        (void)ignored;
    }
    // The join must come before the close and before proc is destroyed, since the readers still
    // use those descriptors.
    for (auto& t : readers)
        if (t.joinable()) t.join();
    if (stop_fd >= 0) ::close(stop_fd);
}

// Held by pointer because HelperChild cannot be copied or moved; moving a HelperCapture leaves the
// process and its threads where they are.
struct HelperCapture::State : HelperChild {
    using HelperChild::HelperChild;
};

HelperCapture::HelperCapture(std::unique_ptr<State> s) : s_(std::move(s)) {}
HelperCapture::HelperCapture(HelperCapture&&) noexcept = default;
// Assigning over a handle that holds a helper destroys that state first, so the call blocks until
// the old helper is killed and its threads are joined.
HelperCapture& HelperCapture::operator=(HelperCapture&&) noexcept = default;
HelperCapture::~HelperCapture() = default;
pid_t HelperCapture::pid() const { return s_->proc.pid(); }

Result<std::pair<ChunkReceiver, HelperCapture>> HelperCapture::start(HelperLane lane,
                                                                     const std::filesystem::path& helper,
                                                                     std::vector<std::string> args) {
    const bool sys = lane == HelperLane::System;
    SpawnOptions opts;
    opts.argv.push_back(helper.string());
    for (auto& a : args) opts.argv.push_back(std::move(a));
    opts.stdin_mode = Stdio::Inherit;
    opts.stdout_mode = Stdio::Pipe;
    opts.stderr_mode = Stdio::Pipe;
    auto proc = Process::spawn(opts);
    if (!proc) {
        if (sys) return failf("Failed to start system audio helper: {}", proc.error().message());
        return failf("Failed to start mic processing helper: {}", proc.error().message());
    }
    auto state = std::make_unique<State>(std::move(*proc));
    const int out_fd = state->proc.stdout_fd();
    const int err_fd = state->proc.stderr_fd();
    // Samples are essential, so a missing standard output fails the start, and the state's
    // destructor ends the helper. A missing standard error merely means no echo thread.
    if (out_fd < 0) return fail(sys ? "Failed to get stdout from helper" : "Failed to get stdout from mic helper");

    auto [tx, rx] = make_channel<SampleChunk>();
    try {
        if (err_fd >= 0) state->readers.emplace_back(pipe_echo, lane, err_fd, state->stop_fd);
        state->readers.emplace_back(pipe_pump, lane, out_fd, state->stop_fd, std::move(tx));
    } catch (const std::system_error& e) {
        // No handle without a running pump: the state's destructor kills the helper.
        if (sys) return failf("Failed to start system audio helper: {}", e.what());
        return failf("Failed to start mic processing helper: {}", e.what());
    }
    return std::pair{std::move(rx), HelperCapture(std::move(state))};
}

Result<std::pair<ChunkReceiver, SystemAudioCapture>> SystemAudioCapture::start(const std::filesystem::path& helper) {
    auto h = HelperCapture::start(HelperLane::System, helper, {});
    if (!h) return std::unexpected(h.error());
    return std::pair{std::move(h->first), SystemAudioCapture(std::move(h->second))};
}

Result<std::pair<ChunkReceiver, ProcessedMicCapture>> ProcessedMicCapture::start(
    const std::filesystem::path& helper, const std::optional<std::string>& device_id) {
    std::vector<std::string> args;
    // An empty id is treated like none, so the helper gets no option at all rather than one with
    // an empty value.
    if (device_id && !device_id->empty()) args = {"--device-id", *device_id};
    auto h = HelperCapture::start(HelperLane::Mic, helper, std::move(args));
    if (!h) return std::unexpected(h.error());
    return std::pair{std::move(h->first), ProcessedMicCapture(std::move(h->second))};
}

}  // namespace qv::audio
