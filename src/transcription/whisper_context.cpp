// whisper.cpp behind DecodeContext. Only this file includes whisper.h.
#include <ggml-backend.h>
#include <whisper.h>

#include <memory>
#include <mutex>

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

// whisper.cpp and ggml hand over pieces of lines (CONT continues the previous one); each thread
// assembles its own line. The first error line of a call names the cause (later ones only say
// that loading failed), so it is kept for the error the call returns.
thread_local std::string whisper_log_pending;
thread_local ggml_log_level whisper_log_pending_level = GGML_LOG_LEVEL_INFO;
thread_local std::string whisper_first_error;

void whisper_log_emit() {
    std::string_view line = trim(whisper_log_pending);
    if (!line.empty()) {
        if (whisper_log_pending_level == GGML_LOG_LEVEL_ERROR && whisper_first_error.empty())
            whisper_first_error = std::string(line);
        bool shown = whisper_log_pending_level == GGML_LOG_LEVEL_WARN ||
                     whisper_log_pending_level == GGML_LOG_LEVEL_ERROR || debug_enabled();
        if (shown) log("[whisper.cpp] {}", line);
    }
    whisper_log_pending.clear();
}

void whisper_log_forward(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    if (level != GGML_LOG_LEVEL_CONT) {
        if (!whisper_log_pending.empty()) whisper_log_emit();
        whisper_log_pending_level = level;
    }
    whisper_log_pending += text;
    if (!whisper_log_pending.empty() && whisper_log_pending.back() == '\n') whisper_log_emit();
}

std::string whisper_take_error(std::string_view fallback) {
    if (!whisper_log_pending.empty()) whisper_log_emit();
    std::string e = whisper_first_error.empty() ? std::string(fallback) : whisper_first_error;
    whisper_first_error.clear();
    return e;
}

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
        if (p.should_abort) {
            wp.abort_callback = [](void* data) { return (*static_cast<const std::function<bool()>*>(data))(); };
            wp.abort_callback_user_data = const_cast<std::function<bool()>*>(&p.should_abort);
        }
        whisper_first_error.clear();
        int rc;
        // whisper.cpp lets C++ exceptions out of its C interface (a vocabulary lookup with
        // .at(), allocation); they end this decode, not the session loop.
        try {
            rc = whisper_full_with_state(ctx_.get(), state_.get(), wp, samples.data(),
                                         static_cast<int>(samples.size()));
        } catch (const std::exception& e) {
            return fail(fmt::format("whisper_full_with_state threw: {}", e.what()));
        }
        if (rc != 0) return fail(whisper_take_error(fmt::format("whisper_full_with_state returned {}", rc)));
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

private:
    WhisperCtx ctx_;       // the model; shared so a later per-lane state could reuse it
    WhisperState state_;   // created once, reused by every decode
};

}  // namespace

void route_whisper_logs() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(whisper_log_forward, nullptr); });
}

bool whisper_gpu_available() {
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_GPU) return true;
    return false;
}

Result<std::unique_ptr<DecodeContext>> load_whisper_context(const std::string& model_path,
                                                           const ContextOptions& options) {
    route_whisper_logs();
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = options.use_gpu;
    cp.flash_attn = false;
    cp.gpu_device = 0;
    cp.dtw_token_timestamps = false;
    whisper_first_error.clear();
    whisper_context* raw = whisper_init_from_file_with_params_no_state(model_path.c_str(), cp);
    if (raw == nullptr)
        return failf("Failed to load whisper model: {}",
                     whisper_take_error(fmt::format("cannot load '{}'", model_path)));
    WhisperCtx ctx(raw, WhisperFree{});
    WhisperState state(whisper_init_state(ctx.get()));
    if (!state)
        return failf("Failed to create whisper state: {}", whisper_take_error("whisper_init_state failed"));
    return std::unique_ptr<DecodeContext>(new WhisperDecodeContext(std::move(ctx), std::move(state)));
}

}  // namespace qv::transcription
