// The account secret store against a real keyring (gnome-keyring on the test service's private
// bus) and a real credentials file in a fresh folder: what each operation returns and leaves in
// the file and in the keyring, checked with secret-tool as an outside reader. The last suite
// runs in a process of its own whose session bus does not exist.
#include "integrations/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/process.h"
#include "support/keyring.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/service_check.h"

namespace qv::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = "device-token";

// What secret-tool (libsecret's own command-line reader) finds for the name; nullopt for none.
std::optional<std::string> secret_tool_lookup(const std::string& name) {
    auto out = run_process({.argv = {"secret-tool", "lookup", "service", "com.quorvane.listener", "account", name}},
                           {}, 10s);
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
}

struct SecretStoreTest : ::testing::Test {
    test::TempDir dir{"secrets"};
    test::ScopedHome home{dir.path()};
    test::LogCapture log{true};
    std::vector<std::string> secrets_in_play;

    void SetUp() override {
        QV_NEEDS_SERVICE(test::keyring_service_missing());
        for (auto name : {kName, "account-email", "other"}) ASSERT_TRUE(delete_listener_secret(name));
    }
    void TearDown() override {
        for (const auto& line : log.lines())
            for (const auto& secret : secrets_in_play) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    fs::path file() const { return *credentials_path(); }
    void write_file(const std::string& text) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }
    std::optional<std::string> file_text() const {
        if (!fs::exists(file())) return std::nullopt;
        return *read_file(file());
    }
};

enum class Op { Read, Store, Delete };

struct StoreCase {
    const char* name;
    std::optional<std::string> file_before;      // raw text; nullopt: no file
    std::optional<std::string> keyring_before;   // stored through the store before the file is written
    Op op;
    std::string want;                           // a read's value, "<none>", or "ok"
    std::optional<std::string> file_after;      // JSON compared as JSON, anything else as text
    std::optional<std::string> keyring_after;
};

struct SecretStoreTable : SecretStoreTest, ::testing::WithParamInterface<StoreCase> {};

TEST_P(SecretStoreTable, ReturnsAndLeavesBehind) {
    const auto& c = GetParam();
    if (c.keyring_before) {
        ASSERT_TRUE(store_listener_secret(kName, *c.keyring_before));
    }
    if (c.file_before) write_file(*c.file_before);

    std::string got;
    switch (c.op) {
        case Op::Read: {
            auto value = read_listener_secret(kName);
            ASSERT_TRUE(value) << value.error().message();
            got = value->value_or("<none>");
            break;
        }
        case Op::Store: {
            auto stored = store_listener_secret(kName, "stored-now");
            got = stored ? "ok" : stored.error().message();
            break;
        }
        case Op::Delete: {
            auto deleted = delete_listener_secret(kName);
            got = deleted ? "ok" : deleted.error().message();
            break;
        }
    }
    EXPECT_EQ(got, c.want);
    auto after = file_text();
    ASSERT_EQ(after.has_value(), c.file_after.has_value()) << after.value_or("<no file>");
    if (after) {
        auto want_json = nlohmann::json::parse(*c.file_after, nullptr, false);
        if (want_json.is_discarded() || !want_json.is_object()) EXPECT_EQ(*after, *c.file_after);
        else EXPECT_EQ(nlohmann::json::parse(*after), want_json);
    }
    EXPECT_EQ(secret_tool_lookup(kName), c.keyring_after);
}

