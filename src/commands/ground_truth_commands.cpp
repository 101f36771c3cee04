/*
 * Stores, deletes and lists the labels that say who spoke when in a session, and exports them as
 * JSON text. Adding checks the time range and the name before the store is touched. Listing and
 * exporting fetch their rows through one helper and differ in the shape of the answer: an array of
 * objects or one string.
 */
#include "commands/ground_truth_commands.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/number.h"
#include "core/unicode.h"
#include "db/speakers.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// The caller supplies the failure text, so a failed list and a failed export read differently to
// the page.
Result<std::vector<db::GroundTruthLabelRow>> ground_truth_labels(db::Database& db, const Args& args,
                                                                 std::string_view failure) {
    auto labels = db::list_ground_truth_labels(db, args.text("sessionId"));
    if (!labels) return fail(fmt::format(fmt::runtime(failure), labels.error().message()));
    return labels;
}

}  // namespace

Result<Json> add_ground_truth_label(db::Database& db, const Args& args) {
    // Equal times are refused as well: 2.0 to 2.0 has no length, while 2.0 to 2.5 passes.
    const double t_start = args.number("tStart");
    const double t_end = args.number("tEnd");
    // The range is checked first: a call with both faults reports the range.
    if (!(t_end > t_start))
        return fail(fmt::format("invalid time range: t_end ({}) must be > t_start ({})", shortest_decimal(t_end),
                                shortest_decimal(t_start)),
                    ErrorKind::InvalidArgument);
    // A name of nothing but white space is empty once trimmed and is refused. The view points into
    // the argument's own string, so it must not outlive `args`.
    const std::string_view name = trim_unicode(args.text("speakerName"));
    if (name.empty()) return fail("speaker_name cannot be empty", ErrorKind::InvalidArgument);
    auto id = db::add_ground_truth_label(db, args.text("sessionId"), name, t_start, t_end);
    if (!id) return failf_as(id.error(), "Failed to add ground truth label: {}", id.error().message());
    return Json(*id);
}

Result<Json> delete_ground_truth_label(db::Database& db, const Args& args) {
    if (auto gone = db::delete_ground_truth_label(db, args.int64("id")); !gone)
        return failf("Failed to delete label: {}", gone.error().message());
    return Json();
}

Result<Json> list_ground_truth_labels(db::Database& db, const Args& args) {
    auto labels = ground_truth_labels(db, args, "Failed to list labels: {}");
    if (!labels) return std::unexpected(labels.error());
    // Objects built here have their keys in alphabetical order.
    json out = json::array();
    for (const auto& l : *labels) {
        out.push_back({{"created_at", l.created_at},
                       {"id", l.id},
                       {"speaker_name", l.speaker_name},
                       {"t_end", l.t_end},
                       {"t_start", l.t_start}});
    }
    return out;
}

Result<Json> export_session_labels(db::Database& db, const Args& args) {
    auto labels = ground_truth_labels(db, args, "Failed to export labels: {}");
    if (!labels) return std::unexpected(labels.error());
    // The list is there from the start, so a session without labels exports an empty array and not
    // a missing key.
    json document{{"labels", json::array()}, {"session_id", args.text("sessionId")}};
    for (const auto& l : *labels)
        document["labels"].push_back({{"speaker_name", l.speaker_name}, {"t_end", l.t_end}, {"t_start", l.t_start}});
    // The document is wrapped as a JSON string, so the page receives text it can save as it
    // stands, not an object.
    return Json(dump_json(document));
}

}  // namespace qv::commands
