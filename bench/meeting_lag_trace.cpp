// The lag a meeting with pauses shows, as the program itself measures it: the real program
// records a 3-minute meeting played into a sound server of its own (speech, 40 s of quiet,
// speech, 60 s of quiet, speech, 30 s of quiet) with the tiny models, a live chat question is
// asked 20 s into each pause, and the table gives the system lane's largest lag per 15 s of
// the meeting beside what was playing, then what the lag governance did and how each question
// ended. For comparing two builds: --program names the other build's program (its helpers
// folder beside it); it must log the lane's lag once a second with QUORVANE_DEBUG set.
// Not a benchmark and not a test: a figure for a reader, run by hand.
//
// Usage: meeting_lag_trace [--program PATH]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "llm/tiny_llama.h"
#include "main/running_program.h"
#include "support/machine_lock.h"
#include "support/private_sound_server.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000.0;
constexpr double kBucketS = 15.0;

struct Piece {
    fs::path wav;   // empty: quiet
    double quiet_s = 0.0;
};

struct Span {
    double from_s, to_s;
    bool speech;
};

// The meeting as one file, and where its speech and its pauses lie.
std::vector<Span> write_meeting(const fs::path& out) {
    const std::vector<Piece> pieces{{qv::test::voice_a_wav()}, {{}, 40.0}, {qv::test::voice_b_wav()},
                                    {{}, 60.0},                {qv::test::voice_a_wav()}, {{}, 30.0}};
    std::vector<float> samples;
    std::vector<Span> spans;
    for (const auto& p : pieces) {
        const double from = static_cast<double>(samples.size()) / kRate;
        if (p.wav.empty()) {
            samples.resize(samples.size() + static_cast<std::size_t>(p.quiet_s * kRate), 0.0f);
        } else {
            const auto voice = qv::test::read_wav_pcm16(p.wav);
            samples.insert(samples.end(), voice.begin(), voice.end());
        }
        spans.push_back({from, static_cast<double>(samples.size()) / kRate, !p.wav.empty()});
    }
    (void)qv::test::write_wav_16k_mono(out, samples);
    return spans;
}

struct Question {
    double asked_s;
    double took_s;
    int status;
    std::string answer;
};

