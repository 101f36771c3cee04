// The update commands as the page meets them: the real bridge and dispatcher, the real updater
// against a scripted update service on loopback, packages signed with a key made here, and a
// program folder of the test's own that an install swaps. The cache folder is the app's
// (XDG_CACHE_HOME in the test folder); `df` is the system's unless a test puts its own first.
#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/fs.h"
#include "core/http_client.h"
#include "core/text.h"
#include "session/app_state.h"
#include "shell/shell_switches.h"
#include "shell/update_install.h"
#include "shell/updater.h"
#include "support/fake_llm_server.h"
#include "support/scoped_switches.h"
#include "support/update_package.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

// Exercises the two ways to update: manual_check_for_updates, which answers a status object and
// sends page events, and install_update_on_relaunch, which takes a token, answers a version or
// null and reports through the log. Both ask the scripted service for a manifest, fetch the
// package it names, verify the signature and swap the program folder. The fixture points both at
// one service, key and folder. Replies must be queued before the command runs, manifest first and
// package second. A request count of zero shows that a refusal came before the service was asked.
constexpr const char* kRecording = "Cannot check or install updates while a meeting session is actively recording.";
// The leading slash matters: tests append this to the scripted service's address, and the relaunch
// failure table uses the slash to tell such paths from complete endpoints. The placeholders are
// filled in when the request is made.
constexpr const char* kCheckTemplate =
    "/api/qel/releases/check?format=json&target={{target}}&arch={{arch}}&current_version={{current_version}}";

// Expected values pass through the program's own update_status_json, so absent versions and errors
// take the same form as in a real answer.
nlohmann::json update_status(const char* status, std::optional<std::string> version, std::optional<std::string> error) {
    return nlohmann::json::parse(shell::update_status_json({status, std::move(version), std::move(error)}));
}

// The folders can be set in the initialisers because they need only the base fixture's dir. The
// services wait for SetUp, since they take an address inside state, which the base SetUp has to
// prepare first.
struct UpdateCommands : test::CommandTest {
    test::MinisignTestKey key = test::MinisignTestKey::generate();
    test::FakeLlmServer service;
    fs::path app = dir / "app";
    fs::path cache = dir / "cache" / std::string(kAppIdentifier);
    std::string package = test::tar_gz(test::program_entries("v1.2.3"));
    UpdateServices services;

    void SetUp() override {
        CommandTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        test::make_install_folder(app, "old program");
        // The meeting entry is the address of state's own pointer, so a test can set or clear the
        // flag after the services are installed. The relaunch endpoint is likewise looked up when
        // the command runs, which lets a switch set inside a test take effect.
        services = {.meeting = &state->meeting_active,
                    .events = &events,
                    .settings = {.base_url = service.url(),
                                 .endpoints = {service.url() + "/api/qel/releases/manifest?current_version={{current_"
                                                               "version}}&target={{target}}&arch={{arch}}"},
                                 .pubkey = key.setting()},
                    .relaunch_pubkey = key.setting(),
                    .relaunch_endpoint = shell::updater_endpoint,
                    .options = {.current_version = "1.0.0", .program_dir = app}};
        use(services);
    }
    // SetUp has already installed one set, so a test that changes a field must call this again for
    // the commands to see it.
    void use(const UpdateServices& s) { dispatcher.install(CommandServices().keep(s)); }

    // Takes any signature text, so a test can announce a package whose signature is wrong in one
    // chosen way.
    std::string manifest(std::string_view version, std::string_view signature) {
        return nlohmann::json{
            {"version", version}, {"url", service.url() + "/pkg/qel.tar.gz"}, {"signature", signature}}
            .dump();
    }
    // The signature covers the current package and is made for the announced version, so the
    // manifest passes every check as long as the package is served unchanged.
    std::string manifest(std::string_view version) { return manifest(version, key.sign_release(package, version)); }
    // Queues the check's reply and then the download's. Tests that expect a refusal call it too:
    // an update is then there to install, and only the refusal can explain why nothing was
    // requested. The package contents stay v1.2.3 whatever version is announced.
    void offer(std::string_view version = "1.2.3") {
        service.push({.body = manifest(version)});
        service.push({.body = package});
    }
    std::string program() { return read_file(app / "quorvane-listener").value_or("<none>"); }
    bool swapped() { return program().find("v1.2.3") != std::string::npos; }
    // Registers another window label with the bridge and calls with what add_window returns, so
    // the command sees a caller other than the main window.
    test::HttpReply call_from(const std::string& window, const std::string& command, const std::string& args) {
        test::BridgeClient client(shell->bridge().port());
        return client.call(command, args, shell->bridge().add_window(window));
    }
};

