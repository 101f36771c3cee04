/*
 * Exercises forced alignment one stage at a time on hand-made numbers, then end to end through
 * ForcedAligner on small ONNX graphs. Text becomes a CTC target of symbols separated by blanks, a
 * Viterbi path gives the frame at which each target state begins, and those frames become word
 * times that are written back into the transcript tokens. A frame lasts 0.02 s in these
 * expectations. The path for "HI YO" in the Viterbi test returns as input to the word timing test
 * and as the output of the scripted model, so a change to one set of frames has to be carried
 * through the others.
 */
#include "transcription/forced_align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::transcription {
namespace {

// kB is the blank, not the letter B, which is kBee. Mixing them up still compiles, because both
// are plain symbol indices into an emission row.
constexpr std::uint32_t kB = kCtcBlank, kSep = 4, kE = 5, kA = 7, kO = 8, kI = 10, kH = 11, kL = 15, kY = 22,
                        kBee = 24, kApos = 27;

std::vector<TokenTiming> tokens_of(std::initializer_list<std::pair<const char*, double>> list) {
    std::vector<TokenTiming> out;
    // The end is a fixed 0.1 s after the start, so a test can tell an untouched end from a word
    // end that the alignment computed. A leading space in the text matters: it makes the token
    // open a new word group, while a token without one joins the group before it.
    for (auto [text, start] : list) out.push_back({.text = text, .start = start, .end = start + 0.1});
    return out;
}

std::vector<double> starts_of(const std::vector<TokenTiming>& tokens) {
    std::vector<double> out;
    for (const auto& t : tokens) out.push_back(t.start);
    return out;
}

// A target for n kept characters has 2n + 1 states. "Hi yo" keeps five and gives 11, with case
// folded and the space turned into the separator. "a1,b-E" drops the digit, comma and hyphen and
// gives 7. A literal bar is dropped rather than read as a separator, and empty text still yields
// one blank.
TEST(CtcTarget, BlankBetweenEveryKeptCharacter) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> want;
    };
    const Case cases[] = {
        {"Hi yo", {kB, kH, kB, kI, kB, kSep, kB, kY, kB, kO, kB}},
        {"o'", {kB, kO, kB, kApos, kB}},
        {"a1,b-E", {kB, kA, kB, kBee, kB, kE, kB}},
        {"L|", {kB, kL, kB}},
        {"", {kB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(build_ctc_target(c.text), c.want);
    }
}

// Emission rows at -10 except the listed (frame, symbol, log-probability) entries.
std::vector<EmissionRow> emissions(std::size_t frames, std::initializer_list<std::tuple<std::size_t, std::uint32_t, float>> set) {
    std::vector<EmissionRow> rows(frames);
    // The floor is finite, so an unlisted symbol is costly but not impossible. A nullopt in the
    // cases below therefore comes from the shape of the target against the frame count, not from
    // the scores.
    for (auto& r : rows) r.fill(-10.0f);
    for (auto [t, s, v] : set) rows[t][s] = v;
    return rows;
}

// Entry i of the result is the first frame of target state i. States the path never visits still
// get a frame: a leading blank gets 0, a skipped blank the frame of the state after it, and an
// unused final blank the last frame. That is why A at frame 0 followed directly by B at frame 1
// reads 0, 0, 1, 1, 1.
TEST(CtcViterbi, TieRulesAndImpossiblePaths) {
    struct Case {
        const char* name;
        std::vector<EmissionRow> em;
        std::vector<std::uint32_t> target;
        std::optional<std::vector<std::size_t>> want;
    };
    // In the first tie both routes into A at frame 1 total -1.5, and advancing would have given 0,
    // 1, 1. In the second, B at frame 2 is reached at -3 either through the blank or from A held
    // for two frames; skipping would have given 0, 0, 2, 2, 2. The repeated L fails because L,
    // blank, L needs three frames and only two exist.
    const Case cases[] = {
        // Staying in A and advancing into it from the blank score the same: the path stays.
        {"tie_keeps_stay", emissions(2, {{0, kB, -1}, {0, kA, -1}, {1, kA, -0.5f}, {1, kB, -1}}), {kB, kA, kB},
         std::vector<std::size_t>{0, 0, 1}},
        // Into B from the blank and skipping the blank from A score the same: no skip.
        {"tie_keeps_blank_over_skip",
         emissions(3, {{0, kA, -1}, {0, kB, -2}, {1, kB, -1}, {1, kA, -1}, {1, kBee, -5}, {2, kBee, -1}, {2, kB, -1}}),
         {kB, kA, kB, kBee, kB}, std::vector<std::size_t>{0, 0, 1, 2, 2}},
        {"different_letters_may_skip_the_blank", emissions(2, {{0, kA, -1}, {1, kBee, -1}}), {kB, kA, kB, kBee, kB},
         std::vector<std::size_t>{0, 0, 1, 1, 1}},
        {"repeated_letter_needs_a_blank", emissions(2, {{0, kL, -1}, {1, kL, -1}}), {kB, kL, kB, kL, kB}, std::nullopt},
        {"more_states_than_2T_plus_1", emissions(1, {}), {kB, kA, kB, kBee, kB}, std::nullopt},
        {"no_frames", {}, {kB, kA, kB}, std::nullopt},
        {"no_target", emissions(3, {}), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctc_viterbi_align(c.em, c.target), c.want);
    }
}

TEST(CtcViterbi, FollowsTheLoudestSymbols) {
    // Blank everywhere but H at 10, I at 13, the separator at 20, Y at 30 and O at 32.
    std::vector<EmissionRow> em(40);
    // The comma operator keeps both assignments inside the loop body, so the blank is raised in
    // every row.
    for (auto& r : em) r.fill(-20.0f), r[kB] = 0.0f;
    // At the five symbol frames the blank drops to -20 as well, so waiting in a blank there costs
    // 20 while the intended path totals 0. Each letter is loud for a single frame, which puts the
    // following blank exactly one frame later.
    for (auto [t, s] : {std::pair{10, kH}, {13, kI}, {20, kSep}, {30, kY}, {32, kO}}) em[t][kB] = -20.0f, em[t][s] = 0.0f;
    const auto path = ctc_viterbi_align(em, build_ctc_target("HI YO"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (std::vector<std::size_t>{0, 10, 11, 13, 14, 20, 21, 30, 31, 32, 33}));
}

TEST(WordTimings, FromFirstFramesOfTheLetters) {
    struct Case {
        const char* text;
        std::vector<std::size_t> path;
        std::vector<WordTiming> want;
    };
    const Case cases[] = {
        {"HI YO", {0, 10, 11, 13, 14, 20, 21, 30, 31, 32, 33}, {{"HI", 0.2, 0.28}, {"YO", 0.6, 0.66}}},
        // The end is one frame past the first frame of the last letter.
        {"ab", {0, 3, 4, 9, 9}, {{"AB", 0.06, 0.2}}},
        {"don't", {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13}, {{"DON'T", 0.02, 0.26}}},
        {" a  b ", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {{"A", 0.06, 0.08}, {"B", 0.18, 0.2}}},
        {"", {0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = extract_word_timings(c.text, c.path);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.want[i].text);
            EXPECT_DOUBLE_EQ(got[i].start, c.want[i].start);
            EXPECT_DOUBLE_EQ(got[i].end, c.want[i].end);
        }
    }
}

// The end of a word is exclusive, so 0.02 to 0.06 covers frames 1 and 2. A word whose start and
// end coincide still pools one frame, and a start beyond the data is clamped to the last frame,
// where (6, 8) scales to (0.6, 0.8). A zero mean stays zero instead of being divided by its zero
// length, and with no frames the vector keeps its full width.
TEST(PooledEmbeddings, MeanOfTheWordFramesThenUnitLength) {
    // Four frames of two values: (1, 0), (3, 4), (0, 0), (6, 8).
    const std::vector<float> hidden{1, 0, 3, 4, 0, 0, 6, 8};
    struct Case {
        const char* name;
        WordTiming word;
        std::size_t frames;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"frames_1_and_2", {"A", 0.02, 0.06}, 4, {0.6f, 0.8f}},      // mean (1.5, 2) then unit length
        {"start_and_end_in_one_frame", {"A", 0.0, 0.0}, 4, {1.0f, 0.0f}},
        {"silent_frame_stays_zero", {"A", 0.04, 0.05}, 4, {0.0f, 0.0f}},
        {"past_the_end_uses_the_last_frame", {"A", 1.0, 1.2}, 4, {0.6f, 0.8f}},
        {"no_frames", {"A", 0.0, 0.1}, 0, {0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<WordTiming> words{c.word};
        // The hidden values are one flat row-major array, so with a width of 2 frame t begins at
        // index 2t.
        const auto got = pool_per_word_embeddings(hidden, c.frames, 2, words);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 2u);
        EXPECT_NEAR(got[0][0], c.want[0], 1e-6);
        EXPECT_NEAR(got[0][1], c.want[1], 1e-6);
    }
}

TEST(ApplyWordTimings, GroupsTakeTheirWordsTimes) {
    const std::vector<WordTiming> words{{"HELLO", 0.1, 0.5}, {"WORLD", 0.6, 1.0}};
    const std::vector<std::vector<float>> emb{{1.0f, 0.0f}, {0.0f, 1.0f}};
    auto tokens = tokens_of({{" Hello", 1.0}, {" world", 2.0}, {"!", 3.0}});
    // The last argument is added to every word time: 0.1 becomes 10.1. The "!" has no leading
    // space, so it shares the group of " world" and takes that word's start, end and vector, which
    // makes three tokens applied from two words.
    auto r = apply_word_timings_to_tokens(tokens, words, &emb, 10.0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(starts_of(tokens), (std::vector<double>{10.1, 10.6, 10.6}));
    EXPECT_EQ(r->word_ends, (std::vector<double>{10.5, 11.0, 11.0}));
    EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{1, 0}, {0, 1}, {0, 1}}));
    EXPECT_EQ(r->applied, 3u);
}

