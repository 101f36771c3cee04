/*
 * Runs the microphone and system-audio permission probes against short shell scripts and checks
 * the state and message they return. A probe starts its helper and reads the helper's standard
 * error: a known start line means granted, words of refusal mean denied, and other outcomes such
 * as silence or a timeout are unknown. A helper that cannot be started is reported as an error,
 * apart from those three states. The timeout cases run on a manual clock, and the last test covers
 * where helpers are looked for.
 */
#include "audio/capture_permissions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "audio/capture_test_util.h"
#include "core/clock.h"
#include "support/temp_dir.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

struct ProbeCase {
    const char* name;
    bool system_audio;
    // Shell commands for the helper to run. An exec in them replaces the shell, so killing the
    // helper also ends the sleep instead of leaving it behind.
    std::string script;
    std::string want_state;
    std::string want_message;
};

class PermissionProbeRun : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PermissionProbeRun, AnswersFromTheHelpersStandardError) {
    const auto& c = GetParam();
    test::TempDir dir("probe");
    auto helper = test::write_script(dir / "helper", c.script);
    auto r = run_permission_probe(c.system_audio ? kSystemAudioProbe : kMicrophoneProbe, helper);
    // A helper that ran gives an answer even when it exited with a failure; an error here would
    // mean that it did not start.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, c.want_state);
    EXPECT_EQ(r->message, c.want_message);
}

const std::string kMicUnconfirmed = "Qel could not confirm microphone permission. Try again or enable it in your system settings.";
const std::string kSysUnconfirmed =
    "Qel could not confirm system-audio permission. Try again or enable it in your system settings.";
const std::string kMacos13 = "ScreenCaptureKit system audio needs macOS 13 or later.";

// The start line must stand at the beginning of a line and match in case, though more words may
// follow it. Refusal words and the macOS 13 requirement also match in other case. Message and
// state are chosen apart: the requirement fixes the message, while the added line "no permission"
// turns unknown into denied. In the case with lines after the exit, a background child holds
// standard error open for a second, so the probe has to read to end of file to get "two".
INSTANTIATE_TEST_SUITE_P(Probe, PermissionProbeRun, ::testing::Values(
    ProbeCase{"mic_start_line_with_more_words", false,
              "echo 'noise first' >&2; sleep 0.2; echo 'Mic audio started (48000 Hz)' >&2; exec sleep 100",
              "granted", "Microphone is ready. Qel can transcribe your voice."},
    ProbeCase{"system_start_line", true,
              "printf 'System audio capture started (16kHz mono PCM \\342\\206\\222 stdout)\\n' >&2; exec sleep 100",
              "granted", "System audio is ready. Qel can capture the other side of calls without a bot."},
    ProbeCase{"error_line_mentioning_capturing_is_not_success", false,
              "echo 'Error capturing audio: device busy' >&2; exit 1",
              "unknown", "Qel could not confirm microphone permission: Error capturing audio: device busy"},
    ProbeCase{"start_line_in_capitals_is_not_success", true,
              "echo 'SYSTEM AUDIO CAPTURE STARTED' >&2; exit 1",
              "unknown", "Qel could not confirm system-audio permission: SYSTEM AUDIO CAPTURE STARTED"},
    ProbeCase{"start_line_not_at_line_start", true,
              "echo 'Failed: System audio capture started twice' >&2; exit 1",
              "unknown", "Qel could not confirm system-audio permission: Failed: System audio capture started twice"},
    ProbeCase{"declined_start", true,
              "echo 'Failed to start capture: The user declined TCCs for application' >&2; exit 1",
              "denied", "Your system did not grant system audio recording to Qel. Enable Qel in your system settings, then ask again."},
    ProbeCase{"denial_word_in_capitals", false, "echo 'ACCESS DENIED' >&2; exit 1",
              "denied", "Your system did not grant Microphone access to Qel. Enable it in your system's sound settings, then "
                        "try again."},
    ProbeCase{"mic_silent_exit", false, "exit 0", "unknown", kMicUnconfirmed},
    ProbeCase{"system_silent_exit", true, "exit 1", "unknown", kSysUnconfirmed},
    ProbeCase{"own_words_trimmed", false, "echo '  Device busy  ' >&2; exit 1",
              "unknown", "Qel could not confirm microphone permission: Device busy"},
    ProbeCase{"lines_joined_by_spaces", true, "printf 'one\\ntwo\\n' >&2; exit 1",
              "unknown", "Qel could not confirm system-audio permission: one two"},
    // Standard error is read to its end, not for a moment after the exit.
    ProbeCase{"lines_written_after_the_exit", false, "echo one >&2; (sleep 1; echo two >&2) & exit 1",
              "unknown", "Qel could not confirm microphone permission: one two"},
    ProbeCase{"requires_macos_13", true, "echo 'This helper REQUIRES macOS 13' >&2; exit 1", "unknown", kMacos13},
    ProbeCase{"requires_macos_13_and_permission", true,
              "echo 'requires macOS 13' >&2; echo 'no permission' >&2; exit 1", "denied", kMacos13}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PermissionProbe, GrantedKillsTheHelper) {
    test::TempDir dir("probe");
    // The shell writes its own process id before the start line, so the file is complete once the
    // probe answers, and exec keeps that id for sleep.
    auto helper = test::write_script(dir / "helper", "echo $$ > '" + (dir / "pid").string() +
                                                         "'; echo 'Mic audio started' >&2; exec sleep 100");
    auto r = run_permission_probe(kMicrophoneProbe, helper);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "granted");
    pid_t pid = 0;
    std::ifstream(dir / "pid") >> pid;
    // Guards the call below, since kill with a pid of 0 would address the test's own process
    // group.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. ESRCH shows that the helper was reaped as
    // well as killed, because a zombie would still be found.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

TEST(PermissionProbe, SilentRunningHelperTimesOutAtTheProbesDeadline) {
    struct Case {
        const PermissionProbe* probe;
        double deadline_s;
        std::string message;
    };
    for (const auto& c : {Case{&kMicrophoneProbe, 60.0,
                               "Your system did not finish the microphone permission prompt. Try again, or enable Qel in "
                               "your system settings."},
                          Case{&kSystemAudioProbe, 45.0,
                               "Your system did not finish the system-audio permission prompt. Try again, or enable Qel in "
                               "your system settings."}}) {
        SCOPED_TRACE(c.deadline_s);
        test::TempDir dir("probe");
        auto helper = test::write_script(dir / "helper", "exec sleep 100");
        ManualClock clock;
        const auto t0 = clock.steady_now();
        // The injected wait moves the clock instead of sleeping, so a deadline of 60 s passes
        // without a real minute of waiting.
        auto r = run_permission_probe(*c.probe, helper, {&clock, [&](std::chrono::milliseconds d) { clock.advance(d); }});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, "unknown");
        EXPECT_EQ(r->message, c.message);
        // The deadline can only be noticed between waits, so the probe may overshoot it slightly;
        // 0.15 s bounds that.
        EXPECT_NEAR(std::chrono::duration<double>(clock.steady_now() - t0).count(), c.deadline_s, 0.15);
    }
}

