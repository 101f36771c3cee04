// Our speed against what a user would run instead, measured in one run on the same machine,
// models, audio and thread count, and given as ratios (absolute times on shared machines move
// from run to run). One line per figure: ours, the reference's, the ratio and the target.
//
//   1  batch recognition: our engine on 60 s of speech vs whisper.cpp's whisper-cli, CPU s per audio s
//   2  live recognition: the program recording 180 s played into the null sink vs whisper-stream
//      capturing the same sink's monitor at the same step and window, and vs a bare stepper over
//      whisper.cpp with that step and window and our decode settings, CPU s per audio s; then
//      the decodes per audio minute and the CPU per decode beside the stepper's, our own
//      windows (from the program's log) decoded again by the bare stepper over the played file
//      and over the audio the program captured, and the gap rescue's re-decodes
//   3  caption latency: from the capture of each 100 ms of played audio to the arrival on the
//      bridge's event stream of the first caption covering it (provisional and committed),
//      beside whisper-stream's step-to-print time; and to the next caption after it, beside
//      whisper-stream's next print. Event times are put on the timeline by where the played
//      file lies in the audio the program stored
//   4  first streamed token through SharedLlmEngine vs a bare curl request to the same llama-server
//   5  committing one live row with its tokens through the commit step vs a bare SQLite insert,
//      the bare one with SQLite's own checkpoints and with ours (a background connection)
//   6  the program at rest and recording silence: CPU share of one core, resident memory
//   7  real-shape speech: a random-weight model with large-v3-turbo's shape (what every accepted
//      model costs), on 2 and on more cores (as many as the pinning allows; each run names the
//      processors it had) and on Mesa's software Vulkan device: one window's encode, the
//      program's live CPU, decodes, skipped horizons, each lane's lag at its decodes, speech
//      never decoded live and caption lag over a looped two-voice meeting on the system lane,
//      then the session-end work per audio minute and the memory of recording and of the
//      session's end; the same with the microphone on, hearing a voice of its own ("both
//      lanes"); and how long a quit during the final re-pass takes
//
// A line that cannot be measured here says why and the run goes on. No figure is a test: this
// program is run by `make bench-reference`, never by `make test`.
//
// Usage: reference_bench [--tools DIR] [--data DIR] [--json FILE] [--only 1,4,...]
//                        [--live-seconds N] [--idle-seconds N] [--logs DIR]
//                        [--real-model FILE] [--real-seconds N] [--real-cores 2,8] [--program FILE]
//                        [--real-parts encode,run,both,quit,vulkan]
//
// --program runs another build's program (its helpers folder beside it) in the lines that run
// it, for a before and after.
// --logs keeps the program's log of each run (live.log, idle.log, real-*.log) in DIR.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/events.h"
#include "core/log.h"
#include "core/process.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/wal_checkpointer.h"
#include "diarization/oracle.h"
#include "llm/curl_request.h"
#include "llm/llm_config.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "session/app_state.h"
#include "session/live_commit_step.h"
#include "support/bridge_client.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "system_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// ---- options and results ------------------------------------------------------------------

struct Options {
    fs::path tools;                 // whisper-cli and whisper-stream
    fs::path data = qv::test::test_data_dir();
    fs::path program = QV_PROGRAM_PATH;
    fs::path stepper = QV_STEPPER_PATH;
    std::optional<fs::path> json_out;
    std::optional<fs::path> logs;   // where the program's logs are kept
    std::set<int> only;
    double live_s = 180.0;
    double idle_s = 60.0;
    int threads = 2;
    std::optional<fs::path> real_model;   // large-v3-turbo's shape, random weights
    double real_s = 180.0;
    std::vector<int> real_cores = {2, 8};
    std::set<std::string> real_parts = {"encode", "run", "both", "quit", "vulkan"};
};

// One row of the table. Lines with several figures (percentiles, CPU and memory) give one row
// each; a row without a reference has no ratio and is judged on its own figure.
struct Row {
    int line = 0;
    std::string what;
    std::string unit;
    std::optional<double> ours;
    std::optional<double> reference;
    std::string target;
    std::optional<bool> met;
    std::string note;   // why a figure is missing, or how it was taken

    std::optional<double> ratio() const {
        if (!ours || !reference || *reference <= 0.0) return std::nullopt;
        return *ours / *reference;
    }
};

std::vector<Row> g_rows;

void add_row(Row r) {
    std::string ours = r.ours ? fmt::format("{:.4g}", *r.ours) : "-";
    std::string ref = r.reference ? fmt::format("{:.4g}", *r.reference) : "-";
    std::cerr << fmt::format("[reference] line {} {}: ours {} reference {} {}{}\n", r.line, r.what, ours, ref, r.unit,
                             r.note.empty() ? "" : " (" + r.note + ")");
    g_rows.push_back(std::move(r));
}

void skip_line(int line, const std::string& what, const std::string& why) {
    add_row({.line = line, .what = what, .note = "not measured: " + why});
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- process accounting -------------------------------------------------------------------

const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));

// Fields of /proc/<pid>/stat after the command name: [0] is the state (field 3).
std::vector<std::string> stat_fields(pid_t pid) {
    auto text = read_text(fmt::format("/proc/{}/stat", pid));
    auto close = text.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::istringstream rest(text.substr(close + 2));
    for (std::string f; rest >> f;) out.push_back(f);
    return out;
}

// CPU seconds of `root` and every process below it; children already reaped count through the
// root's cutime and cstime. The program's capture helper is one of those children.
double tree_cpu_s(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        auto f = stat_fields(static_cast<pid_t>(std::stol(name)));
        if (f.size() > 1) parent[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(std::stol(f[1]));
    }
    double total = 0.0;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        auto f = stat_fields(p);
        if (f.size() > 14) {
            total += (std::stod(f[11]) + std::stod(f[12])) / kTicks;   // utime, stime
            if (p == root) total += (std::stod(f[13]) + std::stod(f[14])) / kTicks;   // cutime, cstime
        }
        for (const auto& [child, par] : parent)
            if (par == p) todo.push_back(child);
    }
    return total;
}

// CPU seconds of the process alone (its threads, ended ones included): the clock its own trace
// lines read.
double process_cpu_s(pid_t pid) {
    auto f = stat_fields(pid);
    return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / kTicks : 0.0;
}