// A group such as " 42" uses up no word, so the next group with letters still gets HELLO. Its
// tokens keep their own start and are not counted as applied, but they do receive an end: the bare
// offset 10.0 when no word came before.
TEST(ApplyWordTimings, GroupsWithoutLettersAreSkipped) {
    const std::vector<WordTiming> one{{"HELLO", 0.1, 0.5}};
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<double> starts, ends;
    };
    const Case cases[] = {
        {"digits_first", tokens_of({{" 42", 1.0}, {" Hello", 2.0}}), {1.0, 10.1}, {10.0, 10.5}},
        // A trailing group without a word takes the last word's end.
        {"digits_last", tokens_of({{" Hello", 1.0}, {" 42", 2.0}}), {10.1, 2.0}, {10.5, 10.5}},
        {"tab_starts_a_group", tokens_of({{" Hello", 1.0}, {"\t-", 2.0}}), {10.1, 2.0}, {10.5, 10.5}},
    };
    // The case is copied because the call rewrites token starts in place and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        auto r = apply_word_timings_to_tokens(c.tokens, one, nullptr, 10.0);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(starts_of(c.tokens), c.starts);
        EXPECT_EQ(r->word_ends, c.ends);
        EXPECT_EQ(r->applied, 1u);
        for (const auto& e : r->embeddings) EXPECT_TRUE(e.empty());
    }
}