// An empty path means that no helper was found, which is an ordinary unknown answer with its own
// message. A path that fails to start gives an error ending in the system's reason.
TEST(PermissionProbe, MissingHelperIsAnAnswerAndAnUnstartableOneAnError) {
    auto missing = run_permission_probe(kSystemAudioProbe, std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->state, "unknown");
    EXPECT_EQ(missing->message, "Qel could not find its system-audio helper. Rebuild the app and try again.");
    auto mic_missing = run_permission_probe(kMicrophoneProbe, std::nullopt);
    ASSERT_TRUE(mic_missing);
    EXPECT_EQ(mic_missing->message, "Qel could not find its microphone helper. Rebuild the app and try again.");

    test::TempDir dir("probe");
    // Created without execute permission, so starting it is refused. The temporary stream closes
    // the file at the end of this statement, before the probe runs.
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    auto r = run_permission_probe(kMicrophoneProbe, dir / "not-executable");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to start mic permission helper: Permission denied");
    auto s = run_permission_probe(kSystemAudioProbe, dir / "missing");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "failed to start system-audio permission helper: No such file or directory");
}

TEST(PermissionProbe, HelpersAreLookedForBesideTheProgramFirst) {
    // The first two candidates derive from the program's directory: its own helpers folder, then
    // Resources/helpers one level up.
    auto c = helper_candidates("loopgrab", std::filesystem::path("/opt/qel/bin/quorvane-listener"));
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "/opt/qel/bin/helpers/loopgrab");
    EXPECT_EQ(c[1], "/opt/qel/Resources/helpers/loopgrab");
    EXPECT_EQ(c[2].filename(), "loopgrab");
    auto without_exe = helper_candidates("hushwell", std::nullopt);
    ASSERT_EQ(without_exe.size(), 1u);
    // Without a program path only the last candidate remains, in the same directory as before, so
    // that one does not depend on where the program is.
    EXPECT_EQ(without_exe[0], c[2].parent_path() / "hushwell");
}

}  // namespace
}  // namespace qv::audio
