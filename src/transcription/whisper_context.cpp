// whisper.cpp behind DecodeContext. Only this file includes whisper.h.
#include <ggml-backend.h>
#include <sched.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/ggml_log.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "transcription/decode_context.h"

namespace qv::transcription {
namespace {

struct WhisperFree {
    void operator()(whisper_context* c) const { whisper_free(c); }
};
struct WhisperStateFree {
    void operator()(whisper_state* s) const { whisper_free_state(s); }
};
using WhisperCtx = std::shared_ptr<whisper_context>;
using WhisperState = std::unique_ptr<whisper_state, WhisperStateFree>;

// How often a waiting decode asks its caller's stop test; whisper.cpp reads the answer only
// between passes anyway.
constexpr auto kStopTestInterval = std::chrono::milliseconds(50);
// How often a decode that waits its turn asks again, and tells its caller it is alive.
constexpr auto kHoldPoll = std::chrono::milliseconds(50);
constexpr auto kHeldProgressInterval = std::chrono::seconds(1);

std::atomic<bool> passes_closed{false};
std::atomic<std::size_t> passes_abandoned{0};
std::mutex open_passes_mutex;
std::function<void()> pass_hook;   // guarded by open_passes_mutex

// A pass left running at the exit goes on burning the processors it had, threads that
// whisper.cpp and ggml started from its thread included (they inherit its name): they are all
// put to idle priority, so the rest of the exit is not kept waiting for a processor.
void schedule_threads(const std::function<bool(std::string_view)>& named, int policy) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || !named(line)) continue;
        const auto tid = parse_int(task.path().filename().string());
        if (!tid) continue;
        sched_param param{};
        (void)sched_setscheduler(static_cast<pid_t>(*tid), policy, &param);
    }
}

void idle_threads_named(const std::string& name) {
    schedule_threads([&](std::string_view n) { return n == name; }, SCHED_IDLE);
}

// One whisper_full_with_state call on a thread of its own. It owns everything whisper.cpp reads
// after the samples, so that the caller can leave it running at the program's exit.
struct Pass {
    std::mutex mutex;
    std::condition_variable wake;
    bool samples_read = false;   // guarded by mutex, as are the fields up to `error`
    bool finished = false;
    bool abandoned = false;
    bool refused = false;
    int percent = -1;            // the progress not yet handed to the caller
    std::string error;
    std::atomic<bool> abort{false};
    std::string thread_name;   // shared by the threads the pass starts
    std::string language;
    std::optional<std::string> prompt;
    std::vector<DecodeWindow> windows;   // decoded and not yet handed to the caller
    WhisperCtx ctx;
    whisper_state* state = nullptr;
    whisper_full_params wp{};
    std::function<bool()> hold;   // asked on this pass's own threads
    std::atomic<bool> holding{false};

    // The window being decoded, kept on the pass's own thread; the decoder's counts are atomic
    // since whisper.cpp runs several decoders on threads of their own.
    double seconds = 0.0;
    int percent_seen = 0;
    bool window_open = false;
    int windows_opened = 0;
    DecodeWindow window;
    int window_segments_from = 0;
    std::chrono::steady_clock::time_point window_began;
    std::atomic<int> window_attempts{0};
    std::atomic<int> window_tokens{0};
    std::atomic<int> window_looped{0};
    int step_limit = 0;   // whisper.cpp's decoder steps per attempt: half the text context, less 4
    std::atomic<bool> window_stepped{false};
    std::atomic<std::chrono::steady_clock::rep> window_first_step{0};
    std::atomic<std::chrono::steady_clock::rep> window_held{0};   // waited inside the window
    std::chrono::steady_clock::duration held_before{};            // waited before its pass

    void open_window() {
        window = DecodeWindow{.index = windows_opened++, .from_s = seconds * percent_seen / 100.0,
                              .held_ms = std::chrono::duration<double, std::milli>(held_before).count()};
        window_open = true;
        window_segments_from = whisper_full_n_segments_from_state(state);
        window_attempts = 0;
        window_tokens = 0;
        window_looped = 0;
        window_stepped = false;
        window_held = 0;
        window_began = std::chrono::steady_clock::now();
    }