TEST_F(UpdateCommands, ManualUpdateInstallsAndAnnouncesIt) {
    offer();
    // ReadyToRestart comes back only as the command's answer; the status event sent on the way
    // says Downloading, and the restart notice is an event of its own.
    EXPECT_EQ(call_json("manual_check_for_updates"), update_status("ReadyToRestart", "1.2.3", std::nullopt));
    EXPECT_EQ(page_events("update://status"),
              std::vector<nlohmann::json>{update_status("Downloading", "1.2.3", std::nullopt)});
    const std::vector<nlohmann::json> pending = {{{"version", "1.2.3"}}};
    EXPECT_EQ(page_events("update://pending-restart"), pending);
    EXPECT_TRUE(swapped()) << program();
    // The replaced program is kept in a sibling folder ending in .previous.
    EXPECT_EQ(read_file(shell::update_sibling(app, ".previous") / "quorvane-listener").value_or(""), "old program");
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/api/qel/releases/manifest?current_version=1.0.0&target=linux&arch=" +
                                  std::string(shell::update_arch()));
    // The manual path sends no token, unlike the relaunch path.
    EXPECT_EQ(sent[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(sent[1].path, "/pkg/qel.tar.gz");
}

TEST_F(UpdateCommands, InASharedFolderNeitherUpdateAsksOrInstalls) {
    // One foreign file is enough for the folder to count as shared with other programs.
    ASSERT_TRUE(write_file_atomic(app / "ls", "another program", 0755));
    offer();
    const std::string managed = "The program is managed by the system: " + app.string() +
                                " is not an install folder of its own (it also holds ls), so the system's package "
                                "manager updates it";
    EXPECT_EQ(call_json("manual_check_for_updates"), update_status("Failed", std::nullopt, managed));
    test::ScopedSwitches endpoint(&shell::ShellSwitches::update_endpoint, service.url() + kCheckTemplate);
    // The same reason that fails the manual update is no error here: the relaunch path answers 200
    // with null and puts the reason in the log.
    auto r = call("install_update_on_relaunch", R"({"token":"dev-tok"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(logs.lines_starting("[update]"), std::vector<std::string>{"[update] " + managed + "; nothing installed"});
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_TRUE(page_events("update://status").empty());
    EXPECT_EQ(program(), "old program");
}

TEST_F(UpdateCommands, ManualUpdateRefusesWhileAMeetingRecords) {
    session::MeetingActiveFlag flag;
    flag.set(true);
    state->meeting_active.store(&flag);
    offer();
    EXPECT_EQ(call_json("manual_check_for_updates"), update_status("Failed", std::nullopt, kRecording));
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_TRUE(page_events("update://status").empty());

    // The refused call used none of the queued replies, so the same offer serves this one.
    flag.set(false);
    EXPECT_EQ(call_json("manual_check_for_updates")["status"], "ReadyToRestart");
    // The flag is a local variable and state outlives the test body, so the pointer must be
    // cleared before the flag goes away.
    state->meeting_active.store(nullptr);
}

// A null flag pointer counts as no meeting, so the check goes ahead; a 204 from the service means
// there is nothing newer.
TEST_F(UpdateCommands, ManualUpdateWithoutTheRecordingFlagGoesOn) {
    ASSERT_EQ(state->meeting_active.load(), nullptr);
    service.push({.status = 204});
    EXPECT_EQ(call_json("manual_check_for_updates"), update_status("UpToDate", std::nullopt, std::nullopt));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(UpdateCommands, ManualUpdateMeasuresTheCacheFolderWithDf) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(write_file_atomic(bin / "df",
                                  "#!/bin/sh\necho 'Filesystem 1M-blocks Used Available Use% Mounted on'\n"
                                  "echo \"/dev/x 1000 880 120 88% $3\"\n",
                                  0755));
    {
        // The inner block ends this override before the next one is made. The offer queued here is
        // not used up by the refusal, so the later call without df installs from it.
        test::ScopedEnv path("PATH", bin.c_str());
        offer();
        EXPECT_EQ(call_json("manual_check_for_updates"),
                  update_status("Failed", std::nullopt,
                                "Insufficient disk space. Free space: 120MB. Required: at least 150MB."));
        EXPECT_EQ(service.request_count(), 0u);
    }
    // No df at all: the space cannot be measured, and the update goes on.
    const fs::path empty = dir / "empty-bin";
    fs::create_directories(empty);
    test::ScopedEnv path("PATH", empty.c_str());
    EXPECT_EQ(call_json("manual_check_for_updates")["status"], "ReadyToRestart");
}

TEST_F(UpdateCommands, ManualUpdateClearsOnlyTheArchivesAtTheTopOfTheCache) {
    fs::create_directories(cache / "sub");
    for (const char* name : {"a.tar.gz", "a.zip", "sub/b.tar.gz"}) ASSERT_TRUE(write_file_atomic(cache / name, "x"));
    // With a 204 no download follows, so the archive's removal shows that clearing the cache does
    // not depend on an update being found.
    service.push({.status = 204});
    EXPECT_EQ(call_json("manual_check_for_updates")["status"], "UpToDate");
    EXPECT_FALSE(fs::exists(cache / "a.tar.gz"));
    EXPECT_TRUE(fs::exists(cache / "a.zip"));
    EXPECT_TRUE(fs::exists(cache / "sub" / "b.tar.gz"));
}

TEST_F(UpdateCommands, ManualUpdateWithNothingNewerOrAFailedCheck) {
    service.push({.status = 204});
    // The running version is 1.0.0, so an equal and a lower version both count as up to date, just
    // like the 204. No package is queued for them because none should be fetched.
    service.push({.body = manifest("1.0.0")});
    service.push({.body = manifest("0.9.9")});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call_json("manual_check_for_updates"), update_status("UpToDate", std::nullopt, std::nullopt));
    service.push({.status = 500, .body = "down"});
    EXPECT_EQ(call_json("manual_check_for_updates"),
              update_status("Failed", std::nullopt, "Check failed: update service answered HTTP 500"));
    // The Downloading event belongs to a newer version that was found: none of the four calls
    // above gets that far, not even the failed check.
    EXPECT_TRUE(page_events("update://status").empty());
    EXPECT_TRUE(page_events("update://pending-restart").empty());
    EXPECT_EQ(program(), "old program");
}

TEST_F(UpdateCommands, WithoutAServiceOrKeyTheUpdaterIsNotConfigured) {
    // Works on a copy, so the second half can start again from the complete settings and remove
    // only the key.
    UpdateServices none = services;
    none.settings.endpoints.clear();
    use(none);
    auto r = call("manual_check_for_updates");
    // A missing service or key is answered as HTTP 500 with plain text, not as a status object
    // saying Failed.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Updater plugin not configured: no update service in this build");
    none = services;
    none.settings.pubkey.clear();
    use(none);
    EXPECT_EQ(call("manual_check_for_updates").body,
              "Updater plugin not configured: no update-signing public key in this build");
    EXPECT_EQ(service.request_count(), 0u);
}

// The replies are given as a function because the table is built before any fixture exists: the
// key, the package and the service's address are known only once the test runs.
struct BadPackage {
    const char* name;
    std::function<void(UpdateCommands&)> offer;   // the check's and the download's replies
    std::string error;                            // the whole text, or its start when it ends in "…"
};

class UpdateCommandsBadPackage : public UpdateCommands, public ::testing::WithParamInterface<BadPackage> {};

bool bad_package_matches(const std::string& got, const std::string& want) {
    // The ellipsis takes three bytes in UTF-8, hence the 3. A wanted text of "Download failed: "
    // plus the ellipsis therefore accepts any error that starts with those words.
    if (want.ends_with("\xE2\x80\xA6")) return got.starts_with(want.substr(0, want.size() - 3));
    return got == want;
}

TEST_P(UpdateCommandsBadPackage, FailsTheDownloadAndInstallsNothing) {
    GetParam().offer(*this);
    auto answer = call_json("manual_check_for_updates");
    EXPECT_EQ(answer["status"], "Failed");
    // The manifest was accepted before the package failed, so the answer can name the version, and
    // the one Downloading event has already gone out.
    EXPECT_EQ(answer["version"], "1.2.3");
    EXPECT_TRUE(bad_package_matches(answer["error"].get<std::string>(), GetParam().error)) << answer.dump();
    EXPECT_EQ(page_events("update://status").size(), 1u);
    EXPECT_TRUE(page_events("update://pending-restart").empty());
    EXPECT_EQ(program(), "old program");
    // A failed download must leave nothing behind: no unpacked folder beside the program, no
    // set-aside copy of it and no archive in the cache.
    EXPECT_FALSE(fs::exists(shell::update_sibling(app, ".incoming")));
    EXPECT_FALSE(fs::exists(shell::update_sibling(app, ".previous")));
    EXPECT_FALSE(fs::exists(cache / "qel-update-1.2.3.tar.gz"));
}

INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateCommandsBadPackage,
    ::testing::Values(
        BadPackage{"flipped_byte",
                   [](UpdateCommands& t) {
                       t.service.push({.body = t.manifest("1.2.3")});
                       std::string flipped = t.package;
                       // Changes one bit in the middle and keeps the length, so only the signature
                       // can reveal it.
                       flipped[flipped.size() / 2] ^= 0x20;
                       t.service.push({.body = flipped});
                   },
                   "Download failed: signature check: signature does not verify"},
        BadPackage{"another_key",
                   [](UpdateCommands& t) {
                       auto other = test::MinisignTestKey::generate();
                       // The foreign key borrows the expected key id, so the id comparison passes
                       // and the signature itself has to fail.
                       other.key_id = t.key.key_id;
                       t.service.push({.body = t.manifest("1.2.3", other.sign(t.package))});
                       t.service.push({.body = t.package});
                   },
                   "Download failed: signature check: signature does not verify"},
        BadPackage{"another_key_id",
                   [](UpdateCommands& t) {
                       auto other = t.key;
                       // The reverse case: the key material is right and only the id differs,
                       // which is reported as another key.
                       other.key_id[0] ^= 0xff;
                       t.service.push({.body = t.manifest("1.2.3", other.sign(t.package))});
                       t.service.push({.body = t.package});
                   },
                   "Download failed: signature check: signature made with another key (key id \xE2\x80\xA6"},
        BadPackage{"edited_trusted_comment",
                   [](UpdateCommands& t) {
                       // The comment is changed after signing. The signature over the package
                       // still fits, but minisign also signs the trusted comment, and that second
                       // signature no longer does.
                       auto sig = replace_all(t.key.sign(t.package, "file:qel.tar.gz"), "file:qel.tar.gz",
                                              "file:other.tar.gz");
                       t.service.push({.body = t.manifest("1.2.3", sig)});
                       t.service.push({.body = t.package});
                   },
                   "Download failed: signature check: trusted comment does not verify"},
        BadPackage{"cut_download",
                   [](UpdateCommands& t) {
                       t.service.push({.body = t.manifest("1.2.3")});
                       // The connection ends after the first 100 bytes. The transport's own
                       // wording is not fixed here, so only the start of the error is compared.
                       // The package must be at least 100 bytes long, or substr would throw.
                       t.service.push({.chunks = {t.package.substr(0, 100), t.package.substr(100)}, .cut_after = 1});
                   },
                   "Download failed: \xE2\x80\xA6"},
        BadPackage{"not_found",
                   [](UpdateCommands& t) {
                       t.service.push({.body = t.manifest("1.2.3")});
                       t.service.push({.status = 404, .body = "no such package"});
                   },
                   "Download failed: package download answered HTTP 404"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommands, RelaunchInstallSendsTheTokenInstallsAndSaysNothingToThePage) {
    test::ScopedSwitches endpoint(&shell::ShellSwitches::update_endpoint, service.url() + kCheckTemplate);
    offer();
    auto r = call("install_update_on_relaunch", R"({"token":"dev-tok"})");
    EXPECT_EQ(r.status, 200);
    // The version comes back as a JSON string, so the quotes are part of the body.
    EXPECT_EQ(r.body, "\"1.2.3\"");
    EXPECT_TRUE(swapped());
    EXPECT_EQ(logs.lines_starting("[update]"),
              std::vector<std::string>{"[update] Signed update downloaded and installed; will apply on relaunch"});
    EXPECT_TRUE(page_events("update://status").empty());
    EXPECT_TRUE(page_events("update://pending-restart").empty());
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/api/qel/releases/check?format=json&target=linux&arch=" +
                                  std::string(shell::update_arch()) + "&current_version=1.0.0");
    // The token goes with the package download as well as with the check.
    for (const auto& request : sent) EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer dev-tok");
}

TEST_F(UpdateCommands, RelaunchInstallWithNothingNewerAnswersNull) {
    test::ScopedSwitches endpoint(&shell::ShellSwitches::update_endpoint, service.url() + kCheckTemplate);
    // A 204 and a manifest for the running version give the same null, and neither leaves a log
    // line.
    service.push({.status = 204});
    service.push({.body = manifest("1.0.0")});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("install_update_on_relaunch", R"({"token":"t"})").body, "null");
    EXPECT_TRUE(logs.lines_starting("[update]").empty());
    EXPECT_EQ(program(), "old program");
}

