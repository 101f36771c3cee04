// Signature checks of update packages: signatures the tests make with a key pair of their own,
// each kind of tampering, the key setting's form, and both directions against the minisign
// program (its signatures verify here, ours pass its own check).
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/fs.h"
#include "core/hash.h"
#include "core/process.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// The first call generates the key pair and later calls return the same one, so a signature made
// in one place verifies against the setting read in another. The function-local static also works
// outside a test body, which matters because the case table below calls this to build an expected
// error.
const test::MinisignTestKey& minisign_test_key() {
    static const auto key = test::MinisignTestKey::generate();
    return key;
}

constexpr std::string_view kContent = "the update package's bytes";

// Line `n` (0-based) of a signature file's text replaced.
std::string minisign_test_line(const std::string& text, std::size_t n, std::string_view line) {
    // The newline goes between pieces and not after the last, so joining adds none of its own.
    // With n = 1 and "X", "a\nb" becomes "a\nX"; an n past the last piece leaves the text as it
    // was.
    auto lines = split(text, '\n');
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i == n ? std::string(line) : std::string(lines[i])) + (i + 1 < lines.size() ? "\n" : "");
    return out;
}

// Content and signature come from a function, so the signing happens when the test runs and not
// while the table is built.
struct SignatureCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char* name;
    // The file's content and its signature text as the case makes them.
    std::function<std::pair<std::string, std::string>()> make;
    // Compared with the whole message, so a case proves which check refused and not just that one
    // did.
    std::string error;   // empty: verifies
};

class MinisignVerify : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(MinisignVerify, AcceptsOnlyTheKeysUntamperedSignature) {
    test::TempDir dir("minisign");
    const auto [content, signature] = GetParam().make();
    ASSERT_TRUE(write_file_atomic(dir / "pkg", content));
    // The key takes the way through its setting text, so the form a configuration would hold is
    // tested along with the verification.
    auto key = parse_minisign_key_setting(minisign_test_key().setting());
    ASSERT_TRUE(key) << key.error().message();
    auto verdict = verify_minisign(dir / "pkg", signature, *key);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(verdict) << verdict.error().describe();
    } else {
        // Stops here if the signature was accepted, because error() on the next line needs a
        // failed result.
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().message(), GetParam().error);
    }
}

// Signing has to come before the return, which moves the content away. The trusted comment is
// fixed here with timestamp 1, so the edited-comment case below differs from a good signature in
// that one value.
std::pair<std::string, std::string> minisign_signed(std::string content, bool prehashed = true) {
    auto sig = minisign_test_key().sign(content, "timestamp:1\tfile:pkg", prehashed);
    return {std::move(content), std::move(sig)};
}

