// The tools the chat agent can offer the local model: 49 JSON function schemas at fixed
// positions, and the list of names each agent mode offers. The descriptions are what tells the
// model what a tool is for, so their wording is part of the contract and never paraphrased.
//
//   auto tools = agent::select_tools(agent::tool_names(agent::AgentMode::Note));
//   // [{"function": {"description": ..., "name": "think", "parameters": {...}}, "type": "function"}, ...]
//
// A definition is {"type": "function", "function": {"name", "description", "parameters"}}, the
// parameters {"type": "object", "properties": {...}, "required": [...]} with all three keys
// always present. Objects are nlohmann::json, so a request body writes their keys in ascending
// byte order. What a call does, and how its arguments are checked, is tool_exec.h's business.
//
// Pure: values are built afresh on every call, on any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_context.h"

namespace qv::agent {

inline constexpr std::size_t kToolCount = 49;

// One definition with the three values in place.
nlohmann::json tool_def(std::string_view name, std::string_view description, const nlohmann::json& parameters);
// The whole catalogue, in position order (`think` first, `dismiss_review` last).
std::vector<nlohmann::json> all_tool_definitions();
// The named definitions in the order of `names`: an unknown name (names compare byte for byte)
// adds nothing, a name given twice adds two copies.
std::vector<nlohmann::json> select_tools(std::span<const std::string_view> names);

// The names the mode offers, `think` first: 23 general, 20 meeting, 17 prep, 13 note. Ten
// catalogue tools stand in no list (the review tools among them) and are never offered.
std::span<const std::string_view> tool_names(AgentMode mode);

// Whether the tool answers with text others wrote (meeting titles, transcripts and notes,
// documents, notebook pages, briefings built from research, a quote service's line): the loop
// hands it to the model marked as outside content. The web tools mark their own.
bool gives_outside_content(std::string_view tool);

}  // namespace qv::agent
