#include "commands/ground_truth_commands.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/number.h"
#include "core/unicode.h"
#include "db/speakers.h"

namespace qv::commands {
namespace {

using nlohmann::json;

Result<std::string> add_ground_truth_label(db::Database& db, const json& args) {
    const double t_start = args.at("tStart").get<double>();
    const double t_end = args.at("tEnd").get<double>();
    // The range is checked first: a call with both faults reports the range.
    if (!(t_end > t_start))
        return failf("invalid time range: t_end ({}) must be > t_start ({})", shortest_decimal(t_end),
                     shortest_decimal(t_start));
    const std::string_view name = trim_unicode(args.at("speakerName").get_ref<const std::string&>());
    if (name.empty()) return fail("speaker_name cannot be empty");
    auto id = db::add_ground_truth_label(db, args.at("sessionId").get_ref<const std::string&>(), name, t_start, t_end);
    if (!id) return failf("Failed to add ground truth label: {}", id.error().message());
    return std::to_string(*id);
}

Result<std::vector<db::GroundTruthLabelRow>> ground_truth_labels(db::Database& db, const json& args,
                                                                 std::string_view failure) {
    auto labels = db::list_ground_truth_labels(db, args.at("sessionId").get_ref<const std::string&>());
    if (!labels) return fail(fmt::format(fmt::runtime(failure), labels.error().message()));
    return labels;
}

}  // namespace

std::vector<NamedBody> ground_truth_command_bodies(db::Database& db) {
    return {
        {"add_ground_truth_label", [&db](const CommandCall& c) { return add_ground_truth_label(db, c.args); }},
        {"delete_ground_truth_label",
         [&db](const CommandCall& c) -> Result<std::string> {
             if (auto gone = db::delete_ground_truth_label(db, c.args.at("id").get<std::int64_t>()); !gone)
                 return failf("Failed to delete label: {}", gone.error().message());
             return std::string("null");
         }},
        {"list_ground_truth_labels",
         [&db](const CommandCall& c) -> Result<std::string> {
             auto labels = ground_truth_labels(db, c.args, "Failed to list labels: {}");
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
             return dump_json(out);
         }},
        {"export_session_labels",
         [&db](const CommandCall& c) -> Result<std::string> {
             auto labels = ground_truth_labels(db, c.args, "Failed to export labels: {}");
             if (!labels) return std::unexpected(labels.error());
             json document{{"labels", json::array()}, {"session_id", c.args.at("sessionId")}};
             for (const auto& l : *labels) {
                 document["labels"].push_back(
                     {{"speaker_name", l.speaker_name}, {"t_end", l.t_end}, {"t_start", l.t_start}});
             }
             return dump_json(json(dump_json(document)));
         }},
    };
}

}  // namespace qv::commands
