// The updater's small parts: reading df's answer (canned and real), the check address, the
// status record, and that no updater exists without a signing key.
#include "shell/updater.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::shell {
namespace {

constexpr const char* kDfHeader = "Filesystem     1M-blocks  Used Available Use% Mounted on\n";

struct DfCase {
    const char* name;
    int exit_code;
    std::string out;
    std::optional<std::uint64_t> want;
};

class DfAnswer : public ::testing::TestWithParam<DfCase> {};

TEST_P(DfAnswer, FourthFieldOfTheSecondLine) {
    const auto& c = GetParam();
    EXPECT_EQ(free_space_from_df(ExitStatus{.code = c.exit_code}, c.out), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Updater, DfAnswer,
    ::testing::Values(
        DfCase{"six_fields", 0, std::string(kDfHeader) + "/dev/sda1 1000 500 500 50% /\n", 500},
        DfCase{"plus_sign", 0, std::string(kDfHeader) + "/dev/sda1 1000 500 +500 50% /\n", 500},
        DfCase{"crlf_and_tabs", 0, "h\r\n/dev/sda1\t1000\t10\t990\t1%\t/\r\n", 990},
        DfCase{"one_line", 0, kDfHeader, std::nullopt},
        DfCase{"three_fields", 0, std::string(kDfHeader) + "/dev/sda1 1000 500\n", std::nullopt},
        DfCase{"not_a_number", 0, std::string(kDfHeader) + "/dev/sda1 1000 500 5e2 50% /\n", std::nullopt},
        DfCase{"negative", 0, std::string(kDfHeader) + "/dev/sda1 1000 500 -5 50% /\n", std::nullopt},
        DfCase{"failed", 1, std::string(kDfHeader) + "/dev/sda1 1000 500 500 50% /\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Updater, RealDfGivesTheFreeSpaceOfAFolder) {
    test::TempDir dir("df");
    auto mb = get_free_space_mb(dir.path());
    ASSERT_TRUE(mb);
    EXPECT_GT(*mb, 0u);
    EXPECT_FALSE(get_free_space_mb(dir.path() / "missing"));
}

TEST(Updater, EndpointFromTheEnvironmentEvenEmptyElseTheTemplate) {
    {
        test::ScopedEnv empty("QEL_UPDATE_ENDPOINT", "");
        EXPECT_EQ(updater_endpoint(), "");
    }
    {
        test::ScopedEnv set("QEL_UPDATE_ENDPOINT", " https://updates.test/x ");
        EXPECT_EQ(updater_endpoint(), " https://updates.test/x ");
    }
    test::ScopedEnv unset("QEL_UPDATE_ENDPOINT", nullptr);
    EXPECT_EQ(updater_endpoint(), app_config().updater.base_url +
                                      "/api/qel/releases/check?format=json&target={{target}}&arch={{arch}}"
                                      "&current_version={{current_version}}");
}

TEST(Updater, StatusRecordKeepsItsThreeKeysInOrder) {
    EXPECT_EQ(update_status_json({"UpToDate", std::nullopt, std::nullopt}),
              R"({"status":"UpToDate","version":null,"error":null})");
    EXPECT_EQ(update_status_json({"Failed", "1.2.3", "Download failed: \"x\""}),
              R"({"status":"Failed","version":"1.2.3","error":"Download failed: \"x\""})");
}

// Nothing unsigned is ever installed: without a key there is no updater.
TEST(Updater, NoUpdaterWithoutKeyOrService) {
    auto no_key = build_updater({.base_url = "https://u.test", .endpoints = {"https://u.test/m"}, .pubkey = ""});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "no update-signing public key in this build");
    auto no_service = build_updater({.base_url = "", .endpoints = {}, .pubkey = "a2V5"});
    ASSERT_FALSE(no_service);
    EXPECT_EQ(no_service.error().message(), "no update service in this build");
    EXPECT_FALSE(build_updater({.base_url = "https://u.test", .endpoints = {"https://u.test/m"}, .pubkey = "a2V5"}));
}

}  // namespace
}  // namespace qv::shell
