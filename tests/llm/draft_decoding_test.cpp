// Speculative-decoding arguments from help texts, the build identity, the probe cache and the
// throughput canary's verdicts.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "llm/draft_decoding.h"
#include "llm/llm_switches.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::llm::speculative {
namespace {

using Args = std::vector<std::string>;

// A help text in the shape llama-server prints: options at the line start, descriptions
// indented below.
constexpr std::string_view kHelpModern = R"(----- speculative params -----
--spec-draft-model, -md, --model-draft FNAME
                                        draft model for speculative decoding (default: unused)
--spec-type [none|draft-simple|draft-mtp|ngram-simple|ngram-mod|ngram-cache]
                                        types of speculative decoding
--spec-draft-n-max N                    number of tokens to draft (default: 3)
--spec-ngram-mod-n-max N                maximum number of ngram tokens
--spec-ngram-simple-size-n N            ngram size N for ngram-simple
--spec-ngram-simple-size-m N            ngram size M for ngram-simple
--draft, --draft-n, --draft-max N       the argument has been removed. use --spec-draft-n-max or
                                        --spec-ngram-mod-n-max
--spec-ngram-size-n N                   the argument has been removed. use the respective
--spec-ngram-size-m N                   the argument has been removed. use the respective
)";

// The older shape: --draft-max and the shared size flags are live here, while --spec-type lists
// neither ngram-mod, ngram-cache nor draft-mtp. Several cases below depend on exactly these gaps.
constexpr std::string_view kHelpClassic = R"(-md,   --model-draft FNAME              draft model for speculative decoding (default: unused)
--draft, --draft-n N                    number of tokens to draft (default: 16)
--draft-max N                           maximum draft tokens
--spec-type [none|ngram-simple|ngram-map-k]
--spec-ngram-size-n N                   lookup length
--spec-ngram-size-m N                   draft length
)";

