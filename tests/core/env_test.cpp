/*
 * Pins down how environment variables are read as switches and numbers, and when the Vulkan
 * drivers count as needless. The switch and number tests set one test variable through a scoped
 * override, while the Vulkan test passes in its own lookup and so doesn't depend on the machine's
 * environment.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr const char* kVar = "QV_TEST_SWITCH";

// One value and the answer each of the three switch readers must give for it.
struct SwitchCase {
    const char* value;   // nullptr: unset
    bool truthy;
    bool on_unless_off;             // fallback false
    bool on_unless_empty_or_off;    // fallback true
};

// Empty or blank is not the same as unset: unset gives the fallback in both last columns, while ""
// gives its opposite, true over false and false over true. "2" and "off" are neither truthy nor
// recognised as off.
TEST(Env, SwitchRulesTable) {
    const SwitchCase cases[] = {
        {nullptr, false, false, true},
        {"", false, true, false},
        {"   ", false, true, false},
        {"0", false, false, false},
        {" false ", false, false, false},
        {"FALSE", false, false, false},
        {"1", true, true, true},
        {" TRUE\n", true, true, true},
        {"yes", true, true, true},
        {"2", false, true, true},
        {"off", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<unset>");
        test::ScopedEnv env(kVar, c.value);
        EXPECT_EQ(env_truthy(kVar), c.truthy);
        EXPECT_EQ(env_on_unless_off(kVar, false), c.on_unless_off);
        EXPECT_EQ(env_on_unless_empty_or_off(kVar, true), c.on_unless_empty_or_off);
    }
}

// Spaces around a number and a leading sign are accepted, but trailing text as in "4x" makes the
// whole value absent instead of 4.
TEST(Env, NumbersAreWholeOrAbsent) {
    EXPECT_EQ(parse_int(" 42 "), 42);
    EXPECT_EQ(parse_int("+1"), 1);
    EXPECT_EQ(parse_int("-3"), -3);
    EXPECT_EQ(parse_int("4x"), std::nullopt);
    EXPECT_EQ(parse_int(""), std::nullopt);
    EXPECT_EQ(parse_double("0.25"), 0.25);
    EXPECT_EQ(parse_double("abc"), std::nullopt);
    test::ScopedEnv env(kVar, " 300 ");
    EXPECT_EQ(env_int(kVar), 300);
    EXPECT_EQ(env_trimmed(kVar), "300");
}

// The Vulkan drivers are skipped only where no hardware device can exist and nobody chose drivers.
TEST(Env, VulkanDriversAreSkippedOnlyWithoutARenderNodeOrAChoice) {
    struct Case {
        const char* name;
        bool render_node;
        const char* set;   // the one variable set, or none
        bool needless;
    };
    const Case cases[] = {
        {"no_render_node", false, nullptr, true},
        {"render_node", true, nullptr, false},
        {"software_device_asked_for", false, "GGML_VK_VISIBLE_DEVICES", false},
        {"drivers_listed", false, "VK_ICD_FILENAMES", false},
        {"drivers_selected", false, "VK_LOADER_DRIVERS_SELECT", false},
        {"drivers_disabled_already", false, "VK_LOADER_DRIVERS_DISABLE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the environment: it reports just the case's one variable as set, or none
        // when that is null.
        const auto is_set = [&](const char* name) { return c.set && std::string_view(name) == c.set; };
        EXPECT_EQ(vulkan_drivers_needless(c.render_node, is_set), c.needless);
    }
}

}  // namespace
}  // namespace qv