INSTANTIATE_TEST_SUITE_P(
    Minisign, MinisignVerify,
    ::testing::Values(
        SignatureCase{"hashed", [] { return minisign_signed(std::string(kContent)); }, ""},
        SignatureCase{"legacy", [] { return minisign_signed(std::string(kContent), false); }, ""},
        SignatureCase{"empty_file", [] { return minisign_signed(""); }, ""},
        SignatureCase{"empty_file_legacy", [] { return minisign_signed("", false); }, ""},
        SignatureCase{"crlf_lines",
                      [] {
                          // The trusted comment is itself signed, without a carriage return. The
                          // verifier has to drop the "\r" before it checks that line, or this case
                          // would fail as an edited comment.
                          auto [c, s] = minisign_signed(std::string(kContent));
                          return std::pair{c, replace_all(s, "\n", "\r\n")};
                      },
                      ""},
        SignatureCase{"flipped_byte",
                      [] {
                          auto [c, s] = minisign_signed(std::string(kContent));
                          // Index 3 is the space after "the": 0x20 ^ 0x01 gives 0x21, an
                          // exclamation mark. The length stays the same and one bit differs.
                          c[3] ^= 0x01;
                          return std::pair{c, s};
                      },
                      "signature does not verify"},
        SignatureCase{"flipped_byte_legacy",
                      [] {
                          auto [c, s] = minisign_signed(std::string(kContent), false);
                          // The last byte goes from 's' (0x73) to 'r' (0x72), which shows that a
                          // legacy signature covers the content up to its end.
                          c.back() ^= 0x01;
                          return std::pair{c, s};
                      },
                      "signature does not verify"},
        SignatureCase{"another_key_same_id",
                      [] {
                          // A different key pair that borrows the shared key's id: the id
                          // comparison passes, so the refusal has to come from the signature
                          // itself.
                          auto other = test::MinisignTestKey::generate();
                          other.key_id = minisign_test_key().key_id;
                          return std::pair{std::string(kContent), other.sign(kContent)};
                      },
                      "signature does not verify"},
        SignatureCase{"another_key_id",
                      [] {
                          // The reverse of the case above: a copy of the shared key where just the
                          // id changes, so the id comparison must be what refuses. The message
                          // prints the id from its last byte to its first, which turns the bytes 1
                          // to 8 into 0807060504030201.
                          auto other = minisign_test_key();
                          other.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
                          return std::pair{std::string(kContent), other.sign(kContent)};
                      },
                      "signature made with another key (key id 0807060504030201, expected " +
                          minisign_key_id_text(minisign_test_key().key_id) + ")"},
        SignatureCase{"edited_trusted_comment",
                      [] {
                          auto [c, s] = minisign_signed(std::string(kContent));
                          return std::pair{c, minisign_test_line(s, 2, "trusted comment: timestamp:2\tfile:pkg")};
                      },
                      "trusted comment does not verify"},
        SignatureCase{"unknown_algorithm",
                      [] {
                          auto [c, s] = minisign_signed(std::string(kContent));
                          auto raw = base64_decode(split(s, '\n')[1]).value();
                          raw[1] = 'X';
                          return std::pair{c, minisign_test_line(s, 1, base64_encode(raw))};
                      },
                      "invalid signature: unknown signature algorithm"},
        SignatureCase{"three_lines",
                      [] {
                          // Searching backwards from size() - 2 steps over the final newline and
                          // finds the one before the fourth line. Cutting there leaves three whole
                          // lines, each of them still valid.
                          auto [c, s] = minisign_signed(std::string(kContent));
                          return std::pair{c, s.substr(0, s.rfind('\n', s.size() - 2))};
                      },
                      "invalid signature: expected four lines with an untrusted and a trusted comment"},
        SignatureCase{"short_signature",
                      [] {
                          // Good base64 with a known algorithm, but 7 bytes long where 2 + 8 + 64
                          // = 74 are needed, so the length is what gets refused.
                          auto [c, s] = minisign_signed(std::string(kContent));
                          return std::pair{c, minisign_test_line(s, 1, base64_encode("EDshort"))};
                      },
                      "invalid signature: the signature line is malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Minisign, KeySettingIsTheBase64OfAPublicKeyFile) {
    const auto& k = minisign_test_key();
    // A blank before the setting and a newline after it must not matter to the parser.
    auto key = parse_minisign_key_setting(" " + k.setting() + "\n");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->key_id, k.key_id);
    EXPECT_EQ(key->public_key, k.public_key);

    const std::string key_line(split(k.public_key_file(), '\n')[1]);
    struct Bad {
        std::string setting;
        std::string error;
    };
    // The rows fail one step later each time: text that is no base64, a file of one line, a key
    // line of 10 bytes where 2 + 8 + 32 = 42 are needed, and 42 bytes whose algorithm reads "Ex"
    // instead of "Ed".
    for (const auto& [setting, error] : std::vector<Bad>{
             {"not base64!", "invalid public key: not base64"},
             {base64_encode(key_line), "invalid public key: expected a comment line and a key line"},
             {base64_encode("untrusted comment: x\n" + base64_encode("Ed12345678") + "\n"),
              "invalid public key: the key line is not a minisign key"},
             {base64_encode("untrusted comment: x\n" + base64_encode("Ex" + std::string(40, 'k')) + "\n"),
              "invalid public key: unknown key algorithm"}}) {
        SCOPED_TRACE(setting);
        auto bad = parse_minisign_key_setting(setting);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), error);
    }
}

