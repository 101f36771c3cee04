// whisper.cpp behind DecodeContext. Only this file includes whisper.h.
#include <ggml-backend.h>
#include <whisper.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ggml_log.h"
#include "core/log.h"
#include "core/text.h"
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

class WhisperDecodeContext final : public DecodeContext {
public:
    WhisperDecodeContext(WhisperCtx ctx, WhisperState state) : ctx_(std::move(ctx)), state_(std::move(state)) {}

    Status full(std::span<const float> samples, const DecodeParams& p) override {
        whisper_full_params wp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        wp.greedy.best_of = 1;
        wp.n_threads = p.n_threads;
        wp.language = p.language.c_str();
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
        wp.initial_prompt = p.initial_prompt ? p.initial_prompt->c_str() : nullptr;
        wp.tdrz_enable = p.tdrz_enable;
        // whisper.cpp asks the abort test only after an encoder pass and after each decoder step,
        // so a stop asked while it computes the spectrogram would wait out the first window's
        // pass: asked again before every pass, it ends there. A refusal there ends the decode as
        // a success with what it has, so it is told apart and reported as the stop it is.
        struct AbortGate {
            const std::function<bool()>* test;
            bool refused = false;
        } gate{&p.should_abort};
        if (p.should_abort) {
            wp.abort_callback = [](void* data) { return (*static_cast<const std::function<bool()>*>(data))(); };
            wp.abort_callback_user_data = const_cast<std::function<bool()>*>(&p.should_abort);
            wp.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
                auto* g = static_cast<AbortGate*>(data);
                g->refused = (*g->test)();
                return !g->refused;
            };
            wp.encoder_begin_callback_user_data = &gate;
        }
        if (p.on_progress) {
            wp.progress_callback = [](whisper_context*, whisper_state*, int percent, void* data) {
                (*static_cast<const std::function<void(int)>*>(data))(percent);
            };
            wp.progress_callback_user_data = const_cast<std::function<void(int)>*>(&p.on_progress);
        }

        clear_first_ggml_error();
        int rc;
        // whisper.cpp lets C++ exceptions out of its C interface (a vocabulary lookup with
        // .at(), allocation); they end this decode, not the session loop.
        try {
            rc = whisper_full_with_state(ctx_.get(), state_.get(), wp, samples.data(),
                                         static_cast<int>(samples.size()));
        } catch (const std::exception& e) {
            return fail(fmt::format("whisper_full_with_state threw: {}", e.what()));
        }
        if (rc != 0) return fail(take_first_ggml_error(fmt::format("whisper_full_with_state returned {}", rc)));
        if (gate.refused) return fail("aborted");
        return {};
    }

    int n_segments() override { return whisper_full_n_segments_from_state(state_.get()); }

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
    // A context on these weights with a decoding state of its own.
    static Result<std::unique_ptr<DecodeContext>> with_new_state(WhisperCtx ctx);

private:
    WhisperCtx ctx_;       // the model, shared with every context on the same file
    WhisperState state_;   // created once, reused by every decode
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
