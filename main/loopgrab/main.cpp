// loopgrab: records what the computer plays (the monitor of the sound server's default sink)
// and writes it to standard output as 16 kHz mono signed 16-bit little-endian PCM. Status and
// failures go to standard error as single lines that the main program matches word for word,
// so their texts must not change. Ends on SIGTERM/SIGINT (status 0) or a failure (status 1).
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pcm_convert.h"

namespace {

constexpr double kTargetSampleRate = 16000.0;
constexpr std::uint32_t kTargetChannels = 1;
// 100 ms per read, the most the reader takes at once: each read becomes one message of the
// session loop and one file of the session's audio buffer on disk, so shorter reads multiply
// both (20 ms left 180,000 of each per hour) for no gain in caption latency.
constexpr std::size_t kFramesPerRead = 1600;

constexpr std::string_view kStartedLine = "System audio capture started (16kHz mono PCM \xE2\x86\x92 stdout)\n";
constexpr std::string_view kNoMonitorLine = "Error: No displays found\n";

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fail(std::string_view prefix, int pa_error) {
    std::string line(prefix);
    line += pa_strerror(pa_error);
    line += '\n';
    write_all(STDERR_FILENO, line);
    ::_exit(1);
}

// One unbuffered write and an immediate exit: all that is safe inside a handler.
extern "C" void on_stop_signal(int sig) {
    static constexpr char term[] = "Received SIGTERM, stopping...\n";
    static constexpr char intr[] = "Received SIGINT, stopping...\n";
    ssize_t ignored = sig == SIGTERM ? ::write(STDERR_FILENO, term, sizeof term - 1)
                                     : ::write(STDERR_FILENO, intr, sizeof intr - 1);
    (void)ignored;
    ::_exit(0);
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main() {
    install_signal_handlers();

    // The server converts to float mono at 16 kHz; this program only changes the sample type.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kTargetSampleRate),
                              static_cast<std::uint8_t>(kTargetChannels)};
    const std::size_t bytes_per_read = kFramesPerRead * sizeof(float) * kTargetChannels;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(bytes_per_read);

    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "loopgrab", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                      "system audio", &spec, nullptr, &attr, &error);
    if (stream == nullptr) {
        // The server resolves the default sink's monitor; no sink means nothing to record.
        if (error == PA_ERR_NOENTITY) {
            write_all(STDERR_FILENO, kNoMonitorLine);
            return 1;
        }
        fail("Failed to start capture: ", error);
    }
    write_all(STDERR_FILENO, kStartedLine);

    std::vector<unsigned char> in(bytes_per_read);
    std::string out;
    bool logged_format = false;
    while (true) {
        if (pa_simple_read(stream, in.data(), in.size(), &error) < 0)
            fail("Stream stopped with error: ", error);
        if (!logged_format) {
            logged_format = true;
            write_all(STDERR_FILENO, loopgrab::format_line({.sample_rate = kTargetSampleRate,
                                                            .channels = kTargetChannels,
                                                            .bits_per_channel = 32,
                                                            .is_float = true,
                                                            .non_interleaved = false,
                                                            .bytes_per_frame = 4 * kTargetChannels}));
        }
        out.clear();
        loopgrab::append_f32_as_s16le(in.data(), in.size(), out);
        // A closed reader ends this process through SIGPIPE's default action.
        write_all(STDOUT_FILENO, out);
    }
}