INSTANTIATE_TEST_SUITE_P(
    SecretStore, SecretStoreTable,
    ::testing::Values(
        StoreCase{"never_stored", std::nullopt, std::nullopt, Op::Read, "<none>", std::nullopt, std::nullopt},
        StoreCase{"empty_value_reads_as_none", std::nullopt, "", Op::Read, "<none>", std::nullopt, ""},
        // A value in clear wins once and moves into the keyring; the file keeps the other names.
        StoreCase{"file_value_moves_into_the_keyring", R"({"device-token":"from-file","other":"x"})",
                  "from-keyring", Op::Read, "from-file", R"({"other":"x"})", "from-file"},
        StoreCase{"file_empty_value_is_passed_over", R"({"device-token":""})", "from-keyring", Op::Read,
                  "from-keyring", R"({"device-token":""})", "from-keyring"},
        StoreCase{"store_takes_the_name_out_of_the_file", R"({"device-token":"old","other":"x"})", std::nullopt,
                  Op::Store, "ok", R"({"other":"x"})", "stored-now"},
        StoreCase{"delete_held_nowhere", std::nullopt, std::nullopt, Op::Delete, "ok", std::nullopt, std::nullopt},
        StoreCase{"delete_file_only_keeps_the_others", R"({"device-token":"t","account-email":"e"})",
                  std::nullopt, Op::Delete, "ok", R"({"account-email":"e"})", std::nullopt},
        StoreCase{"delete_both_places", R"({"device-token":"t"})", "k", Op::Delete, "ok", "{}", std::nullopt},
        // A file that is not an object of texts counts as empty everywhere and is left alone.
        StoreCase{"broken_file_read", "not json {", "k", Op::Read, "k", "not json {", "k"},
        StoreCase{"broken_file_store", R"({"device-token":"t")", std::nullopt, Op::Store, "ok",
                  R"({"device-token":"t")", "stored-now"},
        StoreCase{"broken_file_delete", "[\"device-token\"]", "k", Op::Delete, "ok", "[\"device-token\"]",
                  std::nullopt},
        StoreCase{"non_text_member_read", R"({"device-token":"t","n":1})", std::nullopt, Op::Read, "<none>",
                  R"({"device-token":"t","n":1})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Every regular file under the folder whose bytes contain `secret`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& secret) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (auto text = read_file(entry.path()); text && text->find(secret) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

TEST_F(SecretStoreTest, TheTokenIsInTheKeyringAndInNoFile) {
    const std::string token = "tok-" + std::to_string(::getpid()) + "-kept-in-keyring";
    const std::string moved = "tok-" + std::to_string(::getpid()) + "-left-in-clear";
    secrets_in_play = {token, moved};
    ASSERT_TRUE(store_listener_secret(kName, token));
    EXPECT_EQ(secret_tool_lookup(kName), token);
    auto back = read_listener_secret(kName);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, token);

    write_file(nlohmann::json({{"account-email", moved}}).dump());
    back = read_listener_secret("account-email");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, moved);
    EXPECT_EQ(secret_tool_lookup("account-email"), moved);
    EXPECT_TRUE(log.contains("[auth] Moved account-email from the credentials file into the keyring"));
    for (const auto& secret : {token, moved}) EXPECT_EQ(files_holding(dir.path(), secret), std::vector<fs::path>{});
}

TEST_F(SecretStoreTest, AFailedRewriteIsReportedAfterTheKeyringChanged) {
    ASSERT_TRUE(store_listener_secret(kName, "signed-in"));
    write_file(R"({"device-token":"in-clear"})");
    // The rewrite's temporary file cannot be opened while a folder sits at its name.
    fs::create_directory(file().string() + ".tmp");

    auto stored = store_listener_secret(kName, "stored-now");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "Write tmp: Is a directory");
    EXPECT_EQ(secret_tool_lookup(kName), "stored-now");

    // Sign-out: the keyring entry goes although the file keeps the name.
    auto deleted = delete_listener_secret(kName);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "Write tmp: Is a directory");
    EXPECT_EQ(secret_tool_lookup(kName), std::nullopt);
    EXPECT_EQ(file_text(), R"({"device-token":"in-clear"})");
}

TEST_F(SecretStoreTest, RewritesRunOneAtATimeAndKeepTheFilePrivate) {
    nlohmann::json names;
    for (int i = 0; i < 12; ++i) names["name-" + std::to_string(i)] = "v";
    write_file(names.dump());
    // A temporary file a crash left behind, readable by others.
    { std::ofstream(file().string() + ".tmp") << "stale"; }
    fs::permissions(file().string() + ".tmp", fs::perms(0644));

    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(delete_listener_secret("name-" + std::to_string(i))); });
    threads.clear();
    EXPECT_EQ(file_text(), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

// Run by CTest with DBUS_SESSION_BUS_ADDRESS naming a socket that does not exist.
struct SecretStoreWithoutSessionBus : ::testing::Test {
    test::TempDir dir{"secrets-nobus"};
    test::ScopedHome home{dir.path()};
    test::LogCapture log{true};

    void SetUp() override {
        if (read_listener_secret("qv-test-probe"))
            GTEST_SKIP() << "a session bus is reachable; integrations_secret_store_without_session_bus runs these";
    }
};

TEST_F(SecretStoreWithoutSessionBus, ReadAndStoreFailDeleteSucceeds) {
    auto value = read_listener_secret(kName);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message().starts_with("Keyring error: ")) << value.error().message();
    auto stored = store_listener_secret(kName, "t");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("Keyring error: ")) << stored.error().message();
    EXPECT_TRUE(delete_listener_secret(kName));
}

TEST_F(SecretStoreWithoutSessionBus, AValueInTheFileIsStillFoundAndStaysThere) {
    fs::create_directories(credentials_path()->parent_path());
    std::ofstream(*credentials_path()) << R"({"device-token":"in-clear"})";
    auto value = read_listener_secret(kName);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, "in-clear");
    EXPECT_EQ(read_credentials_map(), (std::map<std::string, std::string>{{kName, "in-clear"}}));
    // A store fails before the file is touched.
    EXPECT_FALSE(store_listener_secret(kName, "new"));
    EXPECT_EQ(read_credentials_map(), (std::map<std::string, std::string>{{kName, "in-clear"}}));
}

}  // namespace
}  // namespace qv::integrations