std::optional<double> rss_mb(pid_t pid) {
    std::istringstream in(read_text(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return std::nullopt;
}

double self_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double children_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A child's standard error copied to a file on its own thread, so a chatty child never blocks
// on a full pipe; the last lines stay readable for the report of a failure.
class StderrToFile {
public:
    StderrToFile(int fd, const fs::path& file) : out_(file) {
        thread_ = std::jthread([this, fd](std::stop_token st) {
            char buf[4096];
            while (!st.stop_requested()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const auto n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(m_);
                out_.write(buf, n);
                out_.flush();
                tail_.append(buf, static_cast<std::size_t>(n));
                if (tail_.size() > 65536) tail_.erase(0, tail_.size() - 65536);
            }
        });
    }
    std::string tail() const {
        std::lock_guard lock(m_);
        return tail_;
    }

private:
    mutable std::mutex m_;
    std::ofstream out_;
    std::string tail_;
    std::jthread thread_;
};

// ---- a private home for the program -------------------------------------------------------

struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const std::string& name) {
        std::string tmpl = (fs::temp_directory_path() / ("qv-reference-" + name + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The program in headless mode on a fresh home with a whisper model installed as its speech
// model (the tiny one unless `model` names another, as the recording end-to-end tests set it
// up), optionally the speaker models' stand-ins (the diarization thread and the final re-pass run
// then), held to `cpus` when given; its bridge port and window token.
struct RunningProgram {
    ScratchDir home{"home"};
    std::optional<qv::Process> child;
    std::unique_ptr<StderrToFile> log;
    std::uint16_t port = 0;
    std::string token;
    std::optional<fs::path> keep_log_as;
    std::optional<fs::path> model;
    std::string cpus;
    bool with_speaker_models = false;
    // The real llama-server with the tiny language model, as the after-meeting page test has it.
    bool with_language_model = false;
    std::vector<std::pair<std::string, std::string>> env;

    std::string start(const Options& o, const std::string& run_name) {
        if (o.logs) keep_log_as = *o.logs / (run_name + ".log");
        if (home.path.empty()) return "no temporary folder";
        const auto data = home.path / "data";
        const auto models = data / "com.quorvane.listener" / "models";
        std::error_code ec;
        fs::create_directories(models, ec);
        // A link, not a copy: the real-shape model is 1.6 GB.
        fs::create_symlink(fs::absolute(model.value_or(o.data / "ggml-tiny-random.bin")),
                           models / "ggml-large-v3-turbo.bin", ec);
        if (ec) return "cannot install the whisper model: " + ec.message();
        if (with_speaker_models) {
            // The stand-in that tells the conversation's two voices apart, with its PLDA pair.
            for (const auto& [from, to] : {std::pair{"segmentation-3.0.onnx", "segmentation-3.0.onnx"},
                                           std::pair{"wespeaker-voices.onnx", "wespeaker-resnet34.onnx"},
                                           std::pair{"xvec_transform.npz", "xvec_transform.npz"},
                                           std::pair{"plda.npz", "plda.npz"}}) {
                fs::create_symlink(fs::absolute(o.data / from), models / to, ec);
                if (ec) return std::string("cannot install ") + from + ": " + ec.message();
            }
        }
        qv::SpawnOptions so;
        fs::path program = o.program;
        if (with_language_model) {
            // The program's bundled models folder is its language-model folder: the program is
            // run from a folder of its own whose models are the build's and the tiny model.
            const fs::path from = fs::absolute(o.program).parent_path(), bin = home.path / "bin";
            const auto llm_models = bin / "resources" / "models";
            fs::create_directories(llm_models, ec);
            fs::create_hard_link(o.program, bin / "quorvane-listener", ec);
            if (ec) fs::copy_file(o.program, bin / "quorvane-listener", ec);
            if (!ec) fs::create_directory_symlink(from / "helpers", bin / "helpers", ec);
            for (fs::directory_iterator it(from / "resources" / "models", ec), end; !ec && it != end; it.increment(ec))
                fs::create_symlink(it->path(), llm_models / it->path().filename(), ec);
            if (!ec) fs::create_symlink(fs::absolute(o.data / "tiny-random-hd32-8k-ends.gguf"), llm_models / "tiny-E2B.gguf", ec);
            if (ec) return "cannot install the language model: " + ec.message();
            program = bin / "quorvane-listener";
            so.env_set.emplace_back("QEL_LLAMA_SERVER_PATH", qv::test::llama_server_path().string());
        }
        so.argv = {program.string(), "--headless"};
        if (!cpus.empty()) so.argv.insert(so.argv.begin(), {"taskset", "-c", cpus});
        so.env_set.insert(so.env_set.end(), {{"HOME", home.path.string()}, {"XDG_DATA_HOME", data.string()}});
        so.env_set.insert(so.env_set.end(), env.begin(), env.end());
        auto p = qv::Process::spawn(so);
        if (!p) return "cannot start the program: " + p.error().message();
        child.emplace(std::move(*p));
        log = std::make_unique<StderrToFile>(child->stderr_fd(), home.path / "program.log");
        std::string line;
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            pollfd pf{child->stdout_fd(), POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0) continue;
            char c;
            if (::read(child->stdout_fd(), &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            std::smatch m;
            if (std::regex_match(line, m, std::regex(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=(\S+))"))) {
                port = static_cast<std::uint16_t>(std::stoi(m[1]));
                token = m[2];
                return "";
            }
            line.clear();
        }
        return "the program printed no main window address";
    }

    std::string log_text() const { return read_text(home.path / "program.log"); }

    // "" on success, else the reason.
    std::string call(const std::string& command, const std::string& args, std::string* answer = nullptr) {
        qv::test::BridgeClient client(port);
        auto r = client.call(command, args, token);
        if (answer) *answer = r.body;
        if (r.status == 200) return "";
        return fmt::format("{} answered {}: {}", command, r.status, r.body);
    }

    ~RunningProgram() {
        if (!child) return;
        child->signal(SIGTERM);
        if (!child->wait_for(15s)) child->kill_and_wait();
        log.reset();
        std::error_code ec;
        if (keep_log_as)
            fs::copy_file(home.path / "program.log", *keep_log_as, fs::copy_options::overwrite_existing, ec);
    }
};

// Plays a WAV file into the private sound server's null sink; blocks until it has played.
std::string play_into_sink(const fs::path& wav) {
    qv::SpawnOptions so;
    so.argv = {"paplay", "--device=meet", wav.string()};
    so.stdout_mode = qv::Stdio::Null;
    auto p = qv::Process::spawn(so);
    if (!p) return "paplay did not start: " + p.error().message();
    auto status = p->wait();
    if (!status.success()) return fmt::format("paplay failed with code {}", status.code);
    return "";
}

std::string sound_server_missing() {
    if (!::getenv("PULSE_SERVER")) return "no private sound server (make bench-reference starts one)";
    if (!qv::find_program("paplay")) return "paplay is missing (pulseaudio-utils)";
    return "";
}

// ---- line 1: batch recognition ----------------------------------------------------------

void line_batch(const Options& o) {
    const std::string what = "batch recognition, 60 s speech";
    const auto wav = o.data / "speech-60s.wav";
    const auto model = o.data / "ggml-tiny-random.bin";
    const auto cli = o.tools / "whisper-cli";
    if (!fs::exists(wav) || !fs::exists(model)) return skip_line(1, what, "no " + wav.string() + " or tiny model");
    if (!fs::exists(cli)) return skip_line(1, what, "no whisper-cli in " + o.tools.string());
    auto pcm = qv::test::read_wav_pcm16(wav);
    const double audio_s = static_cast<double>(pcm.size()) / 16000.0;
    ScratchDir scratch("batch");

    // Both sides load the model, read nothing else and decode the whole file; each is run twice,
    // alternating, and its lower figure counts (the other was disturbed more by the machine).
    std::vector<double> ours, ref;
    for (int round = 0; round < 2; ++round) {
        const double c0 = self_cpu_s();
        auto engine = qv::transcription::TranscriptionEngine::load(model.string());
        if (!engine) return skip_line(1, what, engine.error().message());
        auto segs = engine->transcribe_with_prompt(pcm, std::nullopt, 0.0);
        if (!segs) return skip_line(1, what, segs.error().message());
        ours.push_back((self_cpu_s() - c0) / audio_s);

        // The same decode settings as our engine: greedy with one candidate, English, token
        // timestamps (the full JSON output turns them on), non-speech tokens suppressed, no flash
        // attention.
        qv::SpawnOptions so;
        so.argv = {cli.string(), "-m", model.string(), "-f", wav.string(), "-t", std::to_string(o.threads),
                   "-l", "en", "-bs", "1", "-bo", "1", "-sns", "-nfa", "-np", "-ojf", "-of", (scratch.path / "cli").string()};
        so.stdout_mode = qv::Stdio::Null;
        so.stderr_mode = qv::Stdio::Null;
        const double r0 = children_cpu_s();
        auto p = qv::Process::spawn(so);
        if (!p) return skip_line(1, what, "whisper-cli did not start: " + p.error().message());
        auto st = p->wait();
        if (!st.success()) return skip_line(1, what, fmt::format("whisper-cli failed with code {}", st.code));
        ref.push_back((children_cpu_s() - r0) / audio_s);
    }
    const double a = *std::min_element(ours.begin(), ours.end());
    const double b = *std::min_element(ref.begin(), ref.end());
    add_row({.line = 1, .what = what, .unit = "CPU s per audio s", .ours = a, .reference = b,
             .target = "ratio <= 1.05", .met = a / b <= 1.05, .note = "vs whisper-cli, lower of 2 runs each"});
}

// ---- lines 2 and 3: live recognition and caption latency ----------------------------------

// Events as a page receives them on GET /events, each stamped when its bytes arrived.
class EventStream {
public:
    EventStream(std::uint16_t port, const std::string& token) : client_("127.0.0.1", port) {
        client_.set_read_timeout(600, 0);
        thread_ = std::thread([this, token] {
            client_.Get(("/events?token=" + token).c_str(), [this](const char* data, std::size_t n) {
                const auto now = Clock::now();
                std::lock_guard lock(m_);
                pending_.append(data, n);
                for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
                    std::string frame = pending_.substr(0, end);
                    pending_.erase(0, end + 2);
                    std::string body;
                    std::istringstream lines(frame);
                    for (std::string l; std::getline(lines, l);)
                        if (l.starts_with("data: ")) body += l.substr(6);
                    auto j = nlohmann::json::parse(body, nullptr, false);
                    if (j.is_object() && j.contains("event")) events_.push_back({now, std::move(j)});
                }
                return !stop_;
            });
        });
    }
    ~EventStream() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    struct Event {
        Clock::time_point at;
        nlohmann::json body;
    };
    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }

private:
    httplib::Client client_;
    mutable std::mutex m_;
    std::string pending_;
    std::vector<Event> events_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seconds from the capture of each 100 ms of audio played between `from_s` and `to_s` on the
// timeline to the arrival of the first event of `name` whose span covers that audio's end (with
// `next`, the first whose span ends at or after it: the next caption the page shows once the
// audio is heard, as whisper-stream's next print). Event times are on the lanes' timeline, which
// starts when capture started; `lane_to_timeline_s` moves them onto the timeline. Audio that
// no event covers (a pause, text never shown) is left out.
std::vector<double> caption_latencies(const std::vector<EventStream::Event>& events, const std::string& name,
                                      Clock::time_point timeline_zero, double from_s, double to_s,
                                      double lane_to_timeline_s, bool next = false) {
    struct Span {
        double start, end, arrived;
    };
    std::vector<Span> spans;
    for (const auto& e : events) {
        if (e.body.value("event", "") != name) continue;
        const auto& p = e.body["payload"];
        if (!p.is_object() || !p.contains("end_time_seconds") || !p["end_time_seconds"].is_number()) continue;
        const double end = p["end_time_seconds"].get<double>();
        const double start = p.contains("start_time_seconds") && p["start_time_seconds"].is_number()
                                 ? p["start_time_seconds"].get<double>()
                                 : end;
        spans.push_back({start + lane_to_timeline_s, end + lane_to_timeline_s,
                         std::chrono::duration<double>(e.at - timeline_zero).count()});
    }
    std::vector<double> out;
    for (double chunk_end = std::ceil(from_s * 10.0) / 10.0 + 0.1; chunk_end <= to_s; chunk_end += 0.1) {
        std::optional<double> first;
        for (const auto& sp : spans)
            if ((next || sp.start <= chunk_end) && chunk_end <= sp.end && sp.arrived >= chunk_end &&
                (!first || sp.arrived < *first))
                first = sp.arrived;
        if (first) out.push_back(*first - chunk_end);
    }
    return out;
}

// Where a played file starts on the lanes' timeline: the first 10 ms of sound in the audio the
// program stored, less the time of the file's own first sound. None when either holds none.
std::optional<double> file_start_on_lanes(std::span<const float> captured, std::span<const float> file) {
    auto first_sound = [](std::span<const float> pcm) -> std::optional<double> {
        for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
            double sum = 0.0;
            for (std::size_t i = at; i < at + 160; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
            if (std::sqrt(sum / 160.0) >= 0.01) return static_cast<double>(at) / 16000.0;
        }
        return std::nullopt;
    };
    const auto in_captured = first_sound(captured), in_file = first_sound(file);
    if (!in_captured || !in_file) return std::nullopt;
    return *in_captured - *in_file;
}

struct LiveFigures {
    std::optional<double> cpu_per_audio_s;
    std::optional<double> stepper_cpu_per_audio_s;
    std::optional<double> stepper_decodes_per_min;
    std::string stepper_why;
    std::vector<double> latencies_s;
    std::vector<double> next_print_s;   // whisper-stream's next print after each 100 ms of audio
    std::string why;
};

// whisper-stream's standard output stamped as it arrives. After "[Start speaking]" it takes a
// step of audio every `step_s`, decodes the window and prints that step's text at once, so the
// text printed k steps in left its last audio at start + k * step_s: the latency is the rest
// (one decode, as long as a decode is shorter than a step).
class StepTimes {
public:
    explicit StepTimes(int fd) {
        thread_ = std::jthread([this, fd](std::stop_token st) {
            char buf[4096];
            std::string seen;
            while (!st.stop_requested()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const auto n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                const auto now = Clock::now();
                std::lock_guard lock(m_);
                if (!start_) {
                    seen.append(buf, static_cast<std::size_t>(n));
                    if (seen.find("[Start speaking]") != std::string::npos) start_ = now;
                    continue;
                }
                // A step's text comes in one write per segment; pieces within 300 ms are one step.
                if (prints_.empty() || now - prints_.back() > 300ms) prints_.push_back(now);
            }
        });
    }
    bool started() const {
        std::lock_guard lock(m_);
        return start_.has_value();
    }
    // Seconds from each 100 ms of audio played between `from` and `to` to the next print after it.
    std::vector<double> next_print(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(m_);
        std::vector<double> out;
        for (auto chunk = from + 100ms; chunk <= to; chunk += 100ms) {
            auto after = std::find_if(prints_.begin(), prints_.end(), [&](auto t) { return t >= chunk; });
            if (after != prints_.end()) out.push_back(std::chrono::duration<double>(*after - chunk).count());
        }
        return out;
    }
    std::vector<double> latencies(double step_s) const {
        std::lock_guard lock(m_);
        std::vector<double> out;
        if (!start_) return out;
        for (auto t : prints_) {
            const double since = std::chrono::duration<double>(t - *start_).count();
            out.push_back(since - std::floor(since / step_s) * step_s);
        }
        return out;
    }

private:
    mutable std::mutex m_;
    std::optional<Clock::time_point> start_;
    std::vector<Clock::time_point> prints_;
    std::jthread thread_;
};

LiveFigures reference_live(const Options& o, const fs::path& wav, double audio_s) {
    const auto stream = o.tools / "whisper-stream";
    if (!fs::exists(stream)) return {.why = "no whisper-stream in " + o.tools.string()};
    ScratchDir scratch("stream");
    qv::SpawnOptions so;
    so.argv = {stream.string(), "-m", (o.data / "ggml-tiny-random.bin").string(), "-t", std::to_string(o.threads),
               "--step", "3000", "--length", "20000", "-l", "en", "-nfa"};
    so.env_set = {{"SDL_AUDIODRIVER", "pulseaudio"}, {"PULSE_SOURCE", "meet.monitor"}};
    auto p = qv::Process::spawn(so);
    if (!p) return {.why = "whisper-stream did not start: " + p.error().message()};
    StderrToFile log(p->stderr_fd(), scratch.path / "stream.log");
    StepTimes steps(p->stdout_fd());
    // It opens the capture device after loading the model; give it a moment, then check it lives.
    std::this_thread::sleep_for(2s);
    if (!p->running() || !steps.started()) {
        auto tail = log.tail();
        auto cut = tail.rfind("\n", tail.size() > 1 ? tail.size() - 2 : 0);
        return {.why = "whisper-stream cannot capture here: " + (cut == std::string::npos ? tail : tail.substr(cut + 1))};
    }
    const double c0 = tree_cpu_s(p->pid());
    const auto play_from = Clock::now();
    auto played = play_into_sink(wav);
    const auto play_to = Clock::now();
    const double c1 = tree_cpu_s(p->pid());
    std::this_thread::sleep_for(4s);   // the last step's print
    p->signal(SIGINT);
    if (!p->wait_for(10s)) p->kill_and_wait();
    if (!played.empty()) return {.why = played};
    return {.cpu_per_audio_s = (c1 - c0) / audio_s,
            .latencies_s = steps.latencies(3.0),
            .next_print_s = steps.next_print(play_from, play_to)};
}

// reference_stepper on the model and `wav` with the thread count and `args`: the figures of its
// one line "decodes=<n> audio_s=<seconds> cpu_s=<seconds> tokens=<n>".
struct StepperLine {
    double decodes = 0.0, audio_s = 0.0, cpu_s = 0.0;
    long tokens = 0;   // in the decodes' results
};

std::expected<StepperLine, std::string> run_stepper(const Options& o, const fs::path& wav,
                                                   const std::vector<std::string>& args) {
    if (!fs::exists(o.stepper)) return std::unexpected("no reference_stepper at " + o.stepper.string());
    qv::SpawnOptions so;
    so.argv = {o.stepper.string(), (o.data / "ggml-tiny-random.bin").string(), wav.string(), std::to_string(o.threads)};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.stderr_mode = qv::Stdio::Null;
    auto p = qv::Process::spawn(so);
    if (!p) return std::unexpected("reference_stepper did not start: " + p.error().message());
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    auto st = p->wait();
    std::smatch m;
    static const std::regex line(R"(decodes=([0-9]+) audio_s=([0-9.]+) cpu_s=([0-9.]+))");
    if (!st.success() || !std::regex_search(out, m, line) || std::stod(m[1]) <= 0.0 || std::stod(m[2]) <= 0.0)
        return std::unexpected(fmt::format("reference_stepper failed with code {}", st.code));
    static const std::regex tokens(R"(tokens=([0-9]+))");
    std::smatch t;
    return StepperLine{.decodes = std::stod(m[1]),
                       .audio_s = std::stod(m[2]),
                       .cpu_s = std::stod(m[3]),
                       .tokens = std::regex_search(out, t, tokens) ? std::stol(t[1]) : 0};
}

// The bare stepper over the same file with whisper-stream's step and window; its own CPU count.
struct StepperFigures {
    double cpu_per_audio_s = 0.0;
    double decodes_per_min = 0.0;
};

std::expected<StepperFigures, std::string> stepper_live(const Options& o, const fs::path& wav) {
    auto r = run_stepper(o, wav, {"3000", "20000"});
    if (!r) return std::unexpected(r.error());
    return StepperFigures{.cpu_per_audio_s = r->cpu_s / r->audio_s, .decodes_per_min = r->decodes * 60.0 / r->audio_s};
}

// Decodes of the system turn stream in the program's log: each logs its outcome once (no
// commit yet, a discarded forced window, a commit, an error). A ring offered again unchanged
// reuses its decode and logs nothing.
std::size_t logged_decodes(const std::string& log) {
    static const std::regex decode_line(
        R"(\[turn-stream\] (decode produced no durable commit|forced head decode produced|)"
        R"(commit [0-9]+ tokens|decode err))");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), decode_line), std::sregex_iterator()));
}

// The windows the system turn stream decoded, as its log names them, moved onto the file's time
// by `offset_s` (where the played file starts on the lanes' timeline); a commit's decode names
// no window and is not among them.
std::vector<std::pair<double, double>> logged_windows(const std::string& log, double offset_s) {
    static const std::regex window(R"(\[turn-stream\] .*window[= ]([0-9.]+)-([0-9.]+)s)");
    std::vector<std::pair<double, double>> out;
    for (std::sregex_iterator it(log.begin(), log.end(), window), end; it != end; ++it)
        out.emplace_back(std::stod((*it)[1]) - offset_s, std::stod((*it)[2]) - offset_s);
    return out;
}

// The system audio the program stored while recording (its audio buffer of the one session in
// `home`): what the lanes decoded, on their own timeline.
std::expected<std::vector<float>, std::string> stored_session_audio(const fs::path& home) {
    const auto buffers = home / "data" / "com.quorvane.listener" / "audio_buffer";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(buffers, ec)) {
        if (!entry.is_directory() || entry.path().filename().string().starts_with("_")) continue;
        auto audio = qv::transcription::AudioBufferManager::load_audio_from_dir(entry.path());
        if (!audio) return std::unexpected(audio.error().describe());
        return std::move(*audio);
    }
    return std::unexpected("no stored session audio under " + buffers.string());
}

