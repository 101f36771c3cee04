// The path rule's secret places: every place where programs on Linux keep what signs the user in
// is refused, under the home folder and under the XDG folders the user set, and a file that only
// shares the start of such a name is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/user_files.h"
#include "support/temp_dir.h"

namespace qv {
namespace user_files_test {

namespace fs = std::filesystem;

struct PlaceCase {
    const char* name;
    std::string relative;   // under the test's folder
    std::string refusal;    // "" when the file is read
};

class SecretPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(SecretPlaces, RefusesWhatSignsTheUserIn) {
    test::TempDir dir{"secret-places"};
    const fs::path home = dir.path() / "home";
    test::ScopedEnv home_env("HOME", home.c_str());
    test::ScopedEnv config_env("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    test::ScopedEnv data_env("XDG_DATA_HOME", (dir.path() / "data").c_str());
    const fs::path file = dir.path() / GetParam().relative;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_file_atomic(file, "token=abc123", 0600));
    // Picked through a link whose name says nothing of where it leads.
    const fs::path link = dir.path() / "picked.txt";
    fs::create_symlink(file, link);

    auto allowed = outside_path_allowed(link, {}, "attached");
    auto read = read_allowed_file(link, {}, "attached", 1 << 20);
    if (GetParam().refusal.empty()) {
        EXPECT_TRUE(allowed) << allowed.error().message();
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, "token=abc123");
        return;
    }
    const std::string want = GetParam().refusal + " cannot be attached: " + link.string();
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().message(), want);
    EXPECT_EQ(allowed.error().kind(), ErrorKind::Forbidden);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), want);
}

const std::string kFolder = "Files of a secret folder";
const std::string kFile = "Secret files";

INSTANTIATE_TEST_SUITE_P(
    UserFiles, SecretPlaces,
    ::testing::Values(PlaceCase{"ssh_key", "home/.ssh/id_ed25519", kFolder},
                      PlaceCase{"aws_credentials", "home/.aws/credentials", kFolder},
                      PlaceCase{"azure_tokens", "home/.azure/msal_token_cache.json", kFolder},
                      PlaceCase{"gcloud", "home/.config/gcloud/application_default_credentials.json", kFolder},
                      PlaceCase{"kube_config", "home/.kube/config", kFolder},
                      PlaceCase{"docker_auth", "home/.docker/config.json", kFolder},
                      PlaceCase{"github_cli", "home/.config/gh/hosts.yml", kFolder},
                      PlaceCase{"password_store", "home/.password-store/bank.gpg", kFolder},
                      PlaceCase{"keyring", "home/.local/share/keyrings/login.keyring", kFolder},
                      PlaceCase{"firefox", "home/.mozilla/firefox/x.default/logins.json", kFolder},
                      PlaceCase{"chromium", "home/.config/chromium/Default/Login Data", kFolder},
                      PlaceCase{"chrome", "home/.config/google-chrome/Default/Cookies", kFolder},
                      PlaceCase{"netrc", "home/.netrc", kFile},
                      PlaceCase{"pgpass", "home/.pgpass", kFile},
                      PlaceCase{"git_credentials", "home/.git-credentials", kFile},
                      PlaceCase{"xdg_config_github_cli", "config/gh/hosts.yml", kFolder},
                      PlaceCase{"xdg_data_keyring", "data/keyrings/login.keyring", kFolder},
                      PlaceCase{"plain_document", "home/Documents/notes.txt", ""},
                      PlaceCase{"name_sharing_a_start", "home/.netrc-notes.txt", ""},
                      PlaceCase{"another_apps_config", "home/.config/ghostwriter/draft.md", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace user_files_test
}  // namespace qv
