// Streaming chat: one `curl` child reading server-sent events, each content piece forwarded
// to the page as "chat:token" the moment it arrives.
#include <signal.h>

#include <chrono>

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

// How one stream ended, as far as its lines tell.
struct StreamReader {
    EventSink* events = nullptr;
    std::string reply;
    std::string pending;   // an incomplete line
    bool done = false;     // "[DONE]" seen, or reading stopped
    bool saw_done = false;
    std::optional<Error> server_error;

    void feed(std::string_view chunk) {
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
        reply += piece;
        if (events) events->emit("chat:token", StreamJson{{"text", piece}}.dump());
    }
};

}  // namespace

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

    StreamReader reader{.events = events};
    auto& active = *lease.engine->active_request_pid();
    // The body goes on standard input: every local user can read a command line.
    CurlCall call{.args = {"-s", "--no-buffer", "--max-time", std::to_string(kRequestSeconds), "-X", "POST", "-H",
                           "Content-Type: application/json", "--data-binary", "@-", url},
                  .stdin_data = body,
                  .slots = {&llm_priority::ACTIVE_LLM_HTTP_PID, &slot_->stream_request},
                  .capture_stderr = false,
                  .on_stdout = [&](std::string_view chunk) {
                      if (active.load() == 0) active.store(slot_->stream_request.pid());
                      reader.feed(chunk);
                  }};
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