int run(const fs::path& program_file) {
    qv::test::PrivateSoundServer sound({"module-null-sink sink_name=meet rate=48000 channels=2"});
    if (!sound.daemon) {
        std::fprintf(stderr, "pulseaudio cannot start here\n");
        return 1;
    }
    (void)sound.pactl({"set-default-sink", "meet"});
    qv::test::TempDir root("meeting-lag");
    const auto spans = write_meeting(root / "meeting.wav");
    const double meeting_s = spans.back().to_s;

    const fs::path app = root / "data" / std::string(qv::kAppIdentifier);
    fs::create_directories(app / "models");
    fs::create_directories(app / "llm-models");
    fs::create_symlink(qv::test::tiny_whisper_model(), app / "models" / "ggml-large-v3-turbo.bin");
    fs::create_symlink(qv::test::tiny_gguf_model_hd32(), app / "llm-models" / "tiny-E2B.gguf");
    if (!qv::test::seed_llama_baseline("tiny-E2B", root.path())) return 1;

    // The model server's port is the machine's one; test runs take this lock for it.
    qv::test::MachineLock port_lock("port-8787");
    qv::main::RunningProgram running(
        root.path(), {.env = {{"QEL_LLAMA_SERVER_PATH", qv::test::llama_server_path().string()},
                              {"QUORVANE_DEBUG", "1"},
                              {"PULSE_SERVER", sound.address}},
                      .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"},
                      .program = qv::main::program_copy(root.path(), program_file)});
    auto started = qv::main::call(running, "start_session",
                                  R"({"title":"Pauses","deviceId":null,"prepId":null,"micMuted":true})");
    if (started.status != 200) {
        std::fprintf(stderr, "start_session: %d %s\n", started.status, started.body.c_str());
        return 1;
    }
    const std::string id = started.body.substr(1, started.body.size() - 2);
    std::this_thread::sleep_for(1s);

    // The meeting plays while the questions are asked, each 20 s into a pause.
    const auto t0 = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    auto player = qv::Process::spawn({.argv = {"paplay", "--server=" + sound.address, "-d", "meet",
                                               (root / "meeting.wav").string()},
                                      .stdout_mode = qv::Stdio::Null, .stderr_mode = qv::Stdio::Null});
    if (!player) return 1;
    std::vector<Question> questions;
    for (const auto& s : spans) {
        if (s.speech) continue;
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(s.from_s + 20.0));
        const double asked = since();
        qv::test::RawConnection c(running.port);
        const std::string body = fmt::format(R"({{"sessionId":"{}","message":"What was said so far?"}})", id);
        c.send(qv::main::call_head(running, "chat_live", running.token,
                                   fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size())));
        c.send(body);
        auto reply = c.read_reply(300s);
        questions.push_back({asked, since() - asked, reply.status, reply.body.substr(0, 100)});
    }
    (void)player->wait_for(300s);
    std::this_thread::sleep_for(5s);
    (void)qv::main::call(running, "stop_session", "{}");
    std::this_thread::sleep_for(30s);
    const auto lines = running.lines();
    (void)running.terminate(30s);

    // The lag lines carry no time; the n-th is the n-th second of the session, about the
    // meeting's time less the second before playing.
    static const std::regex lag_line(R"(\[lag-probe\] system lane lag_seconds=([0-9.]+) undecoded_seconds=([0-9.]+))");
    static const std::regex rescue_line(
        R"(\[live-gap-rescue\] (no materialized spans|decode failed|decoded no tokens|inserted [0-9]+ recovered).*)");
    static const std::regex loop_line(R"(\[audio-loop\] turns=\d+ longest_turn_ms=(\d+))");
    std::vector<double> lags;
    std::map<std::string, int> counts;
    for (const char* what : {"[transcription-lag] committed transcript is", "reason=transcription_pressure",
                             "HARD lag", "transcription_pressure_active"})
        counts[what] = 0;
    int rescues = 0;
    std::string longest_turn = "not logged";
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, lag_line)) lags.push_back(std::stod(m[1]));
        if (std::regex_match(l, rescue_line)) ++rescues;
        if (std::regex_match(l, m, loop_line)) longest_turn = m[1].str() + " ms";
        for (auto& [what, n] : counts)
            if (l.find(what) != std::string::npos) ++n;
    }
    std::printf("program: %s\nmeeting: %.0f s; %zu lag lines, one per second of the session\n\n",
                program_file.c_str(), meeting_s, lags.size());
    std::printf("| meeting s | playing | largest lag s |\n|---|---|---|\n");
    for (double from = 0.0; from < meeting_s; from += kBucketS) {
        const double to = std::min(from + kBucketS, meeting_s);
        std::string playing;
        for (const auto& s : spans) {
            if (s.from_s >= to || s.to_s <= from) continue;
            if (!playing.empty()) playing += ", ";
            playing += s.speech ? "speech" : "quiet";
        }
        double largest = -1.0;
        for (std::size_t k = static_cast<std::size_t>(from) + 1; k < lags.size() && k <= static_cast<std::size_t>(to) + 1; ++k)
            largest = std::max(largest, lags[k]);
        std::printf("| %.0f-%.0f | %s | %s |\n", from, to, playing.c_str(),
                    largest < 0 ? "-" : fmt::format("{:.1f}", largest).c_str());
    }
    std::printf("\n");
    for (const auto& [what, n] : counts) std::printf("log lines with \"%s\": %d\n", what.c_str(), n);
    std::printf("gap rescue decodes: %d; the audio loop's longest turn: %s\n", rescues, longest_turn.c_str());
    for (const auto& q : questions)
        std::printf("chat_live at %.0f s: %d after %.1f s: %s\n", q.asked_s, q.status, q.took_s, q.answer.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path program = QV_PROGRAM_PATH;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--program") program = argv[++i];
    return run(program);
}
