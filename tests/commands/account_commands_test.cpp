// The sign-in token and account identity commands as the page meets them: the real bridge and
// dispatcher, a real listener.db, and the real keyring of the test service (secret-tool reads
// it from outside). The last suite runs in a process of its own whose session bus does not
// exist. No log line may hold the token or an e-mail address.
#include "commands/account_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/runtime.h"
#include "db/database.h"
#include "db/local_scope.h"
#include "integrations/secret_store.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "memory/account_secrets.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/keyring.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/service_check.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "tok-4f1b9c-device";
constexpr const char* kNoAccount = "No local Qel account is active.";

struct AccountCommandsBase : ::testing::Test {
    test::TempDir dir{"accounts"};
    test::ScopedHome home{dir.path()};
    test::LogCapture log{true};
    std::optional<db::Database> database;
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 4}};
    std::unique_ptr<main::Dispatcher> dispatcher;
    std::unique_ptr<shell::Shell> shell;

    void start() {
        memory::install_account_secrets(std::make_shared<integrations::ListenerSecrets>());
        auto opened = db::Database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().describe();
        database.emplace(std::move(*opened));
        dispatcher = std::make_unique<main::Dispatcher>(runtime);
        dispatcher->install(commands::CommandServices().add(*database));
        auto started =
            shell::Shell::start({.headless = true, .ipc = dispatcher.get(), .print_line = [](const std::string&) {}});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        for (const char* label : {"main", "hud-bar"}) ASSERT_TRUE(shell->open_window({.label = label, .title = label}));
    }
    test::HttpReply call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                         const std::string& window = "main") {
        test::BridgeClient client(shell->bridge().port());
        return client.call(command, args.dump(), test::token_of(*shell->bridge().window_address(window)));
    }
    std::optional<std::string> active_scope() {
        auto scope = database->active_local_scope();
        EXPECT_TRUE(scope);
        return scope ? *scope : std::nullopt;
    }
};

std::string scope_of(std::string_view email) { return *db::local_scope_for_email(email); }

std::optional<std::string> secret_tool_lookup(const std::string& name) {
    auto out = run_process({.argv = {"secret-tool", "lookup", "service", "com.quorvane.listener", "account", name}},
                           {}, 10s);
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
}

struct AccountCommands : AccountCommandsBase {
    void SetUp() override {
        QV_NEEDS_SERVICE(test::keyring_service_missing());
        for (auto name : {"device-token", "account-email", "account-mode", "account-org-id", "account-org-name"})
            ASSERT_TRUE(integrations::delete_listener_secret(name));
        start();
    }
    void TearDown() override {
        const std::regex address(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)");
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_FALSE(std::regex_search(line, address)) << line;
        }
    }
    void sign_in(const nlohmann::json& identity) {
        ASSERT_EQ(call("activate_local_account", {{"email", identity["email"]}}).status, 200);
        ASSERT_EQ(call("store_auth_token", {{"token", kToken}}).body, "null");
        ASSERT_EQ(call("store_account_identity", identity).body, "null");
    }
};

const nlohmann::json kPersonal = {{"mode", "personal"}, {"email", " User@Example.COM "}};

struct TokenCase {
    const char* name;
    bool token;
    bool active;
    std::optional<std::string> stored_email;
    int status;
    std::string body;
    std::optional<std::string> scope_after;   // the address whose scope is active afterwards
};

struct GetAuthToken : AccountCommands, ::testing::WithParamInterface<TokenCase> {};

