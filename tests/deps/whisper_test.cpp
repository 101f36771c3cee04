// whisper.cpp as the build links it, on the generated random-weight model: loading, a full
// decode with token timestamps, and its log lines arriving through qv::log. The decoded text
// is noise, so only structure is checked.
#include <gtest/gtest.h>
#include <whisper.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv {
namespace {

// Warnings and errors become "[whisper] ..." lines; the chatty load and timing report is
// dropped. whisper hands over partial lines, so each piece is trimmed of its newline.
void whisper_to_qv_log(ggml_log_level level, const char* text, void*) {
    if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
    std::string_view line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) qv::log("[whisper] {}", line);
}

struct WhisperFree {
    void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using WhisperCtx = std::unique_ptr<whisper_context, WhisperFree>;

WhisperCtx whisper_load(const std::filesystem::path& model) {
    whisper_log_set(whisper_to_qv_log, nullptr);
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    return WhisperCtx(whisper_init_from_file_with_params(model.c_str(), params));
}

TEST(Whisper, TinyModelDecodesSegmentsWithTokenData) {
    ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
    ASSERT_TRUE(test::generated_file_ready(test::speech_wav()));
    auto audio = test::read_wav_16k_mono(test::speech_wav());
    ASSERT_TRUE(audio) << audio.error().describe();
    ASSERT_GE(audio->size(), 16000u);
    audio->resize(16000);

    auto ctx = whisper_load(test::tiny_whisper_model());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(whisper_n_vocab(ctx.get()), 51864);
    EXPECT_FALSE(whisper_is_multilingual(ctx.get()));

    auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 2;
    p.language = "en";
    p.temperature_inc = 0.0f;   // no fallback rounds: random weights would always trigger them
    p.max_tokens = 12;
    p.token_timestamps = true;
    p.no_context = true;
    p.no_speech_thold = 2.0f;   // never drop the segment as silence: probabilities stay below 1
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    ASSERT_EQ(whisper_full(ctx.get(), p, audio->data(), static_cast<int>(audio->size())), 0);

    const int n_segments = whisper_full_n_segments(ctx.get());
    ASSERT_GE(n_segments, 1);
    const whisper_token eot = whisper_token_eot(ctx.get());
    for (int s = 0; s < n_segments; ++s) {
        SCOPED_TRACE("segment " + std::to_string(s));
        const int n_tokens = whisper_full_n_tokens(ctx.get(), s);
        ASSERT_GE(n_tokens, 1);
        EXPECT_LE(n_tokens, p.max_tokens + 2);   // the limit plus leading/trailing timestamps
        // The segment's text is the concatenation of its text tokens (ids below end-of-text).
        std::string joined;
        for (int t = 0; t < n_tokens; ++t) {
            const auto data = whisper_full_get_token_data(ctx.get(), s, t);
            EXPECT_EQ(data.id, whisper_full_get_token_id(ctx.get(), s, t));
            EXPECT_GE(data.id, 0);
            EXPECT_LT(data.id, whisper_n_vocab(ctx.get()));
            EXPECT_GE(data.p, 0.0f);
            EXPECT_LE(data.p, 1.0f);
            if (data.id < eot) joined += whisper_full_get_token_text(ctx.get(), s, t);
        }
        EXPECT_EQ(joined, whisper_full_get_segment_text(ctx.get(), s));
    }
}

TEST(Whisper, LoadFailureIsReportedThroughTheLog) {
    test::LogCapture log(/*quiet=*/true);
    auto ctx = whisper_load(test::test_data_dir() / "no-such-model.bin");
    EXPECT_FALSE(ctx);
    auto lines = log.lines_starting("[whisper] ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("failed to open"), std::string::npos) << lines.front();
}

}  // namespace
}  // namespace qv
