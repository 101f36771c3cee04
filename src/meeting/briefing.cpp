/*
 * Converts briefing packets and their element records between JSON and structs, renders a packet
 * as prompt text, and matches spoken text against its patterns and facts. One layout table per
 * element type drives both the reader and the writer, so field names and order agree in both
 * directions. Text goes through a checked parse, whose list of duplicate keys is handed down to
 * the record readers. A single element reports its error to the caller, while a whole packet falls
 * back to an empty one. Nothing is kept between calls apart from constant tables; the set of facts
 * already alerted belongs to the caller.
 */
#include "meeting/briefing.h"

#include <cstdint>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/json_checked.h"
#include "llm/structured_record.h"

namespace qv::meeting {
namespace {

using BriefJson = nlohmann::ordered_json;
using BriefDuplicates = std::vector<std::string>;
using llm::read_record_fields;
using llm::read_record_string;
using llm::record_type_error;

// A sentence that mentions many known facts raises two cards, not a screenful.
constexpr std::size_t kBriefMaxFactCardsPerCall = 2;

// How one element record is laid out: its fields in order, the leading ones text members;
// only BriefingFact has a field past them (its optional importance).
template <class T>
struct BriefShape {
    // Used in the error messages for a wrong or short record.
    std::string_view type_name;
    std::vector<std::string_view> fields;
    // Runs parallel to `fields`: texts[i] is the member for fields[i]. Its size is also the number
    // of required fields, so a text member added here becomes mandatory when reading.
    std::vector<std::string T::*> texts;
};

// Declared without a general body, so an element type needs its own specialisation below before it
// can be read or written. Each one builds its table on first use and returns the same object from
// then on.
template <class T>
const BriefShape<T>& brief_shape();

template <>
const BriefShape<BriefingFact>& brief_shape() {
    // Five names but four text members: "importance" is the one left over, which makes it optional
    // and a number. It has to stay last, or the indexes of the texts would no longer match.
    static const BriefShape<BriefingFact> s{"struct BriefingFact",
                                            {"key", "value", "source", "context", "importance"},
                                            {&BriefingFact::key, &BriefingFact::value, &BriefingFact::source,
                                             &BriefingFact::context}};
    return s;
}
template <>
const BriefShape<BriefingPerson>& brief_shape() {
    static const BriefShape<BriefingPerson> s{"struct BriefingPerson",
                                              {"name", "role", "likely_position", "history"},
                                              {&BriefingPerson::name, &BriefingPerson::role,
                                               &BriefingPerson::likely_position, &BriefingPerson::history}};
    return s;
}
template <>
const BriefShape<TalkingPoint>& brief_shape() {
    static const BriefShape<TalkingPoint> s{"struct TalkingPoint",
                                            {"topic", "what_to_say", "supporting", "if_challenged"},
                                            {&TalkingPoint::topic, &TalkingPoint::what_to_say,
                                             &TalkingPoint::supporting, &TalkingPoint::if_challenged}};
    return s;
}
template <>
const BriefShape<WatchPattern>& brief_shape() {
    static const BriefShape<WatchPattern> s{"struct WatchPattern",
                                            {"pattern", "card_type", "response"},
                                            {&WatchPattern::pattern, &WatchPattern::card_type,
                                             &WatchPattern::response}};
    return s;
}
template <>
const BriefShape<OpenCommitment>& brief_shape() {
    static const BriefShape<OpenCommitment> s{"struct OpenCommitment",
                                              {"owner", "item", "status"},
                                              {&OpenCommitment::owner, &OpenCommitment::item,
                                               &OpenCommitment::status}};
    return s;
}
template <>
const BriefShape<AnticipatedQuestion>& brief_shape() {
    static const BriefShape<AnticipatedQuestion> s{"struct AnticipatedQuestion",
                                                   {"question", "answer"},
                                                   {&AnticipatedQuestion::question, &AnticipatedQuestion::answer}};
    return s;
}

// Reads one record given as an object or as an array in field order. The visitor stores each field
// by its index and marks it in `seen`; what must be present is checked afterwards, because absent
// fields cause no visit.
template <class T>
Result<T> brief_element(const BriefJson& v, const std::string& pointer, const BriefDuplicates& duplicates) {
    const auto& shape = brief_shape<T>();
    T out;
    std::uint32_t seen = 0;
    auto st = read_record_fields(v, shape.type_name, shape.fields, pointer, duplicates,
                                 [&](std::size_t i, const BriefJson& f, const std::string&) -> Status {
                                     seen |= 1u << i;
                                     if (i < shape.texts.size()) return read_record_string(f, out.*shape.texts[i]);
                                     // Compiled for BriefingFact alone, since the other types have
                                     // no `importance` member. Their tables have no field past the
                                     // texts either.
                                     if constexpr (std::is_same_v<T, BriefingFact>) {
                                         if (!f.is_number()) return std::unexpected(record_type_error(f, "f64"));
                                         out.importance = f.get<double>();
                                     }
                                     return {};
                                 });
    if (!st) return std::unexpected(st.error());
    const std::size_t required = shape.texts.size();
    // The array form is judged by length. For BriefingFact, 4 elements pass this check and leave
    // importance at its default; 3 give "invalid length 3, expected struct BriefingFact with 5
    // elements".
    if (v.is_array()) {
        if (v.size() < required)
            return failf("invalid length {}, expected {} with {} elements", v.size(), shape.type_name,
                         shape.fields.size());
        return out;
    }
    // Reports the first gap in field order. An object with just "key" and "value" sets seen to
    // 0b11, so index 2 fails and the message is "missing field `source`".
    for (std::size_t i = 0; i < required; ++i)
        if (!(seen & (1u << i))) return failf("missing field `{}`", shape.fields[i]);
    return out;
}

// Appends to `out` as it goes, so after an error the list may hold the elements before the bad
// one. The caller drops the packet in that case.
template <class T>
Status brief_list(const BriefJson& v, const std::string& pointer, const BriefDuplicates& duplicates,
                  std::vector<T>& out) {
    return llm::read_record_array(v, pointer, [&](const BriefJson& e, const std::string& at) -> Status {
        auto r = brief_element<T>(e, at, duplicates);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
        return {};
    });
}

// All or nothing: one bad field or element fails the packet, and the partly filled `p` is
// discarded.
Result<BriefingPacket> brief_packet(const BriefJson& v, const BriefDuplicates& duplicates) {
    static const std::vector<std::string_view> fields{
        "facts",           "people",     "talking_points", "watch_for",       "anticipated_questions",
        "open_commitments", "strategies", "knowledge_gaps", "research_summary"};
    // The first six lists must be there; the last three read as empty when missing. The mask
    // below follows the order of `fields`.
    constexpr std::size_t kRequired = 6;
    BriefingPacket p;
    std::uint32_t seen = 0;
    auto st = read_record_fields(v, "struct BriefingPacket", fields, "", duplicates,
                                 [&](std::size_t i, const BriefJson& f, const std::string& at) -> Status {
                                     seen |= 1u << i;
                                     // The case numbers are positions in `fields`. Reordering one
                                     // without the other would send a list to the wrong member.
                                     switch (i) {
                                         case 0: return brief_list(f, at, duplicates, p.facts);
                                         case 1: return brief_list(f, at, duplicates, p.people);
                                         case 2: return brief_list(f, at, duplicates, p.talking_points);
                                         case 3: return brief_list(f, at, duplicates, p.watch_for);
                                         case 4: return brief_list(f, at, duplicates, p.anticipated_questions);
                                         case 5: return brief_list(f, at, duplicates, p.open_commitments);
                                         case 6: return llm::read_record_strings(f, p.strategies);
                                         case 7: return llm::read_record_strings(f, p.knowledge_gaps);
                                         default: return read_record_string(f, p.research_summary);
                                     }
                                 });
    if (!st) return std::unexpected(st.error());
    // An array needs at least six elements. An object needs bits 0 to 5, a mask of 63: with just
    // "watch_for" missing, bit 3 is clear, the masked value is 55 and the packet is refused. A
    // list that is present but empty still sets its bit.
    if (v.is_array() ? v.size() < kRequired : (seen & ((1u << kRequired) - 1)) != (1u << kRequired) - 1)
        return fail("briefing packet lacks a required list", ErrorKind::InvalidArgument);
    return p;
}

template <class T>
Result<T> brief_read(std::string_view text) {
    BriefJson v;
    // The duplicate keys found here travel on to the field reader, which works from the parsed
    // value and could not see them there.
    auto duplicates = llm::parse_json_checked(text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    return brief_element<T>(v, "", *duplicates);
}

// Mirror of brief_element. The ordered JSON type keeps insertion order, so keys come out in table
// order, with importance after the texts.
template <class T>
BriefJson brief_element_json(const T& e) {
    const auto& shape = brief_shape<T>();
    BriefJson o = BriefJson::object();
    for (std::size_t i = 0; i < shape.texts.size(); ++i) o[std::string(shape.fields[i])] = e.*shape.texts[i];
    if constexpr (std::is_same_v<T, BriefingFact>) o["importance"] = e.importance;
    return o;
}

template <class T>
BriefJson brief_list_json(const std::vector<T>& list) {
    BriefJson a = BriefJson::array();
    for (const auto& e : list) a.push_back(brief_element_json(e));
    return a;
}

// ASCII letters and digits only. An underscore, punctuation and every byte of a multi-byte UTF-8
// character count as word boundaries.
bool brief_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// These single-element readers hand the error back, unlike BriefingPacket::from_json, so a caller
// can tell bad input from a record of empty strings.
Result<BriefingFact> BriefingFact::read(std::string_view json_text) { return brief_read<BriefingFact>(json_text); }
Result<BriefingPerson> BriefingPerson::read(std::string_view json_text) {
    return brief_read<BriefingPerson>(json_text);
}
Result<TalkingPoint> TalkingPoint::read(std::string_view json_text) { return brief_read<TalkingPoint>(json_text); }
Result<WatchPattern> WatchPattern::read(std::string_view json_text) { return brief_read<WatchPattern>(json_text); }
Result<OpenCommitment> OpenCommitment::read(std::string_view json_text) {
    return brief_read<OpenCommitment>(json_text);
}
Result<AnticipatedQuestion> AnticipatedQuestion::read(std::string_view json_text) {
    return brief_read<AnticipatedQuestion>(json_text);
}

// Writes every list even when it is empty. from_json relies on that, since it refuses an object
// that lacks one of the first six.
std::string BriefingPacket::to_json() const {
    BriefJson o = BriefJson::object();
    o["facts"] = brief_list_json(facts);
    o["people"] = brief_list_json(people);
    o["talking_points"] = brief_list_json(talking_points);
    o["watch_for"] = brief_list_json(watch_for);
    o["anticipated_questions"] = brief_list_json(anticipated_questions);
    o["open_commitments"] = brief_list_json(open_commitments);
    o["strategies"] = strategies;
    o["knowledge_gaps"] = knowledge_gaps;
    o["research_summary"] = research_summary;
    // Invalid UTF-8 in a field becomes U+FFFD rather than losing the whole packet.
    return dump_json(o);
}

// Bad JSON, a wrong type or a missing required list all give an empty packet. The caller can't
// tell that from a stored packet that was empty.
BriefingPacket BriefingPacket::from_json(std::string_view json_text) {
    BriefJson v;
    auto duplicates = llm::parse_json_checked(json_text, v);
    if (!duplicates) return {};
    auto packet = brief_packet(v, *duplicates);
    return packet ? std::move(*packet) : BriefingPacket{};
}

// Renders a selection of the packet: talking points, watch patterns, anticipated questions, a
// fact's context and importance, and a person's history are left out. Empty sections lose their
// heading as well. Each heading after the first section brings its own leading line break, so a
// packet without facts starts with a blank line, and an empty packet gives an empty string.
std::string BriefingPacket::to_context_string() const {
    std::string out;
    if (!facts.empty()) {
        out += "KEY FACTS:\n";
        for (const auto& f : facts) out += fmt::format("- {}: {} ({})\n", f.key, f.value, f.source);
    }
    if (!people.empty()) {
        out += "\nPEOPLE:\n";
        for (const auto& p : people) out += fmt::format("- {} ({}): {}\n", p.name, p.role, p.likely_position);
    }
    if (!open_commitments.empty()) {
        out += "\nOPEN ITEMS:\n";
        for (const auto& c : open_commitments) out += fmt::format("- {} \u2192 {} [{}]\n", c.owner, c.item, c.status);
    }
    if (!strategies.empty()) {
        out += "\nSTRATEGIES & FRAMEWORKS:\n";
        for (const auto& s : strategies) out += fmt::format("- {}\n", s);
    }
    if (!knowledge_gaps.empty()) {
        out += "\nKNOWLEDGE GAPS (information we still need):\n";
        for (const auto& g : knowledge_gaps) out += fmt::format("- {}\n", g);
    }
    if (!research_summary.empty()) out += fmt::format("\nRESEARCH SUMMARY: {}\n", research_summary);
    return out;
}

// Watch patterns and facts follow different rules. A pattern can match again on each call, while a
// fact's key goes into `alerted` and stays quiet for as long as the caller passes the same set.
// Pattern matches come first in the result.
std::vector<BriefingMatch> BriefingPacket::check_patterns(std::string_view text,
                                                          std::unordered_set<std::string>& alerted) const {
    const std::string lower = to_lower_full(text);
    std::vector<BriefingMatch> out;
    for (const auto& w : watch_for) {
        // Alternatives are tried in order and the first hit ends the entry, so one pattern gives
        // at most one card per text. With "price|pricing" and "The pricing changed", "price" fails
        // and the card reads "Match: pricing". A blank alternative, as in "a||b", matches nothing.
        for (std::string_view alternative : split(w.pattern, '|')) {
            alternative = trim_unicode(alternative);
            if (!contains_word(lower, to_lower_full(alternative))) continue;
            out.push_back({w.card_type, fmt::format("Match: {}", alternative), w.response});
            break;
        }
    }
    // Counts fact cards alone; pattern matches do not use up the limit.
    std::size_t raised = 0;
    for (const auto& f : facts) {
        // Facts beyond the limit are not marked as alerted, so they can still be raised later. If
        // three facts match the same sentence, the first call raises two and a repeat of the
        // sentence raises the third.
        if (raised >= kBriefMaxFactCardsPerCall) break;
        if (f.importance < kAlertImportance || alerted.contains(f.key)) continue;
        if (!contains_word(lower, to_lower_full(f.key)) && !contains_word(lower, to_lower_full(f.value))) continue;
        out.push_back({"alert", fmt::format("Relevant: {}", f.key),
                       fmt::format("{}: {} (source: {})", f.key, f.value, f.source)});
        // Marked by key, so a second fact with the same key is passed over too, even within this
        // call.
        alerted.insert(f.key);
        ++raised;
    }
    return out;
}

// Compares bytes exactly, so callers lower-case both sides first. In "concatenate cat", the "cat"
// at 3 follows a letter and is rejected; the one at 12 follows a space and ends the text, so it
// counts.
bool contains_word(std::string_view text, std::string_view word) {
    // find() reports an empty word at every position, which would make a blank pattern match any
    // text.
    if (word.empty()) return false;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(word, from);
        if (at == std::string_view::npos) return false;
        const std::size_t end = at + word.size();
        const bool starts = at == 0 || !brief_word_byte(static_cast<unsigned char>(text[at - 1]));
        const bool ends = end == text.size() || !brief_word_byte(static_cast<unsigned char>(text[end]));
        if (starts && ends) return true;
        // Resume after the whole character, never inside it.
        char32_t c = 0;
        // Moves on by one character rather than by the word's length, so overlapping hits are
        // seen. For "a a" in "xa a a", the hit at 1 fails because of the "x", and the one at 3
        // would be missed by a jump to 4.
        from = at + code_point_at(text, at, c);
    }
    return false;
}

// Fills name, role and history; likely_position is left for others to set. Without a matching fact
// or a recorded time, role or history stays empty.
BriefingPerson briefing_person_from_domain(std::string_view name, std::optional<std::string_view> entity,
                                           const std::vector<DomainFactLine>& facts,
                                           const std::unordered_map<std::string, std::string>& newest_fact_at) {
    BriefingPerson p;
    p.name = std::string(name);
    for (const auto& f : facts) {
        // A case-sensitive substring test, so "job_title" qualifies as well as "role". The first
        // fact that fits wins, which makes the order of `facts` decide between several.
        if (f.attribute.find("role") == std::string::npos && f.attribute.find("title") == std::string::npos) continue;
        p.role = f.value;
        break;
    }
    if (auto it = newest_fact_at.find(std::string(entity.value_or(""))); it != newest_fact_at.end())
        p.history = fmt::format("Last interaction: {}", it->second);
    return p;
}

}  // namespace qv::meeting
