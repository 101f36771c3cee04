// The start-up's environment switches: each variable's rule for unset, empty, off words and
// other values, and the coordinator mode's number parsing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "main/startup_switches.h"
#include "shell/shell_switches.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

// SwitchesEnv unsets each of these before a case sets its own, so a value exported in the shell
// that runs the tests can't change a result. A new switch whose default is checked below belongs
// in this list too.
constexpr const char* kSwitchNames[] = {
    "QUORVANE_FORCED_ALIGN",  "QUORVANE_WAVE11",        "QUORVANE_WAVE11_DRIVES",   "QUORVANE_CP_DETECTOR",
    "QUORVANE_CP_BATCH",      "QUORVANE_CP_FAITHFUL",   "QUORVANE_COOCCURRENCE_DETECTOR",
    "QUORVANE_PENDING_CLUSTER", "QUORVANE_PROV_BUFFER", "QUORVANE_LIVE_EMIT",       "QUORVANE_USE_COORDINATOR",
    "QUORVANE_TOKEN_DIAR",    "QUORVANE_SPLIT_ON_BOUNDARIES", "QUORVANE_CP_ATTRIB_OVERRIDE", "QUORVANE_TOKEN_MATRIX",
    "QUORVANE_CATEGORY_MERGE", "QUORVANE_BOUNDARY_SIDECAR", "QUORVANE_EM_MERGE_THRESH", "QUORVANE_TOKEN_EM_MERGE",
    "QUORVANE_CATEGORY_MIN",  "DIAR_DEBUG_LOG",
    // The session's live lanes and the lower libraries' records.
    "QUORVANE_TURN_STREAM", "QUORVANE_MIC_TURN_STREAM", "QUORVANE_CATCHUP", "QUORVANE_TURN_STREAM_RMS_MIC",
    "QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS", "QUORVANE_WHISPER_MODEL", "QUORVANE_LIVE_EXTRACT_PROBE", "QUORVANE_LOOP_TRACE",
    "QUORVANE_VAD_THRESHOLD_SYS", "QUORVANE_VAD_THRESHOLD_MIC", "QUORVANE_DEBUG", "QUORVANE_QOS",
    "QUORVANE_TOKEN_MATRIX_HEAVY", "QUORVANE_TOKEN_MATRIX_HEAVY_LIVE", "QEL_WHISPER_USE_GPU",
    "QUORVANE_WHISPER_DIAR_MODE", "QUORVANE_WHISPER_SEG_VARIANT", "QUORVANE_TDRZ", "QEL_LLM_ENABLE_MTP_EXPERIMENT",
    "QEL_LLAMA_SERVER_PATH", "QUORVANE_LLM_RECORDING_NICE", "QUORVANE_LIVE_SPANS", "QUORVANE_FUSION_F0",
    "QUORVANE_FUSION_COHESION", "QUORVANE_CLUSTER_EMB", "QUORVANE_ARCHIVE_EVICT", "QUORVANE_IDENTITY_SIGNAL_AUDIT",
    "QUORVANE_SUBUTT_EMBEDDINGS", "QUORVANE_VOICE_QUALITY_GATE", "QUORVANE_VQ_POOL_K", "QUORVANE_OFFLINE_RECLUSTER",
    "QUORVANE_WAVE11_OFFLOAD", "QUORVANE_BOUNDARY_SNAP", "QUORVANE_EMB_FUSION",
    // Outside addresses, programs and sign-in clients.
    "VITE_QEL_API_BASE", "QEL_API_BASE", "QEL_UPDATE_ENDPOINT", "QEL_PATH_CHOOSER", "QUORVANE_DEV_URL",
    "QEL_GOOGLE_AUTH_HOST", "QEL_GOOGLE_TOKEN_HOST", "QEL_GOOGLE_CALENDAR_HOST", "QEL_GOOGLE_SCOPE_BASE",
    "QEL_MICROSOFT_LOGIN_HOST", "QEL_MICROSOFT_GRAPH_HOST", "QEL_MICROSOFT_GRAPH_RESOURCE",
    "QEL_GOOGLE_BUILTIN_CLIENT_ID", "QEL_GOOGLE_BUILTIN_CLIENT_SECRET", "QEL_MICROSOFT_BUILTIN_CLIENT_ID",
    "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "MICROSOFT_CLIENT_ID", "OUTLOOK_CLIENT_ID"};

// Every switch unset, then the case's own values.
struct SwitchesEnv {
    // Each setting stays in force as long as this object lives, so a test must keep its
    // SwitchesEnv in scope until the switches have been read.
    std::vector<std::unique_ptr<test::ScopedEnv>> vars;
    explicit SwitchesEnv(std::vector<std::pair<const char*, const char*>> set) {
        // Must run before the second loop: the names in `set` are usually in this list as well,
        // and unsetting them afterwards would wipe the case's values. A null value in `set` leaves
        // the variable unset, which DefaultOnSwitchesSayWhetherTheyWereGiven uses.
        for (const char* name : kSwitchNames) vars.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
        for (auto [name, value] : set) vars.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
};

// Pins the defaults. Most of the older on/off switches start on, but the pending cluster is not
// the only one that starts off: the boundary sidecar, the extract probe, the loop trace and the
// debug switch do too. A changed default must be changed here as well.
TEST(StartupSwitches, NothingSetTurnsAllButThePendingClusterOn) {
    SwitchesEnv env({});
    const auto s = read_startup_switches();
    EXPECT_TRUE(s.forced_align);
    EXPECT_TRUE(s.session.identity.wave11);
    // Combines two switches, the lane itself and whether it drives;
    // DrivesFollowWave11WhenUnsetAndAreIgnoredWhileItIsOff goes through the combinations.
    EXPECT_TRUE(s.session.identity.wave11_drives_effective());
    EXPECT_TRUE(s.cp_detector);
    EXPECT_TRUE(s.cp_batch);
    EXPECT_TRUE(s.cp_faithful);
    EXPECT_TRUE(s.cooccurrence_detector);
    EXPECT_FALSE(s.pending_cluster);
    EXPECT_TRUE(s.session.prov_buffer);
    EXPECT_TRUE(s.session.live_emit);
    // Mode 0 is the one labelled "OFF — existing pipeline", and it is also what unreadable text
    // gives.
    EXPECT_EQ(s.session.coordinator_mode, 0);
    EXPECT_TRUE(s.session.identity.token_diar);
    EXPECT_TRUE(s.session.identity.split_on_boundaries);
    EXPECT_TRUE(s.session.identity.cp_attrib_override);
    EXPECT_TRUE(s.session.identity.token_matrix);
    EXPECT_TRUE(s.session.identity.category_merge);
    EXPECT_FALSE(s.session.identity.boundary_sidecar);
    // An optional number: false here means that no threshold was given, which is different from a
    // threshold of zero.
    EXPECT_FALSE(s.session.identity.em_merge_thresh);
    EXPECT_FALSE(s.session.identity.token_em_merge);
    EXPECT_FALSE(s.session.identity.category_min);
    EXPECT_EQ(s.diar_debug_log, "");
    // The later switches: each record at its defaults.
    EXPECT_TRUE(s.session.turn_stream);
    EXPECT_TRUE(s.session.mic_turn_stream);
    EXPECT_TRUE(s.session.turn_catch_up);
    // Compared as a float: 0.02 has no exact binary form, and its float and double versions
    // differ.
    EXPECT_FLOAT_EQ(s.session.mic_turn_rms_gate, 0.02f);
    EXPECT_DOUBLE_EQ(s.session.tail_rescue_window_secs, 24.0);
    EXPECT_FALSE(s.session.whisper_model);
    EXPECT_FALSE(s.session.live_extract_probe);
    EXPECT_FALSE(s.session.loop_trace);
    EXPECT_FLOAT_EQ(s.vad.sys, 0.002f);
    EXPECT_FLOAT_EQ(s.vad.mic, 0.5f);
    EXPECT_FALSE(s.core.debug);
    EXPECT_TRUE(s.core.thread_qos);
    EXPECT_FALSE(s.audio.token_matrix_heavy);
    EXPECT_TRUE(s.transcription.whisper_use_gpu);
    EXPECT_EQ(s.transcription.decode.variant, transcription::SegVariant::Current);
    EXPECT_FALSE(s.llm.mtp_experiment);
    EXPECT_FALSE(s.llm.llama_server_path);
    // Kept as text, not as a number, so the default is the string "10".
    EXPECT_EQ(s.llm.recording_nice, "10");
    EXPECT_TRUE(s.diarization.live_spans);
    EXPECT_TRUE(s.diarization.cluster_emb_plda);
    // The gate is off until QUORVANE_VOICE_QUALITY_GATE supplies a threshold; see
    // NamedChoicesAndTextsAreReadByTheirOwnRules.
    EXPECT_FALSE(s.diarization.voice_quality.gate_enabled);
    EXPECT_FLOAT_EQ(s.diarization.voice_quality.pool_k, 1.0f);
    EXPECT_EQ(s.speaker.boundary_snap, speaker::BoundarySnapMode::Off);
    EXPECT_EQ(s.repass.emb_fusion, repass::FusionMode::wespeaker_only);
    // The outside settings are optionals that hold nothing when unset. An empty variable is
    // another matter: MICROSOFT_CLIENT_ID set to "" is read as a present, empty text.
    EXPECT_FALSE(s.outside.account_service_base);
    EXPECT_FALSE(s.outside.path_chooser);
    EXPECT_FALSE(s.outside.calendar.google_client_id);
}

struct BoolCase {
    // Becomes the last part of the test's name, so within one suite it must be unique and made of
    // letters, digits and underscores only.
    const char* name;
    const char* var;
    const char* value;   // nullptr: unset
    // A function rather than a pointer to member, because the fields lie at different depths:
    // cp_batch is directly in StartupSwitches, while wave11 is two records down, in
    // session.identity.
    bool (*field)(const StartupSwitches&);
    bool want;
};

class StartupSwitch : public ::testing::TestWithParam<BoolCase> {};

TEST_P(StartupSwitch, FollowsItsRule) {
    const auto& c = GetParam();
    // Comes before `var`, because it unsets the same variable; the other way round, each case
    // would test the default.
    SwitchesEnv env({});
    test::ScopedEnv var(c.var, c.value);
    EXPECT_EQ(c.field(read_startup_switches()), c.want);
}

using S = StartupSwitches;
// These small readers give the table below one function type for fields that live in different
// records.
bool start_cooccurrence_detector(const S& s) { return s.cooccurrence_detector; }
bool start_cp_batch(const S& s) { return s.cp_batch; }
bool start_cp_detector(const S& s) { return s.cp_detector; }
bool start_cp_faithful(const S& s) { return s.cp_faithful; }
bool start_forced_align(const S& s) { return s.forced_align; }
bool start_live_emit(const S& s) { return s.session.live_emit; }
bool start_pending_cluster(const S& s) { return s.pending_cluster; }
bool start_prov_buffer(const S& s) { return s.session.prov_buffer; }
bool start_wave11(const S& s) { return s.session.identity.wave11; }

// Empty text is where the rules part: it turns wave11 and the provisional buffer off, but leaves
// the detector, forced alignment and live emit on. Otherwise the default-on switches go off for 0
// or false in any case, after trimming: " False " becomes "false" and is off, while "no" and "00"
// match neither and stay on. The pending cluster works the other way and comes on only for 1 or
// true, so "yes" and "2" leave it off. The byte 0xff is not UTF-8, so it counts as unset and the
// default, on, holds.
INSTANTIATE_TEST_SUITE_P(
    Env, StartupSwitch,
    ::testing::Values(
        BoolCase{"wave11_empty_is_off", "QUORVANE_WAVE11", "", start_wave11, false},
        BoolCase{"wave11_spaces_is_off", "QUORVANE_WAVE11", "  ", start_wave11, false},
        BoolCase{"wave11_False_is_off", "QUORVANE_WAVE11", " False ", start_wave11, false},
        BoolCase{"wave11_other_is_on", "QUORVANE_WAVE11", "no", start_wave11, true},
        BoolCase{"cp_detector_empty_is_on", "QUORVANE_CP_DETECTOR", "", start_cp_detector, true},
        BoolCase{"cp_detector_0_is_off", "QUORVANE_CP_DETECTOR", "0", start_cp_detector, false},
        BoolCase{"cp_detector_00_is_on", "QUORVANE_CP_DETECTOR", "00", start_cp_detector, true},
        BoolCase{"cp_batch_FALSE_is_off", "QUORVANE_CP_BATCH", "FALSE", start_cp_batch, false},
        BoolCase{"faithful_off", "QUORVANE_CP_FAITHFUL", "0", start_cp_faithful, false},
        BoolCase{"cooccur_off", "QUORVANE_COOCCURRENCE_DETECTOR", "false", start_cooccurrence_detector, false},
        BoolCase{"forced_align_empty_is_on", "QUORVANE_FORCED_ALIGN", "", start_forced_align, true},
        BoolCase{"forced_align_off", "QUORVANE_FORCED_ALIGN", " 0\n", start_forced_align, false},
        BoolCase{"prov_buffer_empty_is_off", "QUORVANE_PROV_BUFFER", "", start_prov_buffer, false},
        BoolCase{"live_emit_empty_is_on", "QUORVANE_LIVE_EMIT", "", start_live_emit, true},
        BoolCase{"live_emit_off", "QUORVANE_LIVE_EMIT", "false", start_live_emit, false},
        BoolCase{"pending_1", "QUORVANE_PENDING_CLUSTER", "1", start_pending_cluster, true},
        BoolCase{"pending_TRUE", "QUORVANE_PENDING_CLUSTER", "TRUE", start_pending_cluster, true},
        BoolCase{"pending_trimmed", "QUORVANE_PENDING_CLUSTER", "  true \t", start_pending_cluster, true},
        BoolCase{"pending_yes", "QUORVANE_PENDING_CLUSTER", "yes", start_pending_cluster, false},
        BoolCase{"pending_2", "QUORVANE_PENDING_CLUSTER", "2", start_pending_cluster, false},
        BoolCase{"pending_empty", "QUORVANE_PENDING_CLUSTER", "", start_pending_cluster, false},
        BoolCase{"not_utf8_counts_as_unset", "QUORVANE_PROV_BUFFER", "\xff", start_prov_buffer, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The live speaker identity's switches, which the start-up hands to the state.
struct IdCase {
    const char* name;
    const char* var;
    const char* value;
    // A pointer to member is enough here, since each field in this table is a bool directly inside
    // LiveIdentitySwitches.
    bool diarization::LiveIdentitySwitches::*field;
    bool want;
};

class IdentitySwitch : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdentitySwitch, FollowsItsRule) {
    const auto& c = GetParam();
    SwitchesEnv env({});
    test::ScopedEnv var(c.var, c.value);
    // The .* operator binds more loosely than the dot, so this takes the member that c.field names
    // out of `identity`.
    EXPECT_EQ(read_startup_switches().session.identity.*c.field, c.want);
}

using I = diarization::LiveIdentitySwitches;
// Two opposite rules share this table. The default-on switches go off for 0 or false, so "no"
// leaves category_merge on. The boundary sidecar starts off and needs 1 or true, so "yes" and "on"
// leave it off. Both ignore surrounding spaces and letter case, as " FALSE " and " True " show.
INSTANTIATE_TEST_SUITE_P(
    Env, IdentitySwitch,
    ::testing::Values(
        IdCase{"token_diar_false_is_off", "QUORVANE_TOKEN_DIAR", "false", &I::token_diar, false},
        IdCase{"split_0_is_off", "QUORVANE_SPLIT_ON_BOUNDARIES", "0", &I::split_on_boundaries, false},
        IdCase{"override_0_is_off", "QUORVANE_CP_ATTRIB_OVERRIDE", "0", &I::cp_attrib_override, false},
        IdCase{"override_FALSE_trimmed_is_off", "QUORVANE_CP_ATTRIB_OVERRIDE", " FALSE ", &I::cp_attrib_override,
               false},
        IdCase{"token_matrix_0_is_off", "QUORVANE_TOKEN_MATRIX", "0", &I::token_matrix, false},
        IdCase{"category_merge_FALSE_is_off", "QUORVANE_CATEGORY_MERGE", "FALSE", &I::category_merge, false},
        IdCase{"category_merge_no_is_on", "QUORVANE_CATEGORY_MERGE", "no", &I::category_merge, true},
        IdCase{"sidecar_yes_is_off", "QUORVANE_BOUNDARY_SIDECAR", "yes", &I::boundary_sidecar, false},
        IdCase{"sidecar_on_is_off", "QUORVANE_BOUNDARY_SIDECAR", "on", &I::boundary_sidecar, false},
        IdCase{"sidecar_1", "QUORVANE_BOUNDARY_SIDECAR", "1", &I::boundary_sidecar, true},
        IdCase{"sidecar_True_trimmed", "QUORVANE_BOUNDARY_SIDECAR", " True ", &I::boundary_sidecar, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two results are checked because they can differ: wave11_drives is the variable as read, and
// wave11_drives_effective() also requires wave11 to be on.
TEST(StartupSwitches, DrivesFollowWave11WhenUnsetAndAreIgnoredWhileItIsOff) {
    struct Case {
        const char* wave11;
        const char* drives;
        bool want_drives_read, want_effective;
    };
    // With wave11 "0" and drives "1" the drives are read as true but have no effect. With drives
    // unset they copy wave11: "0" gives false, "1" gives true. An empty drives value counts as off
    // even with wave11 on, and with wave11 unset, thus on, an explicit "0" still turns the drives
    // off.
    for (const auto& c : {Case{"0", nullptr, false, false}, Case{"0", "1", true, false},
                          Case{"1", nullptr, true, true}, Case{"1", "", false, false}, Case{nullptr, "0", false, false}}) {
        // A null value is shown as "unset", since building a std::string from a null pointer is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.wave11 ? c.wave11 : "unset") + "/" + (c.drives ? c.drives : "unset"));
        SwitchesEnv env({});
        test::ScopedEnv w("QUORVANE_WAVE11", c.wave11);
        test::ScopedEnv d("QUORVANE_WAVE11_DRIVES", c.drives);
        const auto s = read_startup_switches();
        EXPECT_EQ(s.session.identity.wave11_drives, c.want_drives_read);
        EXPECT_EQ(s.session.identity.wave11_drives_effective(), c.want_effective);
    }
}

// A start-up line may say "QUORVANE_X=1" only when the variable was set: unset, the switch is on
// by default and the line says so.
TEST(StartupSwitches, DefaultOnSwitchesSayWhetherTheyWereGiven) {
    // The cast gives the braced list a single element type; a bare nullptr next to string literals
    // would leave the compiler with two types to deduce from.
    for (const char* value : {static_cast<const char*>(nullptr), "1", "true"}) {
        SCOPED_TRACE(value ? value : "unset");
        SwitchesEnv env({{"QUORVANE_FORCED_ALIGN", value}, {"QUORVANE_TURN_STREAM", value},
                         {"QUORVANE_MIC_TURN_STREAM", value}});
        const auto s = read_startup_switches();
        const bool given = value != nullptr;
        // The switches are on in all three rounds, so the value alone can't tell a default from a
        // choice. Only the _given flags differ, and the line's wording depends on them.
        EXPECT_TRUE(s.forced_align && s.session.turn_stream && s.session.mic_turn_stream);
        EXPECT_EQ(s.forced_align_given, given);
        EXPECT_EQ(s.session.turn_stream_given, given);
        EXPECT_EQ(s.session.mic_turn_stream_given, given);
        // switch_origin receives the flag and not the text, so a variable set to "true" is also
        // reported as "QUORVANE_FORCED_ALIGN=1".
        EXPECT_EQ(session::switch_origin("QUORVANE_FORCED_ALIGN", s.forced_align_given),
                  given ? "QUORVANE_FORCED_ALIGN=1" : "on by default; QUORVANE_FORCED_ALIGN=0 turns it off");
    }
}

TEST(StartupSwitches, CoordinatorModeParsesASmallUnsignedNumber) {
    struct Case {
        const char* value;
        int want;
    };
    // The text is trimmed, may carry one plus sign and must then be a whole number from 0 to 255.
    // Readable numbers above 2 are lowered to 2, so "7" and "255" both give 2. Text that can't be
    // read gives 0 instead: "256" and "300" are too large to parse and switch the coordinator off
    // rather than to its highest mode, as do "-1", "1x", "++1" and a lone "+".
    for (const auto& c : {Case{"2", 2}, Case{"7", 2}, Case{"+1", 1}, Case{"300", 0}, Case{"-1", 0}, Case{"x", 0},
                          Case{"", 0}, Case{"+", 0}, Case{" 1 ", 1}, Case{"255", 2}, Case{"256", 0}, Case{"1x", 0},
                          Case{"++1", 0}, Case{nullptr, 0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        SwitchesEnv env({});
        test::ScopedEnv var("QUORVANE_USE_COORDINATOR", c.value);
        EXPECT_EQ(read_startup_switches().session.coordinator_mode, c.want);
    }
    // The labels are compared word for word, dashes included, so rewording one means changing it
    // here too.
    EXPECT_EQ(coordinator_mode_label(0), "OFF — existing pipeline");
    EXPECT_EQ(coordinator_mode_label(1), "Track A — session-end single-decode");
    EXPECT_EQ(coordinator_mode_label(2), "Track A + Track B — live turn-bounded");
}

TEST(StartupSwitches, ThresholdsAreNumbersOrUnset) {
    struct Case {
        const char* var;
        const char* value;
        // Points at an optional<float> member, so a case can expect "no value" apart from a
        // number.
        std::optional<float> diarization::LiveIdentitySwitches::*field;
        std::optional<float> want;
    };
    using I = diarization::LiveIdentitySwitches;
    // Unreadable or empty text leaves the threshold without a value instead of making it 0, which
    // would itself be a threshold. Surrounding spaces are dropped: " 0.7 " gives 0.7f.
    for (const auto& c : {Case{"QUORVANE_TOKEN_EM_MERGE", "abc", &I::token_em_merge, std::nullopt},
                          Case{"QUORVANE_TOKEN_EM_MERGE", "1.5", &I::token_em_merge, 1.5f},
                          Case{"QUORVANE_TOKEN_EM_MERGE", " 0.7 ", &I::token_em_merge, 0.7f},
                          Case{"QUORVANE_EM_MERGE_THRESH", " 0.9 ", &I::em_merge_thresh, 0.9f},
                          Case{"QUORVANE_EM_MERGE_THRESH", "", &I::em_merge_thresh, std::nullopt},
                          Case{"QUORVANE_CATEGORY_MIN", "3", &I::category_min, 3.0f}}) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        SwitchesEnv env(std::vector<std::pair<const char*, const char*>>{{c.var, c.value}});
        // An exact comparison, which also tells an absent value from a present one. It holds for
        // 0.7 and 0.9 because the text must be read to the same float as the literal.
        EXPECT_EQ(read_startup_switches().session.identity.*c.field, c.want);
    }
}

// The leading space survives: this path is neither trimmed nor checked, unlike the numbers and
// on/off words above.
TEST(StartupSwitches, DiarizerDebugLogIsTakenAsGiven) {
    SwitchesEnv env(std::vector<std::pair<const char*, const char*>>{{"DIAR_DEBUG_LOG", " logs/d.jsonl"}});
    EXPECT_EQ(read_startup_switches().diar_debug_log, " logs/d.jsonl");
}

TEST(StartupSwitches, SystemRowCapIsANumberFromTwoToThirty) {
    struct Case {
        const char* value;
        double cap;
    };
    // Both ends belong to the range: " 2 " gives 2 and "30" gives 30. A value outside it is not
    // moved to the nearest end but replaced by the default, so "45" gives 10 and not 30. "nan"
    // parses as a number yet lies in no range, so it gives 10 as well.
    for (const Case c : {Case{nullptr, 10.0}, Case{"1", 10.0}, Case{"45", 10.0}, Case{"abc", 10.0}, Case{" 2 ", 2.0},
                         Case{"30", 30.0}, Case{"12.5", 12.5}, Case{"nan", 10.0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // This variable is not in kSwitchNames, so each case sets or unsets it here, and the null
        // row is the one that reaches the default.
        test::ScopedEnv env("QUORVANE_SYSTEM_ROW_MAX_SECS", c.value);
        EXPECT_DOUBLE_EQ(read_startup_switches().session.system_row_max_secs, c.cap);
    }
}

// The switches of the live lanes and of the lower libraries' records, each by its own rule.
struct RecordCase {
    const char* name;
    const char* var;
    const char* value;   // nullptr: unset
    bool (*field)(const StartupSwitches&);
    bool want;
};

// A fixture of its own gives these cases their own parameter type and a separate heading,
// Env/RecordSwitch, in the test report.
class RecordSwitch : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordSwitch, FollowsItsRule) {
    const auto& c = GetParam();
    // As in StartupSwitch, everything is unset first and the one variable under test is set
    // afterwards.
    SwitchesEnv env({});
    test::ScopedEnv var(c.var, c.value);
    EXPECT_EQ(c.field(read_startup_switches()), c.want);
}

// The turn streams are on unless told otherwise: " FALSE " is trimmed and lowered to "false" and
// turns the stream off, while "no" is not an off word and leaves it on.
bool record_turn_stream(const S& s) { return s.session.turn_stream; }
bool record_mic_turn_stream(const S& s) { return s.session.mic_turn_stream; }
// Stricter than the turn streams: "0" turns it off, but "false" does not.
bool record_catch_up(const S& s) { return s.session.turn_catch_up; }
// Not trimmed: "TRUE" turns the probe on, but " 1" with its leading space does not.
bool record_probe(const S& s) { return s.session.live_extract_probe; }
// Takes "yes" as an on word, which the pending cluster and the sidecar do not; "2" still leaves it
// off.
bool record_debug(const S& s) { return s.core.debug; }
// Compared with the raw text: "0" turns it off, but " 0" does not match and leaves it on.
bool record_qos(const S& s) { return s.core.thread_qos; }
// Off by default, yet nearly any text turns it on, "yes" included. Blank text, 0 and false after
// trimming, and bytes that are not UTF-8 keep it off.
bool record_heavy(const S& s) { return s.audio.token_matrix_heavy; }
// Narrower than the switch above despite the similar name: it wants 1 or true, trimmed and in any
// letter case, so "yes" turns on the heavy matrix but not its live form.
bool record_heavy_live(const S& s) { return s.audio.token_matrix_heavy_live; }
// One variable, two records: both must read it alike.
bool record_gpu(const S& s) {
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and would not
    // compile in a function that returns bool.
    EXPECT_EQ(s.transcription.whisper_use_gpu, s.llm.whisper_use_gpu);
    return s.transcription.whisper_use_gpu;
}
// This one and tdrz are opt-in by 1 or true; "yes" and "on" are not enough.
bool record_diar_mode(const S& s) { return s.transcription.decode.diar_mode; }
bool record_tdrz(const S& s) { return s.transcription.decode.tdrz; }
// The narrowest rule in the table: exactly "1" turns it on, while "true" and " 1" leave it off.
bool record_mtp(const S& s) { return s.llm.mtp_experiment; }
bool record_live_spans(const S& s) { return s.diarization.live_spans; }
// The table only turns this one off, with a padded "false"; its neighbour, cohesion, is tried both
// ways, with "yes" on and "0" off.
bool record_f0(const S& s) { return s.diarization.fusion_f0; }
bool record_cohesion(const S& s) { return s.diarization.fusion_cohesion; }
// True when the clustering works on the PLDA embeddings, which is also the default. Both spellings
// of the alternative, "wav2vec2" and "w2v", make it false.
bool record_plda(const S& s) { return s.diarization.cluster_emb_plda; }
// Only 0 and false count as off words here, so even "off" leaves the eviction on, and so does
// empty text.
bool record_evict(const S& s) { return s.diarization.archive_evict; }
// Off when empty, 0 or false, and on for other text, so "no" turns the audit on.
bool record_audit(const S& s) { return s.diarization.identity_signal_audit; }
// Matches "FALSE" but does not trim: " 0" is not "0" and leaves the embeddings on.
bool record_subutt(const S& s) { return s.diarization.subutterance_embeddings; }
// Accepts "yes", unlike the offload switch below, which needs 1 or true.
bool record_recluster(const S& s) { return s.diarization.offline_recluster; }
bool record_offload(const S& s) { return s.diarization.wave11_offload; }

// The variables look alike but differ in trimming, letter case and accepted words, so nearly every
// switch has rows on both sides of its own rule. The GPU variable is the oddest: "0", "false" and
// "FALSE" turn it off, but "False" in mixed case, " 0" and " false" match none of these and leave
// it on. Moving a switch to a shared parser would break some of these rows, and users' existing
// settings with them.
INSTANTIATE_TEST_SUITE_P(
    Env, RecordSwitch,
    ::testing::Values(
        RecordCase{"turn_unset_is_on", "QUORVANE_TURN_STREAM", nullptr, record_turn_stream, true},
        RecordCase{"turn_no_is_on", "QUORVANE_TURN_STREAM", "no", record_turn_stream, true},
        RecordCase{"turn_FALSE_padded_is_off", "QUORVANE_TURN_STREAM", " FALSE ", record_turn_stream, false},
        RecordCase{"turn_0_is_off", "QUORVANE_TURN_STREAM", "0", record_turn_stream, false},
        RecordCase{"mic_turn_0_is_off", "QUORVANE_MIC_TURN_STREAM", "0", record_mic_turn_stream, false},
        RecordCase{"catch_up_0_is_off", "QUORVANE_CATCHUP", "0", record_catch_up, false},
        RecordCase{"catch_up_false_is_on", "QUORVANE_CATCHUP", "false", record_catch_up, true},
        RecordCase{"probe_TRUE", "QUORVANE_LIVE_EXTRACT_PROBE", "TRUE", record_probe, true},
        RecordCase{"probe_padded_1_is_off", "QUORVANE_LIVE_EXTRACT_PROBE", " 1", record_probe, false},
        RecordCase{"debug_yes", "QUORVANE_DEBUG", "yes", record_debug, true},
        RecordCase{"debug_2_is_off", "QUORVANE_DEBUG", "2", record_debug, false},
        RecordCase{"qos_0_is_off", "QUORVANE_QOS", "0", record_qos, false},
        RecordCase{"qos_padded_0_is_on", "QUORVANE_QOS", " 0", record_qos, true},
        RecordCase{"heavy_unset", "QUORVANE_TOKEN_MATRIX_HEAVY", nullptr, record_heavy, false},
        RecordCase{"heavy_upper_case_false", "QUORVANE_TOKEN_MATRIX_HEAVY", "FALSE", record_heavy, false},
        RecordCase{"heavy_blank", "QUORVANE_TOKEN_MATRIX_HEAVY", "  ", record_heavy, false},
        RecordCase{"heavy_zero", "QUORVANE_TOKEN_MATRIX_HEAVY", " 0 ", record_heavy, false},
        RecordCase{"heavy_not_utf8", "QUORVANE_TOKEN_MATRIX_HEAVY", "\xff\xfe", record_heavy, false},
        RecordCase{"heavy_yes", "QUORVANE_TOKEN_MATRIX_HEAVY", "yes", record_heavy, true},
        RecordCase{"heavy_live_true_padded", "QUORVANE_TOKEN_MATRIX_HEAVY_LIVE", " TRUE ", record_heavy_live, true},
        RecordCase{"heavy_live_1", "QUORVANE_TOKEN_MATRIX_HEAVY_LIVE", "1", record_heavy_live, true},
        RecordCase{"heavy_live_yes", "QUORVANE_TOKEN_MATRIX_HEAVY_LIVE", "yes", record_heavy_live, false},
        RecordCase{"gpu_unset", "QEL_WHISPER_USE_GPU", nullptr, record_gpu, true},
        RecordCase{"gpu_false", "QEL_WHISPER_USE_GPU", "false", record_gpu, false},
        RecordCase{"gpu_FALSE", "QEL_WHISPER_USE_GPU", "FALSE", record_gpu, false},
        RecordCase{"gpu_0", "QEL_WHISPER_USE_GPU", "0", record_gpu, false},
        RecordCase{"gpu_False", "QEL_WHISPER_USE_GPU", "False", record_gpu, true},
        RecordCase{"gpu_padded_false", "QEL_WHISPER_USE_GPU", " false", record_gpu, true},
        RecordCase{"gpu_padded_0", "QEL_WHISPER_USE_GPU", " 0", record_gpu, true},
        RecordCase{"gpu_no", "QEL_WHISPER_USE_GPU", "no", record_gpu, true},
        RecordCase{"gpu_empty", "QEL_WHISPER_USE_GPU", "", record_gpu, true},
        RecordCase{"diar_mode_1", "QUORVANE_WHISPER_DIAR_MODE", "1", record_diar_mode, true},
        RecordCase{"diar_mode_True_padded", "QUORVANE_WHISPER_DIAR_MODE", " True\n", record_diar_mode, true},
        RecordCase{"diar_mode_yes", "QUORVANE_WHISPER_DIAR_MODE", "yes", record_diar_mode, false},
        RecordCase{"tdrz_TRUE", "QUORVANE_TDRZ", "TRUE", record_tdrz, true},
        RecordCase{"tdrz_on", "QUORVANE_TDRZ", "on", record_tdrz, false},
        RecordCase{"mtp_1", "QEL_LLM_ENABLE_MTP_EXPERIMENT", "1", record_mtp, true},
        RecordCase{"mtp_true", "QEL_LLM_ENABLE_MTP_EXPERIMENT", "true", record_mtp, false},
        RecordCase{"mtp_padded_1", "QEL_LLM_ENABLE_MTP_EXPERIMENT", " 1", record_mtp, false},
        RecordCase{"spans_FALSE_padded", "QUORVANE_LIVE_SPANS", " FALSE ", record_live_spans, false},
        RecordCase{"spans_0", "QUORVANE_LIVE_SPANS", "0", record_live_spans, false},
        RecordCase{"spans_no", "QUORVANE_LIVE_SPANS", "no", record_live_spans, true},
        RecordCase{"f0_false_padded", "QUORVANE_FUSION_F0", " false ", record_f0, false},
        RecordCase{"cohesion_yes", "QUORVANE_FUSION_COHESION", "yes", record_cohesion, true},
        RecordCase{"cohesion_0", "QUORVANE_FUSION_COHESION", "0", record_cohesion, false},
        RecordCase{"space_PLDA_padded", "QUORVANE_CLUSTER_EMB", " PLDA ", record_plda, true},
        RecordCase{"space_wav2vec2", "QUORVANE_CLUSTER_EMB", "wav2vec2", record_plda, false},
        RecordCase{"space_w2v", "QUORVANE_CLUSTER_EMB", "w2v", record_plda, false},
        RecordCase{"evict_0", "QUORVANE_ARCHIVE_EVICT", "0", record_evict, false},
        RecordCase{"evict_false", "QUORVANE_ARCHIVE_EVICT", "false", record_evict, false},
        RecordCase{"evict_FALSE_padded", "QUORVANE_ARCHIVE_EVICT", " FALSE ", record_evict, false},
        RecordCase{"evict_no", "QUORVANE_ARCHIVE_EVICT", "no", record_evict, true},
        RecordCase{"evict_off", "QUORVANE_ARCHIVE_EVICT", "off", record_evict, true},
        RecordCase{"evict_empty", "QUORVANE_ARCHIVE_EVICT", "", record_evict, true},
        RecordCase{"audit_empty", "QUORVANE_IDENTITY_SIGNAL_AUDIT", "", record_audit, false},
        RecordCase{"audit_0", "QUORVANE_IDENTITY_SIGNAL_AUDIT", "0", record_audit, false},
        RecordCase{"audit_FALSE_padded", "QUORVANE_IDENTITY_SIGNAL_AUDIT", " FALSE ", record_audit, false},
        RecordCase{"audit_1", "QUORVANE_IDENTITY_SIGNAL_AUDIT", "1", record_audit, true},
        RecordCase{"audit_yes", "QUORVANE_IDENTITY_SIGNAL_AUDIT", "yes", record_audit, true},
        RecordCase{"audit_no", "QUORVANE_IDENTITY_SIGNAL_AUDIT", "no", record_audit, true},
        RecordCase{"subutt_FALSE", "QUORVANE_SUBUTT_EMBEDDINGS", "FALSE", record_subutt, false},
        RecordCase{"subutt_padded_0_is_on", "QUORVANE_SUBUTT_EMBEDDINGS", " 0", record_subutt, true},
        RecordCase{"recluster_1", "QUORVANE_OFFLINE_RECLUSTER", "1", record_recluster, true},
        RecordCase{"recluster_yes", "QUORVANE_OFFLINE_RECLUSTER", "yes", record_recluster, true},
        RecordCase{"recluster_0", "QUORVANE_OFFLINE_RECLUSTER", "0", record_recluster, false},
        RecordCase{"recluster_FALSE_padded", "QUORVANE_OFFLINE_RECLUSTER", " FALSE ", record_recluster, false},
        RecordCase{"offload_1", "QUORVANE_WAVE11_OFFLOAD", "1", record_offload, true},
        RecordCase{"offload_True_padded", "QUORVANE_WAVE11_OFFLOAD", " True ", record_offload, true},
        RecordCase{"offload_yes", "QUORVANE_WAVE11_OFFLOAD", "yes", record_offload, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupSwitches, DetectorThresholdsAreTheWholeRawText) {
    struct Case {
        const char* sys;
        const char* mic;
        float want_sys, want_mic;
    };
    // The whole text must be a number, with no trimming: " 0.3" and "0.25 " are refused because of
    // one space, and "0.5x" because of its tail. A plus sign and an exponent are fine, so "+0.75"
    // gives 0.75 and "1e-1" gives 0.1. Refused text gives each side its own default, 0.002 for the
    // system sound and 0.5 for the microphone.
    for (const auto& c : {Case{"0.3", "0.25", 0.3f, 0.25f}, Case{" 0.3", "0.25 ", 0.002f, 0.5f},
                          Case{"+0.75", "1e-1", 0.75f, 0.1f}, Case{"abc", "", 0.002f, 0.5f},
                          Case{"0.5x", "--1", 0.002f, 0.5f}}) {
        SCOPED_TRACE(fmt::format("sys='{}' mic='{}'", c.sys, c.mic));
        SwitchesEnv env({{"QUORVANE_VAD_THRESHOLD_SYS", c.sys}, {"QUORVANE_VAD_THRESHOLD_MIC", c.mic}});
        const auto s = read_startup_switches();
        EXPECT_FLOAT_EQ(s.vad.sys, c.want_sys);
        EXPECT_FLOAT_EQ(s.vad.mic, c.want_mic);
    }
}

TEST(StartupSwitches, LaneNumbersFallBackOutsideTheirRange) {
    struct Case {
        const char* var;
        const char* value;
        // The microphone rows use float literals on purpose: the gate is stored as a float, and
        // 0.02f widened to double is not the double 0.02, so EXPECT_DOUBLE_EQ would fail on the
        // latter.
        double want;
    };
    // Picks the field that belongs to the variable. A name other than the microphone gate's is
    // taken for the tail rescue window, so a third variable in the table would need its own
    // branch.
    auto read = [](const S& s, std::string_view var) {
        return var == "QUORVANE_TURN_STREAM_RMS_MIC" ? static_cast<double>(s.session.mic_turn_rms_gate)
                                                      : s.session.tail_rescue_window_secs;
    };
    // The rescue window accepts 8 and 45 but refuses 7.9 and 60, and a refused value becomes the
    // default 24, not the nearest limit. Both variables are trimmed, unlike the detector
    // thresholds above: " 0.05 " gives 0.05 and " 8 " gives 8.
    for (const auto& c : {Case{"QUORVANE_TURN_STREAM_RMS_MIC", "abc", 0.02f},
                          Case{"QUORVANE_TURN_STREAM_RMS_MIC", " 0.05 ", 0.05f},
                          Case{"QUORVANE_TURN_STREAM_RMS_MIC", "", 0.02f},
                          Case{"QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS", "60", 24.0},
                          Case{"QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS", "x", 24.0},
                          Case{"QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS", " 8 ", 8.0},
                          Case{"QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS", "45", 45.0},
                          Case{"QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS", "7.9", 24.0}}) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        SwitchesEnv env(std::vector<std::pair<const char*, const char*>>{{c.var, c.value}});
        EXPECT_DOUBLE_EQ(read(read_startup_switches(), c.var), c.want);
    }
}

TEST(StartupSwitches, NamedChoicesAndTextsAreReadByTheirOwnRules) {
    {
        // Most of these values carry spaces or mixed case, so that the checks show which settings
        // are trimmed and which keep their text untouched.
        SwitchesEnv env({{"QUORVANE_WHISPER_SEG_VARIANT", " A_Tight "}, {"QUORVANE_BOUNDARY_SNAP", "on_no_dedup"},
                         {"QUORVANE_EMB_FUSION", "ecapa"}, {"QUORVANE_LLM_RECORDING_NICE", " 5 "},
                         {"QUORVANE_VOICE_QUALITY_GATE", " 0.4 "}, {"QUORVANE_VQ_POOL_K", " 2.5 "},
                         {"QUORVANE_WHISPER_MODEL", " distil-large-v3.5 "}, {"QEL_LLAMA_SERVER_PATH", " /opt/ls "}});
        const auto s = read_startup_switches();
        EXPECT_EQ(s.transcription.decode.variant, transcription::SegVariant::ATight);
        EXPECT_EQ(s.speaker.boundary_snap, speaker::BoundarySnapMode::OnNoDedup);
        EXPECT_EQ(s.repass.emb_fusion, repass::FusionMode::ecapa_only);
        EXPECT_EQ(s.llm.recording_nice, "5");
        // There is no separate on switch for the gate: supplying a number, here 0.4, both enables
        // it and sets its threshold.
        EXPECT_TRUE(s.diarization.voice_quality.gate_enabled);
        EXPECT_FLOAT_EQ(s.diarization.voice_quality.gate_threshold, 0.4f);
        EXPECT_FLOAT_EQ(s.diarization.voice_quality.pool_k, 2.5f);
        // The model name and the server path keep their spaces, while the nice value above is
        // trimmed to "5".
        EXPECT_EQ(s.session.whisper_model, " distil-large-v3.5 ");
        EXPECT_EQ(s.llm.llama_server_path, " /opt/ls ");
    }
    {
        // Starts from a clean set again, as the block above has ended. An empty nice value counts
        // as not given and falls back to "10", and the variant's name is also matched in capitals.
        SwitchesEnv env({{"QUORVANE_WHISPER_SEG_VARIANT", "C_TOKEN_SPLIT"}, {"QUORVANE_LLM_RECORDING_NICE", ""}});
        const auto s = read_startup_switches();
        EXPECT_EQ(s.transcription.decode.variant, transcription::SegVariant::CTokenSplit);
        EXPECT_EQ(s.llm.recording_nice, "10");
    }
}

TEST(StartupSwitches, OutsideSettingsKeepTheirOwnRules) {
    {
        // Both service addresses are set here to show which wins: VITE_QEL_API_BASE goes before
        // QEL_API_BASE, which is used only in the second block, where the first is unset.
        SwitchesEnv env({{"VITE_QEL_API_BASE", "https://page.example/"}, {"QEL_API_BASE", "https://core.example"},
                         {"QEL_UPDATE_ENDPOINT", " https://updates.test/x "}, {"QEL_PATH_CHOOSER", " /bin/chooser "},
                         {"QUORVANE_DEV_URL", "http://127.0.0.1:5173/"},
                         {"QEL_GOOGLE_AUTH_HOST", " https://auth.test "},
                         {"MICROSOFT_CLIENT_ID", ""}, {"GOOGLE_CLIENT_ID", " id "}});
        // Copies the one record out, so it stays valid after the temporary StartupSwitches is
        // gone.
        const auto o = read_startup_switches().outside;
        EXPECT_EQ(o.account_service_base, "https://page.example/");
        // Trimming differs from setting to setting: the update endpoint and the Google client id
        // keep their spaces, while the path chooser and the sign-in host lose them.
        EXPECT_EQ(o.update_endpoint, " https://updates.test/x ");
        EXPECT_EQ(o.path_chooser, "/bin/chooser");
        EXPECT_EQ(o.dev_url, "http://127.0.0.1:5173/");
        EXPECT_EQ(o.calendar.google_auth_host, "https://auth.test");
        // Set but empty is kept as an empty text. An optional without a value would not compare
        // equal to "", so this also shows that the setting is present.
        EXPECT_EQ(o.calendar.microsoft_client_id, "");
        EXPECT_EQ(o.calendar.google_client_id, " id ");
    }
    {
        // The slash ends the \xff escape; a letter from a to f or a digit in its place would be
        // taken as part of the number.
        SwitchesEnv env({{"QEL_API_BASE", "https://core.example"}, {"QUORVANE_DEV_URL", "http://\xff/"}});
        const auto o = read_startup_switches().outside;
        EXPECT_EQ(o.account_service_base, "https://core.example");
        EXPECT_FALSE(o.dev_url) << "text that is not UTF-8 counts as unset";
    }
}

TEST(StartupSwitches, InstallSetsEveryLibrarysRecord) {
    // Each value differs from that record's default, so a library that install_library_switches
    // leaves out still shows its default and fails: thread_qos starts true and must become false,
    // and recording_nice goes from "10" to "7".
    SwitchesEnv env({{"QUORVANE_QOS", "0"}, {"QUORVANE_TOKEN_MATRIX_HEAVY", "1"}, {"QUORVANE_TDRZ", "1"},
                     {"QUORVANE_LLM_RECORDING_NICE", "7"}, {"QUORVANE_LIVE_SPANS", "0"},
                     {"QUORVANE_BOUNDARY_SNAP", "1"},
                     {"QUORVANE_EMB_FUSION", "ecapa"}, {"GOOGLE_CLIENT_ID", "g"},
                     {"QEL_UPDATE_ENDPOINT", "https://updates.test/x"}});
    // Each record is put at its defaults for the length of the test, so values left by an earlier
    // test can't make a check pass, and the ones installed here don't stay behind for later tests.
    test::ScopedSwitches<CoreSwitches> core{CoreSwitches{}};
    test::ScopedSwitches<audio::AudioSwitches> audio{audio::AudioSwitches{}};
    test::ScopedSwitches<transcription::TranscriptionSwitches> transcription{transcription::TranscriptionSwitches{}};
    test::ScopedSwitches<llm::LlmSwitches> llm{llm::LlmSwitches{}};
    test::ScopedSwitches<diarization::DiarizationSwitches> diarization{diarization::DiarizationSwitches{}};
    test::ScopedSwitches<speaker::SpeakerSwitches> speaker{speaker::SpeakerSwitches{}};
    test::ScopedSwitches<repass::RepassSwitches> repass{repass::RepassSwitches{}};
    // The variable may share its name with the namespace: a name in front of :: is looked up among
    // namespaces and types only, so shell:: still means the namespace.
    test::ScopedSwitches<shell::ShellSwitches> shell{shell::ShellSwitches{}};
    test::ScopedSwitches<integrations::CalendarSwitches> calendar{integrations::CalendarSwitches{}};
    // Must come after the scoped records above, which would otherwise put the defaults back over
    // the installed values.
    install_library_switches(read_startup_switches());
    EXPECT_FALSE(switches<CoreSwitches>().thread_qos);
    EXPECT_TRUE(switches<audio::AudioSwitches>().token_matrix_heavy);
    EXPECT_TRUE(switches<transcription::TranscriptionSwitches>().decode.tdrz);
    EXPECT_EQ(switches<llm::LlmSwitches>().recording_nice, "7");
    EXPECT_FALSE(switches<diarization::DiarizationSwitches>().live_spans);
    // "1" selects On, while "on_no_dedup" in the earlier test selects OnNoDedup; the default is
    // Off.
    EXPECT_EQ(switches<speaker::SpeakerSwitches>().boundary_snap, speaker::BoundarySnapMode::On);
    EXPECT_EQ(switches<repass::RepassSwitches>().emb_fusion, repass::FusionMode::ecapa_only);
    EXPECT_EQ(switches<integrations::CalendarSwitches>().google_client_id, "g");
    EXPECT_EQ(switches<shell::ShellSwitches>().update_endpoint, "https://updates.test/x");
}

}  // namespace
}  // namespace qv::main
