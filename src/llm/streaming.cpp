// Streaming chat: one `curl` child reading server-sent events, each content piece forwarded
// to the page as "chat:token" the moment it arrives.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/engine_slot.h"
#include "llm/llm_counters.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"

namespace qv::llm {
namespace {

using StreamJson = nlohmann::json;

// A server sends one content piece per token at most, so a reply runs to max_tokens pieces; a
// stream that goes on past that (and this margin) will not end by itself.
constexpr std::uint32_t kStreamPieceMargin = 64;
// Before its first byte the server reads the whole prompt, which takes a slow machine a while;
// between tokens a working server is never silent for long.
constexpr PumpSilence kStreamSilence{std::chrono::seconds(120), std::chrono::seconds(30)};

std::mutex stream_silence_mutex;
std::optional<PumpSilence> stream_silence_set;

// How one stream ended, as far as its lines tell.
struct StreamReader {
    EventSink* events = nullptr;
    std::uint64_t max_pieces = 0;
    std::uint64_t pieces = 0;
    bool too_long = false;   // more pieces than max_pieces came
    std::size_t bytes = 0;   // of the stream, read or not
    std::string reply;
    std::string pending;   // an incomplete line
    bool done = false;     // "[DONE]" seen, or reading stopped
    bool saw_done = false;
    std::optional<Error> server_error;

