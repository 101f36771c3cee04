// The briefing packet: a meeting prep's structured pre-meeting briefing, stored as JSON in the
// prep's `context_cache` and read back while the meeting runs, to become prompt context and to
// raise cards when the live transcript touches a watch pattern or an important fact.
//
//   auto packet = BriefingPacket::from_json(prep_context_cache);   // unreadable: the empty packet
//   std::string ctx = packet.to_context_string();
//   auto cards = packet.check_patterns(recent_text, alerted_keys);  // extends alerted_keys
//
// JSON form: one compact object, keys in the order of the fields below; the element records in
// the order of their fields. Reading takes each element as an object (members in any order,
// unknown ones skipped) or as an array of its values in field order; a known member given twice,
// a missing required one or a value of the wrong type makes the whole packet unreadable.
//
// Values; every function is pure, check_patterns apart, which extends the caller's set (the
// caller guards it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::meeting {

// Only facts of at least this importance can raise a card.
inline constexpr double kAlertImportance = 0.7;
inline constexpr double kDefaultFactImportance = 0.5;

struct BriefingFact {
    std::string key;   // entity and attribute joined by "."
    std::string value;
    std::string source;
    std::string context;
    double importance = kDefaultFactImportance;   // 0.0 to 1.0
    bool operator==(const BriefingFact&) const = default;
    // One element, as it may stand inside a packet; the error says why it does not read.
    static Result<BriefingFact> read(std::string_view json_text);
};

struct BriefingPerson {
    std::string name;
    std::string role;
    std::string likely_position;
    std::string history;
    bool operator==(const BriefingPerson&) const = default;
    static Result<BriefingPerson> read(std::string_view json_text);
};

struct TalkingPoint {
    std::string topic;
    std::string what_to_say;
    std::string supporting;
    std::string if_challenged;
    bool operator==(const TalkingPoint&) const = default;
    static Result<TalkingPoint> read(std::string_view json_text);
};

struct WatchPattern {
    std::string pattern;   // alternatives separated by "|"
    std::string card_type;
    std::string response;
    bool operator==(const WatchPattern&) const = default;
    static Result<WatchPattern> read(std::string_view json_text);
};

struct OpenCommitment {
    std::string owner;
    std::string item;
    std::string status;
    bool operator==(const OpenCommitment&) const = default;
    static Result<OpenCommitment> read(std::string_view json_text);
};

struct AnticipatedQuestion {
    std::string question;
    std::string answer;
    bool operator==(const AnticipatedQuestion&) const = default;
    static Result<AnticipatedQuestion> read(std::string_view json_text);
};

// One card check_patterns raises.
struct BriefingMatch {
    std::string card_type;
    std::string headline;
    std::string detail;
    bool operator==(const BriefingMatch&) const = default;
};

struct BriefingPacket {
    std::vector<BriefingFact> facts;
    std::vector<BriefingPerson> people;
    std::vector<TalkingPoint> talking_points;
    std::vector<WatchPattern> watch_for;
    std::vector<AnticipatedQuestion> anticipated_questions;
    std::vector<OpenCommitment> open_commitments;
    std::vector<std::string> strategies;       // may be missing when read
    std::vector<std::string> knowledge_gaps;   // may be missing when read
    std::string research_summary;              // may be missing when read
    bool operator==(const BriefingPacket&) const = default;

    bool empty() const { return *this == BriefingPacket{}; }

    std::string to_json() const;
    // Never fails: anything unreadable gives the empty packet.
    static BriefingPacket from_json(std::string_view json_text);
    // Facts, people, open items, strategies, knowledge gaps and the research summary as
    // prompt lines; "" for an empty packet.
    std::string to_context_string() const;
    // Watch-pattern matches (every call), then at most two important facts not yet in
    // `alerted`, whose keys are added to it.
    std::vector<BriefingMatch> check_patterns(std::string_view text, std::unordered_set<std::string>& alerted) const;
};

// Whole-word containment, case-sensitive; a word character is an ASCII letter or digit, so
// every other byte (non-ASCII letters too) is a boundary. An empty word is never contained.
bool contains_word(std::string_view text, std::string_view word);

// The briefing entry of a person's knowledge domain: the role is the value of the first fact
// whose attribute names a role or title; the history names the newest fact time of the
// domain's entity, looked up in `newest_fact_at` (entity -> time text).
struct DomainFactLine {
    std::string attribute;
    std::string value;
};
BriefingPerson briefing_person_from_domain(std::string_view name, std::optional<std::string_view> entity,
                                           const std::vector<DomainFactLine>& facts,
                                           const std::unordered_map<std::string, std::string>& newest_fact_at);

}  // namespace qv::meeting
