// The program records for real: a headless start and stop through the control folder, with the
// test sound server (its sink "meet" playing speech into the real loopgrab, the microphone from
// "meet_mic"), the tiny whisper model and the real llama-server with the tiny GGUF. And the
// program's model server around its quit: a quit ends a start that would wait for a server
// that never listens, a quit or a kill after the server is ready leaves no server behind, and
// two programs on two data folders each keep their own. A meeting with a pause, and one with
// both lanes speaking through a sound server of the test's own (two sinks, the microphone the
// monitor of one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "core/text.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/server_auth.h"
#include "llm/server_probe.h"
#include "llm/server_record.h"
#include "llm/tiny_llama.h"
#include "running_program.h"
#include "support/machine_lock.h"
#include "support/private_sound_server.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "support/service_check.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;

// The programs here take the model server's fixed port, which other test runs on the machine share.
[[maybe_unused]] ::testing::Environment* const port_lock =
    ::testing::AddGlobalTestEnvironment(new test::MachineLockEnvironment("port-8787"));
using namespace std::chrono_literals;

// The program's standard error, line by line, read on a thread of its own.
class StderrLines {
public:
    explicit StderrLines(int fd) : thread_([this, fd] {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::lock_guard lock(mutex_);
            lines_.push_back(std::exchange(line, {}));
        }
    }) {}
    // The first line that matches, waiting for it.
    std::optional<std::string> wait_for(const std::regex& pattern, std::chrono::milliseconds timeout) {
        std::optional<std::string> found;
        test::wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (const auto& l : lines_)
                    if (std::regex_match(l, pattern)) found = l;
                return found.has_value();
            },
            timeout);
        return found;
    }
    int count(const std::regex& pattern) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& l) { return std::regex_match(l, pattern); }));
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::jthread thread_;
};