// That audio written as a WAV file at `to`.
std::string keep_captured_audio(const fs::path& home, const fs::path& to) {
    auto audio = stored_session_audio(home);
    if (!audio) return audio.error();
    if (auto st = qv::test::write_wav_16k_mono(to, *audio); !st) return st.error().describe();
    return "";
}

// The same windows decoded by the bare stepper at full speed: its CPU seconds per decode, and
// what it decoded.
std::expected<StepperLine, std::string> replay_windows(const Options& o, const fs::path& wav,
                                                       const std::vector<std::pair<double, double>>& windows) {
    ScratchDir scratch("windows");
    const auto list = scratch.path / "windows.txt";
    {
        std::ofstream out(list);
        for (const auto& [from, to] : windows) out << fmt::format("{:.3f} {:.3f}\n", from, to);
    }
    return run_stepper(o, wav, {"--windows", list.string()});
}

// Decodes of the live gap rescue in the program's log, one outcome line each: re-decodes of the
// stored audio around a gap of up to 30 s between rows (with the row after it), which the turn
// stream's windows leave out.
std::size_t logged_gap_decodes(const std::string& log) {
    static const std::regex decode_line(
        R"(\[live-gap-rescue\] (no materialized spans|decode failed|decoded no tokens|inserted [0-9]+ recovered))");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), decode_line), std::sregex_iterator()));
}

// The loop trace's sums over a run (session/loop_trace.h): decoding turns of the system lane,
// their whisper.cpp share, and the gap rescue's decodes; the provisional caption of each
// decode, in seconds after its window's last sample on the lanes' timeline.
struct LoopTraceTotals {
    double decodes = 0.0, turn_cpu_s = 0.0, whisper_cpu_s = 0.0;
    double rescues = 0.0, rescue_cpu_s = 0.0;
    std::vector<double> shown_s;
    // Each decoding turn and rescue as a span of the program's processor time [from, to].
    std::vector<std::pair<double, double>> busy;
};

LoopTraceTotals loop_trace_totals(const std::string& log) {
    LoopTraceTotals t;
    static const std::regex turn(R"(\[loop-trace\] t=\S+ turn_ms=\d+ cpu_ms=(\d+) cpu_at=([0-9.]+) .*\| sys win=\S+ lag=\S+ age=\S+ gate=\S+ whisper=\d+/(\d+)/\d+([^|]*))");
    static const std::regex shown(R"(shown=\+([0-9.]+))");
    static const std::regex rescue(R"(\[loop-trace\] gap-rescue audio=\S+ cpu_at=([0-9.]+) decode=\d+/(\d+)/\d+)");
    for (std::sregex_iterator it(log.begin(), log.end(), turn), end; it != end; ++it) {
        const double cpu_s = std::stod((*it)[1]) / 1000.0, at = std::stod((*it)[2]);
        t.decodes += 1.0;
        t.turn_cpu_s += cpu_s;
        t.busy.emplace_back(at, at + cpu_s);
        t.whisper_cpu_s += std::stod((*it)[3]) / 1000.0;
        const std::string rest = (*it)[4];
        std::smatch m;
        if (std::regex_search(rest, m, shown)) t.shown_s.push_back(std::stod(m[1]));
    }
    for (std::sregex_iterator it(log.begin(), log.end(), rescue), end; it != end; ++it) {
        const double at = std::stod((*it)[1]), cpu_s = std::stod((*it)[2]) / 1000.0;
        t.rescues += 1.0;
        t.rescue_cpu_s += cpu_s;
        t.busy.emplace_back(at, at + cpu_s);
    }
    return t;
}

// Processor time of the program inside [from, to] that some span covers. Turns and rescues run
// at once and each counts the whole process, so their sum counts the time they share twice:
// spans of one monotonic clock are merged instead.
double covered_cpu_s(std::vector<std::pair<double, double>> spans, double from, double to) {
    std::sort(spans.begin(), spans.end());
    double covered = 0.0, open = from;
    for (auto [a, b] : spans) {
        a = std::max({a, open, from});
        b = std::min(b, to);
        if (b <= a) continue;
        covered += b - a;
        open = b;
    }
    return covered;
}

// Per 100 ms of played audio: the first system decode whose window holds it (the loop's trace)
// and whether that decode's caption shows it; the latencies of those it shows.
struct FirstDecodeCaptions {
    std::vector<double> latencies;
    std::size_t heard = 0, later = 0, never = 0;
};

FirstDecodeCaptions first_decode_latencies(const std::vector<EventStream::Event>& events, const std::string& log,
                                           Clock::time_point timeline_zero, double from_s, double to_s,
                                           double lane_to_timeline_s) {
    static const std::regex window(R"(\| sys win=([0-9.]+)-([0-9.]+) )");
    std::vector<std::pair<double, double>> windows;
    for (std::sregex_iterator it(log.begin(), log.end(), window), end; it != end; ++it)
        windows.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    struct Caption {
        double start, arrived;
    };
    std::map<long, Caption> by_end;   // the window's end in ms: the caption of that decode
    for (const auto& e : events) {
        if (e.body.value("event", "") != "transcript:provisional") continue;
        const auto& p = e.body["payload"];
        if (!p.is_object() || p.value("source", "") != "system" || !p["end_time_seconds"].is_number()) continue;
        by_end[std::lround(p["end_time_seconds"].get<double>() * 1000.0)] = {
            p["start_time_seconds"].get<double>(), std::chrono::duration<double>(e.at - timeline_zero).count()};
    }
    FirstDecodeCaptions out;
    auto shows = [&](const std::pair<double, double>& w, double lane) -> std::optional<double> {
        auto c = by_end.find(std::lround(w.second * 1000.0));
        if (c == by_end.end() || c->second.start > lane) return std::nullopt;
        return c->second.arrived;
    };
    for (double chunk_end = std::ceil(from_s * 10.0) / 10.0 + 0.1; chunk_end <= to_s; chunk_end += 0.1) {
        const double lane = chunk_end - lane_to_timeline_s;
        std::vector<const std::pair<double, double>*> holding;
        for (const auto& w : windows)
            if (w.first <= lane && lane <= w.second) holding.push_back(&w);
        if (holding.empty()) continue;
        ++out.heard;
        if (auto at = shows(*holding.front(), lane)) {
            out.latencies.push_back(*at - chunk_end);
            continue;
        }
        const bool later = std::any_of(holding.begin() + 1, holding.end(), [&](auto* w) { return shows(*w, lane).has_value(); });
        ++(later ? out.later : out.never);
    }
    return out;
}

