/*
 * Turns environment variables into one StartupSwitches record and then hands parts of that record
 * to the libraries. Small helpers each hold one rule for reading a value, the per-library readers
 * apply those rules, and read_startup_switches gathers the results. install_library_switches later
 * passes the library records on. Nothing is kept here between the two calls, so the record is
 * their only link and reading has to come first.
 */
#include "main/startup_switches.h"

#include <cmath>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "diarization/streaming/streaming_diarizer.h"
#include "session/live_extract_probe.h"
#include "shell/shell_switches.h"
#include "transcription/decode_context.h"
#include "transcription/turn_stream.h"

namespace qv::main {
namespace {

// Trimmed; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> switches_read(const char* name) {
    auto raw = env_raw(name);
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    // A variable set to blanks gives an empty string, not nullopt, and callers depend on the
    // difference: switches_on_unless_off takes it as on, switches_on_unless_empty_or_off as off.
    // The result owns its characters because `raw` ends with this function.
    return std::string(trim(*raw));
}

// Does not trim, so callers pass text that is trimmed already. Only the two words count: "FALSE"
// is lowered to "false" and is off, while "off" or "no" is not an off word and leaves a switch on.
bool switches_is_off_word(std::string_view v) {
    const auto lower = to_lower_ascii(v);
    return lower == "0" || lower == "false";
}

// Unset, not valid UTF-8 and blank all give on; it takes an explicit off word to turn such a
// switch off.
bool switches_on_unless_off(const char* name) {
    auto v = switches_read(name);
    return !v || !switches_is_off_word(*v);
}

// `unset` answers only for a variable that is missing or not valid UTF-8. A blank value is off
// even when `unset` is true: "  " is trimmed to "" and gives false.
bool switches_on_unless_empty_or_off(const char* name, bool unset) {
    auto v = switches_read(name);
    if (!v) return unset;
    return !v->empty() && !switches_is_off_word(*v);
}

double switches_system_row_max_secs() {
    // A value outside is taken for a mistake and the default used: under 2 s the cap splits nearly
    // every sentence, over 30 s it splits almost none.
    constexpr double kMinS = 2.0, kMaxS = 30.0;
    const auto raw = switches_read("QUORVANE_SYSTEM_ROW_MAX_SECS");
    const auto v = raw ? parse_double(*raw) : std::nullopt;
    // The whole && chain is the condition of the ?:. Both bounds are included, and a value outside
    // is replaced by the default, not moved to the nearest bound: "30" gives 30, "31" gives the
    // default. The isfinite test turns away infinity and NaN.
    return v && std::isfinite(*v) && *v >= kMinS && *v <= kMaxS ? *v : session::kDefaultSystemRowMaxS;
}

double switches_tail_rescue_window_secs() {
    // A value outside is taken for a mistake and the default used: under 8 s the rescue covers little
    // of the up to 20 s a turn stream may hold uncommitted at stop, over 45 s every stop decodes longer.
    constexpr double kMinS = 8.0, kMaxS = 45.0;
    const auto raw = env_trimmed("QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS");
    const auto v = raw ? parse_double(*raw) : std::nullopt;
    // Same pattern as the system row cap: "45" is kept, while "60" gives the default and not 45.
    return v && std::isfinite(*v) && *v >= kMinS && *v <= kMaxS ? *v : session::kDefaultTailRescueWindowS;
}

// Takes any number that parses, with no range applied; unset or unparsable text gives the default.
// The value is parsed as a double and narrowed to float here.
float switches_mic_turn_rms_gate() {
    const auto raw = env_trimmed("QUORVANE_TURN_STREAM_RMS_MIC");
    const auto v = raw ? parse_double(*raw) : std::nullopt;
    return v ? static_cast<float>(*v) : session::kDefaultMicTurnRmsGate;
}

// The view points into the string held by `v`, so that string must outlive every use of the view.
// A temporary from env_raw lives until the end of the full expression, which covers a parser
// called in that same expression but not a view stored for later. Nullopt stays nullopt, so a
// parser can tell unset from empty.
std::optional<std::string_view> switches_view(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// A test's hold in whole milliseconds: 0 to 600000, else 0.
std::chrono::milliseconds switches_test_hold(const char* name) {
    const auto ms = env_int(name);
    // A value past the limit turns the hold off and is not cut to the limit: 600000 holds for ten
    // minutes, 600001 gives 0.
    return std::chrono::milliseconds(ms && *ms > 0 && *ms <= 600000 ? *ms : 0);
}

// On only for "1" or "true" (trimmed, any case).
bool switches_on_only_for_one_or_true(const char* name) {
    const auto v = env_trimmed(name);
    return v && (*v == "1" || iequals_ascii(*v, "true"));
}

// Each pair joins a variable to a pointer into `vad`, so one loop serves both thresholds. A field
// is written only when its variable is set and parses; otherwise it keeps the value the caller
// passed in.
void switches_read_vad(audio::VadThresholds& vad) {
    for (auto [name, field] :
         {std::pair{"QUORVANE_VAD_THRESHOLD_SYS", &vad.sys}, std::pair{"QUORVANE_VAD_THRESHOLD_MIC", &vad.mic}})
        if (auto raw = env_raw(name))
            if (auto v = audio::parse_vad_threshold(*raw)) *field = *v;
}

audio::AudioSwitches switches_read_audio() {
    audio::AudioSwitches a;
    // The variable is read twice: its raw text must be present and valid UTF-8 before the shared
    // on/off rule is asked, so an unset or badly encoded value is off whatever that rule would
    // answer.
    const auto heavy = env_raw("QUORVANE_TOKEN_MATRIX_HEAVY");
    a.token_matrix_heavy =
        heavy && is_valid_utf8(*heavy) && env_on_unless_empty_or_off("QUORVANE_TOKEN_MATRIX_HEAVY", false);
    a.token_matrix_heavy_live = switches_on_only_for_one_or_true("QUORVANE_TOKEN_MATRIX_HEAVY_LIVE");
    return a;
}

// QEL_WHISPER_USE_GPU: off only for exactly "0", "false" or "FALSE".
bool switches_whisper_use_gpu() {
    // The text is compared untrimmed and without folding case, so " 0" and "False" both leave the
    // GPU on. The transcription and the LLM records both take their value from here, which keeps
    // the two in step.
    const auto v = env_raw("QEL_WHISPER_USE_GPU");
    return !(v && (*v == "false" || *v == "FALSE" || *v == "0"));
}

transcription::TranscriptionSwitches switches_read_transcription() {
    transcription::TranscriptionSwitches t;
    t.whisper_use_gpu = switches_whisper_use_gpu();
    t.decode.diar_mode = transcription::parse_decode_switch(switches_view(env_raw("QUORVANE_WHISPER_DIAR_MODE")));
    t.decode.variant = transcription::parse_seg_variant(switches_view(env_raw("QUORVANE_WHISPER_SEG_VARIANT")));
    t.decode.tdrz = transcription::parse_decode_switch(switches_view(env_raw("QUORVANE_TDRZ")));
    return t;
}

llm::LlmSwitches switches_read_llm() {
    llm::LlmSwitches l;
    l.whisper_use_gpu = switches_whisper_use_gpu();
    // An unset optional never equals "1", so unset is off; so is " 1", since the text is not
    // trimmed.
    l.mtp_experiment = env_raw("QEL_LLM_ENABLE_MTP_EXPERIMENT") == "1";
    l.llama_server_path = env_raw("QEL_LLAMA_SERVER_PATH");
    // A blank value leaves the record's own default in place.
    if (auto nice = env_trimmed("QUORVANE_LLM_RECORDING_NICE"); nice && !nice->empty()) l.recording_nice = *nice;
    return l;
}

diarization::DiarizationSwitches switches_read_diarization() {
    diarization::DiarizationSwitches d;
    d.live_spans = env_on_unless_off("QUORVANE_LIVE_SPANS", true);
    d.fusion_f0 = env_on_unless_off("QUORVANE_FUSION_F0", true);
    d.fusion_cohesion = env_on_unless_off("QUORVANE_FUSION_COHESION", false);
    const auto space = env_trimmed("QUORVANE_CLUSTER_EMB");
    // Unset selects PLDA, and so does "PLDA" in any case. Any other value, a blank one included,
    // turns it off.
    d.cluster_emb_plda = !space || to_lower_ascii(*space) == "plda";
    d.archive_evict = env_on_unless_off("QUORVANE_ARCHIVE_EVICT", true);
    d.identity_signal_audit = env_on_unless_empty_or_off("QUORVANE_IDENTITY_SIGNAL_AUDIT", false);
    d.subutterance_embeddings =
        diarization::parse_subutterance_embeddings(switches_view(env_raw("QUORVANE_SUBUTT_EMBEDDINGS")));
    d.voice_quality = diarization::VoiceQualityConfig::parse(switches_view(env_raw("QUORVANE_VOICE_QUALITY_GATE")),
                                                             switches_view(env_raw("QUORVANE_VQ_POOL_K")));
    d.offline_recluster = env_on_unless_off("QUORVANE_OFFLINE_RECLUSTER", true);
    d.wave11_offload = switches_on_only_for_one_or_true("QUORVANE_WAVE11_OFFLOAD");
    return d;
}

OutsideSettings switches_read_outside() {
    OutsideSettings o;
    o.account_service_base = env_raw("VITE_QEL_API_BASE");
    // The second name is read only when the first is absent. The test is for presence, not
    // content, so an empty VITE_QEL_API_BASE still wins over QEL_API_BASE.
    if (!o.account_service_base) o.account_service_base = env_raw("QEL_API_BASE");
    o.update_endpoint = env_raw("QEL_UPDATE_ENDPOINT");
    o.path_chooser = env_trimmed("QEL_PATH_CHOOSER");
    if (auto dev = env_raw("QUORVANE_DEV_URL"); dev && is_valid_utf8(*dev)) o.dev_url = std::move(dev);
    o.calendar.google_auth_host = env_trimmed("QEL_GOOGLE_AUTH_HOST");
    o.calendar.google_token_host = env_trimmed("QEL_GOOGLE_TOKEN_HOST");
    o.calendar.google_calendar_host = env_trimmed("QEL_GOOGLE_CALENDAR_HOST");
    o.calendar.google_scope_base = env_trimmed("QEL_GOOGLE_SCOPE_BASE");
    o.calendar.microsoft_login_host = env_trimmed("QEL_MICROSOFT_LOGIN_HOST");
    o.calendar.microsoft_graph_host = env_trimmed("QEL_MICROSOFT_GRAPH_HOST");
    o.calendar.microsoft_graph_resource = env_trimmed("QEL_MICROSOFT_GRAPH_RESOURCE");
    o.calendar.google_builtin_client_id = env_trimmed("QEL_GOOGLE_BUILTIN_CLIENT_ID");
    o.calendar.google_builtin_client_secret = env_trimmed("QEL_GOOGLE_BUILTIN_CLIENT_SECRET");
    o.calendar.microsoft_builtin_client_id = env_trimmed("QEL_MICROSOFT_BUILTIN_CLIENT_ID");
    // These four client settings are taken as given, while the calendar entries above are trimmed.
    o.calendar.google_client_id = env_raw("GOOGLE_CLIENT_ID");
    o.calendar.google_client_secret = env_raw("GOOGLE_CLIENT_SECRET");
    o.calendar.microsoft_client_id = env_raw("MICROSOFT_CLIENT_ID");
    o.calendar.outlook_client_id = env_raw("OUTLOOK_CLIENT_ID");
    return o;
}

}  // namespace

std::uint8_t parse_coordinator_mode(std::optional<std::string_view> value) {
    if (!value) return 0;
    std::string_view digits = *value;
    // Only one plus is dropped: "++1" fails on the second one in the loop, and "+" alone leaves no
    // digits and gives 0.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps `n` at 2559 or less (255 * 10 + 9), so a long run of
        // digits cannot overflow it. "255" passes and is lowered to 2 below, while "256" goes 2,
        // 25, 256 and gives 0.
        if (n > 255) return 0;
    }
    return static_cast<std::uint8_t>(n > 2 ? 2 : n);
}

