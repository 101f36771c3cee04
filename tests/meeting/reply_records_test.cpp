// The small typed model replies: defaults for missing keys, unknown keys skipped, and the
// whole record refused for a repeated key or a value of the wrong kind.
#include <gtest/gtest.h>

#include "meeting/reply_records.h"

namespace qv::meeting {
namespace {

// Flattens a result to one comparable string. A record that reads when it should fail yields
// "(read)", so the comparison shows a plain mismatch and error() is not called on a success.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("(read)") : r.error().message();
}

// Whole records are compared, so a changed default in one field fails the test. The classifier's
// defaults are not all empty: a reply without keys is kind "text" with confidence 0.7.
TEST(ReplyRecords, AnEmptyObjectReadsAsTheDefaults) {
    EXPECT_EQ(RawExtraction::read("{}").value(), RawExtraction{});
    EXPECT_EQ(MergeDecision::read("{}").value(), (MergeDecision{"", "", "", ""}));
    EXPECT_EQ(IngestClassifyOutput::read("{}").value(), (IngestClassifyOutput{"text", 0.7, {}, ""}));
    EXPECT_EQ(NoteClassifyOutput::read("{}").value(), (NoteClassifyOutput{"", {}, ""}));
}

TEST(ReplyRecords, ReadTheirKeysAndSkipOthers) {
    EXPECT_EQ(MergeDecision::read(R"({"kind":"fix_output","notes":"ignored","fix_instructions":"drop row 2"})").value(),
              (MergeDecision{"fix_output", "", "drop row 2", ""}));
    // The integer 1 is accepted for a floating-point field and reads as 1.0. The null under the
    // unknown key "x" raises no type error, because skipped values are not checked.
    EXPECT_EQ(IngestClassifyOutput::read(R"({"kind":"decision","confidence":1,"topics":["pricing"],"x":null})").value(),
              (IngestClassifyOutput{"decision", 1.0, {"pricing"}, ""}));
    // Keys may come in any order. "confidence" is a field of the ingest record above but not of
    // this one, so here it is skipped.
    EXPECT_EQ(NoteClassifyOutput::read(R"({"rationale":"why","confidence":0.9,"kind":"action","topics":["a"]})").value(),
              (NoteClassifyOutput{"action", {"a"}, "why"}));
    // An item's confidence is taken as written; a quote may be null.
    EXPECT_EQ(RawExtraction::read(R"({"action_items":[{"action_summary":"Send it","evidence_quote":null,
                                     "confidence":"0.9"},{"confidence":true,"owner":"Dana"}],"summary":"x"})")
                  .value(),
              (RawExtraction{{{"Send it", std::nullopt, std::string("0.9")}, {"", std::nullopt, std::monostate{}}}}));
    // Takes the bare array, without the object that holds it under "action_items".
    EXPECT_EQ(RawExtraction::read_items(R"([{"action_summary":"Send it","confidence":0.8}])").value(),
              (std::vector<RawActionItem>{{"Send it", std::nullopt, 0.8}}));
}

TEST(ReplyRecords, FailWhole) {
    struct Case {
        const char* name;
        // Reduced to Result<bool> so that reads of different record types fit in one table; only
        // the error matters here.
        Result<bool> read;
        std::string error;
    };
    auto ok = [](const auto& r) -> Result<bool> {
        if (!r) return std::unexpected(r.error());
        return true;
    };
    // An ingest confidence must be a number, unlike an item's confidence, which may be text. In
    // "item_summary_number" one bad value inside an item refuses the whole extraction, not just
    // that item.
    const Case cases[] = {
        {"confidence_as_text", ok(IngestClassifyOutput::read(R"({"confidence":"high"})")),
         "invalid type: string, expected f64"},
        {"twice", ok(RawExtraction::read(R"({"action_items":[],"action_items":[]})")),
         "duplicate field `action_items`"},
        {"note_kind_twice", ok(NoteClassifyOutput::read(R"({"kind":"action","kind":"text"})")),
         "duplicate field `kind`"},
        {"null_text", ok(MergeDecision::read(R"({"rationale":null})")), "invalid type: null, expected a string"},
        {"not_an_object", ok(MergeDecision::read(R"("enhance")")), "invalid type: string, expected struct MergeDecision"},
        {"item_summary_number", ok(RawExtraction::read(R"({"action_items":[{"action_summary":3}]})")),
         "invalid type: integer, expected a string"},
        {"topics_not_texts", ok(IngestClassifyOutput::read(R"({"topics":"pricing"})")),
         "invalid type: string, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.read), c.error);
    }
}

}  // namespace
}  // namespace qv::meeting