void line_live(const Options& o, bool want_live, bool want_latency) {
    const std::string live_what = fmt::format("live recognition, {:.0f} s speech", o.live_s);
    const auto wav = o.data / fmt::format("speech-{:.0f}s.wav", o.live_s);
    auto skip_both = [&](const std::string& why) {
        if (want_live) skip_line(2, live_what, why);
        if (want_latency) skip_line(3, "caption latency", why);
    };
    if (auto why = sound_server_missing(); !why.empty()) return skip_both(why);
    if (!fs::exists(wav)) return skip_both("no " + wav.string() + " (scripts/reference-tools.sh makes it)");
    const double audio_s = static_cast<double>(qv::test::read_wav_pcm16(wav).size()) / 16000.0;

    LiveFigures ref;
    if (want_live || want_latency) ref = reference_live(o, wav, audio_s);
    if (want_live) {
        if (auto bare = stepper_live(o, wav)) {
            ref.stepper_cpu_per_audio_s = bare->cpu_per_audio_s;
            ref.stepper_decodes_per_min = bare->decodes_per_min;
        } else {
            ref.stepper_why = bare.error();
        }
    }

    // Ours: the whole program records with the microphone muted (one stream, as whisper-stream
    // hears one), the speech arrives on the system lane through the capture helper.
    RunningProgram program;
    program.env = {{"QUORVANE_LOOP_TRACE", "1"}};   // where a decode's time goes (a build without it ignores it)
    if (auto why = program.start(o, "live"); !why.empty()) return skip_both(why);
    EventStream events(program.port, program.token);
    std::this_thread::sleep_for(500ms);   // the event stream is open before anything is said
    const auto timeline_zero = Clock::now();
    if (auto why = program.call("start_session", R"({"title":"Reference bench","micMuted":true})"); !why.empty())
        return skip_both(why);
    const double recording_from_s = seconds_since(timeline_zero);   // about where the lanes' timeline starts
    std::this_thread::sleep_for(1s);   // capture running before the first word
    const double c0 = tree_cpu_s(program.child->pid()), own0 = process_cpu_s(program.child->pid());
    const double played_from_s = seconds_since(timeline_zero);
    auto played = play_into_sink(wav);
    const double c1 = tree_cpu_s(program.child->pid()), own1 = process_cpu_s(program.child->pid());
    if (!played.empty()) return skip_both(played);
    // Text of the last words arrives after the audio ends; wait for it before reading latencies.
    std::this_thread::sleep_for(8s);
    auto got = events.events();
    // The lanes' timeline starts when capture started, some way into the session's start: where
    // the played file lies in the audio the program stored puts the events' times on the
    // timeline. Without it they are taken as timeline times, which counts that start-up
    // against every caption.
    double lane_to_timeline_s = 0.0;
    std::string lanes_placed = "event times taken as timeline times";
    if (auto stored = stored_session_audio(program.home.path); stored) {
        const auto file = qv::test::read_wav_pcm16(wav);
        if (auto at = file_start_on_lanes(*stored, file)) {
            lane_to_timeline_s = played_from_s - *at;
            lanes_placed = fmt::format("the lanes' timeline starts {:.2f} s after the start command", lane_to_timeline_s);
        }
    }

    if (want_live) {
        const double ours = (c1 - c0) / audio_s;
        auto add = [&](const std::string& what, std::optional<double> reference, const std::string& why,
                       const std::string& against) {
            Row r{.line = 2, .what = what, .unit = "CPU s per audio s", .ours = ours, .target = "ratio <= 1.15",
                  .note = against};
            if (reference) {
                r.reference = reference;
                r.met = *r.ratio() <= 1.15;
            } else {
                r.note = "reference not measured: " + why;
            }
            add_row(std::move(r));
        };
        add(live_what, ref.cpu_per_audio_s, ref.why, "vs whisper-stream --step 3000 --length 20000, microphone muted");
        add(live_what + ", vs bare stepper", ref.stepper_cpu_per_audio_s, ref.stepper_why,
            "vs whisper.cpp stepped at 3 s over a 20 s window with our decode settings");
        // The lag governor's own lines (it logs the first five and every twentieth): how far the
        // committed text fell behind, and how often the backlog was skipped.
        const std::string log = read_text(program.home.path / "program.log");
        double largest = 0.0;
        static const std::regex lag_line(R"(\[lag-probe\] committed-lag lag_seconds=([0-9.]+))");
        for (std::sregex_iterator it(log.begin(), log.end(), lag_line), end; it != end; ++it)
            largest = std::max(largest, std::stod((*it)[1]));
        std::size_t skipped = 0;
        for (auto at = log.find("HARD lag"); at != std::string::npos; at = log.find("HARD lag", at + 1)) ++skipped;
        add_row({.line = 2, .what = live_what + ", largest logged lag", .unit = "s", .ours = largest,
                 .note = fmt::format("committed text behind live; backlog skipped {} times", skipped)});
        // The decodes the lanes' rules ask for against the stepper's one per step, and what each
        // costs: the first says how much of the ratio the schedule makes; the cost per decode,
        // set beside our own windows decoded again, says what the program adds to a decode.
        const double decodes = static_cast<double>(logged_decodes(log));
        const std::optional<double> ref_decodes = ref.stepper_decodes_per_min;
        add_row({.line = 2, .what = live_what + ", decodes per audio minute", .unit = "decodes",
                 .ours = decodes * 60.0 / audio_s, .reference = ref_decodes,
                 .note = "system turn stream vs the bare stepper"});
        if (decodes > 0.0 && ref_decodes && ref.stepper_cpu_per_audio_s && *ref_decodes > 0.0) {
            const double per_decode = (c1 - c0) / decodes;
            const double ref_per_decode = *ref.stepper_cpu_per_audio_s * 60.0 / *ref_decodes;
            add_row({.line = 2, .what = live_what + ", CPU s per decode", .unit = "CPU s", .ours = per_decode,
                     .reference = ref_per_decode,
                     .note = "the program's whole CPU over its decodes vs the bare stepper"});
            // What the program spent per decode against what its own windows cost the bare API,
            // over the played file and over the audio as the program captured it through the
            // sound server (whether the capture, not the program, changes what a decode costs).
            const auto windows = logged_windows(log, played_from_s - recording_from_s);
            ScratchDir kept("captured");
            const auto captured = (o.logs ? *o.logs : kept.path) / "live-captured.wav";
            const std::string not_kept = keep_captured_audio(program.home.path, captured);
            auto replayed_row = [&](const std::string& what, const fs::path& audio,
                                    const std::vector<std::pair<double, double>>& listed, std::string why) {
                Row r{.line = 2, .what = live_what + ", CPU s per decode, " + what, .unit = "CPU s", .ours = per_decode};
                if (listed.empty()) why = "no window logged";
                auto replayed = why.empty() ? replay_windows(o, audio, listed)
                                            : std::expected<StepperLine, std::string>(std::unexpected(why));
                if (!replayed) {
                    r.note = "reference not measured: " + replayed.error();
                } else {
                    r.reference = replayed->cpu_s / replayed->decodes;
                    r.note = fmt::format("{} of its windows decoded again by the bare stepper, {} tokens",
                                         replayed->decodes, replayed->tokens);
                }
                add_row(std::move(r));
            };
            replayed_row("our windows", wav, windows, "");
            replayed_row("our windows, captured audio", captured, logged_windows(log, 0.0), not_kept);
            add_row({.line = 2, .what = live_what + ", gap rescue decodes", .unit = "decodes",
                     .ours = static_cast<double>(logged_gap_decodes(log)),
                     .note = "re-decodes of stored audio around gaps between rows, in the CPU above, not in the windows"});
        }
        // Where the processor time went, from the loop's own trace: the live decodes' turns,
        // whisper.cpp within them, the gap rescues, and the rest of the program.
        if (const auto trace = loop_trace_totals(log); trace.decodes > 0) {
            const std::string how = "the loop's trace; process processor time while each ran";
            add_row({.line = 2, .what = live_what + ", CPU s per decode, whisper alone", .unit = "CPU s",
                     .ours = trace.whisper_cpu_s / trace.decodes, .note = how});
            add_row({.line = 2, .what = live_what + ", CPU s per decode, the rest of its turn", .unit = "CPU s",
                     .ours = (trace.turn_cpu_s - trace.whisper_cpu_s) / trace.decodes,
                     .note = "row forming, identity work, commit and the lanes' own work; " + how});
            add_row({.line = 2, .what = live_what + ", gap rescues' decodes", .unit = "CPU s",
                     .ours = trace.rescue_cpu_s, .note = fmt::format("{} rescue decode(s); {}", trace.rescues, how)});
            add_row({.line = 2, .what = live_what + ", outside live decodes and rescues", .unit = "CPU s",
                     .ours = (c1 - c0) - covered_cpu_s(trace.busy, own0, own1),
                     .note = "capture helper, event stream, identity aggregator and the rest, of the CPU above"});
        }
    }
    if (want_latency) {
        const double played_to_s = played_from_s + audio_s;
        auto latencies = [&](const char* name, bool next) {
            return caption_latencies(got, name, timeline_zero, played_from_s, played_to_s, lane_to_timeline_s, next);
        };
        const auto prov = latencies("transcript:provisional", false);
        const auto committed = latencies("transcript:segment", false);
        const auto next = latencies("transcript:provisional", true);
        // whisper-stream prints each step's text once; it stands beside our provisional text.
        auto add = [&](const std::string& kind, const std::vector<double>& v, std::optional<double> target_p95,
                       const std::vector<double>& ref, const std::string& counted, const std::string& ref_counted) {
            if (v.empty()) return skip_line(3, "caption latency, " + kind, "no " + kind + " text reached the page");
            std::string n = fmt::format("{} chunks of 100 ms {}", v.size(), counted);
            if (!ref.empty()) n += fmt::format(", whisper-stream {} {}", ref.size(), ref_counted);
            n += "; " + lanes_placed;
            auto ref_at = [&](double p) { return ref.empty() ? std::nullopt : std::optional(percentile(ref, p)); };
            add_row({.line = 3, .what = "caption latency, " + kind + " p50", .unit = "s", .ours = percentile(v, 50),
                     .reference = ref_at(50), .note = n});
            Row p95{.line = 3, .what = "caption latency, " + kind + " p95", .unit = "s", .ours = percentile(v, 95),
                    .reference = ref_at(95), .note = n};
            if (target_p95) {
                p95.target = fmt::format("< {} s", *target_p95);
                p95.met = percentile(v, 95) < *target_p95;
            }
            add_row(std::move(p95));
        };
        add("provisional", prov, 2.5, ref.latencies_s, "covered", "steps, print time within its step");
        add("committed", committed, 4.0, {}, "covered", "");
        // Every caption the page shows after the audio was heard, words there or not, beside
        // whisper-stream's next print after each 100 ms: the same measure for both.
        add("next caption", next, std::nullopt, ref.next_print_s, "to the next provisional caption",
            "chunks to its next print");
        // What the schedule gives where the words are where the speech is: the chunks that the
        // first decode to hear them showed (the stand-in model puts its few words anywhere, and
        // a chunk no word of a decode reaches waits for a later decode, 3 s each).
        const std::string program_log = read_text(program.home.path / "program.log");
        const auto first = first_decode_latencies(got, program_log, timeline_zero, played_from_s, played_to_s,
                                                  lane_to_timeline_s);
        add("provisional, shown by the first decode to hear it", first.latencies, std::nullopt, {},
            fmt::format("of {} heard (the rest: {} shown only by a later decode, {} never)", first.heard,
                        first.later, first.never),
            "");
        // A decode's own share: from its window's newest audio to its caption going out, less
        // the capture's start-up (session clock against the lanes' timeline).
        auto trace = loop_trace_totals(program_log);
        for (auto& v : trace.shown_s) v -= lane_to_timeline_s;
        if (!trace.shown_s.empty()) {
            const std::string n = fmt::format("{} decodes with words, the loop's trace", trace.shown_s.size());
            add_row({.line = 3, .what = "provisional caption after its window's newest audio, p50", .unit = "s",
                     .ours = percentile(trace.shown_s, 50), .note = n});
            add_row({.line = 3, .what = "provisional caption after its window's newest audio, p95", .unit = "s",
                     .ours = percentile(trace.shown_s, 95), .note = n});
        }
    }
}

// ---- line 4: first streamed token ---------------------------------------------------------

struct FirstTokenSink final : qv::EventSink {
    std::optional<Clock::time_point> first;
    void deliver(std::string_view, std::string_view) override {
        if (!first) first = Clock::now();
    }
};

void line_first_token(const Options& o) {
    const std::string what = "model first streamed token, p50";
    const auto server = qv::test::llama_server_path();
    const auto model = o.data / "tiny-random-hd32.gguf";
    if (!fs::exists(server) || !fs::exists(model)) return skip_line(4, what, "no llama-server or tiny GGUF");
    ScratchDir home("llm");
    // The server's throughput record stays in here; the caller's HOME comes back at the end.
    const char* old_home = ::getenv("HOME");
    const std::string kept_home = old_home ? old_home : "";
    ::setenv("HOME", home.path.c_str(), 1);
    struct RestoreHome {
        const std::string& home;
        bool had;
        ~RestoreHome() { had ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME"); }
    } restore{kept_home, old_home != nullptr};
    qv::llm::HardwareProfile two_cores;
    two_cores.perf_cores = 2;
    auto config = qv::llm::LlmConfig::cpu_fallback("tiny-random-hd32", two_cores);
    auto port = qv::test::free_loopback_port();
    if (!port) return skip_line(4, what, "no free port");
    qv::llm::ServerStartOptions so;
    so.port = static_cast<std::uint16_t>(*port);
    so.poll_interval = 20ms;
    auto inner = qv::llm::LlmEngineInner::start(server, model.string(), config, so);
    if (!inner) return skip_line(4, what, inner.error().message());
    const std::string url = inner->url() + "/v1/chat/completions";
    qv::llm::SharedLlmEngine engine;
    engine.install(std::move(*inner));
    engine.is_ready();

    const std::string prompt = "Say hello to the team.";
    const json body = {{"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
                       {"max_tokens", 8},
                       {"temperature", 0.0},
                       {"stream", true}};
    auto ours_once = [&]() -> std::optional<double> {
        FirstTokenSink sink;
        const auto t0 = Clock::now();
        auto r = engine.simple_chat_streaming("", prompt, 8, 0.f, &sink);
        if (!r || !sink.first) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*sink.first - t0).count();
    };
    // The same request by curl, as a user would make it: the first piece of content counts.
    auto ref_once = [&]() -> std::optional<double> {
        std::optional<Clock::time_point> first;
        std::string seen;
        const auto t0 = Clock::now();
        auto r = qv::llm::run_curl({.args = {"-s", "--no-buffer", "-X", "POST", "-H", "Content-Type: application/json",
                                             "--data-binary", "@-", url},
                                    .stdin_data = body.dump(),
                                    .capture_stderr = false,
                                    .on_stdout = [&](std::string_view piece) {
                                        seen += piece;
                                        if (!first && std::regex_search(seen, std::regex(R"("content":"[^"])")))
                                            first = Clock::now();
                                    }});
        if (!r || !first) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*first - t0).count();
    };
    ours_once();   // warm the server's prompt cache and our first-call reads, untimed
    ref_once();
    std::vector<double> ours, ref;
    for (int i = 0; i < 30; ++i) {
        auto a = ours_once();
        auto b = ref_once();
        if (!a || !b) return skip_line(4, what, a ? "the curl request streamed no content" : "our stream gave no token");
        ours.push_back(*a);
        ref.push_back(*b);
    }
    engine.unload();
    const double a = percentile(ours, 50), b = percentile(ref, 50);
    add_row({.line = 4, .what = what, .unit = "ms", .ours = a, .reference = b,
             .target = "ratio <= 1.1 and <= +50 ms", .met = a / b <= 1.1 && a - b <= 50.0,
             .note = fmt::format("vs curl to the same llama-server, 30 each, difference {:+.1f} ms", a - b)});
}

// ---- line 5: commit ------------------------------------------------------------------------

constexpr int kCommitRows = 300;
constexpr double kCommitRowS = 3.6;

qv::transcription::Segment commit_row(std::uint32_t seq) {
    // Every row says something else: the commit step drops a row that repeats a recent one.
    const std::string words[] = {" So", " the", " plan", " for", " week", fmt::format(" {}", seq), " is", " settled."};
    return qv::bench::pending_system_row(seq, kCommitRowS * static_cast<double>(seq), words);
}

struct NoEvents final : qv::EventSink {
    void deliver(std::string_view, std::string_view) override {}
};

// Ours: one system row per call of the live commit step (screening, the label arbiter, the row
// and its tokens) on a real database file. Milliseconds per row.
std::expected<std::vector<double>, std::string> commit_ours(const fs::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) return std::unexpected(db.error().message());
    qv::session::AppState state(qv::session::AppState::Parts{.db = std::move(*db), .app_data_dir = dir});
    const std::string sid = qv::new_uuid_v4();
    if (auto made = qv::db::create_session(state.db, sid, std::nullopt); !made)
        return std::unexpected(made.error().message());
    qv::diarization::oracle::begin_session(sid);
    qv::session::CommitStepState step;
    qv::diarization::DiarizeHistory history;
    NoEvents events;
    std::vector<double> ms;
    for (std::uint32_t i = 0; i < kCommitRows; ++i) {
        std::vector<qv::session::LaneBatch> batches;
        batches.push_back({"Others", 1, "system", {commit_row(i)}});
        const auto t0 = Clock::now();
        qv::session::run_live_commit_step(state, &events, batches, step, {.session_id = sid, .history = history});
        ms.push_back(seconds_since(t0) * 1000.0);
    }
    qv::diarization::oracle::end_session();
    auto rows = qv::db::get_segments(state.db, sid);
    if (!rows || rows->size() != kCommitRows)
        return std::unexpected(fmt::format("the commit step stored {} of {} rows", rows ? rows->size() : 0, kCommitRows));
    return ms;
}