TEST_F(UpdateCommands, RelaunchInstallIsTheMainWindowsAlone) {
    offer();
    // The window is checked before anything else is done: a valid update is on offer, yet the
    // service receives no request.
    auto r = call_from("floating-transcript", "install_update_on_relaunch", R"({"token":"t"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "This Qel security command is only available to the main app window.");
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(UpdateCommands, RelaunchInstallWithoutAKeyOnlyLogs) {
    // For this path a missing key is a normal state: it answers null and logs one line, where the
    // manual path answers 500.
    services.relaunch_pubkey.reset();
    use(services);
    test::ScopedSwitches endpoint(&shell::ShellSwitches::update_endpoint, service.url() + kCheckTemplate);
    offer();
    EXPECT_EQ(call("install_update_on_relaunch", R"({"token":"t"})").body, "null");
    EXPECT_EQ(logs.lines_starting("[update]"),
              std::vector<std::string>{"[update] No update-signing public key configured; skipping the updater"});
    EXPECT_EQ(service.request_count(), 0u);
}

struct RelaunchFailure {
    const char* name;
    std::string endpoint;   // appended to the service's address unless it has a scheme or is "not a url"
    std::string token;
    std::optional<std::string> pubkey;   // nullopt: the test's key
    // Rows that fail on the endpoint, the token or the key leave this null, because they end
    // before the service is asked.
    std::function<void(UpdateCommands&)> offer;   // the service's replies, if it is asked
    std::string error;
};

class UpdateCommandsRelaunchFailure : public UpdateCommands, public ::testing::WithParamInterface<RelaunchFailure> {};

TEST_P(UpdateCommandsRelaunchFailure, AnswersItsErrorAndInstallsNothing) {
    const auto& c = GetParam();
    // Only paths get the service's address in front; "not a url" and the http address must reach
    // the command exactly as written.
    const bool own = c.endpoint.starts_with("/");
    test::ScopedSwitches endpoint(&shell::ShellSwitches::update_endpoint,
                                  own ? service.url() + c.endpoint : std::string(c.endpoint));
    // SetUp has already installed the fixture's key, so a replacement takes effect only after the
    // services are installed again.
    if (c.pubkey) {
        services.relaunch_pubkey = *c.pubkey;
        use(services);
    }
    if (c.offer) c.offer(*this);
    auto r = call("install_update_on_relaunch", nlohmann::json{{"token", c.token}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.error);
    EXPECT_EQ(program(), "old program");
}

INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateCommandsRelaunchFailure,
    ::testing::Values(
        RelaunchFailure{"not_a_url", "not a url", "t", std::nullopt, nullptr,
                        "Invalid updater endpoint: " + check_url("not a url").error().message()},
        RelaunchFailure{"plain_http_off_this_machine", "http://updates.example/api/qel/releases/check", "t",
                        std::nullopt, nullptr, "Invalid updater endpoint: not https"},
        RelaunchFailure{"token_with_a_line_break", kCheckTemplate, "t\nX-Other: 1", std::nullopt, nullptr,
                        "Invalid updater authorization header: control character in header value"},
        RelaunchFailure{"key_not_minisign", kCheckTemplate, "t", "a2V5", nullptr,
                        "Failed to build updater: update-signing public key: invalid public key: expected a comment "
                        "line and a key line"},
        RelaunchFailure{"check_500", kCheckTemplate, "t", std::nullopt,
                        [](UpdateCommands& t) { t.service.push({.status = 500}); },
                        "Failed to check for updates: update service answered HTTP 500"},
        RelaunchFailure{"bad_signature", kCheckTemplate, "t", std::nullopt,
                        [](UpdateCommands& t) {
                            // The signature covers the package plus one extra byte. The manifest
                            // is therefore accepted, and the failure comes from the install step,
                            // not from the check.
                            t.service.push({.body = t.manifest("1.2.3", t.key.sign(t.package + "x"))});
                            t.service.push({.body = t.package});
                        },
                        "Failed to install update: signature check: signature does not verify"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program's own services: this build carries neither an update service nor a key.
using UpdateCommandsOfThisBuild = test::CommandTest;

TEST_F(UpdateCommandsOfThisBuild, NotConfiguredAndNoKey) {
    // Everything below rests on the key being empty, so a build that has one stops here with a
    // clear message. This fixture never replaces the services, so the commands run with the
    // program's own.
    ASSERT_TRUE(shell::app_config().updater.pubkey.empty()) << "a test build is made without a signing key";
    auto manual = call("manual_check_for_updates");
    EXPECT_EQ(manual.status, 500);
    EXPECT_EQ(manual.body, "Updater plugin not configured: no update-signing public key in this build");
    // The same missing key that is an error for the manual command gives null and a log line here.
    EXPECT_EQ(call("install_update_on_relaunch", R"({"token":"t"})").body, "null");
    EXPECT_EQ(logs.lines_starting("[update]"),
              std::vector<std::string>{"[update] No update-signing public key configured; skipping the updater"});
}

}  // namespace
}  // namespace qv::commands
