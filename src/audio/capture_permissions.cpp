/*
 * Decides whether the microphone and system audio can be captured, and words the answer for the
 * page. A probe record supplies the helper, the texts and the deadline; find_helper locates the
 * program and run_permission_probe runs it once, while a reader thread feeds its standard-error
 * lines through a channel to the polling caller. A start line settles it as granted, an exit
 * without one hands the collected lines to probe_record_after_exit, and silence runs into the
 * deadline. Only the microphone has a second route, the device list, taken when its helper is
 * absent.
 */
#include "audio/capture_permissions.h"

#include <thread>

#include "audio/capture_mic.h"
#include "audio/capture_pipe.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

// Expects text already in lower case, since the search compares exact bytes. The stem "declin"
// covers "declined" as well as "declining", and one hit in any line is enough.
bool probe_is_denial(std::string_view lowered) {
    for (std::string_view word : {"denied", "not authorized", "permission", "declin"})
        if (lowered.find(word) != std::string_view::npos) return true;
    return false;
}

// Judges a helper that exited before its start line was seen, so it never answers "granted".
// Without a refusal word the state stays "unknown", and the helper's own words are quoted if it
// left any.
MicrophonePermissionResult probe_record_after_exit(const PermissionProbe& probe,
                                                   const std::vector<std::string>& lines) {
    const std::string lowered = to_lower_utf8(join(lines, "\n"));
    const bool denied = probe_is_denial(lowered);
    // Joined a second time with spaces and in the original case, because this copy goes into a
    // message for the user.
    const std::string said(trim(join(lines, " ")));
    if (!probe.system_audio) {
        if (denied) return {"denied", probe.denied};
        if (!lines.empty()) return {"unknown", fmt::format("Qel could not confirm microphone permission: {}", said)};
        return {"unknown", "Qel could not confirm microphone permission. Try again or enable it in your system settings."};
    }
    std::string state = denied ? "denied" : "unknown";
    // Tested before the refusal so that the version text wins while the state keeps the refusal:
    // "Permission denied" followed by "Requires macOS 13" gives "denied" with the macOS message.
    if (lowered.find("requires macos 13") != std::string::npos)
        return {state, "ScreenCaptureKit system audio needs macOS 13 or later."};
    if (denied) return {state, probe.denied};
    if (!lines.empty()) return {state, fmt::format("Qel could not confirm system-audio permission: {}", said)};
    return {state, "Qel could not confirm system-audio permission. Try again or enable it in your system settings."};
}

}  // namespace

// start_failure serves as a runtime format string with one argument, so it must keep its single
// "{}"; a second one would make the formatting throw.
const PermissionProbe kMicrophoneProbe{
    .helper_name = "hushwell",
    .system_audio = false,
    .start_line = "Mic audio started",
    .deadline = 60s,
    .not_found = "Qel could not find its microphone helper. Rebuild the app and try again.",
    .start_failure = "failed to start mic permission helper: {}",
    .no_stderr = "failed to read mic permission helper output",
    .granted = "Microphone is ready. Qel can transcribe your voice.",
    .denied = "Your system did not grant Microphone access to Qel. Enable it in your system's sound settings, then try "
              "again.",
    .timed_out = "Your system did not finish the microphone permission prompt. Try again, or enable Qel in your "
                 "system settings.",
};

const PermissionProbe kSystemAudioProbe{
    .helper_name = "loopgrab",
    .system_audio = true,
    .start_line = "System audio capture started",
    .deadline = 45s,
    .not_found = "Qel could not find its system-audio helper. Rebuild the app and try again.",
    .start_failure = "failed to start system-audio permission helper: {}",
    .no_stderr = "failed to read system-audio permission helper output",
    .granted = "System audio is ready. Qel can capture the other side of calls without a bot.",
    .denied = "Your system did not grant system audio recording to Qel. Enable Qel in your system settings, then ask again.",
    .timed_out = "Your system did not finish the system-audio permission prompt. Try again, or enable Qel in your "
                 "system settings.",
};

// For /a/bin/app and file "x" this gives /a/bin/helpers/x, /a/Resources/helpers/x and then x in
// the build folder. Nothing is checked for existence here.
std::vector<std::filesystem::path> helper_candidates(std::string_view file_name,
                                                     const std::optional<std::filesystem::path>& exe) {
    std::vector<std::filesystem::path> out;
    if (exe) {
        const auto dir = exe->parent_path();
        out.push_back(dir / "helpers" / file_name);
        out.push_back(dir.parent_path() / "Resources" / "helpers" / file_name);
    }
    out.push_back(std::filesystem::path(QV_HELPERS_BUILD_DIR) / file_name);
    return out;
}

