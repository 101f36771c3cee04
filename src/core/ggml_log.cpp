#include "core/ggml_log.h"

#include <mutex>

#include "core/log.h"
#include "core/text.h"

namespace qv {
namespace {

struct GgmlLogLine {
    std::string pending;
    ggml_log_level level = GGML_LOG_LEVEL_INFO;
    const char* tag = "[ggml]";
    std::string first_error;
};
thread_local GgmlLogLine ggml_log_line;

void ggml_log_emit() {
    auto& l = ggml_log_line;
    std::string_view line = trim(l.pending);
    if (!line.empty()) {
        if (l.level == GGML_LOG_LEVEL_ERROR && l.first_error.empty()) l.first_error = std::string(line);
        const bool shown = l.level == GGML_LOG_LEVEL_WARN || l.level == GGML_LOG_LEVEL_ERROR || debug_enabled();
        if (shown) log("{} {}", l.tag, line);
    }
    l.pending.clear();
}

}  // namespace

void forward_ggml_log(ggml_log_level level, const char* text, void* tag) {
    if (text == nullptr) return;
    auto& l = ggml_log_line;
    if (level != GGML_LOG_LEVEL_CONT) {
        if (!l.pending.empty()) ggml_log_emit();
        l.level = level;
        l.tag = tag ? static_cast<const char*>(tag) : "[ggml]";
    }
    l.pending += text;
    if (!l.pending.empty() && l.pending.back() == '\n') ggml_log_emit();
}

void route_ggml_logs() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_log_set(forward_ggml_log, const_cast<char*>("[ggml]")); });
}

std::string take_first_ggml_error(std::string_view fallback) {
    auto& l = ggml_log_line;
    if (!l.pending.empty()) ggml_log_emit();
    std::string e = l.first_error.empty() ? std::string(fallback) : std::move(l.first_error);
    l.first_error.clear();
    return e;
}

void clear_first_ggml_error() { ggml_log_line.first_error.clear(); }

}  // namespace qv