// The result itself fails when the program cannot be run; a program that ran and refused shows in
// the exit status. Callers have to check both.
Result<RunOutput> minisign_run(std::vector<std::string> args) {
    SpawnOptions spawn;
    spawn.argv = {"minisign"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    return run_process(spawn, {}, 60s);
}

// The minisign program is a test dependency (scripts/packages.txt): a missing one fails here.
TEST(Minisign, TheMinisignProgramsSignaturesVerifyHereForBothAlgorithms) {
    test::TempDir dir("minisign");
    const auto pub = dir / "key.pub", sec = dir / "key.sec", pkg = dir / "pkg.tar.gz";
    // "-W" creates the secret key without a password, so neither this call nor the signing below
    // stops at a prompt.
    auto made = minisign_run({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(made->status.success()) << made->err;
    ASSERT_TRUE(write_file_atomic(pkg, std::string(200000, 'p')));
    // The setting encodes the whole public key file, comment line included, and not the key line
    // alone.
    auto key = parse_minisign_key_setting(base64_encode(read_file(pub).value()));
    ASSERT_TRUE(key) << key.error().message();

    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "hashed");
        std::vector<std::string> sign = {"-S", "-s", sec.string(), "-m", pkg.string(), "-t", "release 1.2.3"};
        if (legacy) sign.push_back("-l");
        auto signed_ = minisign_run(sign);
        ASSERT_TRUE(signed_) << signed_.error().message();
        ASSERT_TRUE(signed_->status.success()) << signed_->err;
        // The program writes its signature beside the package with ".minisig" added. The second
        // pass replaces the file of the first, so it has to be read inside the loop.
        const std::string sig = read_file(pkg.string() + ".minisig").value();
        EXPECT_EQ(split(sig, '\n')[2], "trusted comment: release 1.2.3");
        auto parsed = parse_minisign_signature(sig);
        ASSERT_TRUE(parsed);
        // Confirms that the program used the algorithm asked for; otherwise both passes could test
        // the same format unnoticed.
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_TRUE(verify_minisign(pkg, sig, *key));
        EXPECT_FALSE(verify_minisign(pkg, minisign_test_line(sig, 2, "trusted comment: release 9.9.9"), *key));
    }
}

TEST(Minisign, OurSignaturesPassTheMinisignProgramsCheck) {
    test::TempDir dir("minisign");
    const auto& k = minisign_test_key();
    const auto pub = dir / "key.pub", pkg = dir / "pkg.tar.gz";
    // The program reads the key from this file, so the test covers the form of our public key file
    // as well as our signatures.
    ASSERT_TRUE(write_file_atomic(pub, k.public_key_file()));
    const std::string content(300000, 'q');
    ASSERT_TRUE(write_file_atomic(pkg, content));
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "hashed" : "legacy");
        // "-V" gets no signature path below and looks for the package's name plus ".minisig", so
        // the file must have exactly this name.
        ASSERT_TRUE(write_file_atomic(pkg.string() + ".minisig", k.sign(content, "made by the tests", prehashed)));
        auto checked = minisign_run({"-V", "-p", pub.string(), "-m", pkg.string()});
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_TRUE(checked->status.success()) << checked->out << checked->err;
        // The program prints the trusted comment after verifying it, so finding the text shows
        // that the comment's own signature passed too.
        EXPECT_NE(checked->out.find("made by the tests"), std::string::npos) << checked->out;
    }
    // Its check is a check: a flipped byte fails there too.
    ASSERT_TRUE(write_file_atomic(pkg.string() + ".minisig", k.sign(content + "x")));
    // The signature now covers 300,001 bytes while the package on disk still has 300,000, so the
    // program has to exit with a failure.
    auto refused = minisign_run({"-V", "-p", pub.string(), "-m", pkg.string()});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->status.success());
}

}  // namespace
}  // namespace qv::shell
