// The account identity record over an in-memory secret store that can fail a chosen read or
// write: validation order, what each store leaves behind, how a stored record reads back, and
// that log lines show e-mail addresses masked.
#include "memory/qel_session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "support/fake_secrets.h"
#include "support/log_capture.h"

namespace qv::memory::qel_session {
namespace qel_session_test {

using Names = std::map<std::string, std::string>;

using qv::test::FakeSecrets;

// Each test fills its own FakeSecrets store, calls store_account_identity_inner or
// get_account_identity_inner on it, and checks the result together with the names left behind or
// the captured log. kCorporate is the shared full record, with all four names set, that rejected,
// overwriting and failing calls start from. The two table-driven suites cover accepted and
// rejected input and the reading of stored records; the single tests cover refused reads and
// writes and the masking of addresses.
const Names kCorporate = {{"account-email", "old@example.com"},
                          {"account-mode", "corporate"},
                          {"account-org-id", "org-old"},
                          {"account-org-name", "Old Org"}};

struct StoreCase {
    const char* name;
    Names before;
    std::string mode, email;
    std::optional<std::string> org_id, org_name;
    std::string want_error;   // empty: success
    Names after;
};

class StoreIdentity : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreIdentity, ValidatesThenWritesTheNames) {
    const auto& c = GetParam();
    FakeSecrets secrets;
    secrets.names = c.before;
    auto stored = store_account_identity_inner(secrets, c.mode, c.email, c.org_id, c.org_name);
    if (c.want_error.empty()) {
        EXPECT_TRUE(stored) << stored.error().message();
    } else {
        // An unexpected success must stop here, because error() on the next line needs a failed
        // result.
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(), c.want_error);
    }
    // Checked on both paths: a rejected call must leave the names as they were, and a successful
    // one must also have removed those that no longer apply.
    EXPECT_EQ(secrets.names, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    QelSession, StoreIdentity,
    ::testing::Values(
        StoreCase{"corporate_normalised", {}, " Corporate ", " User@Example.COM ", "org-1", "Acme", "",
                  {{"account-email", "user@example.com"}, {"account-mode", "corporate"},
                   {"account-org-id", "org-1"}, {"account-org-name", "Acme"}}},
        // Workspace id and name are kept as given.
        StoreCase{"org_values_unchanged", {}, "corporate", "a@b.c", " org 1 ", " Acme ", "",
                  {{"account-email", "a@b.c"}, {"account-mode", "corporate"}, {"account-org-id", " org 1 "},
                   {"account-org-name", " Acme "}}},
        // The mode is checked before the e-mail is looked at.
        StoreCase{"unknown_mode_first", kCorporate, "admin", "", std::nullopt, std::nullopt,
                  "Account mode must be either 'personal' or 'corporate'.", kCorporate},
        StoreCase{"blank_email", kCorporate, "personal", "  \t ", std::nullopt, std::nullopt,
                  "Account email is required.", kCorporate},
        StoreCase{"corporate_without_org", {}, "Corporate", "a@b.c", std::nullopt, std::nullopt,
                  "Workspace identifier is required for a corporate account.", {}},
        StoreCase{"corporate_with_blank_org", {}, "corporate", "a@b.c", "   ", "Acme",
                  "Workspace identifier is required for a corporate account.", {}},
        StoreCase{"personal_after_corporate", kCorporate, "personal", "new@example.com", "ignored", "ignored", "",
                  {{"account-email", "new@example.com"}, {"account-mode", "personal"}}},
        StoreCase{"blank_org_name_deletes_the_earlier_one", kCorporate, "corporate", "old@example.com", "org-2",
                  "  ", "",
                  {{"account-email", "old@example.com"}, {"account-mode", "corporate"},
                   {"account-org-id", "org-2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QelSession, AFailedWriteEndsTheStoreAndKeepsWhatWasWrittenBefore) {
    qv::test::LogCapture log(true);
    FakeSecrets secrets;
    secrets.names = kCorporate;
    // The e-mail is written before the mode, and the workspace names are not reached once the mode
    // is refused. The new e-mail therefore stays beside the old mode and workspace; nothing is
    // rolled back.
    secrets.failing_stores = {"account-mode"};
    auto stored = store_account_identity_inner(secrets, "personal", "new@example.com", std::nullopt, std::nullopt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "Keyring error: write refused");
    EXPECT_EQ(secrets.names, (Names{{"account-email", "new@example.com"},
                                    {"account-mode", "corporate"},
                                    {"account-org-id", "org-old"},
                                    {"account-org-name", "Old Org"}}));
    // The log line names the step that failed, which the returned message does not.
    EXPECT_TRUE(log.contains("[auth] store_account_identity FAILED at MODE: Keyring error: write refused"));
}

struct ReadCase {
    const char* name;
    Names stored;
    // Compared as text, so field order counts and an absent workspace must appear as null, not be
    // left out.
    std::string want_json;
};

class ReadIdentity : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadIdentity, ReadsTheRecordAndInfersAMissingMode) {
    const auto& c = GetParam();
    FakeSecrets secrets;
    secrets.names = c.stored;
    auto identity = get_account_identity_inner(secrets);
    ASSERT_TRUE(identity) << identity.error().message();
    // The first dereference opens the result, the second the optional inside it. Having no account
    // is a success with an empty optional, written as null here.
    EXPECT_EQ(*identity ? account_identity_json(**identity).dump() : "null", c.want_json);
}

INSTANTIATE_TEST_SUITE_P(
    QelSession, ReadIdentity,
    ::testing::Values(
        ReadCase{"nothing_stored", {}, "null"},
        ReadCase{"spaces_only_email", {{"account-email", "   "}, {"account-mode", "personal"}}, "null"},
        ReadCase{"corporate_in_field_order", kCorporate,
                 R"({"mode":"corporate","email":"old@example.com","orgId":"org-old","orgName":"Old Org"})"},
        ReadCase{"unknown_mode_with_org_is_corporate",
                 {{"account-email", "a@b.c"}, {"account-mode", "team"}, {"account-org-id", "org-1"}},
                 R"({"mode":"corporate","email":"a@b.c","orgId":"org-1","orgName":null})"},
        ReadCase{"unknown_mode_without_org_is_personal", {{"account-email", "a@b.c"}, {"account-mode", "team"}},
                 R"({"mode":"personal","email":"a@b.c","orgId":null,"orgName":null})"},
        ReadCase{"no_mode_with_org_is_corporate", {{"account-email", "a@b.c"}, {"account-org-id", "org-1"}},
                 R"({"mode":"corporate","email":"a@b.c","orgId":"org-1","orgName":null})"},
        ReadCase{"stored_mode_is_normalised", {{"account-email", "a@b.c"}, {"account-mode", " PERSONAL "}},
                 R"({"mode":"personal","email":"a@b.c","orgId":null,"orgName":null})"},
        ReadCase{"personal_hides_leftover_org",
                 {{"account-email", "a@b.c"}, {"account-mode", "personal"}, {"account-org-id", "org-1"},
                  {"account-org-name", "Acme"}},
                 R"({"mode":"personal","email":"a@b.c","orgId":null,"orgName":null})"},
        ReadCase{"email_as_stored", {{"account-email", " A@b.c "}, {"account-mode", "personal"}},
                 R"({"mode":"personal","email":" A@b.c ","orgId":null,"orgName":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QelSession, AFailedReadIsTheError) {
    // kCorporate holds all four names, so each refusal must surface as an error instead of passing
    // for an absent value, even for the optional workspace name.
    for (const char* failing : {"account-email", "account-mode", "account-org-id", "account-org-name"}) {
        SCOPED_TRACE(failing);
        qv::test::LogCapture log(true);
        FakeSecrets secrets;
        secrets.names = kCorporate;
        secrets.failing_reads = {failing};
        auto identity = get_account_identity_inner(secrets);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().message(), "Keyring error: read refused");
    }
}

TEST(QelSession, LogLinesShowAddressesMasked) {
    qv::test::LogCapture log(true);
    FakeSecrets secrets;
    ASSERT_TRUE(store_account_identity_inner(secrets, "Corporate", " Jane.Doe@Example.COM ", "org-1", std::nullopt));
    ASSERT_TRUE(get_account_identity_inner(secrets));
    EXPECT_TRUE(log.contains("[auth] store_account_identity mode=corporate email=j***@e***.com org_id=\"org-1\""));
    // The length is that of the stored address: 8 characters, the @ and 11 more make 20, without
    // the two outer spaces passed in.
    EXPECT_TRUE(log.contains("[auth] readback EMAIL = j***@e***.com (len=20)"));
    EXPECT_TRUE(log.contains("[auth] readback MODE = corporate (len=9)"));
    EXPECT_TRUE(log.contains(
        "[auth] get_account_identity read: email=j***@e***.com raw_mode=\"corporate\" org_id=\"org-1\" org_name=none"));
    // Lower-casing each line first catches the address in its typed spelling as well as the
    // normalised one.
    for (const auto& line : log.lines())
        EXPECT_EQ(to_lower_ascii(line).find("jane.doe@example.com"), std::string::npos) << line;
}

TEST(QelSession, MaskKeepsOneLetterOfEachPart) {
    // After trimming, each side of the @ keeps its first character, and a domain with a dot keeps
    // its ending; user@localhost has none and becomes u***@l***. A first character may take
    // several bytes: \xC3\xBC is kept whole, since half of it would be invalid UTF-8. Text without
    // an @ is masked as one part.
    const std::pair<std::string, std::string> cases[] = {
        {"jane.doe@example.com", "j***@e***.com"}, {" x@y.z ", "x***@y***.z"}, {"no-at-sign", "n***"},
        {"\xC3\xBC@\xC3\x9F.de", "\xC3\xBC***@\xC3\x9F***.de"}, {"user@localhost", "u***@l***"}, {"", ""}};
    for (const auto& [email, want] : cases) EXPECT_EQ(mask_email(email), want) << email;
}

}  // namespace qel_session_test
}  // namespace qv::memory::qel_session
