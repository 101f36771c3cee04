// The updater: reading df's answer (canned and real), the check address, the status record,
// version precedence, what keeps an updater from being built, and the real updater against a
// scripted update service: the check it sends and reads, the download, verification and install.
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "shell/shell_switches.h"
#include "shell/update_install.h"
#include "support/fake_llm_server.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

namespace qv::shell {
namespace {

// The trailing newline belongs to the constant: a row appended to it becomes the second line, and
// the constant alone is an answer with no row at all.
constexpr const char* kDfHeader = "Filesystem     1M-blocks  Used Available Use% Mounted on\n";

// One canned run of df: its exit code, what it printed, and the number to read from it. A want of
// nullopt means that no figure may come back, not even 0.
struct DfCase {
    const char* name;
    int exit_code;
    std::string out;
    std::optional<std::uint64_t> want;
};

class DfAnswer : public ::testing::TestWithParam<DfCase> {};

// Exit code and text go in together, and the two optionals are compared whole, so a wrong number
// and a missing one both fail.
TEST_P(DfAnswer, FourthFieldOfTheSecondLine) {
    const auto& c = GetParam();
    EXPECT_EQ(free_space_from_df(ExitStatus{.code = c.exit_code}, c.out), c.want);
}

// Fields are split at runs of blanks or tabs: "/dev/sda1 1000 10 990 1% /" gives 990, the fourth,
// and since used and available differ there, that row shows which column is read. A field must be
// a number as a whole, so "5e2" gives nothing instead of 5. The "failed" row has the same text as
// "six_fields" and differs only in exit code 1, which alone is enough to discard the answer.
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
    // A folder that does not exist gives an empty result, not a zero, so a caller can tell
    // "unknown" from "full".
    EXPECT_FALSE(get_free_space_mb(dir.path() / "missing"));
}

// The switch has three states: unset, set to an empty string, and set to text. Only unset falls
// back to the configured base address. The inner blocks end each override before the next one
// begins.
TEST(Updater, EndpointFromTheSwitchEvenEmptyElseTheTemplate) {
    {
        test::ScopedSwitches empty(&ShellSwitches::update_endpoint, "");
        EXPECT_EQ(updater_endpoint(), "");
    }
    {
        test::ScopedSwitches set(&ShellSwitches::update_endpoint, " https://updates.test/x ");
        // The spaces around the address come back too: the switch's value is handed on as it
        // stands, without trimming.
        EXPECT_EQ(updater_endpoint(), " https://updates.test/x ");
    }
    test::ScopedSwitches unset(&ShellSwitches::update_endpoint, std::nullopt);
    // The double-brace placeholders are still unfilled at this point. They get their values when a
    // check is sent, as the service test further down sees in the request's target.
    EXPECT_EQ(updater_endpoint(), app_config().updater.base_url +
                                      "/api/qel/releases/check?format=json&target={{target}}&arch={{arch}}"
                                      "&current_version={{current_version}}");
}

// The records are compared as text, so the order status, version, error is part of what is held,
// which a comparison of parsed JSON would not notice.
TEST(Updater, StatusRecordKeepsItsThreeKeysInOrder) {
    // Absent values are written as null; the keys are not left out.
    EXPECT_EQ(update_status_json({"UpToDate", std::nullopt, std::nullopt}),
              R"({"status":"UpToDate","version":null,"error":null})");
    EXPECT_EQ(update_status_json({"Failed", "1.2.3", "Download failed: \"x\""}),
              R"({"status":"Failed","version":"1.2.3","error":"Download failed: \"x\""})");
}

// The wanted sign of a against b: 1 when a is newer, -1 when older, 0 when equal in precedence,
// and nullopt when the pair cannot be compared because a is not a semantic version.
struct VersionCase {
    const char* a;
    const char* b;
    std::optional<int> want;
};