std::optional<std::filesystem::path> find_helper(std::string_view file_name) {
    std::error_code ec;
    std::optional<std::filesystem::path> exe;
    if (auto p = current_executable()) exe = *p;
    for (auto& candidate : helper_candidates(file_name, exe)) {
        // symlink_status looks at the entry itself, so a dangling link counts as found. With the
        // error_code form, an entry whose status cannot be read is passed over instead of
        // throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

// The error side is used only when the helper cannot be started or its output cannot be read; a
// missing helper, a refusal and a timeout are all ordinary records.
PermissionProbeResult run_permission_probe(const PermissionProbe& probe,
                                           const std::optional<std::filesystem::path>& helper,
                                           const ProbeTiming& timing) {
    if (!helper) return MicrophonePermissionResult{"unknown", probe.not_found};
    const Clock& clock = timing.clock != nullptr ? *timing.clock : SystemClock::instance();
    auto sleep = [&](std::chrono::milliseconds d) {
        if (timing.sleep) timing.sleep(d);
        else std::this_thread::sleep_for(d);
    };

    // Standard output is discarded: the probe needs only the log lines, and a pipe nobody reads
    // would fill up and block the helper.
    auto proc = Process::spawn({.argv = {helper->string()},
                                .stdin_mode = Stdio::Null,
                                .stdout_mode = Stdio::Null,
                                .stderr_mode = Stdio::Pipe});
    if (!proc) return std::unexpected(fmt::format(fmt::runtime(probe.start_failure), proc.error().message()));
    // From here on every return path, including success, kills the helper and joins the reader
    // through this object's destructor.
    HelperChild child(std::move(*proc));
    const int err_fd = child.proc.stderr_fd();
    if (err_fd < 0) return std::unexpected(std::string(probe.no_stderr));

    auto [tx, rx] = make_channel<std::string>();
    try {
        // The thread owns the only sender, so the channel reports Disconnected once the reader has
        // returned and the queue is empty. The exit path below relies on that to know that
        // standard error is finished.
        child.readers.emplace_back([fd = err_fd, stop_fd = child.stop_fd, tx = std::move(tx)] {
            PipeReader reader(fd, stop_fd);
            std::string line;
            while (true) {
                auto more = reader.read_line(line);
                if (!more || !*more || !is_valid_utf8(line)) return;
                tx.send(line);
            }
        });
    } catch (const std::system_error&) {
        return std::unexpected(std::string(probe.no_stderr));
    }

    std::vector<std::string> collected;
    // Counted from after the spawn, and shared by the polling loop and the final drain, so the
    // drain gets no extra time.
    const auto deadline = clock.steady_now() + probe.deadline;
    while (true) {
        // Queued lines are emptied before the exit check, so a start line already in the queue
        // still wins when the helper has exited meanwhile.
        if (auto line = rx.try_recv()) {
            if (std::string_view(*line).starts_with(probe.start_line)) return MicrophonePermissionResult{"granted", probe.granted};
            collected.push_back(std::move(*line));
            continue;
        }
        if (child.proc.try_wait()) {
            // Late lines still count for the verdict (not for success): read standard error to
            // its end, which can come well after the exit on a loaded machine. Only something the
            // helper left running can hold it open, so the probe's deadline still bounds this.
            while (true) {
                auto line = rx.try_recv();
                if (line) {
                    collected.push_back(std::move(*line));
                    continue;
                }
                if (line.error() == RecvError::Disconnected || clock.steady_now() >= deadline) break;
                sleep(20ms);
            }
            return probe_record_after_exit(probe, collected);
        }
        // Checked last, so waiting lines and an exit take precedence over the timeout. Lines
        // collected so far are not quoted in this answer.
        if (clock.steady_now() >= deadline) return MicrophonePermissionResult{"unknown", probe.timed_out};
        sleep(100ms);
    }
}

// A listed device is enough for "granted"; no sample is read here. The success text is the helper
// probe's own, so the page shows the same words on both routes.
MicrophonePermissionResult run_in_process_microphone_probe() {
    auto devices = list_devices();
    if (!devices)
        return {"unknown", fmt::format("Qel could not reach the sound server: {}", devices.error().message())};
    if (devices->empty()) return {"unknown", "Qel found no microphone. Connect one, then try again."};
    return {"granted", kMicrophoneProbe.granted};
}

PermissionProbeResult run_microphone_permission_probe() {
    auto helper = find_helper(kMicrophoneProbe.helper_name);
    // Only an absent helper leads to the device list. One that is present but fails to start
    // reports its error instead.
    if (!helper) return run_in_process_microphone_probe();
    return run_permission_probe(kMicrophoneProbe, helper);
}

// There is no fallback here: a missing helper passes through as an empty path and comes back as
// "unknown" with the not_found text.
PermissionProbeResult run_system_audio_permission_probe() {
    return run_permission_probe(kSystemAudioProbe, find_helper(kSystemAudioProbe.helper_name));
}

}  // namespace qv::audio