    // Waits while the caller's hold test says so, unless the decode is stopped meanwhile;
    // answers the time waited.
    std::chrono::steady_clock::duration wait_turn() {
        if (!hold || !hold()) return {};
        const auto began = std::chrono::steady_clock::now();
        holding = true;
        while (!abort.load() && hold()) std::this_thread::sleep_for(kHoldPoll);
        holding = false;
        return std::chrono::steady_clock::now() - began;
    }

    void step(int tokens_so_far) {
        if (tokens_so_far == 0) window_attempts.fetch_add(1);
        // Asked for the next token with this many: the attempt reached the loop's last step.
        if (tokens_so_far == step_limit - 1) window_looped.fetch_add(1);
        window_tokens.fetch_add(1);
        if (!window_stepped.exchange(true))
            window_first_step = std::chrono::steady_clock::now().time_since_epoch().count();
    }

    void close_window() {
        if (!window_open) return;
        window_open = false;
        const auto now = std::chrono::steady_clock::now();
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        window.attempts = window_attempts;
        window.tokens = window_tokens;
        window.looped = window_looped;
        window.wall_ms = ms(now - window_began - std::chrono::steady_clock::duration(window_held));
        window.held_ms += ms(std::chrono::steady_clock::duration(window_held));
        const std::chrono::steady_clock::time_point first_step{std::chrono::steady_clock::duration(window_first_step)};
        window.encode_ms = window_stepped ? ms(first_step - window_began) : window.wall_ms;
        const int to = whisper_full_n_segments_from_state(state);
        window.segments = std::max(0, to - window_segments_from);
        if (window.segments > 0) {
            window.text_from_s = static_cast<double>(whisper_full_get_segment_t0_from_state(state, window_segments_from)) / 100.0;
            window.text_to_s = static_cast<double>(whisper_full_get_segment_t1_from_state(state, to - 1)) / 100.0;
        }
        for (int seg = window_segments_from; seg < to; ++seg)
            for (int j = 0, n = whisper_full_n_tokens_from_state(state, seg); j < n; ++j) {
                const char* text = whisper_full_get_token_text_from_state(ctx.get(), state, seg, j);
                const whisper_token_data d = whisper_full_get_token_data_from_state(state, seg, j);
                window.heard.push_back({.text = text ? text : "",
                                         .start_s = static_cast<double>(d.t0) / 100.0,
                                         .end_s = static_cast<double>(d.t1) / 100.0});
            }
        std::lock_guard lock(mutex);
        windows.push_back(window);
        wake.notify_all();
    }

    void execute(const float* samples, int n) {
        clear_first_ggml_error();
        std::string failure;
        try {
            const int rc = whisper_full_with_state(ctx.get(), state, wp, samples, n);
            if (rc != 0) failure = take_first_ggml_error(fmt::format("whisper_full_with_state returned {}", rc));
            close_window();
        } catch (const std::exception& e) {
            // whisper.cpp lets C++ exceptions out of its C interface (a vocabulary lookup with
            // .at(), allocation); they end this decode, not the session loop.
            failure = fmt::format("whisper_full_with_state threw: {}", e.what());
        }
        std::lock_guard lock(mutex);
        error = std::move(failure);
        finished = true;
        samples_read = true;
        wake.notify_all();
    }
};

std::vector<Pass*> open_passes;   // guarded by open_passes_mutex

// Registered while its caller waits, so that the close wakes the caller.
class OpenPass {
public:
    explicit OpenPass(Pass* pass) : pass_(pass) {
        std::lock_guard lock(open_passes_mutex);
        open_passes.push_back(pass_);
    }
    ~OpenPass() {
        std::lock_guard lock(open_passes_mutex);
        std::erase(open_passes, pass_);
    }
    OpenPass(const OpenPass&) = delete;
    OpenPass& operator=(const OpenPass&) = delete;

private:
    Pass* pass_;
};

void run_pass_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(open_passes_mutex);
        hook = pass_hook;
    }
    if (hook) hook();
}

class WhisperDecodeContext final : public DecodeContext {
public:
    WhisperDecodeContext(WhisperCtx ctx, WhisperState state) : ctx_(std::move(ctx)), state_(std::move(state)) {}