TEST(Updater, SemanticVersionPrecedence) {
    // Number parts compare as numbers: 1.10.0 is above 1.9.99 because 10 > 9, and beta.2 is below
    // beta.11. A pre-release sorts below its release, a numeric identifier below a textual one
    // (alpha.1 < alpha.beta), and build metadata does not count. The last major number, about
    // 1e20, is larger than 64 bits can hold and is refused, not wrapped. Refusing "1.2.3/../x"
    // matters because the version becomes part of the package's file name.
    for (const auto& c : std::vector<VersionCase>{
             {"1.2.3", "1.2.3", 0},
             {"1.2.4", "1.2.3", 1},
             {"0.1.12", "0.1.9", 1},
             {"1.10.0", "1.9.99", 1},
             {"2.0.0", "10.0.0", -1},
             {"1.0.0-alpha", "1.0.0", -1},
             {"1.0.0-alpha", "1.0.0-alpha.1", -1},
             {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
             {"1.0.0-beta.2", "1.0.0-beta.11", -1},
             {"1.0.0-rc.1", "1.0.0-beta.11", 1},
             {"1.0.0+build.5", "1.0.0+build.7", 0},
             {"1.2", "1.2.0", std::nullopt},
             {"01.2.3", "1.2.3", std::nullopt},
             {"1.2.3-", "1.2.3", std::nullopt},
             {"1.2.3-a..b", "1.2.3", std::nullopt},
             {"1.2.3-01", "1.2.3", std::nullopt},
             {"v1.2.3", "1.2.3", std::nullopt},
             {"1.2.3/../x", "1.2.3", std::nullopt},
             {"99999999999999999999.0.0", "1.0.0", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.want);
        // Swapping the sides must flip the sign, so 1 becomes -1 and 0 stays 0. Pairs without an
        // order are left out, since there is no value to negate.
        if (c.want) {
            EXPECT_EQ(compare_versions(c.b, c.a), -*c.want);
        }
    }
}

// Settings and request headers for one build that must fail, with the full text of the expected
// error.
struct BuildCase {
    const char* name;
    UpdaterSettings settings;
    HttpHeaders headers;
    std::string error;
};

class UpdaterBuild : public ::testing::TestWithParam<BuildCase> {};

// Nothing unsigned is ever installed: without a usable key there is no updater.
TEST_P(UpdaterBuild, RefusesWhatCannotWorkOrWouldLeakTheToken) {
    // The refusal comes from building alone, before any check is asked for, so no service is
    // needed here.
    auto built = build_updater(GetParam().settings, {.headers = GetParam().headers});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), GetParam().error);
}

// The key is generated on the first call and kept, so the cases that need a usable key share one
// and each of them fails for its own reason, not for the key.
std::string updater_test_key() {
    static const std::string key = test::MinisignTestKey::generate().setting();
    return key;
}