// Words and groups are paired by position, so unequal counts are refused instead of shifting times
// onto the wrong tokens. In the first case the letters sit in the second token, behind one that
// holds only a quote, and this counts as a mismatch. In the second, one word arrives with two
// vectors.
TEST(ApplyWordTimings, CountMismatchesAreErrors) {
    const std::vector<WordTiming> one{{"HI", 0.1, 0.5}};
    auto quoted = tokens_of({{" \"", 1.0}, {"Hi", 1.1}});
    auto r = apply_word_timings_to_tokens(quoted, one, nullptr, 0.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "word-group count mismatch");

    auto plain = tokens_of({{" Hi", 1.0}});
    const std::vector<std::vector<float>> two{{1.0f}, {2.0f}};
    r = apply_word_timings_to_tokens(plain, one, &two, 0.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "per_word_embedding count mismatch");
}

TEST(AlignSteps, WindowNormalisation) {
    // A constant window has zero variance. The exact comparison with 0 also fails on NaN, which an
    // unguarded division of zero by zero would produce.
    std::vector<float> constant(8, 0.25f);
    normalize_window(constant);
    for (float x : constant) EXPECT_EQ(x, 0.0f);

    std::vector<float> w(1000);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.1f + 0.05f * std::sin(static_cast<float>(i));
    normalize_window(w);
    // The 0.0 start value makes the sum run in double, which keeps rounding well below the
    // tolerance.
    const double mean = std::accumulate(w.begin(), w.end(), 0.0) / w.size();
    double var = 0.0;
    for (float x : w) var += (x - mean) * (x - mean);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(var / w.size(), 1.0, 1e-3);
}