    Status full(std::span<const float> samples, const DecodeParams& p) override {
        // Once the program closes no new decode starts; an abandoned pass still owns the state.
        if (abandoned_ || decode_passes_closed()) return fail("aborted");
        if (!state_) return fail("no decoding state: it could not be made again");
        // A stop already asked ends the decode before whisper.cpp computes anything.
        if (p.should_abort && p.should_abort()) return fail("aborted");
        auto pass = std::make_shared<Pass>();
        pass->language = p.language;
        pass->prompt = p.initial_prompt;
        pass->ctx = ctx_;
        pass->state = state_.get();
        pass->step_limit = whisper_n_text_ctx(ctx_.get()) / 2 - 4;
        whisper_full_params& wp = pass->wp;
        wp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        wp.greedy.best_of = 1;
        wp.n_threads = p.n_threads;
        wp.language = pass->language.c_str();
        wp.print_special = false;
        wp.print_progress = false;
        wp.print_realtime = false;
        wp.print_timestamps = false;
        wp.single_segment = false;
        wp.token_timestamps = p.token_timestamps;
        wp.suppress_blank = p.suppress_blank;
        wp.suppress_nst = p.suppress_nst;
        wp.temperature = p.temperature;
        wp.temperature_inc = p.temperature_inc;
        wp.entropy_thold = p.entropy_thold;
        wp.logprob_thold = p.logprob_thold;
        wp.no_speech_thold = p.no_speech_thold;
        wp.no_context = p.no_context;
        wp.max_initial_ts = p.max_initial_ts;
        // A prompt is handed over as a C string, so it ends at an embedded NUL.
        wp.initial_prompt = pass->prompt ? pass->prompt->c_str() : nullptr;
        wp.tdrz_enable = p.tdrz_enable;
        wp.audio_ctx = p.audio_ctx;
        pass->hold = p.should_hold;
        // whisper.cpp asks the abort test only after an encoder pass and after each decoder step,
        // so a stop asked while it computes the spectrogram would wait out the first window's
        // pass: asked again before every pass, it ends there. A refusal there ends the decode as
        // a success with what it has, so it is told apart and reported as the stop it is.
        wp.abort_callback = [](void* data) { return static_cast<Pass*>(data)->abort.load(); };
        wp.abort_callback_user_data = pass.get();
        wp.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
            auto* pass = static_cast<Pass*>(data);
            bool refused;
            {
                std::lock_guard lock(pass->mutex);
                // Every read of the samples comes before the first pass (the spectrogram, the
                // token timestamps' signal energy): from here the caller may let them go.
                pass->samples_read = true;
                refused = pass->refused = pass->abort.load();
                pass->wake.notify_all();
            }
            if (refused) return false;
            pass->close_window();
            // Between windows: the next one's wait, not its time.
            pass->held_before = pass->wait_turn();
            if (pass->abort.load()) {
                std::lock_guard lock(pass->mutex);
                pass->refused = true;
                return false;
            }
            run_pass_hook();
            pass->open_window();
            return true;
        };
        wp.encoder_begin_callback_user_data = pass.get();
        wp.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int n_tokens,
                                       float*, void* data) {
            auto* pass = static_cast<Pass*>(data);
            pass->step(n_tokens);
            pass->window_held += pass->wait_turn().count();
        };
        wp.logits_filter_callback_user_data = pass.get();
        pass->seconds = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE;
        wp.progress_callback = [](whisper_context*, whisper_state*, int percent, void* data) {
            auto* pass = static_cast<Pass*>(data);
            pass->percent_seen = percent;
            std::lock_guard lock(pass->mutex);
            pass->percent = percent;
            pass->wake.notify_all();
        };
        wp.progress_callback_user_data = pass.get();
        return run(pass, samples, p);
    }

    // The caller waits here, hands the progress to `p` and asks its stop test on its own thread,
    // as a decode on this thread would. At the program's exit it does not wait out the encoder
    // pass in flight (tens of seconds with a large model, and whisper.cpp cannot end one): the
    // pass is left to the process's end with the state it decodes on.
    Status run(const std::shared_ptr<Pass>& pass, std::span<const float> samples, const DecodeParams& p) {
        std::thread thread;
        try {
            // Told apart from the other passes running at once by a number (15 bytes at most).
            static std::atomic<unsigned> passes_started{0};
            pass->thread_name = fmt::format("whisper-pass{}", passes_started.fetch_add(1) % 1000);
            thread = std::thread([pass, data = samples.data(), n = static_cast<int>(samples.size())] {
                set_current_thread_name(pass->thread_name);
                pass->execute(data, n);
            });
        } catch (const std::system_error& e) {
            return failf("cannot start a decode thread: {}", e.what());
        }
        OpenPass open(pass.get());
        int last_percent = 0;
        auto told = std::chrono::steady_clock::now();
        std::unique_lock lock(pass->mutex);
        for (;;) {
            auto leave = [&] { return passes_closed.load() && pass->samples_read; };
            pass->wake.wait_for(lock, kStopTestInterval, [&] {
                return pass->finished || pass->percent >= 0 || !pass->windows.empty() || leave();
            });
            if (passes_closed.load()) pass->abort = true;
            if (!pass->finished && leave()) {
                pass->abandoned = true;
                pass->abort = true;
                lock.unlock();
                thread.detach();
                (void)state_.release();
                abandoned_ = true;
                passes_abandoned.fetch_add(1);
                idle_threads_named(pass->thread_name);
                return fail("aborted");
            }
            const int percent = std::exchange(pass->percent, -1);
            const auto windows = std::exchange(pass->windows, {});
            const bool finished = pass->finished;
            lock.unlock();
            // whisper.cpp reports the next window's start before the window before it ends here.
            const auto now = std::chrono::steady_clock::now();
            if (percent >= 0) last_percent = percent;
            if (p.on_progress && (percent >= 0 || (pass->holding && now - told >= kHeldProgressInterval))) {
                p.on_progress(last_percent);
                told = now;
            }
            if (p.on_window)
                for (const auto& w : windows) p.on_window(w);
            if (finished) break;
            if (p.should_abort && !pass->abort.load() && p.should_abort()) pass->abort = true;
            lock.lock();
        }
        thread.join();
        // A stop inside a window makes whisper.cpp fail ("failed to encode"): it is the stop.
        if (pass->refused || (!pass->error.empty() && pass->abort.load())) return fail("aborted");
        if (!pass->error.empty()) return fail(pass->error);
        return {};
    }

    int n_segments() override { return abandoned_ ? 0 : whisper_full_n_segments_from_state(state_.get()); }

    std::optional<std::string_view> segment_text(int i) override {
        const char* t = whisper_full_get_segment_text_from_state(state_.get(), i);
        if (t == nullptr) return std::nullopt;
        return std::string_view(t);
    }
    std::int64_t segment_t0(int i) override { return whisper_full_get_segment_t0_from_state(state_.get(), i); }
    std::int64_t segment_t1(int i) override { return whisper_full_get_segment_t1_from_state(state_.get(), i); }
    bool segment_speaker_turn_next(int i) override {
        return whisper_full_get_segment_speaker_turn_next_from_state(state_.get(), i);
    }
    int n_tokens(int i) override { return whisper_full_n_tokens_from_state(state_.get(), i); }

    std::optional<std::string_view> token_text(int i, int j) override {
        const char* t = whisper_full_get_token_text_from_state(ctx_.get(), state_.get(), i, j);
        if (t == nullptr) return std::nullopt;
        return std::string_view(t);
    }

    TokenData token_data(int i, int j) override {
        whisper_token_data d = whisper_full_get_token_data_from_state(state_.get(), i, j);
        return TokenData{.p = d.p, .plog = d.plog, .pt = d.pt, .ptsum = d.ptsum, .t0 = d.t0, .t1 = d.t1};
    }

    Result<std::unique_ptr<DecodeContext>> new_state() override { return with_new_state(ctx_); }

    Status renew_state() override {
        if (abandoned_) return fail("aborted");
        // The old state goes first: a large model's state is hundreds of MB.
        state_.reset();
        clear_first_ggml_error();
        state_ = WhisperState(whisper_init_state(ctx_.get()));
        if (!state_)
            return failf("Failed to create whisper state: {}", take_first_ggml_error("whisper_init_state failed"));
        return {};
    }
    // A context on these weights with a decoding state of its own.
    static Result<std::unique_ptr<DecodeContext>> with_new_state(WhisperCtx ctx);

