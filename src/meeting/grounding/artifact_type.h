// The kinds of generated artifact the quality gates know (note, task, action, topic, decision,
// brief, plan, answer, research), each with its word floor, three default acceptance criteria
// and a gold example: a weak and a strong output and the check that separates them. The
// tables are static; everything here is pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::meeting::grounding {

enum class ArtifactType : std::uint8_t { Note, Task, Action, Topic, Decision, Brief, Plan, Answer, Research };

inline constexpr std::array<ArtifactType, 9> kArtifactTypes = {
    ArtifactType::Note,  ArtifactType::Task, ArtifactType::Action, ArtifactType::Topic,   ArtifactType::Decision,
    ArtifactType::Brief, ArtifactType::Plan, ArtifactType::Answer, ArtifactType::Research};

// "note", "task", ...: the JSON form and the label in every prompt and message.
std::string_view artifact_type_name(ArtifactType type);
// Trimmed, ASCII lower-cased, then mapped ("action_item" -> action, "meeting_summary" ->
// brief, "analysis" -> research, ...); any other kind, the empty one included, is a note.
ArtifactType artifact_type_from_kind(std::string_view kind);
// Fewer words than this make the artifact too thin.
std::size_t artifact_minimum_words(ArtifactType type);
std::vector<std::string> default_acceptance_criteria(ArtifactType type);

struct GoldExample {
    std::string_view weak_output;
    std::string_view good_output;
    std::string_view what_makes_good;
    std::string_view benchmark_check;
    bool operator==(const GoldExample&) const = default;
};
const GoldExample& gold_example(ArtifactType type);

}  // namespace qv::meeting::grounding