// Row 0 is flat over its first 32 columns, so each value is -log(32), about -3.47. Had the two
// columns at 100 entered the sum, it would be about -100.7. In row 1 the raw difference of 3
// between columns 5 and 0 has to survive, since the normaliser is the same for the whole row.
TEST(AlignSteps, LogSoftmaxOverTheFirst32ColumnsOnly) {
    std::vector<float> logits(2 * 34, 0.0f);
    logits[32] = logits[33] = 100.0f;   // columns past the vocabulary: ignored
    logits[34 + 5] = 3.0f;
    const auto rows = log_softmax_emissions(logits, 2, 34);
    ASSERT_EQ(rows.size(), 2u);
    for (float v : rows[0]) EXPECT_NEAR(v, -std::log(32.0f), 1e-5);
    double total = 0.0;
    for (float v : rows[1]) total += std::exp(v);
    EXPECT_NEAR(total, 1.0, 1e-5);
    EXPECT_NEAR(rows[1][5] - rows[1][0], 3.0f, 1e-5);
}

// ---- The whole path against small ONNX graphs ------------------------------------------------

ForcedAligner load_fixture(const char* name) {
    auto a = ForcedAligner::load(test::onnx_fixture(name));
    // The helper returns a value, so GoogleTest's ASSERT macros, which need a void function,
    // cannot be used here. The exception ends the calling test as a failure and carries the load
    // error with it.
    if (!a) throw std::runtime_error(a.error().message());
    return std::move(*a);
}

std::vector<float> hum(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return s;
}

TEST(ForcedAlign, LoadsAndSaysWhichOutputsItHas) {
    struct Case {
        const char* file;
        bool dual;
        const char* line;
    };
    const Case cases[] = {
        {"align-scripted-dual.onnx", true,
         "[forced-align] wav2vec2-base-960h loaded (window 51200 samples / 3.2s, outputs=2 — dual: CTC logits + "
         "encoder hidden states)"},
        {"align-single.onnx", false,
         "[forced-align] wav2vec2-base-960h loaded (window 51200 samples / 3.2s, outputs=1 — single: CTC logits only "
         "(no per-token speaker embeddings))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::LogCapture log(true);
        auto a = ForcedAligner::load(test::onnx_fixture(c.file));
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->dual(), c.dual);
        // Comparing the whole list also requires that loading logs this line once and nothing
        // else.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{c.line}));
    }
}

TEST(ForcedAlign, UnloadableModelIsAnError) {
    test::TempDir dir("align");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(dir / "model.onnx") << "not a model";
    test::LogCapture log(true);
    auto a = ForcedAligner::load(dir / "model.onnx");
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message().starts_with("Load model: ")) << a.error().message();
}