private:
    WhisperCtx ctx_;       // the model, shared with every context on the same file
    WhisperState state_;   // created once, reused by every decode
    bool abandoned_ = false;   // a pass left running at the exit holds the state
};

Result<std::unique_ptr<DecodeContext>> WhisperDecodeContext::with_new_state(WhisperCtx ctx) {
    clear_first_ggml_error();
    WhisperState state(whisper_init_state(ctx.get()));
    if (!state)
        return failf("Failed to create whisper state: {}", take_first_ggml_error("whisper_init_state failed"));
    return std::unique_ptr<DecodeContext>(new WhisperDecodeContext(std::move(ctx), std::move(state)));
}

// The models loaded now, by file and device. A file replaced on disk (another size or time)
// loads anew; its old weights go with the last context that holds them.
struct LoadedModel {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
    bool use_gpu = false;
    int gpu_device = 0;
    std::weak_ptr<whisper_context> ctx;
};

std::mutex loaded_models_mutex;
std::vector<LoadedModel> loaded_models;   // guarded by loaded_models_mutex

}  // namespace

void close_decode_passes() {
    passes_closed = true;
    std::lock_guard lock(open_passes_mutex);
    for (Pass* pass : open_passes) {
        std::lock_guard pass_lock(pass->mutex);
        pass->wake.notify_all();
    }
}