    void feed(std::string_view chunk) {
        bytes += chunk.size();
        if (done) return;
        pending.append(chunk);
        std::size_t start = 0;
        for (auto nl = pending.find('\n', start); nl != std::string::npos && !done; nl = pending.find('\n', start)) {
            line(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    }

    void finish() {
        if (!done && !pending.empty()) line(pending);
        done = true;
    }

    void line(std::string_view raw) {
        // A line that is not UTF-8 ends the reading, like the end of output.
        if (!is_valid_utf8(raw)) {
            done = true;
            return;
        }
        auto t = trim(raw);
        if (t.empty()) return;
        if (t == "data: [DONE]") {
            done = saw_done = true;
            return;
        }
        if (t.starts_with("data: ")) t.remove_prefix(6);
        auto parsed = parse_json(t);
        if (!parsed) return;
        const StreamJson& chunk = *parsed;
        if (auto err = server_error_of(chunk)) {
            server_error = std::move(err);
            return;
        }
        // Parsed once, not per line: every token of a reply arrives as one line.
        static const auto kContent = StreamJson::json_pointer("/choices/0/delta/content");
        if (!chunk.is_object() || !chunk.contains(kContent)) return;
        const auto& content = chunk[kContent];
        if (!content.is_string() || content.get_ref<const std::string&>().empty()) return;
        const auto& piece = content.get_ref<const std::string&>();
        if (++pieces > max_pieces) {
            too_long = done = true;
            return;
        }
        reply += piece;
        if (events) events->emit("chat:token", StreamJson{{"text", piece}}.dump());
    }
};

}  // namespace

PumpSilence stream_silence() {
    std::lock_guard lock(stream_silence_mutex);
    return stream_silence_set.value_or(kStreamSilence);
}

void set_stream_silence(std::optional<PumpSilence> silence) {
    std::lock_guard lock(stream_silence_mutex);
    stream_silence_set = silence;
}

Result<std::string> SharedLlmEngine::simple_chat_streaming(std::string_view system, std::string_view user,
                                                           std::uint32_t max_tokens, float temperature,
                                                           EventSink* events) const {
    auto messages = system_and_user(system, user);
    auto lease = slot_->lease();
    if (!lease.engine) return fail("LLM not ready", ErrorKind::Unavailable);
    if (!lease.engine->is_alive()) return fail("LLM server is down", ErrorKind::Unavailable);
    InflightCall inflight(INFLIGHT_STREAM, ROLLUP_PEAK_INFLIGHT_STREAM);

    auto url = lease.engine->url() + "/v1/chat/completions";
    auto body = chat_request_body(messages, nullptr, nullptr, max_tokens, temperature, true);
    if (llm_priority::current_lane_blocked())
        return fail(fmt::format("Streaming LLM request preempted by higher-priority work ({})",
                                llm_priority::blocked_reason()),
                    ErrorKind::Busy);
    const std::uint64_t n = STREAM_CALL_COUNT.fetch_add(1) + 1;
    const bool sampled = n < 4 || n % 3 == 0;
    auto rss_before = sampled ? read_rss_mb_llm() : std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    const PumpSilence silence = stream_silence();

    StreamReader reader{.events = events, .max_pieces = std::uint64_t{max_tokens} + kStreamPieceMargin};
    auto& active = *lease.engine->active_request_pid();
    // The body goes on standard input: every local user can read a command line.
    CurlCall call{.args = {"-s", "--no-buffer", "--max-time", std::to_string(kRequestSeconds), "-X", "POST", "-H",
                           "Content-Type: application/json", "--data-binary", "@-", url},
                  .stdin_data = body,
                  .slots = {&llm_priority::ACTIVE_LLM_HTTP_PID, &slot_->stream_request},
                  .capture_stderr = false,
                  .on_stdout =
                      [&](std::string_view chunk) {
                          if (active.load() == 0) active.store(slot_->stream_request.pid());
                          const bool was_long = reader.too_long;
                          reader.feed(chunk);
                          if (reader.too_long && !was_long) slot_->stream_request.cancel("reply_too_long");
                      },
                  .max_out_bytes = llm_priority::kMaxReplyBytes,
                  .silence = silence};
    auto out = run_curl(call);
    active.store(0);
    if (!out) return failf("Failed to spawn streaming request: {}", out.error().cause);
    reader.finish();

    std::string result(trim_unicode(reader.reply));
    ROLLUP_STREAM_CALLS.fetch_add(1);
    ROLLUP_STREAM_REQ_KB.fetch_add(body.size() / 1024);
    ROLLUP_STREAM_RESP_KB.fetch_add(result.size() / 1024);
    if (sampled) {
        auto rss_after = read_rss_mb_llm();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (rss_before && rss_after)
            log("[llm-stream] call #{} messages={} req={}KB resp={}chars RSS {}→{} MB (Δ{:+} MB) inflight_gen={} "
                "inflight_stream={} took {}ms",
                n, messages.size(), body.size() / 1024, result.size(), *rss_before, *rss_after,
                static_cast<std::int64_t>(*rss_after) - static_cast<std::int64_t>(*rss_before),
                INFLIGHT_GEN.load(), INFLIGHT_STREAM.load(), ms);
        else
            log("[llm-stream] call #{} messages={} req={}KB resp={}chars inflight_gen={} inflight_stream={} took {}ms",
                n, messages.size(), body.size() / 1024, result.size(), INFLIGHT_GEN.load(), INFLIGHT_STREAM.load(), ms);
    }

    if (reader.saw_done) return result;
    // Bounds a working server never reaches: the reply so far was shown, but it is no answer.
    if (reader.too_long) {
        log("[llm-stream] call #{} cut off after {} pieces (max_tokens={})", n, reader.max_pieces, max_tokens);
        return failf("The model server kept writing past the {} tokens asked for; the reply was cut off", max_tokens);
    }
    if (out->too_large) {
        log("[llm-stream] call #{} cut off at {} bytes", n, llm_priority::kMaxReplyBytes);
        return failf("The model server sent a reply of more than {} bytes; it was cut off",
                     llm_priority::kMaxReplyBytes);
    }
    if (out->silent) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(reader.bytes == 0 ? silence.first : silence.between).count();
        log("[llm-stream] call #{} gave up after {} s without a byte", n, seconds);
        return failf("The model server sent nothing for {} s; the reply was given up", seconds);
    }
    // A cancellation (the stop command, or higher-priority work) keeps what came so far.
    if (out->status.signal == SIGTERM) return result;
    if (reader.server_error) return std::unexpected(*reader.server_error);
    if (out->status.code != 0)
        return failf("Streaming request failed (curl exit code {})", out->status.code);
    return fail("Streaming reply ended before it was complete", ErrorKind::Unavailable);
}

void SharedLlmEngine::cancel_generation() const {
    auto engine = slot_->engine();
    if (!engine) return;
    std::uint32_t pid = slot_->stream_request.pid();
    if (pid == 0) return;
    log("[llm] Cancelling generation (curl pid={})", pid);
    llm_priority::cancel_active_llm_http("engine_cancel_generation");
    // Through the unreaped child, never a bare pid that may have been recycled.
    slot_->stream_request.cancel();
    engine->active_request_pid()->store(0);
}

}  // namespace qv::llm