// The scripted model spells "HI YO": H at frame 10, I at 13, Y at 30, O at 32; hidden row t is
// (t + 1, 1, 0, ...).
TEST(ForcedAlign, ShortAudioIsPaddedAndTokensMoveToTheirWords) {
    test::LogCapture log(true);
    auto aligner = load_fixture("align-scripted-dual.onnx");
    auto tokens = tokens_of({{" Hi", 5.1}, {" yo", 5.5}, {"!", 5.7}});
    const auto audio = hum(ForcedAligner::kMinSamples);
    auto r = aligner.align(audio, tokens, 5.0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 3u);
    // The offset 5.0 plus frame 10 gives 5.2, and frame 30 gives 5.6. The original starts of 5.1,
    // 5.5 and 5.7 only select the tokens; they do not enter the new times.
    EXPECT_NEAR(tokens[0].start, 5.2, 1e-9);
    EXPECT_NEAR(tokens[1].start, 5.6, 1e-9);
    EXPECT_NEAR(tokens[2].start, 5.6, 1e-9);
    // This 5.2 is the old start 5.1 plus 0.1 from tokens_of and matches the new start only by
    // coincidence. The aligned word end, 5.28, is reported in word_ends and not written to the
    // token.
    EXPECT_NEAR(tokens[0].end, 5.2, 1e-9) << "ends stay as they were";
    ASSERT_EQ(r->word_ends.size(), 3u);
    EXPECT_NEAR(r->word_ends[0], 5.28, 1e-9);
    EXPECT_NEAR(r->word_ends[1], 5.66, 1e-9);
    EXPECT_NEAR(r->word_ends[2], 5.66, 1e-9);
    // HI pools frames 10..13 -> (12.5, 1); YO frames 30..32 -> (32, 1); both unit length.
    ASSERT_EQ(r->embeddings.size(), 3u);
    ASSERT_EQ(r->embeddings[0].size(), 64u);
    EXPECT_NEAR(r->embeddings[0][0], 12.5 / std::hypot(12.5, 1.0), 1e-5);
    EXPECT_NEAR(r->embeddings[0][1], 1.0 / std::hypot(12.5, 1.0), 1e-5);
    EXPECT_NEAR(r->embeddings[1][0], 32.0 / std::hypot(32.0, 1.0), 1e-5);
    EXPECT_EQ(r->embeddings[2], r->embeddings[1]);
}

TEST(ForcedAlign, LongAudioAlignsItsLast3_2Seconds) {
    test::LogCapture log(true);
    auto aligner = load_fixture("align-scripted-dual.onnx");
    const double offset = 10.0;
    // 80000 samples at 16 kHz are 5 s, so the window opens at 28800 samples, 1.8 s in. Its start
    // is inclusive and its end exclusive: " Hi" lies exactly on the first edge and is aligned, "
    // late" lies exactly on the second and is not.
    const double start = offset + 1.8, end = start + 3.2;   // 80000 samples: the last 51200
    auto tokens = tokens_of({{" early", 11.0}, {" Hi", start}, {" yo", 12.5}, {" late", end}});
    auto r = aligner.align(hum(80000), tokens, offset);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 2u);
    EXPECT_EQ(tokens[0].start, 11.0);
    EXPECT_NEAR(tokens[1].start, start + 0.2, 1e-9);
    EXPECT_NEAR(tokens[2].start, start + 0.6, 1e-9);
    EXPECT_EQ(tokens[3].start, end);
    // Tokens outside the window keep their place in the result, so indices still match the input.
    // Their end is the audio offset, not the window start, and their vector is empty.
    EXPECT_EQ(r->word_ends[0], offset);
    EXPECT_EQ(r->word_ends[3], offset);
    EXPECT_TRUE(r->embeddings[0].empty());
    EXPECT_TRUE(r->embeddings[3].empty());
    EXPECT_FALSE(r->embeddings[1].empty());
}