bool decode_passes_closed() { return passes_closed.load(); }

std::size_t abandoned_decode_passes() { return passes_abandoned.load(); }

void set_encoder_pass_hook(std::function<void()> hook) {
    std::lock_guard lock(open_passes_mutex);
    pass_hook = std::move(hook);
}

void exit_leaving_decode_passes(int code) {
    // Every thread has to run once to end with the process: an idle one waits for a free
    // processor, which a busy machine may not have for seconds.
    schedule_threads([](std::string_view n) { return n.starts_with("whisper-pass"); }, SCHED_OTHER);
    std::fflush(nullptr);
    ::_exit(code);
}

void route_whisper_logs() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(forward_ggml_log, const_cast<char*>("[whisper.cpp]")); });
}

std::uint64_t loaded_cpu_model_bytes() {
    std::lock_guard lock(loaded_models_mutex);
    std::uint64_t bytes = 0;
    for (const auto& m : loaded_models)
        if (!m.use_gpu && !m.ctx.expired()) bytes += m.size;
    return bytes;
}

Result<std::unique_ptr<DecodeContext>> load_whisper_context(const std::string& model_path,
                                                           const ContextOptions& options) {
    route_whisper_logs();
    // A file the system cannot describe is loaded (or refused) by whisper.cpp and not shared.
    std::error_code ec;
    LoadedModel wanted{.path = std::filesystem::weakly_canonical(model_path, ec).string(),
                       .use_gpu = options.use_gpu,
                       .gpu_device = options.gpu_device};
    if (!ec) wanted.size = std::filesystem::file_size(model_path, ec);
    if (!ec) wanted.written = std::filesystem::last_write_time(model_path, ec);
    const bool shareable = !ec;
    auto same = [&](const LoadedModel& m) {
        return m.path == wanted.path && m.size == wanted.size && m.written == wanted.written &&
               m.use_gpu == wanted.use_gpu && m.gpu_device == wanted.gpu_device;
    };

    // Held for the load as well: two engines asking at once for one file load it once.
    std::unique_lock lock(loaded_models_mutex);
    std::erase_if(loaded_models, [](const LoadedModel& m) { return m.ctx.expired(); });
    WhisperCtx ctx;
    if (shareable)
        for (const auto& m : loaded_models)
            if (same(m)) ctx = m.ctx.lock();
    if (ctx) {
        log("[whisper] {} is loaded already: this engine shares its weights", model_path);
    } else {
        whisper_context_params cp = whisper_context_default_params();
        cp.use_gpu = options.use_gpu;
        cp.flash_attn = false;
        cp.gpu_device = options.gpu_device;
        cp.dtw_token_timestamps = false;
        clear_first_ggml_error();
        whisper_context* raw = whisper_init_from_file_with_params_no_state(model_path.c_str(), cp);
        if (raw == nullptr)
            return failf("Failed to load whisper model: {}",
                         take_first_ggml_error(fmt::format("cannot load '{}'", model_path)));
        ctx = WhisperCtx(raw, WhisperFree{});
        if (shareable) {
            wanted.ctx = ctx;
            loaded_models.push_back(std::move(wanted));
        }
    }
    lock.unlock();
    return WhisperDecodeContext::with_new_state(std::move(ctx));
}

}  // namespace qv::transcription
