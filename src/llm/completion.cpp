// Raw completion on "/completion": a prompt the caller formatted itself.
#include <chrono>

#include <nlohmann/json.hpp>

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

// Enough of an unparsable body to tell an HTML error page from cut-off JSON, short for the log.
constexpr std::size_t kCompletionQuoteBytes = 200;

}  // namespace

Result<std::optional<std::string>> SharedLlmEngine::generate(std::string_view prompt, std::uint32_t n_predict,
                                                             float temperature) const {
    using GenJson = nlohmann::json;
    auto lease = slot_->lease();
    if (!lease.engine) return std::optional<std::string>();
    if (!lease.engine->is_alive()) return fail("LLM server is down", ErrorKind::Unavailable);
    InflightCall inflight(INFLIGHT_GEN, ROLLUP_PEAK_INFLIGHT_GEN);

    auto url = lease.engine->url() + "/completion";
    std::string body = dump_json(GenJson{{"n_predict", n_predict},
                                         {"prompt", prompt},
                                         {"stop", {"<end_of_turn>", "USER:", "\n\nUser:"}},
                                         {"stream", false},
                                         {"temperature", temperature_json(temperature)}});
    const std::uint64_t n = LEGACY_CALL_COUNT.fetch_add(1) + 1;
    const bool sampled = n < 4 || n % 5 == 0;
    auto rss_before = sampled ? read_rss_mb_llm() : std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    auto reply = llm_priority::post_json(url, body, kRequestSeconds);
    if (!reply) return std::unexpected(reply.error());
    auto rss_after = sampled ? read_rss_mb_llm() : std::nullopt;
    ROLLUP_GEN_CALLS.fetch_add(1);
    ROLLUP_GEN_REQ_KB.fetch_add(body.size() / 1024);
    ROLLUP_GEN_RESP_KB.fetch_add(reply->size() / 1024);
    if (sampled) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (rss_before && rss_after)
            log("[llm-gen] call #{} /completion req={}KB resp={}KB RSS {}→{} MB (Δ{:+} MB) inflight_gen={} "
                "inflight_stream={} took {}ms",
                n, body.size() / 1024, reply->size() / 1024, *rss_before, *rss_after,
                static_cast<std::int64_t>(*rss_after) - static_cast<std::int64_t>(*rss_before), INFLIGHT_GEN.load(),
                INFLIGHT_STREAM.load(), ms);
        else
            log("[llm-gen] call #{} req={}KB resp={}KB inflight_gen={} inflight_stream={} took {}ms", n,
                body.size() / 1024, reply->size() / 1024, INFLIGHT_GEN.load(), INFLIGHT_STREAM.load(), ms);
    }

    auto read = parse_json(*reply);
    if (!read)
        return failf("Parse error: {} (body: {})", read.error().message(), truncate_utf8(*reply, kCompletionQuoteBytes));
    const GenJson& parsed = *read;
    // The server's error object and a reply without text are failures, not an empty answer.
    if (auto err = server_error_of(parsed)) return std::unexpected(*err);
    if (!parsed.is_object() || !parsed.contains("content") || !parsed["content"].is_string())
        return fail("Completion reply has no text content", ErrorKind::Unavailable);
    return std::optional<std::string>(std::string(trim_unicode(parsed["content"].get_ref<const std::string&>())));
}

}  // namespace qv::llm