TEST(ForcedAlign, SingleOutputModelGivesNoEmbeddings) {
    test::LogCapture log(true);
    auto aligner = load_fixture("align-single.onnx");
    auto tokens = tokens_of({{" Hi", 0.1}, {" yo", 0.5}});
    auto r = aligner.align(hum(16000), tokens, 0.0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NEAR(tokens[1].start, 0.6, 1e-9);
    for (const auto& e : r->embeddings) EXPECT_TRUE(e.empty());
}

// Starts may be written only once every stage has succeeded. The group mismatch is the strictest
// case, since it appears after the path and word times already exist.
TEST(ForcedAlign, FailuresLeaveTheTokensAlone) {
    test::LogCapture log(true);
    auto dual = load_fixture("align-scripted-dual.onnx");
    auto bad_logits = load_fixture("align-bad-logits.onnx");
    auto bad_hidden = load_fixture("align-bad-hidden.onnx");
    struct Case {
        const char* name;
        ForcedAligner* aligner;
        std::size_t samples;
        std::vector<TokenTiming> tokens;
        const char* error;
    };
    // 200 letters need at least 401 states, while the 159 frames of one window admit at most 2 *
    // 159 + 1 = 319.
    const std::string long_word = " " + std::string(200, 'a');
    // The table is not const because align takes the tokens by mutable reference. The cases point
    // at the aligners above, which therefore have to outlive it.
    Case cases[] = {
        {"too_short", &dual, ForcedAligner::kMinSamples - 1, tokens_of({{" Hi", 0.1}}),
         "audio too short for wav2vec2 alignment"},
        {"nothing_in_window", &dual, 16000, tokens_of({{" Hi", 3.2}, {" yo", -0.1}}),
         "no tokens inside the aligned tail window"},
        {"no_letters", &dual, 16000, tokens_of({{" 42", 0.1}, {"?", 0.2}}), "no alignable text"},
        {"target_too_long", &dual, 16000, tokens_of({{long_word.c_str(), 0.1}}),
         "viterbi: target too long for emission"},
        {"group_mismatch", &dual, 16000, tokens_of({{" \"", 0.1}, {"Hi", 0.2}}), "fanout: word-group count mismatch"},
        {"logits_too_narrow", &bad_logits, 16000, tokens_of({{" Hi", 0.1}}),
         "unexpected wav2vec2 output shape [1, 159, 16]; want [1, T, >=32]"},
        {"hidden_rank_2", &bad_hidden, 16000, tokens_of({{" Hi", 0.1}}),
         "unexpected hidden-state output shape [159, 64]; want [1, T, D]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = starts_of(c.tokens);
        auto r = c.aligner->align(hum(c.samples), c.tokens, 0.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(starts_of(c.tokens), before);
    }
}

TEST(ForcedAlign, NoTokensIsAnEmptyResultWithoutInference) {
    test::LogCapture log(true);
    auto aligner = load_fixture("align-scripted-dual.onnx");
    std::vector<TokenTiming> none;
    auto r = aligner.align({}, none, 0.0);   // too short, but nothing to align comes first
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->word_ends.empty());
    EXPECT_TRUE(r->embeddings.empty());
    EXPECT_EQ(r->applied, 0u);
}

// The stand-in with the real model's shapes and random weights: the alignment is meaningless,
// but every stage runs on a real network's outputs.
TEST(ForcedAlign, StandInModelAlignsSpokenAudio) {
    const auto model = test::test_data_dir() / "wav2vec2-base-960h-dual.onnx";
    if (!std::filesystem::exists(model)) GTEST_SKIP() << "no stand-in model at " << model << " (make test-data)";
    auto speech = test::read_wav_pcm16(test::speech_wav());
    // This has to be an ASSERT: the unsigned subtraction below would wrap around if the recording
    // were shorter than one window.
    ASSERT_GE(speech.size(), ForcedAligner::kWindowSamples) << "no speech at " << test::speech_wav();
    test::LogCapture log(true);
    auto aligner = ForcedAligner::load(model);
    ASSERT_TRUE(aligner) << aligner.error().message();
    EXPECT_TRUE(aligner->dual());

    const double offset = 100.0;
    const double tail = offset + static_cast<double>(speech.size() - ForcedAligner::kWindowSamples) / 16000.0;
    // All six starts lie within the 3.2 s window, so every token must be applied, including "ter"
    // and "." which join the group of " quar".
    auto tokens = tokens_of({{" for", tail + 0.5}, {" the", tail + 1.0}, {" next", tail + 1.6}, {" quar", tail + 2.2},
                             {"ter", tail + 2.4}, {".", tail + 2.9}});
    auto r = aligner->align(speech, tokens, offset);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(tokens[i].start, tail);
        EXPECT_LE(tokens[i].start, tail + 3.2);
        // Random weights can put letters on any frame, so only structural rules are checked. The
        // end is one frame past the last letter's first frame, hence later than the start, and
        // path frames never decrease, hence ordered starts.
        EXPECT_GT(r->word_ends[i], tokens[i].start);
        EXPECT_EQ(r->embeddings[i].size(), 64u);
        if (i > 0) {
            EXPECT_GE(tokens[i].start, tokens[i - 1].start);
        }
    }
    EXPECT_EQ(tokens[3].start, tokens[4].start) << "quar+ter is one word";
}

}  // namespace
}  // namespace qv::transcription
