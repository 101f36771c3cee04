/*
 * Turns JSON text into the controller's typed records and turns those records back into JSON. Each
 * public reader of text parses it first, then walks the value with small field readers that return
 * a Status, and the first failure ends the whole read, so no partly filled record reaches the
 * caller. Block operations can be read in two ways, by their `kind` or, without one, by which
 * members are present. Enum values and operation kinds are tied to their names by position in
 * constant tables, which the readers and the writers share.
 */
#include "notes/qel_controller.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "llm/json_checked.h"
#include "llm/structured_record.h"

namespace qv::notes::qel_controller {
namespace {

using OJson = nlohmann::ordered_json;
using Duplicates = std::vector<std::string>;
using llm::read_record_array;
using llm::read_record_fields;
using llm::read_record_string;
using llm::read_record_strings;
using llm::record_type_error;
using meeting::grounding::CriterionFit;
using meeting::grounding::DimensionFinding;
using meeting::grounding::StepCheck;

// The position of a name is the value of its ControllerAction: read_decision casts the index found
// here to the enum, and action_name indexes back with it. A new action needs its name at the same
// place in both tables. Too many names do not compile, but with too few the last entries are
// silently empty.
constexpr std::array<std::string_view, kControllerActionCount> kActionNames = {
    "gather_page_index", "gather_block", "gather_web",  "gather_note", "gather_entity",
    "rerank_facts",      "drop_fact",    "merge_facts", "commit_plan", "update_plan",
    "execute_step",      "verify",       "done",        "think",       "ask_user_clarification"};
constexpr std::array<std::string_view, kControllerActionCount> kActionDisplayNames = {
    "GatherPageIndex", "GatherBlock", "GatherWeb",  "GatherNote", "GatherEntity",
    "RerankFacts",     "DropFact",    "MergeFacts", "CommitPlan", "UpdatePlan",
    "ExecuteStep",     "Verify",      "Done",       "Think",      "AskUserClarification"};
// Indexed by PlanStepStatus, both when a stored step is read and when it is written.
constexpr std::array<std::string_view, 4> kStatusNames = {"pending", "active", "done", "blocked"};
// The order is shared with two other places: the alternatives of BlockOp, since op_kind indexes
// with op.index(), and the case numbers in read_tagged_op. If only this list were reordered, an
// operation would be written under the kind of another.
constexpr std::array<std::string_view, 8> kOpKinds = {"replace", "replace_substring", "insert", "remove",
                                                      "move",    "merge",             "split",  "set_heading_level"};

// The error of a string outside a closed list, naming every allowed value in order.
template <std::size_t N>
Error unknown_variant(std::string_view got, const std::array<std::string_view, N>& names) {
    // For "paused" as a step status the message reads: unknown variant `paused`, expected one of
    // `pending`, `active`, `done`, `blocked`.
    std::string list;
    for (auto n : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
    return Error(fmt::format("unknown variant `{}`, expected one of {}", got, list), ErrorKind::InvalidArgument);
}

// Gives the position in `names`, which callers cast to an enum or use as a case number:
// "gather_web" in kActionNames gives 2. The comparison is exact, so the display form "GatherWeb"
// is refused.
template <std::size_t N>
Result<std::size_t> read_variant(const OJson& v, const std::array<std::string_view, N>& names) {
    if (!v.is_string()) return std::unexpected(record_type_error(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return i;
    return std::unexpected(unknown_variant(s, names));
}

Status read_real(const OJson& v, double& out) { return llm::read_record_real(v, out); }

template <class T>
Status read_unsigned(const OJson& v, T& out, std::string_view expected) {
    return llm::read_record_unsigned(v, expected, out);
}

Status read_optional_string(const OJson& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // The text is read into a local first, so a value of the wrong type leaves `out` as it was.
    // Only null clears it.
    std::string s;
    if (auto st = read_record_string(v, s); !st) return st;
    out = std::move(s);
    return {};
}

// read_record_fields, then "missing field" for the first of `required` (indexes) not seen.
Status read_required_fields(const OJson& v, std::string_view type_name, const std::vector<std::string_view>& fields,
                            const std::vector<std::size_t>& required, const std::string& pointer,
                            const Duplicates& duplicates, const llm::RecordFieldReader& set) {
    // One flag per entry of `fields`, set when that field's reader is called. The numbers in
    // `required` are positions in the same list, and their order decides which missing field is
    // reported when several are absent.
    std::vector<bool> seen(fields.size(), false);
    auto st = read_record_fields(v, type_name, fields, pointer, duplicates,
                                 [&](std::size_t i, const OJson& f, const std::string& at) -> Status {
                                     seen[i] = true;
                                     return set(i, f, at);
                                 });
    if (!st) return st;
    for (auto i : required)
        if (!seen[i]) return failf("missing field `{}`", fields[i]);
    return {};
}

// Reads a whole JSON array or nothing: an element is appended only once it has been read
// completely, and one bad element discards those before it. The duplicates found by the parse
// cover the whole text, so the same list is handed to the reader of each element.
template <class T, class ReadOne>
Result<std::vector<T>> read_stored_list(std::string_view text, ReadOne read_one) {
    OJson v;
    auto duplicates = llm::parse_json_checked(text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    std::vector<T> out;
    auto st = read_record_array(v, "", [&](const OJson& e, const std::string& at) -> Status {
        T item;
        if (auto one = read_one(e, at, *duplicates, item); !one) return one;
        out.push_back(std::move(item));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

// Records of the judge are read from their own text: stored verify states are small.
template <class T>
Status read_judge_list(const OJson& v, std::vector<T>& out) {
    return read_record_array(v, "", [&](const OJson& e, const std::string&) -> Status {
        // T::read takes text, so the element is serialized again. The replace handler matters
        // here: with the default one, dump throws on a string that is not valid UTF-8, while this
        // puts a replacement character in its place.
        auto r = T::read(e.dump(-1, ' ', false, OJson::error_handler_t::replace));
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
        return {};
    });
}

// ---- block ops ----

std::vector<std::string> sorted_member_names(const OJson& v) {
    // An ordered_json object keeps its members in the order they arrived; sorting makes the error
    // text the same for the same set of members. A value that is not an object gives an empty
    // list, shown as [].
    std::vector<std::string> names;
    if (v.is_object())
        for (const auto& [k, _] : v.items()) names.push_back(k);
    std::sort(names.begin(), names.end());
    return names;
}

Error no_shape_error(const OJson& v) {
    std::string list;
    for (const auto& n : sorted_member_names(v)) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", n);
    return Error(fmt::format("BlockOp: missing `kind` and field shape did not match any variant; got fields [{}]", list),
                 ErrorKind::InvalidArgument);
}

// For operations that carry a `kind`: an absent member and one of the wrong type are both errors,
// unlike in read_shaped_op, where a member of the wrong type first counts as absent.
Status tagged_string(const OJson& v, std::string_view key, std::string& out) {
    auto it = v.find(std::string(key));
    if (it == v.end()) return failf("missing field `{}`", key);
    return read_record_string(*it, out);
}

// `kind` is a position in kOpKinds, with 7 falling to the default case. In each case a further
// member is read only if the one before it succeeded, so `st` keeps the first failure. A break is
// reached only with a failed `st`, which is what makes the st.error() after the switch valid; a
// new case must keep to that. Members that the kind does not use are ignored.
Result<BlockOp> read_tagged_op(const OJson& v, std::size_t kind) {
    Status st;
    switch (kind) {
        case 0: {
            ReplaceOp op;
            if (st = tagged_string(v, "anchor", op.anchor); st) st = tagged_string(v, "markdown", op.markdown);
            if (st) return op;
            break;
        }
        case 1: {
            ReplaceSubstringOp op;
            if (st = tagged_string(v, "anchor", op.anchor); st)
                if (st = tagged_string(v, "find", op.find); st) st = tagged_string(v, "replace_with", op.replace_with);
            if (st) return op;
            break;
        }
        case 2: {
            InsertOp op;
            // An absent after_anchor leaves `st` successful and the anchor empty, the same result
            // as an explicit null. op_summary shows such an insert as APPEND. A number or another
            // wrong type is still an error.
            if (auto it = v.find("after_anchor"); it != v.end()) st = read_optional_string(*it, op.after_anchor);
            if (st) st = tagged_string(v, "markdown", op.markdown);
            if (st) return op;
            break;
        }
        case 3: {
            RemoveOp op;
            if (st = tagged_string(v, "anchor", op.anchor); st) return op;
            break;
        }
        case 4: {
            MoveOp op;
            if (st = tagged_string(v, "src_anchor", op.src_anchor); st) st = tagged_string(v, "after_anchor", op.after_anchor);
            if (st) return op;
            break;
        }
        case 5: {
            MergeOp op;
            auto it = v.find("anchors");
            st = it == v.end() ? failf("missing field `anchors`") : read_record_strings(*it, op.anchors);
            if (st) return op;
            break;
        }
        case 6: {
            SplitOp op;
            if (st = tagged_string(v, "anchor", op.anchor); st) st = tagged_string(v, "at_phrase", op.at_phrase);
            if (st) return op;
            break;
        }
        default: {
            SetHeadingLevelOp op;
            if (st = tagged_string(v, "anchor", op.anchor); st) {
                auto it = v.find("level");
                st = it == v.end() ? failf("missing field `level`") : read_unsigned(*it, op.level, "u8");
            }
            if (st) return op;
            break;
        }
    }
    return std::unexpected(st.error());
}

// Every member name, apart from `kind`, that the operations read. read_shaped_op uses it to make
// sure that an anchor stands alone before it infers a removal, so a member added for a new
// operation belongs here too; otherwise an anchor beside it could be taken for a removal. Names
// outside the list do not count: {"anchor":"a","reason":"old"} is read as a removal.
constexpr std::array<std::string_view, 9> kShapeMembers = {"anchors",      "level",      "anchor",
                                                           "markdown",     "find",       "replace_with",
                                                           "after_anchor", "src_anchor", "at_phrase"};

// Infers the operation from the members present when there is no string `kind`. It first collects
// each member that has the expected type, then tries the shapes in a fixed order.
Result<BlockOp> read_shaped_op(const OJson& v) {
    if (!v.is_object()) return std::unexpected(no_shape_error(v));
    // A member of the wrong type counts as absent for the shape tests, but the check before a
    // removal looks at the names alone. So {"anchor":"a","markdown":5} matches no shape and ends
    // in an error rather than in deleting the block.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = v.find(std::string(key));
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::optional<std::vector<std::string>> anchors;
    // Entries that are not strings are dropped. The optional is set even for an empty array, so
    // the merge test below can tell "no anchors member" from "too few anchors".
    if (auto it = v.find("anchors"); it != v.end() && it->is_array()) {
        anchors.emplace();
        for (const auto& e : *it)
            if (e.is_string()) anchors->push_back(e.get<std::string>());
    }
    // Above 255 the level fits no heading; it is absent rather than wrapped round.
    std::optional<std::uint8_t> level;
    // A negative or fractional level is not an unsigned number and is treated as absent as well.
    // {"anchor":"a","level":300} then matches no shape, and since `level` is present it is not
    // taken for a removal either.
    if (auto it = v.find("level"); it != v.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 255)
        level = static_cast<std::uint8_t>(it->get<std::uint64_t>());
    auto anchor = text("anchor"), markdown = text("markdown"), find = text("find"), replace_with = text("replace_with"),
         after = text("after_anchor"), src = text("src_anchor"), at_phrase = text("at_phrase");

    // Several tests can hold for the same object and the first one wins, so the shapes with more
    // telling members come before plain replace and insert. An anchor with both `level` and
    // `markdown` becomes a heading change, and an anchor with `markdown`, `find` and
    // `replace_with` a substring replacement.
    if (anchor && find && replace_with) return ReplaceSubstringOp{*anchor, *find, *replace_with};
    if (src && after) return MoveOp{*src, *after};
    if (anchor && at_phrase) return SplitOp{*anchor, *at_phrase};
    if (anchor && level) return SetHeadingLevelOp{*anchor, *level};
    if (anchors) {
        // A merge needs at least two anchors that are strings: {"anchors":["a",7]} keeps one and
        // is refused. With an `anchors` array present the shapes below are no longer tried, even
        // if `anchor` and `markdown` are there too.
        if (anchors->size() >= 2) return MergeOp{std::move(*anchors)};
        return std::unexpected(no_shape_error(v));
    }
    if (anchor && markdown) return ReplaceOp{*anchor, *markdown};
    // Without an anchor, `markdown` means an insert; `after` may be empty, which stands for
    // appending.
    if (markdown) return InsertOp{after, *markdown};
    // A half-formed edit (anchor with a stray find, level or other op member) must not turn
    // into deleting the block: remove is inferred only from an anchor alone.
    if (anchor) {
        // {"anchor":"b1","find":"x"} lacks `replace_with`, so no edit shape fits; `find` is on the
        // list, and the result is the error naming "anchor" and "find".
        const bool other = std::any_of(kShapeMembers.begin(), kShapeMembers.end(),
                                       [&](std::string_view k) { return k != "anchor" && v.contains(std::string(k)); });
        if (!other) return RemoveOp{*anchor};
    }
    return std::unexpected(no_shape_error(v));
}

// ---- decision ----

Status read_fact_relevance(const OJson& v, const std::string& pointer, const Duplicates& dups, FactRelevance& out) {
    // Parts of a decision go through read_record_fields without a list of required fields, unlike
    // the stored records further down. A member that is left out keeps the default of the struct.
    return read_record_fields(v, "struct FactRelevance", {"fact_id", "relevance"}, pointer, dups,
                              [&](std::size_t i, const OJson& f, const std::string&) -> Status {
                                  return i == 0 ? read_record_string(f, out.fact_id) : read_real(f, out.relevance);
                              });
}

Status read_new_step(const OJson& v, const std::string& pointer, const Duplicates& dups, NewPlanStep& out) {
    return read_record_fields(v, "struct NewPlanStep", {"description", "anchor", "relies_on_facts"}, pointer, dups,
                              [&](std::size_t i, const OJson& f, const std::string&) -> Status {
                                  if (i == 0) return read_record_string(f, out.description);
                                  if (i == 1) return read_record_string(f, out.anchor);
                                  return read_record_strings(f, out.relies_on_facts);
                              });
}

template <class T>
Status read_list_into(const OJson& v, const std::string& pointer, const Duplicates& dups, std::vector<T>& out,
                      Status (*read_one)(const OJson&, const std::string&, const Duplicates&, T&)) {
    // `at` rather than `pointer` is passed on, so each element is read under its own position
    // while sharing the one list of duplicates.
    return read_record_array(v, pointer, [&](const OJson& e, const std::string& at) -> Status {
        T item;
        if (auto st = read_one(e, at, dups, item); !st) return st;
        out.push_back(std::move(item));
        return {};
    });
}

// ---- stored records ----

Status read_fact(const OJson& v, const std::string& pointer, const Duplicates& dups, Fact& out) {
    // The required numbers and the switch cases are both positions in the field list, so inserting
    // a name in the middle means renumbering both. All five fields must be present, which to_json
    // for Fact always satisfies.
    return read_required_fields(v, "struct Fact", {"id", "source", "text", "relevance", "why"}, {0, 1, 2, 3, 4},
                                pointer, dups, [&](std::size_t i, const OJson& f, const std::string&) -> Status {
                                    switch (i) {
                                        case 0: return read_record_string(f, out.id);
                                        case 1: return read_record_string(f, out.source);
                                        case 2: return read_record_string(f, out.text);
                                        case 3: return read_real(f, out.relevance);
                                        default: return read_record_string(f, out.why);
                                    }
                                });
}

Status read_plan_step(const OJson& v, const std::string& pointer, const Duplicates& dups, PlanStep& out) {
    return read_required_fields(
        v, "struct PlanStep", {"id", "description", "anchor", "relies_on_facts", "status"}, {0, 1, 2, 3, 4}, pointer,
        dups, [&](std::size_t i, const OJson& f, const std::string&) -> Status {
            switch (i) {
                case 0: return read_record_string(f, out.id);
                case 1: return read_record_string(f, out.description);
                case 2: return read_record_string(f, out.anchor);
                case 3: return read_record_strings(f, out.relies_on_facts);
                default: {
                    // The position in kStatusNames becomes the enum value: "blocked" gives 3. A
                    // status outside the list fails the step, and with it the whole plan.
                    auto s = read_variant(f, kStatusNames);
                    if (!s) return std::unexpected(s.error());
                    out.status = static_cast<PlanStepStatus>(*s);
                    return {};
                }
            }
        });
}

Status read_note(const OJson& v, const std::string& pointer, const Duplicates& dups, ScratchNote& out) {
    return read_required_fields(v, "struct ScratchNote", {"ts", "kind", "text"}, {0, 1, 2}, pointer, dups,
                                [&](std::size_t i, const OJson& f, const std::string&) -> Status {
                                    return read_record_string(f, i == 0 ? out.ts : i == 1 ? out.kind : out.text);
                                });
}

// Null clears the value. A number goes through a local of the target width, so a failed read
// leaves `out` unchanged.
template <class T>
Status read_optional_unsigned(const OJson& v, std::optional<T>& out, std::string_view expected) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T n{};
    if (auto st = read_unsigned(v, n, expected); !st) return st;
    out = n;
    return {};
}

Status read_verify_state(const OJson& v, const std::string& pointer, const Duplicates& dups, VerifyState& out) {
    // Positions here are used twice below, in the required list and in the switch. Only the first
    // five names and last_attempt_iter, at position 8, are required; a stored state that lacks any
    // of the others still reads, and those keep the defaults of VerifyState. Putting a new name at
    // the end leaves the existing numbers valid, but it then needs a case of its own, because the
    // default case reads `score`.
    static const std::vector<std::string_view> kFields = {
        "pass",       "summary",          "per_step",        "missing_facts",   "concerns",
        "failures",   "criteria_fit",     "missed_anchors",  "last_attempt_iter", "requested_count",
        "actual_count", "entity_type",    "verification_status", "verdict",       "score"};
    return read_required_fields(
        v, "struct VerifyState", kFields, {0, 1, 2, 3, 4, 8}, pointer, dups,
        [&](std::size_t i, const OJson& f, const std::string&) -> Status {
            switch (i) {
                case 0:
                    // The numbers 0 and 1 are not accepted as booleans.
                    if (!f.is_boolean()) return std::unexpected(record_type_error(f, "a boolean"));
                    out.pass = f.get<bool>();
                    return {};
                case 1: return read_record_string(f, out.summary);
                case 2: return read_judge_list(f, out.per_step);
                case 3: return read_record_strings(f, out.missing_facts);
                case 4: return read_record_strings(f, out.concerns);
                case 5: return read_judge_list(f, out.failures);
                case 6: return read_judge_list(f, out.criteria_fit);
                case 7: return read_record_strings(f, out.missed_anchors);
                case 8:
                    // is_number_integer also holds for unsigned values, and converting one above
                    // the int64 maximum would wrap to a negative number without an error. So
                    // 9223372036854775808 is refused before the conversion, while negative
                    // integers pass. A number written as 4.0 is a floating-point value and is
                    // refused by the first test.
                    if (!f.is_number_integer()) return std::unexpected(record_type_error(f, "i64"));
                    if (f.is_number_unsigned() && f.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
                        return failf("invalid value: integer `{}`, expected i64", f.get<std::uint64_t>());
                    out.last_attempt_iter = f.get<std::int64_t>();
                    return {};
                case 9: return read_optional_unsigned(f, out.requested_count, "u32");
                case 10: return read_optional_unsigned(f, out.actual_count, "u32");
                case 11: return read_optional_string(f, out.entity_type);
                case 12: return read_record_string(f, out.verification_status);
                case 13: return read_record_string(f, out.verdict);
                default: return read_unsigned(f, out.score, "u32");
            }
        });
}

template <class T>
OJson json_list(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list come out as []; a default-constructed
    // value would be written as null.
    OJson a = OJson::array();
    for (const auto& i : items) a.push_back(i.to_json());
    return a;
}

// An empty optional is written as null instead of being left out, and the optional readers above
// turn that null back into an empty value.
OJson optional_json(const auto& o) { return o ? OJson(*o) : OJson(nullptr); }

}  // namespace

std::string_view action_name(ControllerAction a) { return kActionNames[static_cast<std::size_t>(a)]; }
std::string_view action_display_name(ControllerAction a) { return kActionDisplayNames[static_cast<std::size_t>(a)]; }
std::string_view status_name(PlanStepStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }
std::string_view default_verification_status() { return "verified"; }
std::string_view op_kind(const BlockOp& op) { return kOpKinds[op.index()]; }

// A string `kind` settles the matter: an unknown kind or a missing member is reported as such, and
// the shape is not tried as a second chance. Without `kind`, or when it is not a string, the
// members decide.
Result<BlockOp> read_block_op(const OJson& v) {
    if (v.is_object())
        if (auto kind = v.find("kind"); kind != v.end() && kind->is_string()) {
            auto which = read_variant(*kind, kOpKinds);
            if (!which) return std::unexpected(which.error());
            return read_tagged_op(v, *which);
        }
    return read_shaped_op(v);
}

// Writes the same member names that read_tagged_op looks up, with `kind` first, so the result can
// be read back without guessing from the shape.
OJson to_json(const BlockOp& op) {
    OJson o = OJson::object();
    o["kind"] = op_kind(op);
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ReplaceOp>) {
                o["anchor"] = x.anchor;
                o["markdown"] = x.markdown;
            } else if constexpr (std::is_same_v<T, ReplaceSubstringOp>) {
                o["anchor"] = x.anchor;
                o["find"] = x.find;
                o["replace_with"] = x.replace_with;
            } else if constexpr (std::is_same_v<T, InsertOp>) {
                o["after_anchor"] = optional_json(x.after_anchor);
                o["markdown"] = x.markdown;
            } else if constexpr (std::is_same_v<T, RemoveOp>) {
                o["anchor"] = x.anchor;
            } else if constexpr (std::is_same_v<T, MoveOp>) {
                o["src_anchor"] = x.src_anchor;
                o["after_anchor"] = x.after_anchor;
            } else if constexpr (std::is_same_v<T, MergeOp>) {
                o["anchors"] = x.anchors;
            } else if constexpr (std::is_same_v<T, SplitOp>) {
                o["anchor"] = x.anchor;
                o["at_phrase"] = x.at_phrase;
            } else {
                // This last branch takes whatever alternative was not named above. A new operation
                // needs its own branch before it, here and in op_summary, or it is treated as a
                // heading change, which compiles if it also has `anchor` and `level`.
                o["anchor"] = x.anchor;
                o["level"] = x.level;
            }
        },
        op);
    return o;
}

// One line for display, not meant to be parsed. Replaced or inserted markdown appears only as its
// length: inserting "hello" without an anchor gives "insert after 'APPEND' ← 5 chars".
std::string op_summary(const BlockOp& op) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ReplaceOp>) {
                return fmt::format("replace @ '{}' ← {} chars", trim_note(x.anchor), utf8_length(x.markdown));
            } else if constexpr (std::is_same_v<T, ReplaceSubstringOp>) {
                return fmt::format("replace_substring @ '{}' find='{}' → '{}'", trim_note(x.anchor), trim_note(x.find),
                                   trim_note(x.replace_with));
            } else if constexpr (std::is_same_v<T, InsertOp>) {
                return fmt::format("insert after '{}' ← {} chars",
                                   x.after_anchor ? trim_note(*x.after_anchor) : std::string("APPEND"),
                                   utf8_length(x.markdown));
            } else if constexpr (std::is_same_v<T, RemoveOp>) {
                return fmt::format("remove @ '{}'", trim_note(x.anchor));
            } else if constexpr (std::is_same_v<T, MoveOp>) {
                return fmt::format("move '{}' → after '{}'", trim_note(x.src_anchor), trim_note(x.after_anchor));
            } else if constexpr (std::is_same_v<T, MergeOp>) {
                std::vector<std::string> shown;
                for (const auto& a : x.anchors) shown.push_back(trim_note(a));
                return fmt::format("merge {} blocks: {}", x.anchors.size(), join(shown, ", "));
            } else if constexpr (std::is_same_v<T, SplitOp>) {
                return fmt::format("split '{}' at '{}'", trim_note(x.anchor), trim_note(x.at_phrase));
            } else {
                return fmt::format("set_heading_level h{} @ '{}'", x.level, trim_note(x.anchor));
            }
        },
        op);
}

// Checks the form of a decision, not whether its fields suit its action: {"action":"drop_fact"} is
// read successfully with drop_fact_id empty. Code that carries out the action therefore has to
// test the fields it needs. The cases in the switch are positions in kFields, so the two must be
// changed together.
Result<ControllerDecision> read_decision(std::string_view json_text) {
    OJson v;
    auto duplicates = llm::parse_json_checked(json_text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    const auto& dups = *duplicates;
    static const std::vector<std::string_view> kFields = {
        "action",          "reasoning",     "gather_anchor", "gather_why",         "gather_query",
        "gather_entity_name", "fact_relevances", "drop_fact_id", "merge_fact_ids",  "plan_steps",
        "update_reason",   "target",        "plan_step_id",  "op",                 "verify_focus_facts",
        "done_rationale",  "think_text",    "clarification_question"};
    ControllerDecision d;
    auto st = read_record_fields(
        v, "struct ControllerDecision", kFields, "", dups,
        [&](std::size_t i, const OJson& f, const std::string& at) -> Status {
            switch (i) {
                case 0: {
                    auto a = read_variant(f, kActionNames);
                    if (!a) return std::unexpected(a.error());
                    d.action = static_cast<ControllerAction>(*a);
                    return {};
                }
                case 1: return read_record_string(f, d.reasoning);
                case 2: return read_optional_string(f, d.gather_anchor);
                case 3: return read_optional_string(f, d.gather_why);
                case 4: return read_optional_string(f, d.gather_query);
                case 5: return read_optional_string(f, d.gather_entity_name);
                case 6: return read_list_into(f, at, dups, d.fact_relevances, &read_fact_relevance);
                case 7: return read_optional_string(f, d.drop_fact_id);
                case 8: return read_record_strings(f, d.merge_fact_ids);
                case 9: return read_list_into(f, at, dups, d.plan_steps, &read_new_step);
                case 10: return read_optional_string(f, d.update_reason);
                case 11:
                    // The target is kept as compact JSON text of whatever type it has, so a plain
                    // string keeps its quotes: the value "intro" is stored with them. Null leaves
                    // the field at its default.
                    if (!f.is_null()) d.target = f.dump(-1, ' ', false, OJson::error_handler_t::replace);
                    return {};
                case 12: return read_optional_string(f, d.plan_step_id);
                case 13: {
                    // Null means no operation. An operation that is present but cannot be read
                    // fails the whole decision, so an edit is never dropped silently.
                    if (f.is_null()) return {};
                    auto op = read_block_op(f);
                    if (!op) return std::unexpected(op.error());
                    d.op = std::move(*op);
                    return {};
                }
                case 14: return read_record_strings(f, d.verify_focus_facts);
                case 15: return read_optional_string(f, d.done_rationale);
                case 16: return read_optional_string(f, d.think_text);
                default: return read_optional_string(f, d.clarification_question);
            }
        });
    if (!st) return std::unexpected(st.error());
    return d;
}

// The writers of stored records must use the exact member names their readers list. Here all five
// are written every time, since read_fact requires each of them.
OJson to_json(const Fact& f) {
    OJson o = OJson::object();
    o["id"] = f.id;
    o["source"] = f.source;
    o["text"] = f.text;
    o["relevance"] = f.relevance;
    o["why"] = f.why;
    return o;
}

OJson to_json(const PlanStep& s) {
    OJson o = OJson::object();
    o["id"] = s.id;
    o["description"] = s.description;
    o["anchor"] = s.anchor;
    o["relies_on_facts"] = s.relies_on_facts;
    // Stored as its name, not its number, because read_plan_step accepts only the names in
    // kStatusNames.
    o["status"] = status_name(s.status);
    return o;
}

OJson to_json(const ScratchNote& n) {
    OJson o = OJson::object();
    o["ts"] = n.ts;
    o["kind"] = n.kind;
    o["text"] = n.text;
    return o;
}

// Writes all fifteen fields, including those that read_verify_state can do without. The three
// judge lists are built from each item's own to_json, which has to stay readable by that type's
// read.
OJson to_json(const VerifyState& v) {
    OJson o = OJson::object();
    o["pass"] = v.pass;
    o["summary"] = v.summary;
    o["per_step"] = json_list(v.per_step);
    o["missing_facts"] = v.missing_facts;
    o["concerns"] = v.concerns;
    o["failures"] = json_list(v.failures);
    o["criteria_fit"] = json_list(v.criteria_fit);
    o["missed_anchors"] = v.missed_anchors;
    o["last_attempt_iter"] = v.last_attempt_iter;
    o["requested_count"] = optional_json(v.requested_count);
    o["actual_count"] = optional_json(v.actual_count);
    o["entity_type"] = optional_json(v.entity_type);
    o["verification_status"] = v.verification_status;
    o["verdict"] = v.verdict;
    o["score"] = v.score;
    return o;
}

// The element type is spelled out because it appears only in the return type of read_stored_list
// and cannot be deduced from the arguments.
Result<std::vector<Fact>> read_facts(std::string_view json_text) { return read_stored_list<Fact>(json_text, read_fact); }
Result<std::vector<PlanStep>> read_plan(std::string_view json_text) {
    return read_stored_list<PlanStep>(json_text, read_plan_step);
}
Result<std::vector<ScratchNote>> read_notes(std::string_view json_text) {
    return read_stored_list<ScratchNote>(json_text, read_note);
}
// Has its own loop because read_block_op takes neither a position nor the duplicates, which
// read_stored_list would pass. As with the other lists, one unreadable operation fails them all.
Result<std::vector<BlockOp>> read_draft_ops(std::string_view json_text) {
    OJson v;
    // Inside an op the last of a repeated member counts, so duplicates are not looked at.
    if (auto parsed = llm::parse_json_checked(json_text, v); !parsed) return std::unexpected(parsed.error());
    std::vector<BlockOp> out;
    auto st = read_record_array(v, "", [&](const OJson& e, const std::string&) -> Status {
        auto op = read_block_op(e);
        if (!op) return std::unexpected(op.error());
        out.push_back(std::move(*op));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

// There are three outcomes: an error for text that cannot be read, an empty optional for a stored
// JSON null, and a filled state. A caller has to test the Result before the optional inside it.
Result<std::optional<VerifyState>> read_verify(std::string_view json_text) {
    OJson v;
    auto duplicates = llm::parse_json_checked(json_text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    if (v.is_null()) return std::optional<VerifyState>{};
    VerifyState out;
    if (auto st = read_verify_state(v, "", *duplicates, out); !st) return std::unexpected(st.error());
    return std::optional<VerifyState>{std::move(out)};
}

// Numbers by the current count, so an empty list gives "f1". After a fact was dropped that number
// can be taken: with f1 and f3 left, the count gives "f3" again, and the id becomes "f3-" followed
// by the clock's milliseconds. The new fact must be added to the list before the next call, or the
// same plain id comes back.
std::string next_fact_id(const std::vector<Fact>& facts, const Clock& clock) {
    const auto n = facts.size() + 1;
    auto candidate = fmt::format("f{}", n);
    if (std::none_of(facts.begin(), facts.end(), [&](const Fact& f) { return f.id == candidate; })) return candidate;
    return fmt::format("f{}-{}", n, epoch_millis(clock.system_now()));
}

// Copies both views into strings, so the note does not depend on the caller's buffers. The time is
// stored as text, the form read_note expects for `ts`.
ScratchNote scratch_note(std::string_view kind, std::string_view text, const Clock& clock) {
    return {to_rfc3339_utc(clock.system_now()), std::string(kind), std::string(text)};
}

}  // namespace qv::notes::qel_controller