// The reference: the same rows and tokens put in with bare sqlite3 calls, one transaction per
// row, into the same schema in WAL mode with the same synchronous setting; with SQLite's own
// checkpoints on the committing connection, or (`background`) with ours.
std::optional<std::vector<double>> commit_bare(const fs::path& dir, bool background) {
    const std::string sid = qv::new_uuid_v4();
    {
        auto db = qv::db::Database::open(dir);   // the schema, then closed
        if (!db || !qv::db::create_session(*db, sid, std::nullopt)) return std::nullopt;
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open((dir / "listener.db").c_str(), &raw) != SQLITE_OK) return std::nullopt;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr, nullptr,
                 nullptr);
    std::shared_ptr<qv::db::detail::WalCheckpointer> checkpointer;
    if (background) {
        checkpointer = qv::db::detail::WalCheckpointer::for_file(dir / "listener.db");
        checkpointer->attach(raw);
    }
    sqlite3_stmt* seg = nullptr;
    sqlite3_stmt* tok = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, text, "
                       "start_time, end_time, confidence, is_final) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)",
                       -1, &seg, nullptr);
    sqlite3_prepare_v2(raw,
                       "INSERT INTO segment_tokens (session_id, segment_id, token_index, t_start, t_end, token_text, "
                       "token_prob, source, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'live', ?8)",
                       -1, &tok, nullptr);
    if (!seg || !tok) return std::nullopt;
    std::vector<double> ms;
    bool ok = true;
    for (std::uint32_t i = 0; i < kCommitRows && ok; ++i) {
        const auto row = commit_row(i);
        const auto t0 = Clock::now();
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(seg, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(seg, 2, static_cast<int>(row.sequence_number));
        sqlite3_bind_text(seg, 3, "Speaker 1", -1, SQLITE_STATIC);
        sqlite3_bind_int(seg, 4, 1);
        sqlite3_bind_text(seg, 5, "system", -1, SQLITE_STATIC);
        sqlite3_bind_text(seg, 6, row.text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(seg, 7, row.start_time_seconds);
        sqlite3_bind_double(seg, 8, row.end_time_seconds);
        sqlite3_bind_double(seg, 9, row.confidence);
        ok = sqlite3_step(seg) == SQLITE_DONE;
        sqlite3_reset(seg);
        const auto id = sqlite3_last_insert_rowid(raw);
        for (std::size_t k = 0; k < row.tokens.size() && ok; ++k) {
            const auto& t = row.tokens[k];
            sqlite3_bind_text(tok, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(tok, 2, id);
            sqlite3_bind_int64(tok, 3, static_cast<sqlite3_int64>(k));
            sqlite3_bind_double(tok, 4, t.start);
            sqlite3_bind_double(tok, 5, t.end);
            sqlite3_bind_text(tok, 6, t.text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(tok, 7, t.prob);
            sqlite3_bind_int64(tok, 8, static_cast<sqlite3_int64>(::time(nullptr)));
            ok = sqlite3_step(tok) == SQLITE_DONE;
            sqlite3_reset(tok);
        }
        ok = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        ms.push_back(seconds_since(t0) * 1000.0);
    }
    sqlite3_finalize(seg);
    sqlite3_finalize(tok);
    if (!ok) return std::nullopt;
    return ms;
}

void line_commit() {
    ScratchDir a("commit-ours"), b("commit-bare"), c("commit-bare-bg");
    // The commit step logs a line or two per row, as it does in the program; not on this screen.
    qv::set_log_to_stderr(false);
    auto ours = commit_ours(a.path);
    qv::set_log_to_stderr(true);
    auto bare = commit_bare(b.path, false);
    auto bare_bg = commit_bare(c.path, true);
    if (!ours) return skip_line(5, "live row commit", ours.error());
    if (!bare || !bare_bg) return skip_line(5, "live row commit", "the bare inserts failed");
    const std::string n = fmt::format("{} rows of 8 tokens each, vs bare sqlite3", kCommitRows);
    add_row({.line = 5, .what = "live row commit, p50", .unit = "ms", .ours = percentile(*ours, 50),
             .reference = percentile(*bare, 50), .note = n});
    const double p99 = percentile(*ours, 99);
    add_row({.line = 5, .what = "live row commit, p99", .unit = "ms", .ours = p99, .reference = percentile(*bare, 99),
             .target = "<= 2 ms", .met = p99 <= 2.0, .note = n + ", SQLite's own checkpoints"});
    add_row({.line = 5, .what = "live row commit, p99, bare with ours", .unit = "ms", .ours = p99,
             .reference = percentile(*bare_bg, 99), .target = "<= 2 ms", .met = p99 <= 2.0,
             .note = n + ", checkpoints on a background connection"});
}

// ---- line 6: idle ---------------------------------------------------------------------------

void line_idle(const Options& o) {
    const std::string what = fmt::format("recording silence, {:.0f} s", o.idle_s);
    if (auto why = sound_server_missing(); !why.empty()) return skip_line(6, what, why);
    RunningProgram program;
    if (auto why = program.start(o, "idle"); !why.empty()) return skip_line(6, what, why);
    std::this_thread::sleep_for(3s);   // past the start-up's own work
    const auto rss_at_rest = rss_mb(program.child->pid());
    const double rest_s = std::max(10.0, o.idle_s / 3.0);
    const double r0 = tree_cpu_s(program.child->pid());
    const auto rest_t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(rest_s));
    const double rest_share = (tree_cpu_s(program.child->pid()) - r0) / seconds_since(rest_t0) * 100.0;
    if (auto why = program.call("start_session", R"({"title":"Reference bench idle"})"); !why.empty())
        return skip_line(6, what, why);
    std::this_thread::sleep_for(3s);   // past the start's own work
    const pid_t pid = program.child->pid();
    const double c0 = tree_cpu_s(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_s));
    const double share = (tree_cpu_s(pid) - c0) / seconds_since(t0) * 100.0;
    const auto rss = rss_mb(pid);
    if (!program.child->running()) return skip_line(6, what, "the program ended while recording");
    add_row({.line = 6, .what = fmt::format("at rest, not recording, {:.0f} s, CPU", rest_s), .unit = "% of one core",
             .ours = rest_share, .target = "< 1 %", .met = rest_share < 1.0, .note = "no model loaded"});
    add_row({.line = 6, .what = what + ", CPU", .unit = "% of one core", .ours = share, .target = "< 3 %",
             .met = share < 3.0, .note = "program and capture helper, both lanes on silence"});
    if (rss_at_rest)
        add_row({.line = 6, .what = "at rest before recording, resident memory", .unit = "MB", .ours = *rss_at_rest,
                 .target = "< 150 MB", .met = *rss_at_rest < 150.0, .note = "no model loaded"});
    if (rss)
        add_row({.line = 6, .what = what + ", resident memory", .unit = "MB", .ours = *rss, .target = "< 150 MB",
                 .met = *rss < 150.0,
                 .note = "no language model; the 8 MB stand-in whisper model and the voice detector loaded"});
}

// ---- line 7: real-shape speech --------------------------------------------------------------

// The accepted whisper models all have large-v3-turbo's 32-layer, 1280-wide encoder; a model
// of that shape with random weights costs what the real one costs per window (its decoder runs
// longer: random weights fall back through every temperature). scripts/bench-reference.sh makes
// it outside the clone and names it with --real-model.

// The processors this process may run on.
std::vector<int> allowed_cpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    return cpus;
}

// The first `n` of them as a taskset list ("0,1"); fewer when fewer are allowed.
std::string first_cpus(int n) {
    std::string out;
    int taken = 0;
    for (int c : allowed_cpus())
        if (taken++ < n) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

// The two-voice conversation, looped to `seconds`, as a WAV file in `dir`; its speech spans on
// the file's time come from the conversation's truth.
struct Meeting {
    fs::path wav;
    std::vector<std::pair<double, double>> speech;
    double seconds = 0.0;
};

std::optional<Meeting> looped_meeting(const Options& o, double seconds, const fs::path& dir) {
    const auto pcm = qv::test::read_wav_pcm16(o.data / "conversation-16k.wav");
    std::ifstream truth(o.data / "conversation-truth.tsv");
    if (pcm.empty() || !truth) return std::nullopt;
    std::vector<std::pair<double, double>> turns;
    for (std::string line; std::getline(truth, line);) {
        std::istringstream fields(line);
        double from = 0, to = 0;
        if (fields >> from >> to) turns.emplace_back(from, to);
    }
    Meeting m;
    const double once = static_cast<double>(pcm.size()) / 16000.0;
    const auto total = static_cast<std::size_t>(seconds * 16000.0);
    std::vector<float> out;
    out.reserve(total);
    for (double at = 0.0; out.size() < total; at += once) {
        const std::size_t take = std::min(pcm.size(), total - out.size());
        out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(take));
        for (const auto& [from, to] : turns)
            if (at + from < seconds) m.speech.emplace_back(at + from, std::min(at + to, seconds));
    }
    m.wav = dir / fmt::format("meeting-{:.0f}s.wav", seconds);
    m.seconds = static_cast<double>(out.size()) / 16000.0;
    if (!qv::test::write_wav_16k_mono(m.wav, out)) return std::nullopt;
    return m;
}

// The user's side of a meeting for the microphone: one voice looped to `seconds`, its speech
// the 0.5 s steps that hold sound.
std::optional<Meeting> looped_voice(const fs::path& voice, double seconds, const fs::path& dir) {
    const auto pcm = qv::test::read_wav_pcm16(voice);
    if (pcm.empty()) return std::nullopt;
    Meeting m;
    const auto total = static_cast<std::size_t>(seconds * 16000.0);
    std::vector<float> out;
    out.reserve(total);
    while (out.size() < total)
        out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), total - out.size())));
    for (std::size_t at = 0; at + 8000 <= out.size(); at += 8000) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 8000; ++i) sum += static_cast<double>(out[i]) * out[i];
        if (std::sqrt(sum / 8000.0) >= 0.01) m.speech.emplace_back(at / 16000.0, (at + 8000) / 16000.0);
    }
    m.wav = dir / fmt::format("voice-{:.0f}s.wav", seconds);
    m.seconds = static_cast<double>(out.size()) / 16000.0;
    if (!qv::test::write_wav_16k_mono(m.wav, out)) return std::nullopt;
    return m;
}

// The share of the meeting's speech on `lane`, in 0.5 s steps, that no live row of that lane
// covers: audio the live path skipped or never reached. `offset_s` is where the file starts on
// the lanes' timeline.
double speech_not_decoded_live(const Meeting& m, const nlohmann::json& rows, double offset_s,
                               const std::string& lane = "system") {
    std::vector<std::pair<double, double>> covered;
    for (const auto& r : rows)
        if (r.value("audio_source", "") == lane && r.contains("start_time") && r.contains("end_time"))
            covered.emplace_back(r["start_time"].get<double>() - offset_s, r["end_time"].get<double>() - offset_s);
    std::size_t speech = 0, missed = 0;
    for (const auto& [from, to] : m.speech)
        for (double t = from + 0.25; t < to; t += 0.5) {
            ++speech;
            const bool hit = std::any_of(covered.begin(), covered.end(),
                                         [&](const auto& c) { return c.first - 0.5 <= t && t <= c.second + 0.5; });
            missed += !hit;
        }
    return speech == 0 ? 0.0 : 100.0 * static_cast<double>(missed) / static_cast<double>(speech);
}