// The usage line opens no entry because it does not start with a flag. FNAME ends the flag list,
// the indented line joins the entry's text with its line ending reduced to a newline, and the
// blank line is not part of it.
TEST(HelpEntries, FlagsEndAtTheFirstWordThatIsNotAFlag) {
    auto entries = flags::parse_entries(
        "usage: llama-server\n-md, --model-draft FNAME   draft model\n   continued\r\n\n-t\xC2\xA0N  threads\r\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].flags, (Args{"-md", "--model-draft"}));
    EXPECT_EQ(entries[0].text, "-md, --model-draft FNAME   draft model\n   continued\n");
    // A no-break space separates words like any other white space.
    EXPECT_EQ(entries[1].flags, (Args{"-t"}));
}

TEST(HelpEntries, RemovedOptionsAreNotAdvertised) {
    // The flag stands third on a line whose text says it has been removed, so the notice has to
    // apply to each name in the entry.
    EXPECT_FALSE(flags::flag_advertised(kHelpModern, "--draft-max"));
    EXPECT_FALSE(flags::flag_advertised(kHelpModern, "--spec-ngram-size-n"));
    EXPECT_TRUE(flags::flag_advertised(kHelpModern, "--spec-draft-n-max"));
    EXPECT_TRUE(flags::flag_advertised(kHelpClassic, "--draft-max"));
    // Case matters; a later live entry wins over an earlier removed one.
    EXPECT_FALSE(flags::flag_advertised(kHelpModern, "--SPEC-TYPE"));
    EXPECT_TRUE(flags::flag_advertised("--x N   has been removed\n--x N   live\n", "--x"));
}

TEST(HelpEntries, SpecTypeValuesComeFromTheOptionLine) {
    EXPECT_TRUE(flags::spec_type_advertised(kHelpModern, "ngram-mod"));
    EXPECT_TRUE(flags::spec_type_advertised("--spec-type none,ngram-simple,ngram-cache\n", "ngram-cache"));
    // Values are compared whole: "ngram" is only the beginning of listed values and does not
    // count.
    EXPECT_FALSE(flags::spec_type_advertised(kHelpModern, "ngram"));
    // A value on the indented line below is description, not part of the option's own list.
    EXPECT_FALSE(flags::spec_type_advertised("--spec-type\n     ngram-simple\n", "ngram-simple"));
    // A removed option offers no values, even if its line still lists them.
    EXPECT_FALSE(flags::spec_type_advertised("--spec-type [ngram-simple]  has been removed\n", "ngram-simple"));
}

// One configuration, one help text and the launch expected from them. Paths in the temporary
// directory are unknown when the table is built, so "@draft" and "@missing" stand in until the
// test body replaces them.
struct ResolveCase {
    const char* name;
    std::string_view help;
    LlmSpeculativeConfig speculative;
    std::string label;
    Args args;
    std::optional<std::string> warning;
    // Last and false by default, so only the cases that need the switch have to mention it.
    bool mtp_experiment = false;
};

class ResolveLaunch : public ::testing::TestWithParam<ResolveCase> {};

// Leaves the other settings at their defaults, which the expected arguments then reveal: 64 for
// the draft limit, 12 and 48 for the n-gram sizes.
LlmSpeculativeConfig mode_only(LlmSpeculativeMode mode) {
    LlmSpeculativeConfig s;
    s.mode = mode;
    return s;
}

TEST_P(ResolveLaunch, GivesTheArgumentsOrTheReason) {
    const auto& c = GetParam();
    test::TempDir dir{"drafts"};
    LlmConfig config;
    config.model_name = "gemma";
    config.speculative = c.speculative;
    // "@draft" stands for an existing drafter file.
    for (auto* p : {&config.speculative.draft_model_path, &config.speculative.mtp_draft_model_path}) {
        if (*p == "@draft") {
            *p = (dir / "draft.gguf").string();
            ASSERT_TRUE(write_file_atomic(**p, "x"));
        }
    }
    // Set for each case, including to false, so the result does not depend on the environment of
    // the test run.
    test::ScopedSwitches mtp(&LlmSwitches::mtp_experiment, c.mtp_experiment);
    auto r = resolve_with_help(c.help, "version: 1", config);
    EXPECT_EQ(r.label, c.label);
    // The expected list needs the same replacement as the configuration, or the path could not
    // match.
    auto want = c.args;
    for (auto& a : want)
        if (a == "@draft") a = (dir / "draft.gguf").string();
    EXPECT_EQ(r.args, want);
    std::optional<std::string> warning = c.warning;
    // The marker is 8 characters long. "... is missing: @missing" becomes "... is missing:
    // /no/such.gguf", the path those cases configure.
    if (warning && warning->ends_with("@missing")) warning = warning->substr(0, warning->size() - 8) + "/no/such.gguf";
    EXPECT_EQ(r.warning, warning);
}

// The edit is applied to a copy that starts from the defaults, so a case names only what it
// changes.
LlmSpeculativeConfig mode_with(LlmSpeculativeMode mode, auto&& edit) {
    auto s = mode_only(mode);
    edit(s);
    return s;
}

// The same settings give different arguments for each help text. For ngram-simple the classic
// server gets --draft-max 64, while the modern one gets no limit, since its --draft-max is removed
// and --spec-ngram-mod-n-max serves ngram-mod. A failed requirement always gives the label "off",
// no arguments and a warning that names the reason; "off" by choice has no warning.
INSTANTIATE_TEST_SUITE_P(
    Speculative, ResolveLaunch,
    ::testing::Values(
        ResolveCase{"off_needs_nothing", "", {}, "off", {}, std::nullopt},
        ResolveCase{"ngram_defaults_on_a_classic_server", kHelpClassic, mode_only(LlmSpeculativeMode::ngram),
                    "ngram:ngram-simple",
                    {"--spec-type", "ngram-simple", "--draft-max", "64", "--spec-ngram-size-n", "12",
                     "--spec-ngram-size-m", "48"},
                    std::nullopt},
        ResolveCase{"ngram_per_type_size_flags", kHelpModern, mode_only(LlmSpeculativeMode::ngram),
                    "ngram:ngram-simple",
                    {"--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "12", "--spec-ngram-simple-size-m",
                     "48"},
                    std::nullopt},
        ResolveCase{"ngram_mod_carries_draft_max_in_its_own_flag", kHelpModern,
                    mode_with(LlmSpeculativeMode::ngram, [](auto& s) { s.ngram_type = "ngram-mod"; }),
                    "ngram:ngram-mod", {"--spec-type", "ngram-mod", "--spec-ngram-mod-n-max", "64"}, std::nullopt},
        ResolveCase{"unknown_ngram_type_becomes_simple", kHelpModern,
                    mode_with(LlmSpeculativeMode::ngram, [](auto& s) { s.ngram_type = "ngram-fancy"; }),
                    "ngram:ngram-simple",
                    {"--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "12", "--spec-ngram-simple-size-m",
                     "48"},
                    std::nullopt},
        ResolveCase{"ngram_type_not_listed", kHelpClassic,
                    mode_with(LlmSpeculativeMode::ngram, [](auto& s) { s.ngram_type = "ngram-cache"; }), "off", {},
                    "requested ngram speculation but this llama-server's --spec-type values do not include "
                    "ngram-cache"},
        ResolveCase{"ngram_without_spec_type", "-md FNAME  draft\n", mode_only(LlmSpeculativeMode::ngram), "off", {},
                    "requested ngram speculation but this llama-server's --help does not advertise --spec-type"},
        ResolveCase{"draft_model_prefers_the_long_flag", kHelpClassic,
                    mode_with(LlmSpeculativeMode::draft_model, [](auto& s) { s.draft_model_path = "@draft"; }),
                    "draft_model", {"--model-draft", "@draft", "--draft", "16", "--draft-max", "64"}, std::nullopt},
        ResolveCase{"draft_model_on_a_modern_server", kHelpModern,
                    mode_with(LlmSpeculativeMode::draft_model, [](auto& s) { s.draft_model_path = "@draft"; }),
                    "draft_model", {"--model-draft", "@draft", "--spec-draft-n-max", "16"}, std::nullopt},
        ResolveCase{"draft_model_without_a_path", kHelpModern, mode_only(LlmSpeculativeMode::draft_model), "off", {},
                    "requested draft-model speculation but no draft_model_path is configured"},
        ResolveCase{"draft_model_missing", kHelpModern,
                    mode_with(LlmSpeculativeMode::draft_model, [](auto& s) { s.draft_model_path = "/no/such.gguf"; }),
                    "off", {}, "requested draft-model speculation but draft model is missing: @missing"},
        ResolveCase{"draft_model_flag_not_advertised", "--spec-type [none]\n",
                    mode_with(LlmSpeculativeMode::draft_model, [](auto& s) { s.draft_model_path = "@draft"; }),
                    "off", {},
                    "requested draft-model speculation but this llama-server's --help does not advertise a "
                    "draft-model flag (--model-draft / --spec-draft-model / -md)"},
        ResolveCase{"mtp_refused_without_its_switch", kHelpModern,
                    mode_with(LlmSpeculativeMode::mtp_experiment, [](auto& s) { s.mtp_draft_model_path = "@draft"; }),
                    "off", {}, "Gemma MTP is isolated-only; set QEL_LLM_ENABLE_MTP_EXPERIMENT=1 for local experiments"},
        ResolveCase{"mtp_uses_the_short_flag_and_clamps_to_1", kHelpModern,
                    mode_with(LlmSpeculativeMode::mtp_experiment,
                              [](auto& s) {
                                  s.mtp_draft_model_path = "@draft";
                                  // Zero is raised to the lower bound, so "1" is passed on.
                                  s.mtp_draft_n_max = 0;
                              }),
                    "gemma4_mtp_experiment",
                    {"--spec-type", "draft-mtp", "-md", "@draft", "--spec-draft-n-max", "1"}, std::nullopt, true},
        ResolveCase{"mtp_clamps_to_16", kHelpModern,
                    mode_with(LlmSpeculativeMode::mtp_experiment,
                              [](auto& s) {
                                  s.mtp_draft_model_path = "@draft";
                                  // Above the upper bound, so 40 is cut to 16.
                                  s.mtp_draft_n_max = 40;
                              }),
                    "gemma4_mtp_experiment",
                    {"--spec-type", "draft-mtp", "-md", "@draft", "--spec-draft-n-max", "16"}, std::nullopt, true},
        ResolveCase{"mtp_needs_draft_mtp_in_spec_type", kHelpClassic,
                    mode_with(LlmSpeculativeMode::mtp_experiment, [](auto& s) { s.mtp_draft_model_path = "@draft"; }),
                    "off", {}, "requested Gemma MTP but this llama-server's --spec-type values do not include draft-mtp",
                    true},
        ResolveCase{"mtp_drafter_missing", kHelpModern,
                    mode_with(LlmSpeculativeMode::mtp_experiment,
                              [](auto& s) { s.mtp_draft_model_path = "/no/such.gguf"; }),
                    "off", {}, "requested Gemma MTP but MTP drafter model is missing: @missing", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A fail verdict counts only if both the server build and the model match the record; a change in
// either gives n-gram drafting another chance.
TEST(ResolveLaunchCanary, AFailVerdictStopsNgramForThatBuildAndModelOnly) {
    LlmConfig config;
    config.model_name = "gemma";
    config.speculative.mode = LlmSpeculativeMode::ngram;
    // The build text must equal the one passed to resolve_with_help, as that is how the verdict is
    // tied to a server.
    config.speculative_canary = SpeculativeCanaryRecord{.server_build = "version: 1", .model_name = "gemma",
                                                        .mode = "ngram:ngram-simple", .verdict = "fail"};
    auto r = resolve_with_help(kHelpClassic, "version: 1", config);
    EXPECT_EQ(r.label, "off");
    EXPECT_TRUE(r.args.empty());
    EXPECT_EQ(r.warning,
              "perf canary measured ngram speculation below the recorded baseline for this server build + model; "
              "launching baseline until the server build or model changes");

    // Each pair changes one half of the key and keeps the other, so a check that compared only one
    // of them would be caught.
    for (auto [build, model] : {std::pair{"version: 2", "gemma"}, std::pair{"version: 1", "other"}}) {
        config.model_name = model;
        EXPECT_EQ(resolve_with_help(kHelpClassic, build, config).label, "ngram:ngram-simple") << build << " " << model;
    }
    // The verdict concerns n-gram launches only.
    config.model_name = "gemma";
    // The verdict for this build and model is still in the record, but the warning is about the
    // missing path: the draft-model branch was reached without the canary stopping it.
    config.speculative.mode = LlmSpeculativeMode::draft_model;
    EXPECT_EQ(resolve_with_help(kHelpClassic, "version: 1", config).warning,
              "requested draft-model speculation but no draft_model_path is configured");
}

// Runs the real program, so it notices when the help of the built server no longer has the shape
// of the sample texts. The test fails, rather than skips, when the binary is absent.
TEST(ResolveLaunchRealServer, FollowsWhatTheBuiltServerAdvertises) {
    const auto server = test::llama_server_path();
    ASSERT_TRUE(std::filesystem::exists(server)) << server;
    LlmConfig config;
    config.speculative.mode = LlmSpeculativeMode::ngram;
    auto r = resolve_launch(server, config);
    EXPECT_EQ(r.label, "ngram:ngram-simple");
    // The same arguments as for ngram-simple with the modern sample text.
    EXPECT_EQ(r.args, (Args{"--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "12",
                            "--spec-ngram-simple-size-m", "48"}));
    EXPECT_EQ(r.warning, std::nullopt);
    EXPECT_TRUE(llama_server_build(server).starts_with("version: ")) << llama_server_build(server);
}

TEST(ResolveLaunchBadHelp, AProgramWithoutUsableHelpRunsWithoutSpeculation) {
    test::TempDir dir{"bad-help"};
    auto junk = dir / "llama-server";
    {
        std::ofstream f(junk);
        // The doubled backslashes leave the octal escapes for the shell's printf, which writes the
        // bytes FF and FE. They come first on the line, so --spec-type is not at its start and
        // opens no entry.
        f << "#!/bin/sh\nprintf '\\377\\376 --spec-type\\n'\n";
    }
    // The file needs the execute permission to be started as a program.
    std::filesystem::permissions(junk, std::filesystem::perms::owner_all);
    LlmConfig config;
    config.speculative.mode = LlmSpeculativeMode::ngram;
    // Bad output and a program that cannot be started end the same way: no speculation and an
    // ordinary warning, not an error.
    for (const auto& program : {junk, dir / "missing"}) {
        SCOPED_TRACE(program);
        auto r = resolve_launch(program, config);
        EXPECT_EQ(r.label, "off");
        EXPECT_TRUE(r.args.empty());
        EXPECT_EQ(r.warning, "requested ngram speculation but this llama-server's --help does not advertise --spec-type");
    }
    EXPECT_EQ(llama_server_build(dir / "missing"), "unknown");
    // Each invalid byte turns into the three-byte replacement character, so the build text is
    // valid UTF-8 whatever the server prints.
    EXPECT_EQ(llama_server_build(junk), "\xEF\xBF\xBD\xEF\xBF\xBD --spec-type");
}

TEST(ServerBuild, VersionLineElseFirstLineElseUnknown) {
    struct Case { std::string_view text, want; };
    // A version line wins even when a log line comes before it, and it is trimmed at both ends.
    // Without one, the first line that is not blank is taken.
    for (auto c : {Case{"ggml: loaded\r\n  version: 0.9.0 (build 1, commit eaced9a)  \nbuilt with GNU\n",
                        "version: 0.9.0 (build 1, commit eaced9a)"},
                   Case{"\n   \n  llama 1234 \nsecond\n", "llama 1234"}, Case{"", "unknown"}, Case{"\n \n", "unknown"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(build_from_version_text(c.text), c.want);
    }
}

TEST(ProbeCache, ProbesOncePerPathAndNeverCachesNothing) {
    test::TempDir dir{"probe"};
    auto counter = dir / "count";
    auto program = dir / "server";
    {
        std::ofstream f(program);
        // Each run adds a line to the counter file, which makes the number of runs visible from
        // outside. The script writes to both output streams to show that the probe collects both.
        f << "#!/bin/sh\necho run >> '" << counter.string() << "'\necho \"out $1\"\necho err >&2\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ProbeCache cache;
    // Standard output comes first, then standard error, joined in one text.
    EXPECT_EQ(cached_probe(cache, program, "--help"), "out --help\nerr\n");
    EXPECT_EQ(cached_probe(cache, program, "--help"), "out --help\nerr\n");
    // One line after two calls: the second answer came from the cache.
    EXPECT_EQ(read_file(counter).value_or(""), "run\n");

    EXPECT_EQ(cached_probe(cache, dir / "missing", "--help"), "");
    // A failed probe leaves no entry, so a server installed later at that path is probed and not
    // taken for one without help.
    EXPECT_FALSE(cache.texts.contains((dir / "missing").string()));
}

// A measurement and the record expected after it; streak is the number of n-gram results in a row
// below the baseline.
struct CanaryStep { std::string mode; double tps; std::string verdict; std::optional<double> baseline; std::uint32_t streak; };

TEST(Canary, TwoMeasurementsBelowTheBaselineFailNgram) {
    std::optional<SpeculativeCanaryRecord> rec;
    // Off at 20.0 sets the baseline. 18.9 is below the limit but only the first, so there is no
    // verdict yet; 18.0 is the second in a row and fails. 19.0 already passes and clears the
    // streak, so the limit for 20.0 lies above 18.9 and no higher than 19.0. The draft_model run
    // then sets a baseline of its own, 30.0.
    for (const auto& s : {CanaryStep{"off", 20.0, "unknown", 20.0, 0},
                          CanaryStep{"ngram:ngram-simple", 18.9, "unknown", 20.0, 1},
                          CanaryStep{"ngram:ngram-simple", 18.0, "fail", 20.0, 2},
                          CanaryStep{"ngram:ngram-simple", 19.0, "pass", 20.0, 0},
                          CanaryStep{"draft_model", 30.0, "pass", 30.0, 0}}) {
        SCOPED_TRACE(s.mode + " " + std::to_string(s.tps));
        // The record is fed back in, so each step depends on the ones before it and their order
        // must stay as it is.
        rec = update_canary_after_measurement(rec, "version: 1", "gemma", s.mode, s.tps);
        EXPECT_EQ(rec->mode, s.mode);
        EXPECT_EQ(rec->tps, s.tps);
        EXPECT_EQ(rec->verdict, s.verdict);
        EXPECT_EQ(rec->baseline_tps, s.baseline);
        EXPECT_EQ(rec->below_streak, s.streak);
    }
}

TEST(Canary, ANewBuildOrModelStartsOver) {
    auto rec = update_canary_after_measurement(std::nullopt, "version: 1", "gemma", "off", 20.0);
    rec = update_canary_after_measurement(rec, "version: 1", "gemma", "ngram:ngram-simple", 10.0);
    rec = update_canary_after_measurement(rec, "version: 1", "gemma", "ngram:ngram-simple", 10.0);
    // A fatal check: without a failed record to start from, the restarts below would prove
    // nothing.
    ASSERT_EQ(rec.verdict, "fail");

    // The same slow 10.0 that failed before has no baseline to be compared with on a new build, so
    // neither a verdict nor a streak carries over.
    auto fresh = update_canary_after_measurement(rec, "version: 2", "gemma", "ngram:ngram-simple", 10.0);
    // Fields not named here must have their default values, so the comparison also catches a
    // baseline left over from the old build.
    EXPECT_EQ(fresh, (SpeculativeCanaryRecord{.server_build = "version: 2", .model_name = "gemma",
                                              .mode = "ngram:ngram-simple", .tps = 10.0, .verdict = "unknown"}));
    // The baseline may come after the first n-gram measurement. It is stored, but the earlier 10.0
    // is not judged against it afterwards.
    auto later = update_canary_after_measurement(fresh, "version: 2", "gemma", "off", 25.0);
    EXPECT_EQ(later.baseline_tps, 25.0);
    EXPECT_EQ(later.verdict, "unknown");
    // A changed model alone also starts over: the streak from the failed record is gone.
    EXPECT_EQ(update_canary_after_measurement(rec, "version: 1", "other", "off", 5.0).below_streak, 0u);
}

}  // namespace
}  // namespace qv::llm::speculative