// Each row lacks or spoils one thing and keeps the rest usable, so the message shows which rule
// refused it. Plain http is refused for u.test, while the fixture below relies on it being
// accepted for loopback. The wording for "not a url" is taken from check_url, so the test follows
// that function's text. The header error names the header but does not repeat its value, which
// keeps the token out of the message.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterBuild,
    ::testing::Values(
        BuildCase{"no_key", {.base_url = "https://u.test", .endpoints = {"https://u.test/m"}}, {},
                  "no update-signing public key in this build"},
        BuildCase{"no_service", {.pubkey = updater_test_key()}, {}, "no update service in this build"},
        BuildCase{"key_not_minisign", {.endpoints = {"https://u.test/m"}, .pubkey = "a2V5"}, {},
                  "update-signing public key: invalid public key: expected a comment line and a key line"},
        BuildCase{"plain_http_off_this_machine", {.endpoints = {"http://u.test/m"}, .pubkey = updater_test_key()}, {},
                  "invalid updater endpoint: not https"},
        BuildCase{"not_a_url", {.endpoints = {"not a url"}, .pubkey = updater_test_key()}, {},
                  "invalid updater endpoint: " + check_url("not a url").error().message()},
        BuildCase{"header_line_break", {.endpoints = {"https://u.test/m"}, .pubkey = updater_test_key()},
                  {{"Authorization", "Bearer a\nb"}},
                  "invalid header Authorization: control character in header value"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real updater against a scripted update service on loopback, installing into a program
// folder of the test's own.
struct UpdaterService : ::testing::Test {
    // This has to stay above app, which is built from it: members are initialised in the order
    // they are declared and destroyed in reverse, so the folder also outlives what uses it.
    test::TempDir dir{"updater"};
    test::MinisignTestKey key = test::MinisignTestKey::generate();
    test::FakeLlmServer service;
    std::filesystem::path app = dir / "app";
    // The contents say v1.2.3 whatever version a manifest offers, so tests can pair this package
    // with any number or signature.
    std::string package = test::tar_gz(test::program_entries("v1.2.3"));

    // The installed program starts out as "old", which lets a test tell an untouched folder from
    // an updated one.
    void SetUp() override { test::make_install_folder(app, "old"); }
    // The updater under test runs as version 1.0.0, the number that every offered version is
    // measured against.
    std::unique_ptr<Updater> updater(HttpHeaders headers = {}) {
        // The service's address is known only once it runs, so the endpoint is put together here
        // and not in a constant.
        const std::string endpoint =
            service.url() + "/m?current_version={{current_version}}&target={{target}}&arch={{arch}}";
        auto built = build_updater({.endpoints = {endpoint}, .pubkey = key.setting()},
                                   {.headers = std::move(headers),
                                    .current_version = "1.0.0",
                                    .program_dir = app,
                                    .cache_dir = dir / "cache"});
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is
        // recorded here and the caller gets a null pointer.
        EXPECT_TRUE(built) << built.error().message();
        return built ? std::move(*built) : nullptr;
    }
    // The honest manifest: the signature covers the package and names the same version that the
    // manifest offers.
    std::string manifest(std::string_view version, std::string url = {}) {
        return manifest_signed(version, key.sign_release(package, version), std::move(url));
    }
    // Takes the signature as given, so that the offered version and the signed one can disagree.
    // An empty url means the package on the scripted service.
    std::string manifest_signed(std::string_view version, std::string signature, std::string url = {}) {
        return nlohmann::json{{"version", version},
                              {"url", url.empty() ? service.url() + "/pkg.tar.gz" : url},
                              {"signature", std::move(signature)}}
            .dump();
    }
};

TEST_F(UpdaterService, ChecksWithThePlatformFilledInAndReadsTheAnswer) {
    // Replies are handed out in the order they are pushed, one for each check below; moving one
    // shifts the meaning of all that follow.
    service.push({.body = manifest("1.2.3")});
    service.push({.status = 204});
    service.push({.body = manifest("1.0.0")});
    service.push({.body = manifest("0.9.0")});
    service.push({.body = manifest("1.1.0-rc.1")});
    auto u = updater({{"Authorization", "Bearer tok"}});
    ASSERT_TRUE(u);
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is something newer. "No update" is therefore a success holding nothing.
    auto found = u->check();
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.2.3");
    EXPECT_EQ((*found)->package_url, service.url() + "/pkg.tar.gz");
    // The labels follow the pushes: the 204, then 1.0.0 (the running version), then 0.9.0.
    for (const char* nothing : {"204", "same", "older"}) {
        SCOPED_TRACE(nothing);
        auto none = u->check();
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_FALSE(*none);
    }
    // A pre-release is offered when it ranks above the running version: 1.1.0-rc.1 is below 1.1.0
    // but above 1.0.0.
    auto pre = u->check();
    ASSERT_TRUE(pre && *pre);
    EXPECT_EQ((*pre)->version, "1.1.0-rc.1");

    const auto sent = service.requests();
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/m?current_version=1.0.0&target=linux&arch=" + std::string(update_arch()));
    EXPECT_EQ(sent[0].headers.find("Authorization")->second, "Bearer tok");
}

TEST_F(UpdaterService, UnreadableAnswersAreCheckErrors) {
    struct Answer {
        test::FakeReply reply;
        std::string error;
    };
    // The expected texts are beginnings only, because the JSON parser's own words follow "invalid
    // update manifest: ". The last body is 2 << 20 = 2097152 spaces, twice the limit of 1048576,
    // so it fails on size before its content matters.
    for (auto& [reply, error] : std::vector<Answer>{
             {{.status = 500, .body = "down"}, "update service answered HTTP 500"},
             {{.body = "not json"}, "invalid update manifest: "},
             {{.body = "[1]"}, "invalid update manifest: not a JSON object"},
             {{.body = R"({"version":"1.2.3","url":"https://u.test/p"})"},
              "invalid update manifest: no \"signature\" text"},
             {{.body = R"({"version":"latest","url":"https://u.test/p","signature":"s"})"},
              "invalid update manifest: version \"latest\" is not a semantic version"},
             {{.body = std::string(2 << 20, ' ')}, "reply larger than 1048576 bytes"}}) {
        SCOPED_TRACE(error);
        service.push(reply);
        // Every answer gets a fresh updater, so nothing can carry over from the one before.
        auto r = updater()->check();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
    }
}

TEST_F(UpdaterService, DownloadsPrivatelyVerifiesAndInstalls) {
    // The first reply answers the check, the second the download; the package is sent as raw
    // bytes.
    service.push({.body = manifest("1.2.3")});
    service.push({.body = package});
    auto u = updater({{"Authorization", "Bearer tok"}});
    auto found = u->check();
    ASSERT_TRUE(found && *found);
    const auto archive = dir / "cache" / "qel-update-1.2.3.tar.gz";
    int downloaded = 0;
    // The callback runs between download and unpacking, the one moment when a test can look at the
    // archive on disk.
    auto installed = u->download_and_install(**found, [&] {
        ++downloaded;
        struct stat st {};
        // A failed ASSERT here leaves only the lambda, not the test. The count checked afterwards
        // shows that the callback ran, and ran once.
        ASSERT_EQ(::stat(archive.c_str(), &st), 0);
        // The mask drops the file type bits from the mode. What remains must be exactly 0600: read
        // and write for the owner, nothing for anyone else.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), package.size());
    });
    ASSERT_TRUE(installed) << installed.error().describe();
    EXPECT_EQ(downloaded, 1);
    // The folder began with "old", so finding v1.2.3 shows that the program file now comes from
    // the package.
    EXPECT_NE(read_file(app / "quorvane-listener").value_or("").find("v1.2.3"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(archive)) << "unpacked, the package goes";
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, "/pkg.tar.gz");
    // The configured headers go with the package request as well as with the check.
    EXPECT_EQ(sent[1].headers.find("Authorization")->second, "Bearer tok");
}

// The trusted comment is the signed text beside the signature, made of tab-separated "name:value"
// fields. It is the only part that varies between cases.
struct ReplayCase {
    const char* name;
    std::string trusted_comment;
    std::string error;
};

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class SignedVersion : public UpdaterService, public ::testing::WithParamInterface<ReplayCase> {};

// The manifest is unsigned: an old package, validly signed, offered under a new number.
TEST_P(SignedVersion, AnOlderOrUnnamedSignedVersionIsNotInstalled) {
    // The signature is genuine for these bytes, and 2.0.0 is above the running 1.0.0, so the check
    // accepts the offer. The mismatch can only be caught at install, when the signed version is
    // read.
    service.push({.body = manifest_signed("2.0.0", key.sign(package, GetParam().trusted_comment))});
    service.push({.body = package});
    auto u = updater();
    auto found = u->check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "2.0.0");
    auto r = u->download_and_install(**found, [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().error);
    EXPECT_EQ(read_file(app / "quorvane-listener").value_or(""), "old");
    // Without a ".previous" sibling there is no sign that the old folder was ever set aside.
    EXPECT_FALSE(std::filesystem::exists(update_sibling(app, ".previous")));
}

// The signed version must equal the offered one; being a valid version is not enough. 0.9.0 would
// be a downgrade, 1.0.0 a reinstall of the running version, and both are refused against 2.0.0. A
// missing or unreadable version is refused too, each with its own message.
INSTANTIATE_TEST_SUITE_P(
    Updater, SignedVersion,
    ::testing::Values(
        ReplayCase{"older", "timestamp:1700000000\tfile:update.tar.gz\tversion:0.9.0",
                   "the package is signed as version 0.9.0, not the offered 2.0.0"},
        ReplayCase{"running_one", "timestamp:1700000000\tversion:1.0.0",
                   "the package is signed as version 1.0.0, not the offered 2.0.0"},
        ReplayCase{"no_version", "timestamp:1700000000\tfile:update.tar.gz",
                   "the signature names no version (its trusted comment has no \"version:\" field)"},
        ReplayCase{"not_a_version", "version:latest", "the signed version \"latest\" is not a semantic version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterService, AProgramInASharedFolderChecksNothingAndInstallsNothing) {
    // One file that is not the program's own is enough to make the folder count as shared.
    ASSERT_TRUE(write_file_atomic(app / "ls", "another program", 0755));
    auto u = updater();
    auto own = u->installable();
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message(), "The program is managed by the system: " + app.string() +
                                         " is not an install folder of its own (it also holds ls), so the system's "
                                         "package manager updates it");
    // The check still answers in a shared folder. Asking installable() first is up to the caller,
    // but download_and_install refuses by itself, so skipping that question cannot overwrite the
    // folder.
    service.push({.body = manifest("1.2.3")});
    service.push({.body = package});
    auto found = u->check();
    ASSERT_TRUE(found && *found);
    EXPECT_FALSE(u->download_and_install(**found, [] {}));
    EXPECT_EQ(read_file(app / "quorvane-listener").value_or(""), "old");
}

TEST_F(UpdaterService, APackageOffThisMachineOverPlainHttpIsNotFetched) {
    // Version and signature are in order here; the address is the one thing wrong.
    service.push({.body = manifest("1.2.3", "http://updates.example/pkg.tar.gz")});
    auto u = updater();
    auto found = u->check();
    // The check passes the address on unjudged; it is refused when the download is asked for.
    ASSERT_TRUE(found && *found);
    auto r = u->download_and_install(**found, [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid package address: not https");
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(read_file(app / "quorvane-listener").value_or(""), "old");
}

}  // namespace
}  // namespace qv::shell