TEST_P(GetAuthToken, AnswersAndRepairsAMissingActiveAccount) {
    const auto& c = GetParam();
    if (c.token) {
        ASSERT_TRUE(integrations::store_listener_secret("device-token", kToken));
    }
    if (c.active) {
        ASSERT_TRUE(database->set_active_local_account("active@example.org"));
    }
    if (c.stored_email) {
        ASSERT_TRUE(integrations::store_listener_secret("account-email", *c.stored_email));
    }
    auto r = call("get_auth_token");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(active_scope(), c.scope_after ? std::optional(scope_of(*c.scope_after)) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    AccountCommands, GetAuthToken,
    ::testing::Values(
        TokenCase{"token_and_active_account", true, true, "stored@example.org", 200, "\"tok-4f1b9c-device\"",
                  "active@example.org"},
        TokenCase{"token_without_active_account_reactivates", true, false, "Stored@Example.org ", 200,
                  "\"tok-4f1b9c-device\"", "stored@example.org"},
        TokenCase{"token_with_blank_stored_email", true, false, "   ", 404, kNoAccount, std::nullopt},
        TokenCase{"token_without_stored_email", true, false, std::nullopt, 404, kNoAccount, std::nullopt},
        TokenCase{"stored_email_not_an_address", true, false, "bob", 404, kNoAccount, std::nullopt},
        TokenCase{"no_token_with_active_account", false, true, std::nullopt, 404, "No token stored",
                  "active@example.org"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountCommands, SignOutLeavesTheLegacyScope) {
    sign_in(kPersonal);
    EXPECT_EQ(active_scope(), scope_of("user@example.com"));

    // The token alone: the next read activates the identity's account again.
    EXPECT_EQ(call("clear_auth_token").body, "null");
    EXPECT_EQ(active_scope(), std::nullopt);
    EXPECT_EQ(call("get_auth_token").body, "No token stored");
    EXPECT_EQ(active_scope(), scope_of("user@example.com"));
    EXPECT_TRUE(log.contains("[auth] Restoring active local account from stored email=u***@e***.com"));

    EXPECT_EQ(call("clear_auth_token").body, "null");
    EXPECT_EQ(call("clear_account_identity").body, "null");
    EXPECT_EQ(call("get_auth_token").body, kNoAccount);
    EXPECT_EQ(call("get_account_identity").body, "null");
    EXPECT_EQ(active_scope(), std::nullopt);
    for (auto name : {"device-token", "account-email", "account-mode"})
        EXPECT_EQ(secret_tool_lookup(name), std::nullopt) << name;
}

TEST_F(AccountCommands, ActivateLocalAccountAnswersTheScopeOfTheNormalisedAddress) {
    auto messy = call("activate_local_account", {{"email", "  User@Example.COM "}});
    ASSERT_EQ(messy.status, 200);
    EXPECT_TRUE(std::regex_match(messy.body, std::regex(R"("account:[0-9a-f]{64}")"))) << messy.body;
    EXPECT_EQ(messy.body, call("activate_local_account", {{"email", "user@example.com"}}).body);
    EXPECT_EQ(active_scope(), scope_of("user@example.com"));

    auto bad = call("activate_local_account", {{"email", "bob"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Failed to activate local account: valid email is required for local account scope");
    EXPECT_EQ(active_scope(), scope_of("user@example.com"));
}

TEST_F(AccountCommands, IdentityReadsBackInFieldOrder) {
    sign_in({{"mode", " Corporate "}, {"email", " User@Example.COM "}, {"orgId", "org-1"}, {"orgName", "Acme"}});
    const std::string corporate = R"({"mode":"corporate","email":"user@example.com","orgId":"org-1","orgName":"Acme"})";
    EXPECT_EQ(call("get_account_identity").body, corporate);
    EXPECT_EQ(secret_tool_lookup("account-email"), "user@example.com");

    auto refused =
        call("store_account_identity", {{"mode", "Corporate"}, {"email", "other@example.com"}, {"orgId", nullptr}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Workspace identifier is required for a corporate account.");
    EXPECT_EQ(call("get_account_identity").body, corporate);

    auto stored =
        call("store_account_identity", {{"mode", "corporate"}, {"email", "user@example.com"}, {"orgId", "org-2"}});
    EXPECT_EQ(stored.body, "null");
    EXPECT_EQ(call("get_account_identity").body,
              R"({"mode":"corporate","email":"user@example.com","orgId":"org-2","orgName":null})");
}

TEST_F(AccountCommands, OtherWindowsAreRefusedBeforeAnythingIsTouched) {
    sign_in(kPersonal);
    const std::string identity = call("get_account_identity").body;
    log.clear();
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"store_auth_token", {{"token", "other"}}},
        {"get_auth_token", nlohmann::json::object()},
        {"clear_auth_token", nlohmann::json::object()},
        {"activate_local_account", {{"email", "other@example.org"}}},
        {"store_account_identity", {{"mode", "personal"}, {"email", "other@example.org"}}},
        {"get_account_identity", nlohmann::json::object()},
        {"clear_account_identity", nlohmann::json::object()},
    };
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        auto r = call(command, args, "hud-bar");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "This Qel security command is only available to the main app window.");
    }
    EXPECT_EQ(log.lines_starting("[auth]"), std::vector<std::string>{});
    EXPECT_EQ(secret_tool_lookup("device-token"), kToken);
    EXPECT_EQ(active_scope(), scope_of("user@example.com"));
    EXPECT_EQ(call("get_account_identity").body, identity);
}

TEST_F(AccountCommands, ConnectAccountChangesNothing) {
    sign_in(kPersonal);
    auto r = call("connect_account", {{"deviceId", "device-1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(call("get_auth_token").body, "\"tok-4f1b9c-device\"");
    EXPECT_EQ(active_scope(), scope_of("user@example.com"));
    EXPECT_EQ(call("get_account_identity").body,
              R"({"mode":"personal","email":"user@example.com","orgId":null,"orgName":null})");
}

// Run by CTest with DBUS_SESSION_BUS_ADDRESS naming a socket that does not exist.
struct AccountCommandsWithoutSessionBus : AccountCommandsBase {
    void SetUp() override {
        if (integrations::read_listener_secret("qv-test-probe"))
            GTEST_SKIP() << "a session bus is reachable; commands_account_without_session_bus runs these";
        start();
    }
};

TEST_F(AccountCommandsWithoutSessionBus, TokenAndIdentityFailWithTheKeyringsErrorSignOutCompletes) {
    auto starts_with = [](const std::string& text, std::string_view prefix) {
        return text.starts_with(prefix) && text.size() > prefix.size();
    };
    EXPECT_TRUE(
        starts_with(call("store_auth_token", {{"token", kToken}}).body, "Failed to store token: Keyring error: "));
    EXPECT_EQ(call("get_auth_token").body, kNoAccount);
    ASSERT_EQ(call("activate_local_account", {{"email", "user@example.com"}}).status, 200);
    EXPECT_TRUE(starts_with(call("get_auth_token").body, "No token stored: Keyring error: "));
    EXPECT_TRUE(starts_with(call("store_account_identity", kPersonal).body, "Keyring error: "));
    EXPECT_TRUE(starts_with(call("get_account_identity").body, "Keyring error: "));

    EXPECT_EQ(call("clear_auth_token").body, "null");
    EXPECT_EQ(call("clear_account_identity").body, "null");
    EXPECT_EQ(active_scope(), std::nullopt);
}

}  // namespace
}  // namespace qv::commands