std::regex literal(const std::string& text) {
    return std::regex(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
}

// The tiny whisper and language models in the data folder under `root`; returns that folder.
fs::path data_folder_with_models(const fs::path& root) {
    const fs::path app = root / "data" / std::string(kAppIdentifier);
    fs::create_directories(app / "models");
    fs::create_directories(app / "llm-models");
    fs::create_symlink(test::tiny_whisper_model(), app / "models" / "ggml-large-v3-turbo.bin");
    fs::create_symlink(test::tiny_gguf_model_hd32(), app / "llm-models" / "tiny-E2B.gguf");
    return app;
}

// The program copied, its data folder with the tiny models, and the model's throughput baseline
// recorded, so that a start does not spend minutes measuring it on a loaded machine.
struct ProgramWithModels : ::testing::Test {
    test::TempDir dir{"program-with-models"};
    fs::path program;
    fs::path app;
    void SetUp() override {
        ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
        ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
        program = program_copy(dir.path());
        app = data_folder_with_models(dir.path());
        ASSERT_TRUE(test::seed_llama_baseline("tiny-E2B", dir.path()));
    }
};

// Recording: the test sound server and the speech it plays.
struct SessionProgram : ProgramWithModels {
    void SetUp() override {
        QV_NEEDS_SERVICE(test::sound_server_missing());
        ASSERT_TRUE(test::generated_file_ready(test::speech_wav()));
        ProgramWithModels::SetUp();
    }
};

TEST_F(SessionProgram, ControlFolderStartRecordsSystemAudioToDiskAndWarmsTheModel) {
    const fs::path bin = program.parent_path();

    SpawnOptions spawn;
    spawn.argv = {(bin / "quorvane-listener").string(), "--headless", "--background"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"HOME", dir.path().string()},
                     {"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()},
                     {"QUORVANE_FORCED_ALIGN", "0"}};
    spawn.env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"};
    spawn.stdout_mode = Stdio::Null;
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();
    StderrLines err(child->stderr_fd());

    ASSERT_TRUE(err.wait_for(std::regex(R"(\[control\] watching .*)"), test::kStartUpLimit)) << err.all();
    ASSERT_TRUE(write_file_atomic(app / "control" / "start.json", R"({"mic_muted":false})", 0600));

    auto started =
        err.wait_for(std::regex(R"(\[control\] headless start_session → session_id=(.*))"), test::kStartUpLimit);
    ASSERT_TRUE(started) << err.all();
    const std::string id = started->substr(started->find('=') + 1);
    EXPECT_TRUE(err.wait_for(literal("Audio capture started — mic: active, system: active"), test::kStartUpLimit))
        << err.all();
    const fs::path trace = app / "attrib" / id;
    EXPECT_TRUE(err.wait_for(literal("[attrib-tracer] session start — CSVs at " + trace.string()), 1s)) << err.all();
    EXPECT_TRUE(fs::exists(trace / "write_events.csv"));

    auto player = Process::spawn({.argv = {"paplay", "-d", "meet", test::speech_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);
    const fs::path buffer = app / "audio_buffer" / id;
    const auto kept_s = [&] { return lane_seconds(buffer); };
    ASSERT_TRUE(test::wait_until([&] { return kept_s() >= 2.0; }, 20s)) << err.all();
    // A second start on the folder while it records leaves at once; the recording goes on.
    SpawnOptions again = spawn;
    again.stderr_mode = Stdio::Null;
    auto second = Process::spawn(again);
    ASSERT_TRUE(second) << second.error().message();
    auto second_status = second->wait_for(test::kStartUpLimit);
    ASSERT_TRUE(second_status) << "the second start did not exit";
    EXPECT_EQ(second_status->code, 1);
    ASSERT_TRUE(test::wait_until([&] { return kept_s() >= 3.0; }, 20s)) << err.all();
    EXPECT_TRUE(err.wait_for(literal("[session] LLM ready — AI features active"), 90s)) << err.all();
    (void)player->wait_for(30s);

    auto db = db::Database::open(app);
    ASSERT_TRUE(db);
    auto info = db::get_session_info(*db, id);
    ASSERT_TRUE(info && *info);
    EXPECT_FALSE((*info)->ended_at);

    // The stop request ends the row and the loop marks the buffered audio complete.
    ASSERT_TRUE(write_file_atomic(app / "control" / "stop", "", 0600));
    EXPECT_TRUE(err.wait_for(literal("[control] headless stop_session done"), 20s)) << err.all();
    info = db::get_session_info(*db, id);
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE((*info)->ended_at);
    auto counted = db->query_one("SELECT total_segments IS NOT NULL FROM sessions WHERE id = ?1", {id},
                                 [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(counted && *counted);
    EXPECT_EQ(**counted, 1) << "total_segments is set";
    // The loop notices the stop after the decode in flight, which the tiny random model can
    // spend minutes on when the machine is busy.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(session_audio_folder(app, id) / ".complete"); }, 240s))
        << err.all();
    EXPECT_TRUE(err.wait_for(std::regex(R"(\[audio-buffer\] session .{8} complete marker at .*)"), 1s)) << err.all();
    // The live gap repair has its span builder.
    EXPECT_EQ(err.all().find("[live-gap-rescue] gap-span builder not in this build"), std::string::npos);

    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(test::kShutDownLimit);
    ASSERT_TRUE(status) << "did not stop on SIGTERM\n" << err.all();
    EXPECT_TRUE(status->success());

    // The system lane is one file of records, each at its lane position right after the one
    // before, so no microphone audio went there and nothing is missing; a gap may open it (the
    // capture began a moment into the session). The stop's re-pass may have archived the folder.
    const fs::path kept = session_audio_folder(app, id);
    ASSERT_EQ(transcription::lane_files(kept).size(), 1u);
    auto scan = transcription::scan_lane_file(kept / "1.lane");
    ASSERT_TRUE(scan);
    EXPECT_FALSE(scan->damaged);
    std::uint64_t end = 0;
    std::size_t chunks = 0;
    for (std::size_t i = 0; i < scan->records.size(); ++i) {
        const auto& r = scan->records[i];
        const bool audio = r.kind == transcription::LaneRecordKind::Audio;
        EXPECT_TRUE(audio || (i == 0 && r.kind == transcription::LaneRecordKind::Gap)) << i;
        EXPECT_EQ(r.position, end) << i;
        end = r.position + r.samples;
        chunks += audio;
    }
    EXPECT_GE(chunks, 20u);
}

// The meeting's audio folder on a 64 KiB file system that is full within seconds: the chunk
// failure is written once, then summarised every few seconds with its count; the status file
// says the audio is not saved, and the recording goes on.
TEST_F(SessionProgram, AFullDiskUnderTheAudioBufferLogsAFewLinesAndTheStatusSaysAudioIsNotSaved) {
    const fs::path buffer_root = app / "audio_buffer";
    fs::create_directories(buffer_root);
    if (::mount("tmpfs", buffer_root.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{buffer_root};

    SpawnOptions spawn;
    spawn.argv = {program.string(), "--headless", "--background"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"HOME", dir.path().string()},
                     {"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()},
                     {"QUORVANE_FORCED_ALIGN", "0"}};
    spawn.env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"};
    spawn.stdout_mode = Stdio::Null;
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();
    StderrLines err(child->stderr_fd());
    ASSERT_TRUE(err.wait_for(std::regex(R"(\[control\] watching .*)"), test::kStartUpLimit)) << err.all();
    ASSERT_TRUE(write_file_atomic(app / "control" / "start.json", R"({"mic_muted":true})", 0600));
    ASSERT_TRUE(err.wait_for(std::regex(R"(\[control\] headless start_session → session_id=(.*))"), test::kStartUpLimit))
        << err.all();
    auto player = Process::spawn({.argv = {"paplay", "-d", "meet", test::conversation_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);

    ASSERT_TRUE(err.wait_for(std::regex(R"(\[buffer\] Failed to save chunk \d+: .*)"), 60s)) << err.all();
    auto status_says_unsaved = [&] {
        auto text = read_file(app / "control" / "status.json");
        return text && text->find("\"audio_saved\": false") != std::string::npos;
    };
    EXPECT_TRUE(test::wait_until(status_says_unsaved, 20s)) << read_file(app / "control" / "status.json").value_or("");
    // The first summary comes five seconds after the first line and counts every chunk between.
    auto summary = err.wait_for(std::regex(R"(\[buffer\] Failed to save (\d+) more chunk\(s\), the latest \d+: .*)"), 60s);
    ASSERT_TRUE(summary) << err.all();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*summary, m, std::regex(R"(.*Failed to save (\d+) more.*)")));
    EXPECT_GT(std::stoi(m[1]), 3) << "more chunks failed than lines were written";
    const int summaries = err.count(std::regex(R"(\[buffer\] Failed to save \d+ more .*)"));
    EXPECT_EQ(err.count(std::regex(R"(\[buffer\] Failed to save chunk .*)")), 1) << err.all();
    // Besides the paced ones, the line of every 50th chunk.
    EXPECT_LE(err.count(std::regex(R"(\[save_chunk\] .* seq=None .*)")), 3 + summaries) << err.all();
    EXPECT_LE(err.count(std::regex(R"(\[buffer\] Failed to record lost chunk .*)")), 1 + summaries) << err.all();

    EXPECT_TRUE(child->running()) << "the recording goes on";
    (void)player->kill_and_wait();
    // Killed, not stopped: the end of a meeting whose audio never reached the disk is not what
    // this test is about.
    (void)child->kill_and_wait();
}

// The page's start for a control-folder request, 2 s after the request, when the core's own
// start (its fallback after 750 ms without a page) has begun the meeting: the page gets that
// meeting, and one meeting is recorded, its audio and rows under one session id.
TEST_F(SessionProgram, APageStartTwoSecondsAfterTheControlFoldersAdoptsItsMeeting) {
    RunningProgram running(dir.path(), {.env = {{"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()}},
                                        .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"},
                                        .program = program});
    ASSERT_TRUE(running.wait_for(fmt::format("[control] watching {}", (app / "control").string()), 20s));

    const auto requested = std::chrono::steady_clock::now();
    ASSERT_TRUE(write_file_atomic(app / "control" / "start.json", R"({"title":"Late page","mic_muted":false})", 0600));
    auto started = running.wait_for_match(std::regex(R"(\[control\] headless start_session → session_id=(.*))"), 60s);
    ASSERT_TRUE(started) << join(running.lines(), "\n");
    const std::string id = started->substr(started->find('=') + 1);
    auto player = Process::spawn({.argv = {"paplay", "-d", "meet", test::speech_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);

    // The delay is the case itself: the page's start comes 2 s after the request.
    std::this_thread::sleep_until(requested + 2s);
    auto page = call(running, "start_session", R"({"title":"Late page","deviceId":null,"prepId":null,"micMuted":false})");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.body, "\"" + id + "\"");
    EXPECT_TRUE(running.wait_for(fmt::format("[session] Session {} was started from the control folder before the "
                                             "page's start; adopting it", id), 1s));
    EXPECT_TRUE(test::wait_until([&] { return lane_seconds(app / "audio_buffer" / id) >= 0.5; }, 60s))
        << join(running.lines(), "\n");
    (void)player->wait_for(30s);

    ASSERT_TRUE(write_file_atomic(app / "control" / "stop", "", 0600));
    EXPECT_TRUE(running.wait_for("[control] headless stop_session done", 30s)) << join(running.lines(), "\n");
    ASSERT_TRUE(running.terminate(20s));

    auto db = db::Database::open(app);
    ASSERT_TRUE(db);
    auto count = [&](const char* sql) {
        return db->query_one(sql, {}, [](const db::Statement& row) { return row.int64(0); }).value().value_or(-1);
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
    auto foreign_rows = db->query_one("SELECT COUNT(*) FROM segments WHERE session_id <> ?1", {id},
                                      [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(foreign_rows);
    EXPECT_EQ(foreign_rows->value_or(-1), 0);
    // The stop's re-pass may already have moved the meeting's audio to the archive
    // (_archive/<time>/<session>).
    std::vector<std::string> buffered;
    for (const auto& e : fs::directory_iterator(app / "audio_buffer")) {
        if (e.path().filename() != "_archive") {
            buffered.push_back(e.path().filename().string());
            continue;
        }
        for (const auto& stamp : fs::directory_iterator(e.path()))
            for (const auto& a : fs::directory_iterator(stamp.path())) buffered.push_back(a.path().filename().string());
    }
    EXPECT_EQ(buffered, std::vector<std::string>{id}) << "one session's audio";
}

// A stop with a speaker-embedding model in the data folder starts the final re-pass: it takes
// the buffered audio, decodes it whole with the accuracy model (the tiny one here), clusters the
// rows with the stand-in embedding model, writes the final labels and tells the page, then
// resolves the speakers' names. The phase trail is the debug log's.
TEST_F(SessionProgram, AStopRunsTheFinalRepassToItsFinalLabelsAndTellsThePage) {
    ASSERT_TRUE(test::generated_file_ready(test::test_data_dir() / "wespeaker-resnet34.onnx"));
    fs::create_symlink(test::test_data_dir() / "wespeaker-resnet34.onnx", app / "models" / "wespeaker-resnet34.onnx");
    RunningProgram running(dir.path(), {.env = {{"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()},
                                                {"QUORVANE_DEBUG", "1"}},
                                        .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"},
                                        .program = program});
    test::EventReader page(running.port, running.token);
    auto started = call(running, "start_session", R"({"title":"Re-pass","deviceId":null,"prepId":null,"micMuted":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started.body.substr(1, started.body.size() - 2);
    const std::string short_id = id.substr(0, 8);

    // The speech played once. The tiny model's random weights may decode it to nothing, so a
    // system row as the live decode stores one is added over its last seconds: the re-pass
    // needs one to reconcile and to hand to the clustering.
    auto player = Process::spawn({.argv = {"paplay", "-d", "meet", test::speech_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);
    (void)player->wait_for(30s);
    const fs::path buffer = app / "audio_buffer" / id;
    double recorded = 0.0;
    ASSERT_TRUE(test::wait_until([&] { return (recorded = lane_seconds(buffer)) >= 0.5; }, 30s))
        << join(running.lines(), "\n");
    auto db = db::Database::open(app);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::insert_segment(*db, {.session_id = id, .sequence_number = 10000, .speaker = "Speaker 1",
                                         .speaker_index = 1, .text = "we looked at the numbers",
                                         .start_time = std::max(0.0, recorded - 4.0), .end_time = recorded,
                                         .audio_source = "system"}));

    auto stopped = call(running, "stop_session", "{}");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_TRUE(running.wait_for("[final-repass] spawned for session " + short_id, 60s)) << join(running.lines(), "\n");
    // The loop's last decode, the completion marker and the whole decode come first; the tiny
    // model's random weights decode to the token limit at every temperature, which on a busy
    // machine takes minutes.
    const std::regex done_line(R"(\[final-repass\] done: k=(\d+) segs_labeled=(\d+) dense_windows=\d+ elapsed=\d+ms)");
    ASSERT_TRUE(running.wait_for_match(done_line, 1200s)) << join(running.lines(), "\n");
    EXPECT_TRUE(running.wait_for_match(std::regex(R"(\[final-repass\] supervisor: worker exited normally after \d+ ms)"),
                                       60s));
    // The name resolution starts after the announcement, whether or not the model is ready.
    EXPECT_TRUE(running.wait_for_match(std::regex(R"(\[profile-name-resolve\] .*session=)" + short_id + ".*"), 120s))
        << join(running.lines(), "\n");

    // The phases in their order up to the clustering, then the whole decode's summary, the label
    // write and the completion of the clustering pass.
    std::vector<std::string> phases;
    std::ptrdiff_t reconciled = -1, wrote = -1, complete = -1;
    const auto lines = running.lines();
    const std::regex phase_line("\\[final-repass\\] phase=\"([a-z_]+)[^\"]*\" seq=\\d+ session=" + short_id);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, phase_line) && phases.size() < 8) phases.push_back(m[1]);
        if (lines[i].starts_with("[full-decode-reconcile] decoded_segments=") && lines[i].ends_with(" session=" + short_id))
            reconciled = static_cast<std::ptrdiff_t>(i);
        if (lines[i].starts_with("[final-repass] wrote final labels for ")) wrote = static_cast<std::ptrdiff_t>(i);
        if (lines[i].starts_with("[final-repass] complete in ")) complete = static_cast<std::ptrdiff_t>(i);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"worker_init", "snapshot_wait", "transcript_horizon_wait",
                                                "pre_hac_atomize", "full_decode_reconcile", "post_full_decode_cleanup",
                                                "embedding_model_load", "final_cluster_start"}))
        << join(lines, "\n");
    EXPECT_GE(reconciled, 0) << join(lines, "\n");
    EXPECT_LT(reconciled, wrote);
    EXPECT_LT(wrote, complete);

    // The page hears the final tier with the pass's counts, and no "incomplete".
    const std::regex relabeled(R"re(data: \{"event":"transcript:relabeled","payload":\{"boundaries":\d+,"elapsed_ms":\d+,"k_clusters":(\d+),"segs_labeled":(\d+),"session_id":")re" +
                               id + R"re(","tier":"final"\}\})re");
    std::smatch event;
    std::string text;
    EXPECT_TRUE(test::wait_until([&] {
        text = page.text();
        return std::regex_search(text, event, relabeled);
    }, 10s)) << text;
    EXPECT_EQ(text.find("transcript:diarization_incomplete"), std::string::npos);
    // Before it, the page was told the stage of the work, each held until the next: the recording
    // made ready after End, the whole recording's decode, its slices decoded again, then the
    // speakers, once no decode was left.
    std::string stages;
    const std::regex progress(R"re("event":"transcript:full_decode_progress","payload":\{[^}]*"stage":"([a-z]+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), progress); it != std::sregex_iterator(); ++it)
        if (stages.empty() || !stages.ends_with((*it)[1].str() + " ")) stages += (*it)[1].str() + " ";
    EXPECT_EQ(stages, "preparing whole slices labeling ");
    EXPECT_LT(text.rfind("\"stage\":\"labeling\""), text.find("\"event\":\"transcript:relabeled\""));

    // The labelled rows hold their final labels.
    auto finals = db->query_one(
        "SELECT COUNT(*) FROM segments WHERE session_id = ?1 AND speaker_label_tier = 'final' "
        "AND speaker_label_final LIKE 'Speaker %'",
        {id}, [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(finals);
    if (event.size() == 3) {
        EXPECT_GE(std::stoi(event[2]), 1) << "the added row is labelled";
        EXPECT_GE(finals->value_or(0), 1);
    }
    // What the re-pass wrote is what the page reads and what naming works on: every row with a
    // final label "Speaker N" reads as speaker N, its own columns included, and a rename of N
    // through the page's command reaches it.
    auto got = call(running, "get_transcript_segments", fmt::format(R"({{"sessionId":"{}"}})", id));
    ASSERT_EQ(got.status, 200) << got.body;
    const auto rows = nlohmann::json::parse(got.body);
    std::optional<std::int64_t> named_row;
    std::int32_t named_index = 0;
    for (const auto& r : rows) {
        auto label = db->query_one("SELECT COALESCE(speaker_label_final, ''), speaker_index FROM segments WHERE id = ?1",
                                   {r["id"].get<std::int64_t>()}, [](const db::Statement& row) {
                                       return std::pair(row.text(0), row.int64(1));
                                   });
        ASSERT_TRUE(label && *label);
        const auto& [final_label, stored_index] = **label;
        if (!final_label.starts_with("Speaker ")) continue;
        const std::int32_t n = std::stoi(final_label.substr(8));
        EXPECT_EQ(r["speaker"], final_label) << r;
        EXPECT_EQ(r["speaker_index"], n) << r;
        EXPECT_EQ(stored_index, n) << r;
        named_row = r["id"].get<std::int64_t>();
        named_index = n;
    }
    if (event.size() == 3) {
        ASSERT_TRUE(named_row) << got.body;
    }
    if (named_row) {
        auto renamed = call(running, "rename_speaker",
                            fmt::format(R"({{"sessionId":"{}","speakerIndex":{},"displayName":"Dana"}})", id, named_index));
        ASSERT_EQ(renamed.status, 200) << renamed.body;
        got = call(running, "get_transcript_segments", fmt::format(R"({{"sessionId":"{}"}})", id));
        ASSERT_EQ(got.status, 200) << got.body;
        for (const auto& r : nlohmann::json::parse(got.body)) {
            if (r["id"] == *named_row) {
                EXPECT_EQ(r["speaker"], "Dana") << r;
            }
        }
        auto stored = db->query_one("SELECT speaker FROM segments WHERE id = ?1", {*named_row},
                                    [](const db::Statement& row) { return row.text(0); });
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, "Dana") << "the row's own name, which the transcript text of later passes reads";
    }
    // The re-pass took the audio: the folder is archived.
    EXPECT_FALSE(fs::exists(app / "audio_buffer" / id));
    ASSERT_TRUE(running.terminate(20s));
}

// A command whose answer may take minutes on a loaded machine (a model's reply).
test::HttpReply slow_call(const RunningProgram& p, std::string_view command, std::string_view body,
                          std::chrono::milliseconds limit) {
    test::RawConnection c(p.port);
    c.send(call_head(p, command, p.token, fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size())));
    c.send(body);
    return c.read_reply(limit);
}

// The lag the loop measured on the system lane, from its once-a-second debug line.
std::optional<double> logged_lag(const std::string& line) {
    static const std::regex lag(R"(\[lag-probe\] system lane lag_seconds=([0-9.]+) undecoded_seconds=([0-9.]+))");
    std::smatch m;
    if (!std::regex_match(line, m, lag)) return std::nullopt;
    return std::stod(m[1]);
}

// Silence inside a recording is not lag: 40 s of it after speech leave the system lane's lag
// under the soft threshold (6 s) all along, no model request is cancelled for it, and a live
// chat question asked in the middle of it is answered. Counting the silence as lag cancelled
// every live chat question of a meeting with a pause.
TEST_F(SessionProgram, FortySecondsOfSilenceAreNoLagAndTheLiveChatAnswersInThem) {
    RunningProgram running(dir.path(), {.env = {{"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()},
                                                {"QUORVANE_DEBUG", "1"}},
                                        .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"},
                                        .program = program});
    auto started = call(running, "start_session", R"({"title":"Pause","deviceId":null,"prepId":null,"micMuted":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started.body.substr(1, started.body.size() - 2);
    // The model server starts meanwhile; the question waits for it if it must.
    auto player = Process::spawn({.argv = {"paplay", "-d", "meet", test::speech_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);
    (void)player->wait_for(30s);

    // Once the lane has caught up with the speech (a slow machine decodes it for a while), the
    // silence begins for what this test measures. The stand-in model's words never settle, so
    // the lane decodes the silence after them every 3 s (their commit would need it): its lag
    // swings by a decode's length, and only a silence counted as lag would grow it.
    std::size_t quiet_from = 0;
    ASSERT_TRUE(test::wait_until([&] {
        const auto lines = running.lines();
        for (std::size_t i = lines.size(); i-- > 0;)
            if (auto lag = logged_lag(lines[i])) {
                quiet_from = i;
                return *lag < 3.0;
            }
        return false;
    }, 120s)) << join(running.lines(), "\n");
    const auto quiet_since = std::chrono::steady_clock::now();

    // The silence is the case itself: nothing plays for 40 s; the question comes 20 s in.
    std::this_thread::sleep_until(quiet_since + 20s);
    auto answer = slow_call(running, "chat_live", fmt::format(R"({{"sessionId":"{}","message":"What was said?"}})", id),
                            300s);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(nlohmann::json::parse(answer.body, nullptr, false).is_string()) << answer.body;
    std::this_thread::sleep_until(quiet_since + 40s);

    const auto lines = running.lines();
    int measured = 0;
    for (std::size_t i = quiet_from; i < lines.size(); ++i) {
        if (auto lag = logged_lag(lines[i])) {
            ++measured;
            EXPECT_LT(*lag, 6.0) << lines[i];
        }
        EXPECT_EQ(lines[i].find("reason=transcription_pressure"), std::string::npos) << lines[i];
        EXPECT_FALSE(lines[i].starts_with("[transcription-lag] committed transcript is")) << lines[i];
    }
    EXPECT_GE(measured, 30) << "the loop measured the silence once a second";
    ASSERT_TRUE(running.terminate(20s));
}

// A pause is no lag: nothing is being made of the lanes while it lasts, and the audio it kept
// waits for no live caption. Over 30 s of pause and the time after it, the page is never told
// that the live captions are behind or skipped (which it words as "this computer transcribes
// slower than people speak"). It once was from 12 s into any pause.
TEST_F(SessionProgram, AThirtySecondPauseIsNoLag) {
    RunningProgram running(dir.path(), {.env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"}, .program = program});
    test::EventReader page(running.port, running.token);
    auto started = call(running, "start_session", R"({"title":"Pause","deviceId":null,"prepId":null,"micMuted":false})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started.body.substr(1, started.body.size() - 2);
    const fs::path buffer = app / "audio_buffer" / id;
    // The system lane's file holds its first few tenths of a second (16 kHz float samples).
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(buffer / "1.lane", ec) >= 16000 * 4 * 3 / 10 && !ec;
        },
        60s))
        << join(running.lines(), "\n");

    ASSERT_EQ(call(running, "pause_session", "{}").status, 200);
    // The pause is the case itself: 30 s of it, the audio kept all along.
    std::this_thread::sleep_for(30s);
    ASSERT_EQ(call(running, "resume_session", "{}").status, 200);
    // And 20 s after it, while the loop takes what the pause kept.
    std::this_thread::sleep_for(20s);

    const std::string text = page.text();
    const std::regex lag(R"re("event":"transcript:lag","payload":\{"session_id":"[^"]*","source":"([a-z]+)","lag_seconds":([0-9.e+-]+),"skipped":(true|false)\})re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), lag); it != std::sregex_iterator(); ++it) {
        EXPECT_LT(std::stod((*it)[2]), 12.0) << (*it)[0];
        EXPECT_EQ((*it)[3], "false") << (*it)[0];
    }
    EXPECT_EQ(call(running, "stop_session", "{}").status, 200);
    ASSERT_TRUE(running.terminate(20s));
}

// The speakers the control folder's status lists (the live registry), once a status written
// after `since` shows them.
std::optional<nlohmann::json> status_speakers_after(const fs::path& app, fs::file_time_type since) {
    std::optional<nlohmann::json> speakers;
    test::wait_until([&] {
        std::error_code ec;
        const fs::path status = app / "control" / "status.json";
        if (fs::last_write_time(status, ec) <= since || ec) return false;
        auto text = read_file(status);
        if (!text) return false;
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (!parsed.is_object() || !parsed["is_recording"].is_boolean() || !parsed["is_recording"].get<bool>()) return false;
        speakers = parsed["speakers"];
        return true;
    }, 20s);
    return speakers;
}

// Renaming a stored meeting's speakers while another meeting records renames that stored
// meeting alone: the recording's own names (its microphone is "You") and its rows keep theirs.
// The rename once wrote the live registry whatever meeting it named.
TEST_F(SessionProgram, RenamingAStoredMeetingsSpeakersLeavesTheRecordingsNamesAlone) {
    const std::string stored = "5f1c2a7e-0000-4000-8000-00000000a001";
    {
        auto db = db::Database::open(app);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db::create_session(*db, stored, std::string("Stored")));
        for (std::int32_t index : {0, 1})
            ASSERT_TRUE(db::insert_segment(*db, {.session_id = stored, .sequence_number = index + 1,
                                                 .speaker = index == 0 ? "You" : "Speaker 1", .speaker_index = index,
                                                 .text = "earlier words", .start_time = 1.0 * index,
                                                 .end_time = 1.0 * index + 0.5,
                                                 .audio_source = index == 0 ? "microphone" : "system"}));
        ASSERT_TRUE(db::end_session(*db, stored));
    }
    RunningProgram running(dir.path(), {.env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"}, .program = program});
    auto started = call(running, "start_session", R"({"title":"Live","deviceId":null,"prepId":null,"micMuted":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string live = started.body.substr(1, started.body.size() - 2);
    auto db = db::Database::open(app);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::insert_segment(*db, {.session_id = live, .sequence_number = 9000, .speaker = "Speaker 1",
                                         .speaker_index = 1, .text = "live words", .start_time = 0.5,
                                         .end_time = 1.5, .audio_source = "system"}));
    auto before = status_speakers_after(app, fs::file_time_type::min());
    ASSERT_TRUE(before) << join(running.lines(), "\n");
    ASSERT_EQ(*before, nlohmann::json::parse(R"([{"idx":0,"name":"You"}])")) << before->dump();

    for (std::int32_t index : {0, 1}) {
        auto renamed = call(running, "rename_speaker",
                            fmt::format(R"({{"sessionId":"{}","speakerIndex":{},"displayName":"FromStored{}"}})", stored,
                                        index, index));
        ASSERT_EQ(renamed.status, 200) << renamed.body;
    }
    const auto renamed_at = fs::file_time_type::clock::now();
    auto after = status_speakers_after(app, renamed_at);
    ASSERT_TRUE(after) << join(running.lines(), "\n");
    EXPECT_EQ(*after, *before) << after->dump();

    auto names = [&](const std::string& id) {
        auto rows = db->query("SELECT speaker FROM segments WHERE session_id = ?1 ORDER BY sequence_number", {id},
                              [](const db::Statement& row) { return row.text(0); });
        return rows ? *rows : std::vector<std::string>{"read failed"};
    };
    EXPECT_EQ(names(stored), (std::vector<std::string>{"FromStored0", "FromStored1"}));
    const auto live_names = names(live);
    EXPECT_EQ(std::count_if(live_names.begin(), live_names.end(), [](const std::string& n) { return n.starts_with("FromStored"); }), 0)
        << join(live_names, ", ");
    ASSERT_TRUE(running.terminate(20s));
}

// The niceness of each thread of `pid` whose name starts with one of `names` (all with none).
std::vector<int> threads_niceness(pid_t pid, std::initializer_list<std::string_view> names = {}) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string comm(trim(read_file(it->path() / "comm").value_or("")));
        if (names.size() > 0 && std::none_of(names.begin(), names.end(), [&](auto n) { return comm.starts_with(n); }))
            continue;
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(it->path().filename().string())));
        if (errno == 0) out.push_back(n);
    }
    return out;
}

struct UserTurnCase {
    const char* name;
    bool unprivileged;
};

// The user's model work has its turn beside the program's own background work, with or without
// the right to lower a niceness, on two processors: a meeting ends, its full transcript is made
// (the re-pass decodes on) and the meeting's notes are asked for at once, as End does. The
// re-pass runs below the model server, which is never raised where this program could not bring
// it back, and every change the kernel would refuse is said, not claimed. A normal user's
// program once left the server at 19 for good while its log said "niceness to 0". Prints the time
// from End to the stored summary for the benchmark record.
class UserTurnBesideTheRepass : public ProgramWithModels, public ::testing::WithParamInterface<UserTurnCase> {};

TEST_P(UserTurnBesideTheRepass, TheServerRunsAboveTheRepassAndSaysWhatItCouldNotChange) {
    const bool unprivileged = GetParam().unprivileged;
    ASSERT_TRUE(test::generated_file_ready(test::speech_wav()));
    std::optional<test::PrivateSoundServer> server;
    QV_NEEDS_SERVICE(test::start_meeting_lanes(server));
    if (unprivileged && ::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root here";
    if (unprivileged && std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
    // QV_TEST_PROGRAM: another build's program, to see this fail without the mend.
    if (const char* other = std::getenv("QV_TEST_PROGRAM")) program = program_copy(dir.path() / "other", other);
    // What the program needs from the cache folder under root's home, where another user cannot
    // reach: the model server and the ONNX runtime, copied beside the program.
    const fs::path lib = dir.path() / "lib";
    fs::create_directories(lib);
    const fs::path llama = dir.path() / "llama-server";
    fs::copy_file(test::llama_server_path(), llama);
    auto ldd = run_process({.argv = {"ldd", program.string()}}, {}, 30s);
    ASSERT_TRUE(ldd);
    const std::regex onnx(R"(libonnxruntime\.so\.1 => (\S+))");
    std::smatch m;
    if (std::regex_search(ldd->out, m, onnx)) fs::copy_file(m[1].str(), lib / "libonnxruntime.so.1");
    const fs::path wrapper = dir.path() / "as-user.sh";
    const std::string as = unprivileged ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    // QV_TEST_CPUS: the two processors (0,1 unless set), for a measurement beside other work.
    const char* cpus = std::getenv("QV_TEST_CPUS");
    ASSERT_TRUE(write_file_atomic(wrapper,
                                  fmt::format("#!/bin/sh\nexec {}env LD_LIBRARY_PATH={} taskset -c {} {} \"$@\"\n", as,
                                              lib.string(), cpus ? cpus : "0,1", program.string()),
                                  0755));
    if (unprivileged) {
        // The data folder, the home and the sound server's socket are the user's to reach.
        // Not the program's folders: their files are links to the build's.
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == "bin" || it->path().filename() == "other") {
                it.disable_recursion_pending();
                continue;
            }
            ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
        }
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(server->dir.path().c_str(), 0711), 0);
    }
    RunningProgram running(dir.path(), {.env = {{"QEL_LLAMA_SERVER_PATH", llama.string()},
                                                {"PULSE_SERVER", server->address},
                                                {"QUORVANE_DEBUG", "1"}},
                                        .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"},
                                        .program = wrapper});
    auto started = call(running, "start_session", R"({"title":"Turns","deviceId":null,"prepId":null,"micMuted":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started.body.substr(1, started.body.size() - 2);
    ASSERT_TRUE(running.wait_for("[session] LLM ready — AI features active", 300s)) << join(running.lines(), "\n");
    auto player = Process::spawn({.argv = {"paplay", "--server=" + server->address, "-d", "meet", test::speech_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);
    (void)player->wait_for(60s);
    auto db = db::Database::open(app);
    ASSERT_TRUE(db);
    // The notes need rows; the stand-in speech model may decode none.
    ASSERT_TRUE(db::insert_segment(*db, {.session_id = id, .sequence_number = 10000, .speaker = "Speaker 1",
                                         .speaker_index = 1, .text = "we agreed to ship the report on friday",
                                         .start_time = 1.0, .end_time = 4.0, .audio_source = "system"}));

    const auto end_at = std::chrono::steady_clock::now();
    ASSERT_EQ(call(running, "stop_session", "{}").status, 200);
    ASSERT_TRUE(running.wait_for("[final-repass] spawned for session " + id.substr(0, 8), 60s)) << join(running.lines(), "\n");
    auto notes = std::async(std::launch::async, [&] {
        return slow_call(running, "generate_insights", fmt::format(R"({{"sessionId":"{}"}})", id), 600s);
    });
    // While the notes are being made: the re-pass's decodes below the model server.
    const pid_t pid = running.process().pid();
    std::vector<int> repass;
    test::wait_until([&] {
        repass = threads_niceness(pid, {"final-repass-wo", "whisper-pass"});
        const bool background = !repass.empty() && std::ranges::all_of(repass, [](int n) { return n == 19; });
        return background || notes.wait_for(0s) == std::future_status::ready;
    }, 120s);
    const auto answer = notes.get();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - end_at).count();
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto summaries = db->query_one("SELECT COUNT(*) FROM local_insights WHERE session_id = ?1 AND type = 'summary'", {id},
                                   [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(summaries && *summaries);
    EXPECT_EQ(**summaries, 1);
    std::printf("# End to the stored summary beside the re-pass: %lld ms (%s)\n", static_cast<long long>(ms),
                unprivileged ? "a normal user" : "root");

    const auto lines = running.lines();
    std::optional<pid_t> server_pid;
    std::optional<int> last_set;
    const std::regex adjusting(R"(\[llm\] Adjusting llama-server \(pid=(\d+)\) niceness to (-?\d+))");
    for (const auto& l : lines) {
        if (std::regex_match(l, m, adjusting)) {
            server_pid = std::stoi(m[1]);
            last_set = std::stoi(m[2]);
        }
        EXPECT_FALSE(l.starts_with("[llm] Could not set llama-server")) << l;
    }
    ASSERT_TRUE(server_pid && last_set) << join(lines, "\n");
    EXPECT_FALSE(repass.empty()) << "the re-pass ended before the notes";
    for (int n : repass) EXPECT_EQ(n, 19) << "the re-pass decodes as background work";
    // The server has what the log said, and is never where this program could not bring it back.
    const auto serving = threads_niceness(*server_pid);
    ASSERT_FALSE(serving.empty());
    for (int n : serving) {
        EXPECT_EQ(n, *last_set);
        if (unprivileged) EXPECT_LE(n, 10) << "a normal user's program could not lower it for the user's work again";
    }
    if (unprivileged)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("[llm] llama-server (pid=") && l.find(") goes no higher than niceness 10") != std::string::npos;
        })) << join(lines, "\n");
    ASSERT_TRUE(running.terminate(30s));
}

INSTANTIATE_TEST_SUITE_P(Users, UserTurnBesideTheRepass,
                         ::testing::Values(UserTurnCase{"root", false}, UserTurnCase{"normal_user", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both lanes at once, each with its own voice through a sound server of the test's own: the
// other side speaks throughout on the system audio while the user speaks for 35 s, longer than
// the microphone's turn stream holds (20 s). The microphone lane is decoded all along: its
// decoded point keeps up with its audio to the end. It once stopped for good at its first full
// ring whose words settled nothing.
TEST_F(ProgramWithModels, TheMicrophoneIsDecodedAllAlongWhileTheSystemAudioSpeaks) {
    for (const auto& f : {test::voice_a_wav(), test::voice_b_wav()}) ASSERT_TRUE(test::generated_file_ready(f));
    std::optional<test::PrivateSoundServer> server;
    QV_NEEDS_SERVICE(test::start_meeting_lanes(server));
    // Each voice twice over, the user's after a second.
    const auto twice = [&](const fs::path& wav, double lead_s, const std::string& name) {
        const auto one = test::read_wav_pcm16(wav);
        std::vector<float> out(static_cast<std::size_t>(lead_s * 16000.0), 0.0f);
        out.insert(out.end(), one.begin(), one.end());
        out.insert(out.end(), one.begin(), one.end());
        EXPECT_TRUE(test::write_wav_16k_mono(dir / name, out));
        return std::pair(dir / name, static_cast<double>(out.size()) / 16000.0);
    };
    const auto [user, user_s] = twice(test::voice_a_wav(), 1.0, "user.wav");
    const auto [other, other_s] = twice(test::voice_b_wav(), 0.0, "other.wav");
    ASSERT_GT(user_s, 34.0);

    RunningProgram running(dir.path(), {.env = {{"PULSE_SERVER", server->address}},
                                        .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM",
                                                      "QUORVANE_MIC_TURN_STREAM"},
                                        .program = program});
    auto started = call(running, "start_session", R"({"title":"Two voices","deviceId":null,"prepId":null,"micMuted":false})");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(running.wait_for("Audio capture started — mic: active, system: active", 60s)) << join(running.lines(), "\n");
    const auto play = [&](const char* sink, const fs::path& wav) {
        auto p = Process::spawn({.argv = {"paplay", "--server=" + server->address, "-d", sink, wav.string()},
                                 .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        EXPECT_TRUE(p);
        return p;
    };
    auto system_side = play("meet", other);
    auto user_side = play("voice", user);
    ASSERT_TRUE(system_side && user_side);
    (void)user_side->wait_for(90s);
    (void)system_side->wait_for(90s);

    // The microphone's statistics line every 5 s says how far its lane has decoded.
    const std::regex mic_line(R"(\[mic-audio\] chunks=\d+ max_rms=[0-9.]+ muted=false whisper_t=([0-9.]+)s)");
    std::vector<double> decoded;
    const auto read_decoded = [&] {
        decoded.clear();
        for (const auto& l : running.lines()) {
            std::smatch m;
            if (std::regex_match(l, m, mic_line)) decoded.push_back(std::stod(m[1]));
        }
        return !decoded.empty() && decoded.back() >= user_s - 8.0;
    };
    EXPECT_TRUE(test::wait_until(read_decoded, 120s))
        << "the microphone was decoded up to " << (decoded.empty() ? 0.0 : decoded.back()) << " s of " << user_s
        << " s\n" << join(running.lines(), "\n");
    std::printf("[ measure  ] microphone decoded up to, every 5 s: %s of %.1f s\n",
                fmt::format("{}", fmt::join(decoded, " ")).c_str(), user_s);
    EXPECT_TRUE(std::is_sorted(decoded.begin(), decoded.end()));
    EXPECT_GE(std::set<double>(decoded.begin(), decoded.end()).size(), 5u) << "decoded again and again";
    ASSERT_TRUE(running.terminate(20s));
}

// ---- the model server around the program's quit ----

// Ended: gone, or a zombie nobody has reaped yet (an orphan's new parent may be slow to).
bool program_test_ended(pid_t pid) {
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The model server the program under `app` recorded; none while the file has no finished line.
std::optional<llm::ServerRecordEntry> recorded_server(const fs::path& app) {
    for (const auto& e : llm::ServerRecord(app / "llm-server.pid").entries())
        if (e.pid > 0) return e;
    return std::nullopt;
}

// Sends `sig` and waits (giving up after 20 s); the time to the exit is printed, since "within
// 2 s" is the goal on an idle machine, not a limit a loaded one could hold a test to.
std::optional<ExitStatus> quit_and_measure(Process& program, int sig, const char* what) {
    const auto t0 = std::chrono::steady_clock::now();
    program.signal(sig);
    auto status = program.wait_for(20s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ measure  ] exit %lld ms after %s\n", static_cast<long long>(ms), what);
    ::testing::Test::RecordProperty(fmt::format("exit_ms_{}", sig), static_cast<int>(ms));
    return status;
}

// The page's start of the model (initialize_llm), answered by the log: ready, or why not.
::testing::AssertionResult start_model(RunningProgram& program) {
    auto answer = std::async(std::launch::async, [&program] { return call(program, "initialize_llm", "{}"); });
    auto end = program.wait_for_match(std::regex(R"(\[llm\] (Local AI ready \(tiny-E2B\)|Failed to start AI: .*))"), 240s);
    answer.wait();
    if (end && end->starts_with("[llm] Local AI ready")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << end.value_or("no answer in 240 s") << "\n" << join(program.lines(), "\n");
}

struct ModelServerQuit : ProgramWithModels {
    std::unique_ptr<RunningProgram> start(const fs::path& server) {
        return std::make_unique<RunningProgram>(
            dir.path(), ProgramOptions{.env = {{"QEL_LLAMA_SERVER_PATH", server.string()}}, .program = program});
    }
};

// The page's start of the model (initialize_llm) with a stand-in server that never listens: the
// start would wait 120 s; the quit ends it at once and stops the server it started.
TEST_F(ModelServerQuit, ASigtermDuringAStartThatNeverEndsQuitsAndStopsTheServer) {
    const fs::path stand_in = dir / "stand-in" / "llama-server";
    ASSERT_TRUE(create_private_dir(stand_in.parent_path()));
    ASSERT_TRUE(write_file_atomic(stand_in, "#!/bin/sh\n[ \"$1\" = -m ] || exit 0\nexec sleep 600\n", 0700));
    auto running = start(stand_in);
    auto answer = std::async(std::launch::async, [&] { return call(*running, "initialize_llm", "{}"); });
    auto started = running->wait_for_match(std::regex(R"(\[llm\] Server started \(pid=\d+\), waiting for it to be ready\.\.\.)"), 60s);
    ASSERT_TRUE(started) << join(running->lines(), "\n");
    auto server = recorded_server(app);
    ASSERT_TRUE(server);
    ASSERT_FALSE(program_test_ended(server->pid));

    auto status = quit_and_measure(running->process(), SIGTERM, "SIGTERM during a server start that never ends");
    ASSERT_TRUE(status) << "no exit within 20 s of SIGTERM\n" << join(running->lines(), "\n");
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(program_test_ended(server->pid)) << "the stand-in server is left: pid " << server->pid;
    EXPECT_TRUE(running->wait_for(fmt::format("[llm] Server start cancelled (pid={})", server->pid), 1s));
    EXPECT_FALSE(fs::exists(server->key_dir));
    EXPECT_FALSE(recorded_server(app));
    answer.wait();
}

// A quit in the middle of everything a control-folder start begins: the recording's threads and
// the model server's start for the meeting's warm-up.
TEST_F(ModelServerQuit, ASigtermWhileAMeetingStartsRecordingAndWarmsTheModelQuits) {
    QV_NEEDS_SERVICE(test::sound_server_missing());
    auto running = start(test::llama_server_path());
    ASSERT_TRUE(running->wait_for(fmt::format("[control] watching {}", (app / "control").string()), 20s));
    ASSERT_TRUE(write_file_atomic(app / "control" / "start.json", R"({"mic_muted":false})", 0600));
    ASSERT_TRUE(running->wait_for_match(std::regex(R"(\[llm\] Server started \(pid=\d+\), waiting for it to be ready\.\.\.)"), 60s))
        << join(running->lines(), "\n");
    ASSERT_TRUE(running->wait_for_match(std::regex(R"(\[control\] headless start_session → session_id=.*)"), 60s))
        << join(running->lines(), "\n");
    auto server = recorded_server(app);
    ASSERT_TRUE(server);

    auto status = quit_and_measure(running->process(), SIGTERM, "SIGTERM while recording and starting the model");
    ASSERT_TRUE(status) << "no exit within 20 s of SIGTERM\n" << join(running->lines(), "\n");
    EXPECT_TRUE(status->success()) << "exit code " << status->code << ", signal " << status->signal << "\n"
                                   << join(running->lines(), "\n");
    EXPECT_TRUE(program_test_ended(server->pid)) << "llama-server is left: pid " << server->pid;
    EXPECT_FALSE(fs::exists(server->key_dir));
}

// After the page warmed the model: a quit stops the server and removes its key; a kill (a crash)
// takes the server with it, and the next start removes the key folder that was left.
TEST_F(ModelServerQuit, AQuitOrAKillAfterTheServerIsReadyLeavesNoServer) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        auto running = start(test::llama_server_path());
        ASSERT_TRUE(start_model(*running));
        auto server = recorded_server(app);
        ASSERT_TRUE(server);
        ASSERT_FALSE(program_test_ended(server->pid));
        ASSERT_TRUE(fs::exists(server->key_dir));

        auto status = quit_and_measure(running->process(), sig, sig == SIGTERM ? "SIGTERM, server ready" : "SIGKILL, server ready");
        ASSERT_TRUE(status);
        EXPECT_TRUE(test::wait_until([&] { return program_test_ended(server->pid); }, 10s))
            << "llama-server is left: pid " << server->pid;
        if (sig == SIGTERM) {
            EXPECT_TRUE(status->success());
            EXPECT_FALSE(fs::exists(server->key_dir));
            EXPECT_FALSE(fs::exists(app / "llm-server.pid"));
            continue;
        }
        EXPECT_TRUE(fs::exists(server->key_dir)) << "a killed program cannot clean up";
        RunningProgram next(dir.path(), {.background = true, .program = program});
        ASSERT_TRUE(next.wait_for(fmt::format("[control] watching {}", (app / "control").string()), 60s));
        EXPECT_FALSE(fs::exists(server->key_dir)) << "the next start removes what the killed one recorded";
        EXPECT_FALSE(fs::exists(app / "llm-server.pid"));
    }
}

// A second program on another data folder (the same home) leaves the first one's server alone
// and starts its own on a free port; both keep answering, each to its own program's key.
TEST_F(ModelServerQuit, TwoProgramsOnTwoDataFoldersEachKeepTheirModelServer) {
    test::TempDir other_dir("model-server-second");
    const fs::path other_app = data_folder_with_models(other_dir.path());
    auto first = start(test::llama_server_path());
    ASSERT_TRUE(start_model(*first));
    auto first_server = recorded_server(app);
    ASSERT_TRUE(first_server);

    RunningProgram second(other_dir.path(), {.env = {{"HOME", dir.path().string()},
                                                     {"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()}},
                                             .program = program});
    ASSERT_TRUE(start_model(second));
    auto second_server = recorded_server(other_app);
    ASSERT_TRUE(second_server);
    EXPECT_NE(second_server->port, first_server->port);
    if (first_server->port == 8787) {
        EXPECT_EQ(second.count(fmt::format("[llm] port 8787 is used by another program (pid {}, llama-server); starting on "
                                           "port {} instead",
                                           first_server->pid, second_server->port)),
                  1)
            << join(second.lines(), "\n");
    }

    EXPECT_EQ(process_start_ticks(first_server->pid), first_server->ticks) << "the first program's server was stopped";
    EXPECT_EQ(call(*first, "is_llm_ready", "{}").body, "true");
    EXPECT_EQ(call(second, "is_llm_ready", "{}").body, "true");
    // Each server answers its own program's key and refuses the other's.
    auto status = [](const llm::ServerRecordEntry& server, const llm::ServerRecordEntry& key_of) {
        return llm::probe_status(fmt::format("http://127.0.0.1:{}/v1/models", server.port),
                                 llm::ServerAuth::header_file_of(key_of.key_dir), 30)
            .value_or(0);
    };
    EXPECT_EQ(status(*first_server, *first_server), 200);
    EXPECT_EQ(status(*second_server, *second_server), 200);
    EXPECT_EQ(status(*first_server, *second_server), 401);
    EXPECT_EQ(status(*second_server, *first_server), 401);
    EXPECT_TRUE(quit_and_measure(second.process(), SIGTERM, "SIGTERM, second program"));
    EXPECT_TRUE(quit_and_measure(first->process(), SIGTERM, "SIGTERM, first program"));
    EXPECT_TRUE(program_test_ended(first_server->pid));
    EXPECT_TRUE(program_test_ended(second_server->pid));
}

// Two programs started together whose model servers start together: both see the fixed port
// free, and the server that loses the bind to the other starts again on another port; both
// programs have a working assistant, each on its own server.
TEST_F(ModelServerQuit, TwoProgramsStartingTheirModelsInOneMomentBothGetTheirAssistant) {
    test::TempDir other_dir("model-server-together");
    const fs::path other_app = data_folder_with_models(other_dir.path());
    auto first = start(test::llama_server_path());
    RunningProgram second(other_dir.path(), {.env = {{"HOME", dir.path().string()},
                                                     {"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()}},
                                             .program = program});
    ASSERT_TRUE(first->wait_for(fmt::format("[control] watching {}", (app / "control").string()), 60s))
        << join(first->lines(), "\n");
    ASSERT_TRUE(second.wait_for(fmt::format("[control] watching {}", (other_app / "control").string()), 60s))
        << join(second.lines(), "\n");

    auto first_ready = std::async(std::launch::async, [&] { return start_model(*first); });
    auto second_ready = std::async(std::launch::async, [&] { return start_model(second); });
    EXPECT_TRUE(first_ready.get());
    EXPECT_TRUE(second_ready.get());
    auto first_server = recorded_server(app);
    auto second_server = recorded_server(other_app);
    ASSERT_TRUE(first_server && second_server);
    EXPECT_NE(first_server->port, second_server->port);
    for (auto [program, server] : {std::pair{first.get(), *first_server}, std::pair{&second, *second_server}}) {
        EXPECT_EQ(call(*program, "is_llm_ready", "{}").body, "true");
        EXPECT_TRUE(process_listens_on(server.pid, server.port)) << "pid " << server.pid << ", port " << server.port;
        EXPECT_EQ(llm::probe_status(fmt::format("http://127.0.0.1:{}/v1/models", server.port),
                                    llm::ServerAuth::header_file_of(server.key_dir), 30)
                      .value_or(0),
                  200);
    }
    EXPECT_TRUE(quit_and_measure(second.process(), SIGTERM, "SIGTERM, second program"));
    EXPECT_TRUE(quit_and_measure(first->process(), SIGTERM, "SIGTERM, first program"));
}

}  // namespace
}  // namespace qv::main