// VmRSS sampled once a second on a thread of its own, and the process's peak (VmHWM).
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid) {
        thread_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                if (auto mb = rss_mb(pid_)) {
                    std::lock_guard lock(m_);
                    samples_.push_back(*mb);
                }
                std::this_thread::sleep_for(1s);
            }
        });
    }
    void mark() {
        std::lock_guard lock(m_);
        mark_ = samples_.size();
    }
    // The median from the last mark on.
    std::optional<double> median_since_mark() const {
        std::lock_guard lock(m_);
        if (samples_.size() <= mark_) return std::nullopt;
        std::vector<double> v(samples_.begin() + static_cast<std::ptrdiff_t>(mark_), samples_.end());
        return percentile(v, 50);
    }

private:
    pid_t pid_;
    mutable std::mutex m_;
    std::vector<double> samples_;
    std::size_t mark_ = 0;
    std::jthread thread_;
};

std::optional<double> peak_rss_mb(pid_t pid) {
    std::istringstream in(read_text(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return std::nullopt;
}

struct RealSetup {
    std::string label;      // "2 cores", "software Vulkan device, 8 cores"
    std::string cpus;       // taskset list
    int cores = 0;
    bool vulkan = false;
};

// One window's encoder pass by the bare stepper, held to the setup's processors with the thread
// count the program's engine takes there: milliseconds and the device that ran it.
std::expected<std::pair<double, std::string>, std::string> run_encode(const Options& o, const RealSetup& s, bool gpu) {
    if (!fs::exists(o.stepper)) return std::unexpected("no reference_stepper at " + o.stepper.string());
    qv::SpawnOptions so;
    so.argv = {"taskset", "-c", s.cpus, o.stepper.string(), o.real_model->string(),
               (o.data / "conversation-16k.wav").string(),
               std::to_string(qv::transcription::whisper_thread_count(static_cast<unsigned>(s.cores))), "--encode",
               gpu ? "gpu" : "cpu"};
    if (gpu) so.env_set = {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"LP_NUM_THREADS", std::to_string(s.cores)}};
    so.stderr_mode = qv::Stdio::Null;
    auto p = qv::Process::spawn(so);
    if (!p) return std::unexpected("reference_stepper did not start: " + p.error().message());
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    auto st = p->wait();
    std::smatch m;
    static const std::regex line(R"(encode_ms=([0-9.]+) device=([^\n]*))");
    if (!st.success() || !std::regex_search(out, m, line))
        return std::unexpected(fmt::format("reference_stepper --encode failed with code {}", st.code));
    return std::pair{std::stod(m[1]), std::string(m[2])};
}

// Random weights may commit no live row at all, and a session without rows skips the re-pass:
// a row over the meeting gives it its whole decode, as the program's own test of the re-pass
// does. `started` is start_session's answer.
bool add_row_over_meeting(const RunningProgram& program, const std::string& started, double seconds) {
    auto db = qv::db::Database::open(program.home.path / "data" / "com.quorvane.listener");
    const auto id = nlohmann::json::parse(started, nullptr, false);
    if (!db || !id.is_string()) return false;
    return qv::db::insert_segment(*db, {.session_id = id.get<std::string>(), .sequence_number = 10000,
                                        .speaker = "Speaker 1", .speaker_index = 1, .text = "we looked at the numbers",
                                        .start_time = 1.0, .end_time = seconds - 1.0, .audio_source = "system"})
        .has_value();
}

// The private sound server's second sink, "voice", and the microphone "mic" that hears it:
// the user's side of a meeting apart from the call's, as a headset keeps them. "" or why not.
std::string user_voice_device() {
    auto has_source = [] {
        qv::SpawnOptions so;
        so.argv = {"pactl", "list", "short", "sources"};
        auto p = qv::Process::spawn(so);
        if (!p) return false;
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        (void)p->wait();
        return out.find("\tmic\t") != std::string::npos;
    };
    if (has_source()) return "";
    for (const auto& args : {std::vector<std::string>{"module-null-sink", "sink_name=voice", "rate=48000", "channels=2"},
                             std::vector<std::string>{"module-remap-source", "source_name=mic", "master=voice.monitor"}}) {
        qv::SpawnOptions so;
        so.argv = {"pactl", "load-module"};
        so.argv.insert(so.argv.end(), args.begin(), args.end());
        so.stdout_mode = qv::Stdio::Null;
        auto p = qv::Process::spawn(so);
        if (!p || !p->wait().success()) return "pactl load-module " + args.front() + " failed";
    }
    return has_source() ? "" : "the microphone source did not appear";
}

// Plays a WAV file into `sink` without waiting.
std::expected<qv::Process, std::string> start_playing(const fs::path& wav, const std::string& sink) {
    qv::SpawnOptions so;
    so.argv = {"paplay", "--device=" + sink, wav.string()};
    so.stdout_mode = qv::Stdio::Null;
    auto p = qv::Process::spawn(so);
    if (!p) return std::unexpected("paplay did not start: " + p.error().message());
    return std::move(*p);
}

// A lane's lag at each of its decodes, and how long the newest audio of each decoded window had
// waited by the decode's start (a lane whose audio waits in the queue shows it there: its
// decodes reach only old audio), from the program's loop trace.
struct TracedLane {
    std::vector<double> lags, ages;
};

TracedLane traced_lane(const std::string& log, const std::string& lane) {
    const std::regex decode("\\| " + lane + R"( win=\S+ lag=([0-9.]+) age=([0-9.-]+))");
    TracedLane out;
    for (std::sregex_iterator it(log.begin(), log.end(), decode), end; it != end; ++it) {
        out.lags.push_back(std::stod((*it)[1]));
        out.ages.push_back(std::stod((*it)[2]));
    }
    return out;
}

struct CliRun {
    double wall_s = 0.0;
    double cpu_s = 0.0;
};

// whisper-cli on `audio` (16 kHz mono) with the program's decode settings (as line 1), on the
// setup's processors with a thread for each, at the priority of the program's re-pass (nice 10,
// batch): its wall and processor time.
std::expected<CliRun, std::string> cli_on_audio(const Options& o, const RealSetup& s, const std::vector<float>& audio,
                                                const fs::path& scratch, const std::string& name) {
    const auto cli = o.tools / "whisper-cli";
    if (!fs::exists(cli)) return std::unexpected("no whisper-cli in " + o.tools.string());
    const auto wav = scratch / (name + ".wav");
    if (!qv::test::write_wav_16k_mono(wav, audio)) return std::unexpected("cannot write " + wav.string());
    qv::SpawnOptions so;
    so.argv = {"taskset", "-c", s.cpus, "nice", "-n", "10", "chrt", "-b", "0", cli.string(),
               "-m", o.real_model->string(), "-f", wav.string(), "-t", std::to_string(s.cores), "-l", "en", "-bs", "1",
               "-bo", "1", "-sns", "-nfa", "-np", "-ojf", "-of", (scratch / name).string()};
    so.stdout_mode = qv::Stdio::Null;
    so.stderr_mode = qv::Stdio::Null;
    const auto t0 = Clock::now();
    const double c0 = children_cpu_s();
    auto p = qv::Process::spawn(so);
    if (!p) return std::unexpected("whisper-cli did not start: " + p.error().message());
    if (auto st = p->wait(); !st.success()) return std::unexpected(fmt::format("whisper-cli failed with code {}", st.code));
    return CliRun{seconds_since(t0), children_cpu_s() - c0};
}

// whisper-cli on the audio the program recorded (archived by the re-pass): the system lane's,
// and the microphone's when it recorded one (the session's end decodes that too, so its
// reference is the two together).
struct CliRuns {
    CliRun system;
    std::optional<CliRun> microphone;
    CliRun both() const {
        return microphone ? CliRun{system.wall_s + microphone->wall_s, system.cpu_s + microphone->cpu_s} : system;
    }
};

std::expected<CliRuns, std::string> cli_on_session_audio(const Options& o, const RealSetup& s,
                                                         const RunningProgram& program, const std::string& session_id,
                                                         const fs::path& scratch, bool microphone) {
    qv::transcription::AudioBufferManager buffers(program.home.path / "data" / "com.quorvane.listener");
    auto audio = buffers.load_session_audio(session_id);
    if (!audio || audio->empty()) return std::unexpected(std::string("the session's audio is not on disk"));
    auto system = cli_on_audio(o, s, *audio, scratch, "session");
    if (!system) return std::unexpected(system.error());
    CliRuns runs{.system = *system, .microphone = std::nullopt};
    if (!microphone) return runs;
    auto mic = buffers.load_microphone_audio(session_id);
    if (!mic || mic->samples.empty()) return std::unexpected(std::string("the session's microphone audio is not on disk"));
    auto mic_run = cli_on_audio(o, s, mic->samples, scratch, "microphone");
    if (!mic_run) return std::unexpected(mic_run.error());
    runs.microphone = *mic_run;
    return runs;
}

// The re-pass's own decodes from its log line: the system recording's (the whole decode and its
// slices) and the microphone's windows, seconds each.
struct RepassDecodes {
    double system_s = 0.0;
    int microphone_windows = 0;
    double microphone_s = 0.0;
};

std::optional<RepassDecodes> repass_decodes(const std::string& log) {
    static const std::regex line(R"(\[full-decode-reconcile\] decodes done: whole=([0-9.]+)s .* slices_time=([0-9.]+)s )"
                                 R"(microphone=([0-9]+) microphone_time=([0-9.]+)s)");
    std::smatch m;
    if (!std::regex_search(log, m, line)) return std::nullopt;
    return RepassDecodes{std::stod(m[1]) + std::stod(m[2]), std::stoi(m[3]), std::stod(m[4])};
}

// The session's stored summaries, read from the program's database on the side.
int summaries_stored(const RunningProgram& program, const std::string& session_id) {
    const auto path = program.home.path / "data" / "com.quorvane.listener" / "listener.db";
    sqlite3* db = nullptr;
    int n = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM local_insights WHERE session_id = ?1 AND type = 'summary'",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// One recording of the looped meeting with the real-shape model, then its session-end work. With
// `voice`, the microphone is on and hears it, the user's side; else it is muted.
void real_shape_run(const Options& o, const RealSetup& s, const Meeting& meeting, const Meeting* voice) {
    const std::string what = fmt::format("real shape, {}{}", s.label, voice ? ", both lanes" : "");
    if (voice)
        if (auto why = user_voice_device(); !why.empty()) return skip_line(7, what, why);
    // The page's calls after End, each on a thread of its own; they end with the program (before
    // them in the list, so it goes first).
    std::vector<std::jthread> after_end;
    RunningProgram program;
    program.model = *o.real_model;
    program.cpus = s.cpus;
    program.with_speaker_models = true;
    program.with_language_model = true;
    program.env = {{"QUORVANE_LOOP_TRACE", "1"}};
    // A kept log also holds the re-pass's decode trace, window by window.
    if (o.logs) program.env.emplace_back("QUORVANE_DEBUG", "1");
    if (s.vulkan) {
        program.env.emplace_back("GGML_VK_VISIBLE_DEVICES", "0");
        program.env.emplace_back("LP_NUM_THREADS", std::to_string(s.cores));
    }
    const std::string run_name =
        "real-" + std::to_string(s.cores) + (s.vulkan ? "-vulkan" : "") + (voice ? "-both" : "");
    if (auto why = program.start(o, run_name); !why.empty()) return skip_line(7, what, why);
    const pid_t pid = program.child->pid();
    RssSampler rss(pid);
    EventStream events(program.port, program.token);
    std::this_thread::sleep_for(500ms);
    const auto timeline_zero = Clock::now();
    std::string started;
    const std::string start_args = voice ? R"({"title":"Real-shape bench","micMuted":false,"deviceId":"mic"})"
                                         : R"({"title":"Real-shape bench","micMuted":true})";
    if (auto why = program.call("start_session", start_args, &started); !why.empty()) return skip_line(7, what, why);
    const std::string session_id = nlohmann::json::parse(started, nullptr, false).is_string()
                                       ? nlohmann::json::parse(started).get<std::string>()
                                       : std::string();
    const double recording_from_s = seconds_since(timeline_zero);
    std::this_thread::sleep_for(1s);
    rss.mark();
    const double c0 = tree_cpu_s(pid);
    const double played_from_s = seconds_since(timeline_zero);
    std::optional<qv::Process> user_side;
    if (voice) {
        auto p = start_playing(voice->wav, "voice");
        if (!p) return skip_line(7, what, p.error());
        user_side.emplace(std::move(*p));
    }
    if (auto played = play_into_sink(meeting.wav); !played.empty()) return skip_line(7, what, played);
    if (user_side) (void)user_side->wait();
    const double c1 = tree_cpu_s(pid);
    const auto rss_recording = rss.median_since_mark();
    std::this_thread::sleep_for(8s);   // the last words' text
    std::string rows_text;
    (void)program.call("get_session_transcript", fmt::format(R"({{"sessionId":"{}"}})", session_id), &rows_text);
    const auto rows = nlohmann::json::parse(rows_text, nullptr, false);
    const auto live_events = events.events();
    if (!add_row_over_meeting(program, started, meeting.seconds))
        return skip_line(7, what, "cannot add a row to the program's database");

    // Session end: from the stop to the re-pass's last word (its labels, or its failure).
    const double stop_cpu_s = tree_cpu_s(pid);
    const auto stop_at = Clock::now();
    if (auto why = program.call("stop_session", "{}"); !why.empty()) return skip_line(7, what, why);
    const double stop_call_s = seconds_since(stop_at);
    // What the page sends once the stop has returned (its stop handler's four calls and the live
    // view's two), none waiting for another: the user's notes of the meeting, beside its re-pass.
    const std::string session_arg = fmt::format(R"({{"sessionId":"{}"}})", session_id);
    auto insights_answered = std::make_shared<std::atomic<double>>(-1.0);
    for (const char* command : {"extract_meeting_knowledge_now", "generate_insights", "embed_session",
                                "run_notes_ingest_for_meeting", "update_meeting_document", "reprocess_transcript"})
        after_end.emplace_back([port = program.port, token = program.token, command, session_arg, insights_answered,
                                stop_at] {
            qv::test::BridgeClient client(port);
            (void)client.call(command, session_arg, token);
            if (std::string_view(command) == "generate_insights") insights_answered->store(seconds_since(stop_at));
        });
    std::optional<double> summary_at;
    // The same insights asked again once the whole decode runs (as they are after End once the
    // live loop no longer holds the re-pass up): to their stored summary.
    std::optional<Clock::time_point> asked_during;
    int summaries_before = 0;
    std::optional<double> during_summary_s;
    auto during_answered = std::make_shared<std::atomic<double>>(-1.0);
    const auto watch_summary = [&] {
        const int n = summaries_stored(program, session_id);
        if (!summary_at && n > 0) summary_at = seconds_since(stop_at);
        if (asked_during && !during_summary_s && n > summaries_before) during_summary_s = seconds_since(*asked_during);
        if (asked_during) return;
        // The page hears the re-pass from End on (preparing, perhaps queued): the whole decode
        // runs from its first "whole" report.
        for (const auto& e : events.events())
            if (e.body.value("event", "") == "transcript:full_decode_progress" && e.body["payload"].is_object() &&
                e.body["payload"].value("stage", "") == "whole") {
                asked_during = Clock::now();
                summaries_before = n;
                after_end.emplace_back([port = program.port, token = program.token, session_arg, during_answered,
                                        at = *asked_during] {
                    qv::test::BridgeClient client(port);
                    (void)client.call("generate_insights", session_arg, token);
                    during_answered->store(seconds_since(at));
                });
                break;
            }
    };
    const auto give_up = stop_at + std::chrono::duration<double>(std::max(1800.0, meeting.seconds * 6.0));
    std::optional<double> decoded_at, done_at;
    std::string outcome = "no word from the re-pass";
    while (Clock::now() < give_up && program.child->running()) {
        watch_summary();
        const std::string log = program.log_text();
        if (!decoded_at && log.find("[full-decode-reconcile] decoded_segments=") != std::string::npos)
            decoded_at = seconds_since(stop_at);
        if (log.find("[final-repass] done: ") != std::string::npos) {
            done_at = seconds_since(stop_at);
            outcome = "final labels";
            break;
        }
        if (log.find("[final-repass] failed: ") != std::string::npos ||
            log.find("[final-repass] no embedding model found") != std::string::npos) {
            done_at = seconds_since(stop_at);
            outcome = "re-pass failed or skipped";
            break;
        }
        std::this_thread::sleep_for(1s);
    }
    const double end_cpu_s = tree_cpu_s(pid) - stop_cpu_s;
    // Notes that waited out the re-pass are waited for a while longer.
    while (((!summary_at && insights_answered->load() < 0.0) ||
            (asked_during && !during_summary_s && during_answered->load() < 0.0)) &&
           Clock::now() < give_up && program.child->running()) {
        watch_summary();
        std::this_thread::sleep_for(1s);
    }
    watch_summary();
    const auto peak = peak_rss_mb(pid);
    std::vector<std::string> incomplete;
    for (const auto& e : events.events())
        if (e.body.value("event", "") == "transcript:diarization_incomplete")
            incomplete.push_back(e.body["payload"].value("reason", "?"));

    const std::string log = read_text(program.home.path / "program.log");
    const double audio_s = meeting.seconds;
    const double decodes = static_cast<double>(logged_decodes(log));
    std::size_t skipped = 0, mic_skipped = 0;
    for (auto at = log.find("[transcription-lag] HARD lag"); at != std::string::npos;
         at = log.find("[transcription-lag] HARD lag", at + 1))
        ++skipped;
    for (auto at = log.find("[mic-turn] HARD lag"); at != std::string::npos; at = log.find("[mic-turn] HARD lag", at + 1))
        ++mic_skipped;
    // Where the meeting's file starts on the lanes' timeline, from the audio the program stored
    // (else about where the start command returned).
    double offset_s = played_from_s - recording_from_s;
    if (auto stored = stored_session_audio(program.home.path))
        if (auto at = file_start_on_lanes(*stored, qv::test::read_wav_pcm16(meeting.wav))) offset_s = *at;
    const auto committed = caption_latencies(live_events, "transcript:segment", timeline_zero, played_from_s,
                                             played_from_s + audio_s, played_from_s - offset_s);
    const std::string n = fmt::format("{:.0f} s looped two-voice meeting, {}, {}", audio_s,
                                      voice ? "both lanes (the microphone hears one voice of its own)" : "system lane",
                                      s.label);
    auto row = [&](const std::string& figure, const std::string& unit, std::optional<double> v, std::string note = "") {
        add_row({.line = 7, .what = what + ", " + figure, .unit = unit, .ours = v, .note = note.empty() ? n : note});
    };
    row("live CPU", "% of one core", (c1 - c0) / audio_s * 100.0);
    row("live decodes", "decodes", decodes,
        decodes > 0 ? fmt::format("system lane; {:.1f} CPU s each over all the program's work", (c1 - c0) / decodes)
                    : std::string("none logged"));
    row("horizon fast-forwarded", "times", static_cast<double>(skipped), "system lane");
    row("speech never decoded live", "%", rows.is_array() ? std::optional(speech_not_decoded_live(meeting, rows, offset_s))
                                                          : std::nullopt,
        "system lane: of the meeting's speech in 0.5 s steps, no live row within 0.5 s");
    for (const auto& [lane, name] : {std::pair{"sys", "system"}, std::pair{"mic", "microphone"}}) {
        if (!voice && std::string(lane) == "mic") continue;
        const auto traced = traced_lane(log, lane);
        if (traced.lags.empty()) continue;
        const std::string how = fmt::format("at each of its {} decodes (the loop's trace)", traced.lags.size());
        row(fmt::format("{} lane lag p50", name), "s", percentile(traced.lags, 50), "the lane's lag " + how);
        row(fmt::format("{} lane lag p95", name), "s", percentile(traced.lags, 95), "the lane's lag " + how);
        row(fmt::format("{} lane's newest audio waited, p50", name), "s", percentile(traced.ages, 50),
            "by the decode's start, the capture's start-up included, " + how);
        row(fmt::format("{} lane's newest audio waited, p95", name), "s", percentile(traced.ages, 95),
            "by the decode's start, the capture's start-up included, " + how);
    }
    // The lag governor's own lines (its first five and every twentieth): what a build without the
    // trace tells of the system lane.
    double largest = 0.0;
    static const std::regex lag_line(R"(\[lag-probe\] committed-lag lag_seconds=([0-9.]+))");
    for (std::sregex_iterator it(log.begin(), log.end(), lag_line), end; it != end; ++it)
        largest = std::max(largest, std::stod((*it)[1]));
    row("system lane, largest logged lag", "s", largest, "the lag governor's lines (its first five and every twentieth)");
    if (voice) {
        row("microphone skipped ahead", "times", static_cast<double>(mic_skipped), "microphone lane");
        row("microphone speech never decoded live", "%",
            rows.is_array() ? std::optional(speech_not_decoded_live(*voice, rows, offset_s, "microphone")) : std::nullopt,
            "microphone lane: of its voice's speech in 0.5 s steps, no live row within 0.5 s");
    }
    if (!committed.empty()) {
        row("caption lag p50", "s", percentile(committed, 50));
        row("caption lag p95", "s", percentile(committed, 95));
    }
    // The program has ended its re-pass; whisper-cli runs on the same audio with the processors free.
    ScratchDir cli_scratch("cli");
    const auto cli_runs = cli_on_session_audio(o, s, program, session_id, cli_scratch.path, voice != nullptr);
    const auto per_minute = [&](std::optional<double> v) {
        return v ? std::optional(*v / (audio_s / 60.0)) : std::nullopt;
    };
    const std::optional<CliRun> cli_s = cli_runs ? std::optional(cli_runs->system) : std::nullopt;
    const std::optional<double> cli_end_wall = cli_runs ? std::optional(cli_runs->both().wall_s) : std::nullopt;
    const std::optional<double> cli_end_cpu = cli_runs ? std::optional(cli_runs->both().cpu_s) : std::nullopt;
    const std::optional<double> cli_per_minute = cli_s ? per_minute(cli_s->wall_s) : std::nullopt;
    const std::string cli_note =
        cli_runs ? fmt::format("whisper-cli {:.0f} s on the session's audio{}, {} threads, the re-pass's priority",
                               cli_s->wall_s,
                               cli_runs->microphone
                                   ? fmt::format(" and {:.0f} s on the microphone's (the session end's reference: "
                                                 "the two)",
                                                 cli_runs->microphone->wall_s)
                                   : std::string(),
                               s.cores)
                 : "no whisper-cli figure: " + cli_runs.error();
    add_row({.line = 7, .what = what + ", session-end work per audio minute", .unit = "s", .ours = per_minute(done_at),
             .reference = per_minute(cli_end_wall),
             .note = fmt::format("stop to the re-pass's end ({}; stop call {:.1f} s, whole decode done at {}){}; {}",
                                 outcome, stop_call_s, decoded_at ? fmt::format("+{:.0f} s", *decoded_at) : std::string("-"),
                                 incomplete.empty() ? "" : "; page told incomplete: " + fmt::format("{}", fmt::join(incomplete, ", ")),
                                 cli_note)});
    // Processor time, which a busy machine's other work changes less than wall time.
    add_row({.line = 7, .what = what + ", session-end CPU per audio minute", .unit = "CPU s",
             .ours = done_at ? per_minute(end_cpu_s) : std::nullopt,
             .reference = per_minute(cli_end_cpu),
             .note = "the program's processes from the stop to the re-pass's end, beside whisper-cli's"});
    // The page's time left: its first estimate beside the time the decodes then really took.
    std::optional<std::pair<Clock::time_point, double>> first_estimate;
    std::optional<Clock::time_point> decodes_end, whole_from;
    for (const auto& e : events.events()) {
        if (e.body.value("event", "") != "transcript:full_decode_progress") continue;
        const auto& p = e.body["payload"];
        if (!p.is_object()) continue;
        if (!whole_from && p.value("stage", "") == "whole") whole_from = e.at;
        if (!first_estimate && p.contains("remaining_seconds") && p["remaining_seconds"].is_number())
            first_estimate = std::pair{e.at, p["remaining_seconds"].get<double>()};
        if (!decodes_end && p.value("stage", "") == "labeling") decodes_end = e.at;
    }
    const std::optional<double> whole_start_s =
        whole_from ? std::optional(std::chrono::duration<double>(*whole_from - stop_at).count()) : std::nullopt;
    add_row({.line = 7, .what = what + ", End to the whole decode's start", .unit = "s", .ours = whole_start_s,
             .target = "< 15 s", .met = whole_start_s ? std::optional(*whole_start_s < 15.0) : std::nullopt,
             .note = whole_start_s ? "the stop to the page's first report of the whole recording's decode"
                                   : "the page heard no whole decode"});
    add_row({.line = 7, .what = what + ", first time-left estimate", .unit = "s",
             .ours = first_estimate ? std::optional(first_estimate->second) : std::nullopt,
             .reference = first_estimate && decodes_end
                              ? std::optional(std::chrono::duration<double>(*decodes_end - first_estimate->first).count())
                              : std::nullopt,
             .note = first_estimate ? fmt::format("the page's estimate {:.0f} s after the stop, beside the time the "
                                                  "decodes then took",
                                                  std::chrono::duration<double>(first_estimate->first - stop_at).count())
                                    : "no estimate reached the page"});
    const auto repass = repass_decodes(log);
    const std::optional<double> decode_per_minute = per_minute(repass ? std::optional(repass->system_s) : std::nullopt);
    add_row({.line = 7, .what = what + ", re-pass decodes per audio minute", .unit = "s", .ours = decode_per_minute,
             .reference = cli_per_minute, .target = "ratio <= 1.2",
             .met = decode_per_minute && cli_per_minute ? std::optional(*decode_per_minute / *cli_per_minute <= 1.2)
                                                        : std::nullopt,
             .note = repass ? fmt::format("the whole recording's decode and its slices decoded again{}; {}",
                                          repass->microphone_windows == 0
                                              ? std::string()
                                              : fmt::format(" (besides, the microphone's recording: {} window(s) "
                                                            "in {:.0f} s)",
                                                            repass->microphone_windows, repass->microphone_s),
                                          cli_note)
                             : "no decodes logged by the re-pass"});
    const double answered = insights_answered->load();
    add_row({.line = 7, .what = what + ", End to the stored summary", .unit = "s", .ours = summary_at,
             .note = fmt::format("the page's after-End calls sent at the stop, the tiny language model on the real "
                                 "llama-server; insights answered {}, whole decode done {}, re-pass done {}",
                                 answered >= 0.0 ? fmt::format("+{:.0f} s", answered) : std::string("-"),
                                 decoded_at ? fmt::format("+{:.0f} s", *decoded_at) : std::string("-"),
                                 done_at ? fmt::format("+{:.0f} s", *done_at) : std::string("-"))});
    const double during = during_answered->load();
    add_row({.line = 7, .what = what + ", insights asked during the whole decode, to their summary", .unit = "s",
             .ours = during_summary_s,
             .note = asked_during ? fmt::format("asked at +{:.0f} s, as the whole decode began; answered {}",
                                                std::chrono::duration<double>(*asked_during - stop_at).count(),
                                                during >= 0.0 ? fmt::format("+{:.0f} s later", during) : std::string("-"))
                                  : std::string("the whole decode never began")});
    row("RSS recording", "MB", rss_recording);
    row("RSS peak", "MB", peak, "the process's high-water mark, recording and session end");
}

// A quit while the re-pass decodes the whole recording: how long the program takes to end.
void real_shape_quit(const Options& o, const RealSetup& s) {
    const std::string what = fmt::format("real shape, {}, quit during the re-pass", s.label);
    ScratchDir scratch("quit");
    auto meeting = looped_meeting(o, 40.0, scratch.path);
    if (!meeting) return skip_line(7, what, "no conversation test data");
    RunningProgram program;
    program.model = *o.real_model;
    program.cpus = s.cpus;
    program.with_speaker_models = true;
    program.env = {{"QUORVANE_DEBUG", "1"}};   // the phase lines tell when the whole decode runs
    if (auto why = program.start(o, "real-quit"); !why.empty()) return skip_line(7, what, why);
    std::string started;
    if (auto why = program.call("start_session", R"({"title":"Quit bench","micMuted":true})", &started); !why.empty())
        return skip_line(7, what, why);
    std::this_thread::sleep_for(1s);
    if (auto played = play_into_sink(meeting->wav); !played.empty()) return skip_line(7, what, played);
    if (!add_row_over_meeting(program, started, meeting->seconds))
        return skip_line(7, what, "cannot add a row to the program's database");
    if (auto why = program.call("stop_session", "{}"); !why.empty()) return skip_line(7, what, why);
    const auto until = Clock::now() + 600s;
    while (Clock::now() < until && program.log_text().find("phase=\"full_decode_reconcile") == std::string::npos)
        std::this_thread::sleep_for(200ms);
    std::this_thread::sleep_for(5s);   // well into the whole decode
    const auto t0 = Clock::now();
    program.child->signal(SIGTERM);
    const bool ended = program.child->wait_for(120s).has_value();
    const double quit_s = seconds_since(t0);
    add_row({.line = 7, .what = what, .unit = "s", .ours = ended ? std::optional(quit_s) : std::nullopt,
             .target = "< 1 s", .met = ended && quit_s < 1.0,
             .note = ended ? "SIGTERM 5 s into the re-pass's whole decode of 40 s; the encoder pass in flight is left "
                             "to the process's end"
                           : "did not end within 120 s"});
}

void line_real_shape(const Options& o) {
    if (!o.real_model) return skip_line(7, "real-shape speech", "no --real-model (make bench-reference makes it)");
    if (auto why = sound_server_missing(); !why.empty()) return skip_line(7, "real-shape speech", why);
    ScratchDir scratch("real");
    auto meeting = looped_meeting(o, o.real_s, scratch.path);
    if (!meeting) return skip_line(7, "real-shape speech", "no conversation test data (make test-data)");
    const auto voice = looped_voice(o.data / "voice-a-16k.wav", o.real_s, scratch.path);
    const auto allowed = static_cast<int>(allowed_cpus().size());
    std::optional<RealSetup> largest;
    for (int cores : o.real_cores) {
        // A run names the processors it really had: more than the pinning allows is no run.
        if (cores > allowed) {
            skip_line(7, fmt::format("real shape, {} cores", cores),
                      fmt::format("the pinning allows {} processor(s) ({})", allowed, first_cpus(allowed)));
            continue;
        }
        const std::string cpus = first_cpus(cores);
        const RealSetup s{.label = fmt::format("{} cores ({})", cores, cpus), .cpus = cpus, .cores = cores};
        largest = s;
        // One window's encoder pass, the cost of every live decode whatever it holds.
        if (o.real_parts.contains("encode")) {
            auto enc = run_encode(o, s, false);
            add_row({.line = 7, .what = fmt::format("real shape, {}, encode per 30 s window", s.label), .unit = "s",
                     .ours = enc ? std::optional(enc->first / 1000.0) : std::nullopt,
                     .note = enc ? "whisper.cpp's encoder alone, fastest of three" : enc.error()});
        }
        if (o.real_parts.contains("run")) real_shape_run(o, s, *meeting, nullptr);
        if (o.real_parts.contains("both")) {
            if (voice) real_shape_run(o, s, *meeting, &*voice);
            else skip_line(7, fmt::format("real shape, {}, both lanes", s.label), "no voice test data (make test-data)");
        }
        if (o.real_parts.contains("quit") && cores == o.real_cores.front()) real_shape_quit(o, s);
    }
    if (!o.real_parts.contains("vulkan") || !largest) return;
    // The same path on Mesa's software Vulkan device: it runs on these processors, so its speed is
    // a CPU's, not a GPU's; the live run only where one window's encode leaves time to keep up.
    const RealSetup v{.label = fmt::format("software Vulkan device, {}", largest->label), .cpus = largest->cpus,
                      .cores = largest->cores, .vulkan = true};
    auto enc = run_encode(o, v, true);
    add_row({.line = 7, .what = fmt::format("real shape, {}, encode per 30 s window", v.label), .unit = "s",
             .ours = enc ? std::optional(enc->first / 1000.0) : std::nullopt,
             .note = enc ? enc->second + ", the pass after the first; a software device on these processors, not a GPU's speed"
                         : enc.error()});
    if (enc && enc->first / 1000.0 < 3.0) real_shape_run(o, v, *meeting, nullptr);
    else if (enc)
        skip_line(7, "real shape, " + v.label + ", live",
                  fmt::format("one window's encode takes {:.1f} s on the software device, past the live step", enc->first / 1000.0));
}

// ---- output ---------------------------------------------------------------------------------

std::string loadavg() {
    auto t = read_text("/proc/loadavg");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

void print_table(const std::string& load_before, const std::string& load_after, const Options& o) {
    std::cout << fmt::format("Side-by-side with the reference tools: {} threads, CPUs {}, load {} -> {}\n\n",
                             o.threads, qv::transcription::available_parallelism(), load_before, load_after);
    std::cout << fmt::format("| {} | {:<44} | {:>9} | {:>9} | {:>6} | {:<26} | {:<4} | {}\n", "#", "figure", "ours",
                             "reference", "ratio", "target", "met", "unit / note");
    std::cout << "|---|" << std::string(46, '-') << "|-----------|-----------|--------|" << std::string(28, '-')
              << "|------|---\n";
    auto num = [](const std::optional<double>& v) { return v ? fmt::format("{:.4g}", *v) : std::string("-"); };
    for (const auto& r : g_rows) {
        std::string met = r.met ? (*r.met ? "yes" : "NO") : "";
        std::string tail = r.unit;
        if (!r.note.empty()) tail += (tail.empty() ? "" : "; ") + r.note;
        std::cout << fmt::format("| {} | {:<44} | {:>9} | {:>9} | {:>6} | {:<26} | {:<4} | {}\n", r.line, r.what,
                                 num(r.ours), num(r.reference), r.ratio() ? fmt::format("{:.3f}", *r.ratio()) : "-",
                                 r.target, met, tail);
    }
}

void write_json(const fs::path& file, const std::string& load_before, const std::string& load_after,
                const Options& o) {
    json rows = json::array();
    auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    for (const auto& r : g_rows) {
        rows.push_back({{"line", r.line},
                        {"figure", r.what},
                        {"unit", r.unit},
                        {"ours", opt(r.ours)},
                        {"reference", opt(r.reference)},
                        {"ratio", opt(r.ratio())},
                        {"target", r.target},
                        {"met", r.met ? json(*r.met) : json(nullptr)},
                        {"note", r.note}});
    }
    json doc = {{"threads", o.threads},
                {"cpus", qv::transcription::available_parallelism()},
                {"loadavg_before", load_before},
                {"loadavg_after", load_after},
                {"rows", std::move(rows)}};
    std::ofstream(file) << doc.dump(2) << "\n";
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (a == "--tools" && (v = next())) o.tools = *v;
        else if (a == "--data" && (v = next())) o.data = *v;
        else if (a == "--json" && (v = next())) o.json_out = *v;
        else if (a == "--logs" && (v = next())) o.logs = *v;
        else if (a == "--live-seconds" && (v = next())) o.live_s = std::stod(*v);
        else if (a == "--idle-seconds" && (v = next())) o.idle_s = std::stod(*v);
        else if (a == "--real-model" && (v = next())) o.real_model = *v;
        else if (a == "--program" && (v = next())) o.program = *v;
        else if (a == "--real-parts" && (v = next())) {
            o.real_parts.clear();
            std::istringstream in(*v);
            for (std::string n; std::getline(in, n, ',');) o.real_parts.insert(n);
        }
        else if (a == "--real-seconds" && (v = next())) o.real_s = std::stod(*v);
        else if (a == "--real-cores" && (v = next())) {
            o.real_cores.clear();
            std::istringstream in(*v);
            for (std::string n; std::getline(in, n, ',');) o.real_cores.push_back(std::stoi(n));
            if (o.real_cores.empty()) o.real_cores = {2};
        }
        else if (a == "--only" && (v = next())) {
            std::istringstream in(*v);
            for (std::string n; std::getline(in, n, ',');) o.only.insert(std::stoi(n));
        } else {
            std::cerr << "usage: reference_bench [--tools DIR] [--data DIR] [--json FILE] [--only 1,4,...] "
                         "[--live-seconds N] [--idle-seconds N] [--logs DIR] [--real-model FILE] "
                         "[--real-seconds N] [--real-cores 2,8] [--program FILE] [--real-parts encode,run,both,quit,vulkan]\n";
            return std::nullopt;
        }
    }
    o.threads = qv::transcription::whisper_thread_count(qv::transcription::available_parallelism());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto o = parse_options(argc, argv);
    if (!o) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    auto want = [&](int line) { return o->only.empty() || o->only.contains(line); };
    const std::string load_before = loadavg();
    // The short lines first: the long recordings should not leave the machine warm for them.
    if (want(5)) line_commit();
    if (want(4)) line_first_token(*o);
    if (want(1)) line_batch(*o);
    if (want(6)) line_idle(*o);
    if (want(2) || want(3)) line_live(*o, want(2), want(3));
    // The longest: a real-shape meeting's session end takes minutes per audio minute on a CPU.
    if (want(7)) line_real_shape(*o);
    const std::string load_after = loadavg();
    // The lines run in the order that keeps the short ones off a warm machine; shown in number order.
    std::stable_sort(g_rows.begin(), g_rows.end(), [](const Row& a, const Row& b) { return a.line < b.line; });
    print_table(load_before, load_after, *o);
    if (o->json_out) write_json(*o->json_out, load_before, load_after, *o);
    return 0;
}
