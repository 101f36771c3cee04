/*
 * Turns environment variables into one StartupSwitches value. The readers differ mainly in what an
 * unset, empty or unrecognised value means, and read_startup_switches chooses one for each
 * variable. A value that cannot be used falls back to a default or to unset instead of failing the
 * start. Nothing is cached, so another call reads the environment again.
 */
#include "session/startup_switches.h"

#include <cmath>
#include <string>

#include "core/env.h"
#include "core/text.h"

namespace qv::session {
namespace {

// Trimmed; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> switches_read(const char* name) {
    // Blank text trims to an empty string, not nullopt; the callers below rely on telling the two
    // apart.
    auto raw = env_raw(name);
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    return std::string(trim(*raw));
}

// Only these two words switch off: "FALSE" does, while "off", "no" and an empty value do not.
bool switches_is_off_word(std::string_view v) {
    const auto lower = to_lower_ascii(v);
    return lower == "0" || lower == "false";
}

bool switches_on_unless_off(const char* name) {
    auto v = switches_read(name);
    return !v || !switches_is_off_word(*v);
}

// The unset argument answers for a missing or non-UTF-8 value only; an empty one is always off.
bool switches_on_unless_empty_or_off(const char* name, bool unset) {
    auto v = switches_read(name);
    if (!v) return unset;
    return !v->empty() && !switches_is_off_word(*v);
}

// A value outside the range is not clamped: "45" gives the default 10, not 30.
double switches_system_row_max_secs() {
    constexpr double kMinS = 2.0, kMaxS = 30.0;
    const auto raw = switches_read("QUORVANE_SYSTEM_ROW_MAX_SECS");
    const auto v = raw ? parse_double(*raw) : std::nullopt;
    return v && std::isfinite(*v) && *v >= kMinS && *v <= kMaxS ? *v : kDefaultSystemRowMaxS;
}

}  // namespace

std::uint8_t parse_coordinator_mode(std::optional<std::string_view> value) {
    if (!value) return 0;
    std::string_view digits = *value;
    // One sign is removed: "+2" gives 2, but "++2" leaves a "+" that fails the digit test and
    // gives 0.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so n never exceeds 2559 and cannot overflow on long input. "200"
        // therefore gives 2, while "300" gives 0.
        if (n > 255) return 0;
    }
    return static_cast<std::uint8_t>(n > 2 ? 2 : n);
}

std::string_view coordinator_mode_label(std::uint8_t mode) {
    switch (mode) {
        case 1: return "Track A — session-end single-decode";
        case 2: return "Track A + Track B — live turn-bounded";
        default: return "OFF — existing pipeline";
    }
}

std::optional<float> switch_float(const char* name) {
    const auto value = env_trimmed(name);
    if (!value) return std::nullopt;
    const auto parsed = parse_double(*value);
    if (!parsed) return std::nullopt;
    // No range is applied here; the number is only narrowed to float.
    return static_cast<float>(*parsed);
}

StartupSwitches read_startup_switches() {
    StartupSwitches s;
    s.forced_align = switches_on_unless_off("QUORVANE_FORCED_ALIGN");
    s.wave11 = switches_on_unless_empty_or_off("QUORVANE_WAVE11", true);
    // True even when the value switches wave11 off, since it records presence only.
    s.wave11_given = switches_read("QUORVANE_WAVE11").has_value();
    // Needs s.wave11 already read, because that is its value when the variable is unset.
    s.wave11_drives = switches_on_unless_empty_or_off("QUORVANE_WAVE11_DRIVES", s.wave11);
    s.cp_detector = switches_on_unless_off("QUORVANE_CP_DETECTOR");
    s.cp_batch = switches_on_unless_off("QUORVANE_CP_BATCH");
    s.cp_faithful = switches_on_unless_off("QUORVANE_CP_FAITHFUL");
    s.cooccurrence_detector = switches_on_unless_off("QUORVANE_COOCCURRENCE_DETECTOR");
    const auto pending = switches_read("QUORVANE_PENDING_CLUSTER");
    s.pending_cluster = pending && (*pending == "1" || to_lower_ascii(*pending) == "true");
    s.prov_buffer = switches_on_unless_empty_or_off("QUORVANE_PROV_BUFFER", true);
    s.prov_buffer_given = switches_read("QUORVANE_PROV_BUFFER").has_value();
    s.live_emit = switches_on_unless_off("QUORVANE_LIVE_EMIT");
    const auto mode = switches_read("QUORVANE_USE_COORDINATOR");
    // The view points into mode, which must stay alive during the call.
    s.coordinator_mode = parse_coordinator_mode(mode ? std::optional<std::string_view>(*mode) : std::nullopt);
    s.system_row_max_secs = switches_system_row_max_secs();
    if (auto log = env_raw("DIAR_DEBUG_LOG"); log && is_valid_utf8(*log)) s.diar_debug_log = *log;
    s.token_diar = env_on_unless_off("QUORVANE_TOKEN_DIAR", true);
    s.split_on_boundaries = env_on_unless_off("QUORVANE_SPLIT_ON_BOUNDARIES", true);
    s.cp_attrib_override = env_on_unless_off("QUORVANE_CP_ATTRIB_OVERRIDE", true);
    s.token_matrix = env_on_unless_off("QUORVANE_TOKEN_MATRIX", true);
    s.category_merge = env_on_unless_off("QUORVANE_CATEGORY_MERGE", true);
    const auto sidecar = env_trimmed("QUORVANE_BOUNDARY_SIDECAR");
    s.boundary_sidecar = sidecar && (to_lower_ascii(*sidecar) == "1" || to_lower_ascii(*sidecar) == "true");
    // An absent or unparsable number stays nullopt, so a reader of the switches can tell it from a
    // given 0.
    s.em_merge_thresh = switch_float("QUORVANE_EM_MERGE_THRESH");
    s.token_em_merge = switch_float("QUORVANE_TOKEN_EM_MERGE");
    s.category_min = switch_float("QUORVANE_CATEGORY_MIN");
    return s;
}

}  // namespace qv::session