// The views point at string literals, so they stay valid for the whole run. Every mode other than
// 1 and 2 gets the OFF label.
std::string_view coordinator_mode_label(std::uint8_t mode) {
    switch (mode) {
        case 1: return "Track A — session-end single-decode";
        case 2: return "Track A + Track B — live turn-bounded";
        default: return "OFF — existing pipeline";
    }
}

// Nullopt stands for both unset and unparsable, so a caller cannot tell the two apart. No range is
// applied here.
std::optional<float> switch_float(const char* name) {
    const auto value = env_trimmed(name);
    if (!value) return std::nullopt;
    const auto parsed = parse_double(*value);
    if (!parsed) return std::nullopt;
    return static_cast<float>(*parsed);
}

StartupSwitches read_startup_switches() {
    StartupSwitches s;
    s.forced_align = switches_on_unless_off("QUORVANE_FORCED_ALIGN");
    // Read again because the on/off result cannot tell an unset variable from one set to "1". A
    // blank value counts as given.
    s.forced_align_given = switches_read("QUORVANE_FORCED_ALIGN").has_value();
    s.session.identity.wave11 = switches_on_unless_empty_or_off("QUORVANE_WAVE11", true);
    s.wave11_given = switches_read("QUORVANE_WAVE11").has_value();
    // Needs the wave11 value set just above, which is the answer when this variable is unset. With
    // QUORVANE_WAVE11=0 and this one unset the result is off; with this one set to "1" it is on
    // all the same.
    s.session.identity.wave11_drives =
        switches_on_unless_empty_or_off("QUORVANE_WAVE11_DRIVES", s.session.identity.wave11);
    s.cp_detector = switches_on_unless_off("QUORVANE_CP_DETECTOR");
    s.cp_batch = switches_on_unless_off("QUORVANE_CP_BATCH");
    s.cp_faithful = switches_on_unless_off("QUORVANE_CP_FAITHFUL");
    s.cooccurrence_detector = switches_on_unless_off("QUORVANE_COOCCURRENCE_DETECTOR");
    s.pending_cluster = switches_on_only_for_one_or_true("QUORVANE_PENDING_CLUSTER");
    s.session.prov_buffer = switches_on_unless_empty_or_off("QUORVANE_PROV_BUFFER", true);
    s.prov_buffer_given = switches_read("QUORVANE_PROV_BUFFER").has_value();
    s.session.live_emit = switches_on_unless_off("QUORVANE_LIVE_EMIT");
    // Trimmed here because parse_coordinator_mode takes a space as a bad character: " 2 " has to
    // arrive as "2" to give mode 2.
    const auto mode = switches_read("QUORVANE_USE_COORDINATOR");
    s.session.coordinator_mode = parse_coordinator_mode(switches_view(mode));
    s.session.system_row_max_secs = switches_system_row_max_secs();
    if (auto log = env_raw("DIAR_DEBUG_LOG"); log && is_valid_utf8(*log)) s.diar_debug_log = *log;
    s.session.identity.token_diar = env_on_unless_off("QUORVANE_TOKEN_DIAR", true);
    s.session.identity.split_on_boundaries = env_on_unless_off("QUORVANE_SPLIT_ON_BOUNDARIES", true);
    s.session.identity.cp_attrib_override = env_on_unless_off("QUORVANE_CP_ATTRIB_OVERRIDE", true);
    s.session.identity.token_matrix = env_on_unless_off("QUORVANE_TOKEN_MATRIX", true);
    s.session.identity.category_merge = env_on_unless_off("QUORVANE_CATEGORY_MERGE", true);
    s.session.identity.boundary_sidecar = switches_on_only_for_one_or_true("QUORVANE_BOUNDARY_SIDECAR");
    s.session.identity.em_merge_thresh = switch_float("QUORVANE_EM_MERGE_THRESH");
    s.session.identity.token_em_merge = switch_float("QUORVANE_TOKEN_EM_MERGE");
    s.session.identity.category_min = switch_float("QUORVANE_CATEGORY_MIN");
    s.encoder_pass_delay = switches_test_hold("QEL_ENCODER_PASS_DELAY_MS");
    s.quit_hold = switches_test_hold("QEL_QUIT_HOLD_MS");
    s.session.stop_hold = switches_test_hold("QEL_STOP_HOLD_MS");
    s.session.turn_stream = env_on_unless_off("QUORVANE_TURN_STREAM", true);
    s.session.mic_turn_stream = env_on_unless_off("QUORVANE_MIC_TURN_STREAM", true);
    s.session.turn_stream_given = switches_read("QUORVANE_TURN_STREAM").has_value();
    s.session.mic_turn_stream_given = switches_read("QUORVANE_MIC_TURN_STREAM").has_value();
    s.session.turn_catch_up = transcription::turn_stream_catch_up(switches_view(env_raw("QUORVANE_CATCHUP")));
    s.session.mic_turn_rms_gate = switches_mic_turn_rms_gate();
    s.session.tail_rescue_window_secs = switches_tail_rescue_window_secs();
    s.session.whisper_model = env_raw("QUORVANE_WHISPER_MODEL");
    s.session.live_extract_probe =
        session::live_extract_probe_switch_on(switches_view(env_raw("QUORVANE_LIVE_EXTRACT_PROBE")));
    s.session.loop_trace = switches_on_only_for_one_or_true("QUORVANE_LOOP_TRACE");
    switches_read_vad(s.vad);

    s.core.debug = env_truthy("QUORVANE_DEBUG");
    // An unset optional differs from "0", so unset is on. Only the exact text "0" turns it off;
    // "false" does not.
    s.core.thread_qos = env_raw("QUORVANE_QOS") != "0";
    s.audio = switches_read_audio();
    s.transcription = switches_read_transcription();
    s.llm = switches_read_llm();
    s.diarization = switches_read_diarization();
    s.speaker.boundary_snap = speaker::BoundarySnapMode::parse(switches_view(env_raw("QUORVANE_BOUNDARY_SNAP")));
    s.repass.emb_fusion = repass::parse_fusion_mode(switches_view(env_raw("QUORVANE_EMB_FUSION")));
    s.outside = switches_read_outside();
    return s;
}

// The type of each record selects its set_switches overload. The session record, the VAD
// thresholds, the quit hold and the development URL are among the fields not set here, so the
// holder of `s` has to pass them on.
void install_library_switches(const StartupSwitches& s) {
    set_switches(s.core);
    set_switches(s.audio);
    set_switches(s.transcription);
    set_switches(s.llm);
    set_switches(s.diarization);
    set_switches(s.speaker);
    set_switches(s.repass);
    set_switches(shell::ShellSwitches{.account_service_base = s.outside.account_service_base,
                                      .update_endpoint = s.outside.update_endpoint,
                                      .path_chooser = s.outside.path_chooser});
    set_switches(s.outside.calendar);
    // A zero delay installs no hook at all. The lambda copies the duration, since the hook may run
    // after `s` is gone.
    if (s.encoder_pass_delay.count() > 0)
        transcription::set_encoder_pass_hook([d = s.encoder_pass_delay] { std::this_thread::sleep_for(d); });
}

}  // namespace qv::main
