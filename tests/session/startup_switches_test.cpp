// The start-up's environment switches: each variable's rule for unset, empty, off words and
// other values, and the coordinator mode's number parsing.
#include <gtest/gtest.h>

#include "session/startup_switches.h"
#include "support/temp_dir.h"

namespace qv::session {
namespace {

// SwitchesEnv clears these names before a case sets its own. A switch left out of the list would
// keep whatever value the calling shell gave it, and the tests of defaults would then depend on
// the machine. QUORVANE_SYSTEM_ROW_MAX_SECS is not listed because its own test sets or unsets it
// in every round.
constexpr const char* kSwitchNames[] = {
    "QUORVANE_FORCED_ALIGN",  "QUORVANE_WAVE11",        "QUORVANE_WAVE11_DRIVES",   "QUORVANE_CP_DETECTOR",
    "QUORVANE_CP_BATCH",      "QUORVANE_CP_FAITHFUL",   "QUORVANE_COOCCURRENCE_DETECTOR",
    "QUORVANE_PENDING_CLUSTER", "QUORVANE_PROV_BUFFER", "QUORVANE_LIVE_EMIT",       "QUORVANE_USE_COORDINATOR",
    "QUORVANE_TOKEN_DIAR",    "QUORVANE_SPLIT_ON_BOUNDARIES", "QUORVANE_CP_ATTRIB_OVERRIDE", "QUORVANE_TOKEN_MATRIX",
    "QUORVANE_CATEGORY_MERGE", "QUORVANE_BOUNDARY_SIDECAR", "QUORVANE_EM_MERGE_THRESH", "QUORVANE_TOKEN_EM_MERGE",
    "QUORVANE_CATEGORY_MIN",  "DIAR_DEBUG_LOG"};

// Every switch unset, then the case's own values.
struct SwitchesEnv {
    // Each override lasts as long as this struct. The guards sit on the heap, so a growing vector
    // moves only pointers and never a guard itself.
    std::vector<std::unique_ptr<test::ScopedEnv>> vars;
    explicit SwitchesEnv(std::vector<std::pair<const char*, const char*>> set) {
        // A null value means the variable is unset, which is a different state from an empty one:
        // the table further down has switches that read the two differently.
        for (const char* name : kSwitchNames) vars.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
        // This must follow the clearing loop. In the other order the loop would unset the values
        // the case has just asked for.
        for (auto [name, value] : set) vars.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
};

// Pins the defaults. The opt-out switches read true, while pending_cluster and boundary_sidecar
// need an explicit yes and read false, the coordinator mode is 0, and the three thresholds hold no
// value at all.
TEST(StartupSwitches, NothingSetTurnsAllButThePendingClusterOn) {
    SwitchesEnv env({});
    const auto s = read_startup_switches();
    EXPECT_TRUE(s.forced_align);
    EXPECT_TRUE(s.wave11);
    // The effective value combines wave11 with wave11_drives; with both unset it comes out true.
    EXPECT_TRUE(s.wave11_drives_effective());
    EXPECT_TRUE(s.cp_detector);
    EXPECT_TRUE(s.cp_batch);
    EXPECT_TRUE(s.cp_faithful);
    EXPECT_TRUE(s.cooccurrence_detector);
    EXPECT_FALSE(s.pending_cluster);
    EXPECT_TRUE(s.prov_buffer);
    EXPECT_TRUE(s.live_emit);
    EXPECT_EQ(s.coordinator_mode, 0);
    EXPECT_TRUE(s.token_diar);
    EXPECT_TRUE(s.split_on_boundaries);
    EXPECT_TRUE(s.cp_attrib_override);
    EXPECT_TRUE(s.token_matrix);
    EXPECT_TRUE(s.category_merge);
    EXPECT_FALSE(s.boundary_sidecar);
    // These are optionals, so false here means "no value given", not a threshold of zero.
    EXPECT_FALSE(s.em_merge_thresh);
    EXPECT_FALSE(s.token_em_merge);
    EXPECT_FALSE(s.category_min);
    EXPECT_EQ(s.diar_debug_log, "");
}

struct BoolCase {
    const char* name;
    const char* var;
    const char* value;   // nullptr: unset
    // A pointer to member lets one test body check any bool field: the row names the field and the
    // test reads it with .*.
    bool StartupSwitches::*field;
    bool want;
};

class StartupSwitch : public ::testing::TestWithParam<BoolCase> {};

// Runs once per row with every listed switch unset except the row's own, so a result can only come
// from that one variable.
TEST_P(StartupSwitch, FollowsItsRule) {
    const auto& c = GetParam();
    SwitchesEnv env({});
    // Declared after env so that the row's value lands on top of the cleared one. Locals are
    // destroyed in reverse, so this guard goes first and env last.
    test::ScopedEnv var(c.var, c.value);
    EXPECT_EQ(read_startup_switches().*c.field, c.want);
}

using S = StartupSwitches;
// Off words are "0" and "false", trimmed and in any case; "00" and "no" are other text and leave
// an opt-out switch on. Empty text differs by switch: wave11 and prov_buffer go off, while
// cp_detector, forced_align and live_emit stay on. Opt-in switches accept just "1" and "true", so
// "yes", "on" and "2" stay off. The byte \xff is not valid UTF-8 and gives prov_buffer its
// default, true, where empty text would give false. The row names become test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Env, StartupSwitch,
    ::testing::Values(
        BoolCase{"wave11_empty_is_off", "QUORVANE_WAVE11", "", &S::wave11, false},
        BoolCase{"wave11_spaces_is_off", "QUORVANE_WAVE11", "  ", &S::wave11, false},
        BoolCase{"wave11_False_is_off", "QUORVANE_WAVE11", " False ", &S::wave11, false},
        BoolCase{"wave11_other_is_on", "QUORVANE_WAVE11", "no", &S::wave11, true},
        BoolCase{"cp_detector_empty_is_on", "QUORVANE_CP_DETECTOR", "", &S::cp_detector, true},
        BoolCase{"cp_detector_0_is_off", "QUORVANE_CP_DETECTOR", "0", &S::cp_detector, false},
        BoolCase{"cp_detector_00_is_on", "QUORVANE_CP_DETECTOR", "00", &S::cp_detector, true},
        BoolCase{"cp_batch_FALSE_is_off", "QUORVANE_CP_BATCH", "FALSE", &S::cp_batch, false},
        BoolCase{"faithful_off", "QUORVANE_CP_FAITHFUL", "0", &S::cp_faithful, false},
        BoolCase{"cooccur_off", "QUORVANE_COOCCURRENCE_DETECTOR", "false", &S::cooccurrence_detector, false},
        BoolCase{"forced_align_empty_is_on", "QUORVANE_FORCED_ALIGN", "", &S::forced_align, true},
        BoolCase{"forced_align_off", "QUORVANE_FORCED_ALIGN", " 0\n", &S::forced_align, false},
        BoolCase{"prov_buffer_empty_is_off", "QUORVANE_PROV_BUFFER", "", &S::prov_buffer, false},
        BoolCase{"live_emit_empty_is_on", "QUORVANE_LIVE_EMIT", "", &S::live_emit, true},
        BoolCase{"live_emit_off", "QUORVANE_LIVE_EMIT", "false", &S::live_emit, false},
        BoolCase{"pending_1", "QUORVANE_PENDING_CLUSTER", "1", &S::pending_cluster, true},
        BoolCase{"pending_TRUE", "QUORVANE_PENDING_CLUSTER", "TRUE", &S::pending_cluster, true},
        BoolCase{"pending_trimmed", "QUORVANE_PENDING_CLUSTER", "  true \t", &S::pending_cluster, true},
        BoolCase{"pending_yes", "QUORVANE_PENDING_CLUSTER", "yes", &S::pending_cluster, false},
        BoolCase{"pending_2", "QUORVANE_PENDING_CLUSTER", "2", &S::pending_cluster, false},
        BoolCase{"pending_empty", "QUORVANE_PENDING_CLUSTER", "", &S::pending_cluster, false},
        BoolCase{"not_utf8_counts_as_unset", "QUORVANE_PROV_BUFFER", "\xff", &S::prov_buffer, true},
        BoolCase{"token_diar_false_is_off", "QUORVANE_TOKEN_DIAR", "false", &S::token_diar, false},
        BoolCase{"split_0_is_off", "QUORVANE_SPLIT_ON_BOUNDARIES", "0", &S::split_on_boundaries, false},
        BoolCase{"override_0_is_off", "QUORVANE_CP_ATTRIB_OVERRIDE", "0", &S::cp_attrib_override, false},
        BoolCase{"override_FALSE_trimmed_is_off", "QUORVANE_CP_ATTRIB_OVERRIDE", " FALSE ", &S::cp_attrib_override, false},
        BoolCase{"token_matrix_0_is_off", "QUORVANE_TOKEN_MATRIX", "0", &S::token_matrix, false},
        BoolCase{"category_merge_FALSE_is_off", "QUORVANE_CATEGORY_MERGE", "FALSE", &S::category_merge, false},
        BoolCase{"category_merge_no_is_on", "QUORVANE_CATEGORY_MERGE", "no", &S::category_merge, true},
        BoolCase{"sidecar_yes_is_off", "QUORVANE_BOUNDARY_SIDECAR", "yes", &S::boundary_sidecar, false},
        BoolCase{"sidecar_on_is_off", "QUORVANE_BOUNDARY_SIDECAR", "on", &S::boundary_sidecar, false},
        BoolCase{"sidecar_1", "QUORVANE_BOUNDARY_SIDECAR", "1", &S::boundary_sidecar, true},
        BoolCase{"sidecar_True_trimmed", "QUORVANE_BOUNDARY_SIDECAR", " True ", &S::boundary_sidecar, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupSwitches, DrivesFollowWave11WhenUnsetAndAreIgnoredWhileItIsOff) {
    struct Case {
        const char* wave11;
        const char* drives;
        bool want_drives_read, want_effective;
    };
    // Unset drives copy wave11: "0" gives false, "1" gives true. Set drives are read on their own,
    // so "0"/"1" reads true yet has no effect while wave11 is off. Empty drives read as off even
    // with wave11 on.
    for (const auto& c : {Case{"0", nullptr, false, false}, Case{"0", "1", true, false},
                          Case{"1", nullptr, true, true}, Case{"1", "", false, false}, Case{nullptr, "0", false, false}}) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.wave11 ? c.wave11 : "unset") + "/" + (c.drives ? c.drives : "unset"));
        SwitchesEnv env({});
        test::ScopedEnv w("QUORVANE_WAVE11", c.wave11);
        test::ScopedEnv d("QUORVANE_WAVE11_DRIVES", c.drives);
        const auto s = read_startup_switches();
        EXPECT_EQ(s.wave11_drives, c.want_drives_read);
        EXPECT_EQ(s.wave11_drives_effective(), c.want_effective);
    }
}

TEST(StartupSwitches, CoordinatorModeParsesASmallUnsignedNumber) {
    struct Case {
        const char* value;
        int want;
    };
    // Text is trimmed, may carry one plus sign and must otherwise be all digits, so "1x" and "++1"
    // give 0. Numbers up to 255 are accepted and capped at 2, so "7" and "255" both give 2; "256"
    // and "300" do not fit and fall back to 0 instead of the cap.
    for (const auto& c : {Case{"2", 2}, Case{"7", 2}, Case{"+1", 1}, Case{"300", 0}, Case{"-1", 0}, Case{"x", 0},
                          Case{"", 0}, Case{"+", 0}, Case{" 1 ", 1}, Case{"255", 2}, Case{"256", 0}, Case{"1x", 0},
                          Case{"++1", 0}, Case{nullptr, 0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        SwitchesEnv env({});
        test::ScopedEnv var("QUORVANE_USE_COORDINATOR", c.value);
        EXPECT_EQ(read_startup_switches().coordinator_mode, c.want);
    }
    // The labels are compared byte for byte, long dash included, so any rewording has to be made
    // here too.
    EXPECT_EQ(coordinator_mode_label(0), "OFF — existing pipeline");
    EXPECT_EQ(coordinator_mode_label(1), "Track A — session-end single-decode");
    EXPECT_EQ(coordinator_mode_label(2), "Track A + Track B — live turn-bounded");
}

TEST(StartupSwitches, ThresholdsAreNumbersOrUnset) {
    struct Case {
        const char* var;
        const char* value;
        std::optional<float> StartupSwitches::*field;
        std::optional<float> want;
    };
    // Unreadable or empty text gives no value, never 0. Values above 1 pass through unchanged, as
    // 1.5 and 3 show. The comparison is exact, so " 0.7 " must parse to the very float that 0.7f
    // is.
    for (const auto& c : {Case{"QUORVANE_TOKEN_EM_MERGE", "abc", &S::token_em_merge, std::nullopt},
                          Case{"QUORVANE_TOKEN_EM_MERGE", "1.5", &S::token_em_merge, 1.5f},
                          Case{"QUORVANE_TOKEN_EM_MERGE", " 0.7 ", &S::token_em_merge, 0.7f},
                          Case{"QUORVANE_EM_MERGE_THRESH", " 0.9 ", &S::em_merge_thresh, 0.9f},
                          Case{"QUORVANE_EM_MERGE_THRESH", "", &S::em_merge_thresh, std::nullopt},
                          Case{"QUORVANE_CATEGORY_MIN", "3", &S::category_min, 3.0f}}) {
        // Every row here has a value. A row with nullptr would need the null check used in the
        // other tests.
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        // Naming the vector type makes the nested braces read as a list holding one name and value
        // pair.
        SwitchesEnv env(std::vector<std::pair<const char*, const char*>>{{c.var, c.value}});
        EXPECT_EQ(read_startup_switches().*c.field, c.want);
    }
}

TEST(StartupSwitches, DiarizerDebugLogIsTakenAsGiven) {
    SwitchesEnv env(std::vector<std::pair<const char*, const char*>>{{"DIAR_DEBUG_LOG", " logs/d.jsonl"}});
    // The leading space survives: unlike the switches above, this path is not trimmed.
    EXPECT_EQ(read_startup_switches().diar_debug_log, " logs/d.jsonl");
}

TEST(StartupSwitches, SystemRowCapIsANumberFromTwoToThirty) {
    struct Case {
        const char* value;
        double cap;
    };
    // Both ends count, so 2 and 30 are accepted. A number outside the range falls back to the
    // default 10 and is not pulled to the nearest end: "45" gives 10, not 30. "nan" needs its own
    // row because comparisons with it are false, so a check for "below 2 or above 30" alone would
    // let it through.
    for (const Case c : {Case{nullptr, 10.0}, Case{"1", 10.0}, Case{"45", 10.0}, Case{"abc", 10.0}, Case{" 2 ", 2.0},
                         Case{"30", 30.0}, Case{"12.5", 12.5}, Case{"nan", 10.0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        test::ScopedEnv env("QUORVANE_SYSTEM_ROW_MAX_SECS", c.value);
        EXPECT_DOUBLE_EQ(read_startup_switches().system_row_max_secs, c.cap);
    }
}

}  // namespace
}  // namespace qv::session
