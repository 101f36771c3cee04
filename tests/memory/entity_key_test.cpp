#include "memory/entity_key.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::memory {
namespace {

struct KeyCase {
    const char* name;
    std::string input;
    std::string want;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class NormalizeEntity : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NormalizeEntity, MakesTheKey) { EXPECT_EQ(normalize_entity(GetParam().input), GetParam().want); }

// 25 letters, "_", then letters to 60 bytes: the cut at 40 falls back to the "_" at byte 25.
const std::string kUnderscoreAt25 = std::string(25, 'a') + "_" + std::string(34, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeEntity,
    ::testing::Values(KeyCase{"trims_and_drops_dots", "  Acme Corp. ", "acme_corp"},
                      KeyCase{"initials", "J.R.R.", "jrr"},
                      KeyCase{"digits_only", "2024", ""},
                      KeyCase{"digits_and_underscores", "_1_", ""},
                      KeyCase{"symbols_and_commas", "R&D Dept., Ltd", "rd_dept_ltd"},
                      KeyCase{"cut_at_last_underscore", kUnderscoreAt25, std::string(25, 'a')},
                      KeyCase{"cut_without_underscore", std::string(60, 'x'), std::string(40, 'x')},
                      KeyCase{"early_underscore_keeps_forty", "ab_" + std::string(57, 'c'), "ab_" + std::string(37, 'c')},
                      KeyCase{"cut_backs_off_inside_character", std::string(39, 'e') + "\xC3\xA9" + "zz",
                              std::string(39, 'e')},
                      KeyCase{"unicode_letters_kept", "Café Zürich", "café_zürich"},
                      KeyCase{"unicode_upper_lowered", "ÉCOLE", "école"},
                      KeyCase{"unicode_space_trimmed", "\u00A0Bob\u3000", "bob"},
                      KeyCase{"one_letter", " x ", ""},
                      KeyCase{"empty", "", ""},
                      KeyCase{"digits_with_letter", "3m", "3m"},
                      KeyCase{"tab_inside_dropped", "a\tb", "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::memory
