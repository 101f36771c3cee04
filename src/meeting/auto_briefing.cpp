/*
 * Builds a briefing packet for a meeting's participants from their stored domains, the open
 * commitments and the facts table. generate_auto_briefing refreshes each participant's domain
 * first and then loads the index, because the load reads what the refresh stored. It picks the
 * domains of the participants and of the entities related to them, and fills the packet from those
 * two sets. Only a failed index load ends the build with an error; other failed reads leave their
 * part of the packet smaller.
 */
#include "meeting/auto_briefing.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/commitments.h"
#include "db/database.h"
#include "memory/domains.h"

namespace qv::meeting {

namespace {

// A broad domain cannot fill the packet alone. A contradiction's card fires on any of its
// first three words; each word more makes it fire on more ordinary talk.
constexpr std::size_t kFactsPerDomain = 10;
constexpr std::size_t kWatchWords = 3;

// Compares exactly, case included, so names must be spelled as the domains store them.
bool auto_briefing_has(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The loaded domains whose entity is in `entities`, in the loaded order, with their facts read.
std::vector<memory::DomainPack> auto_briefing_domains_of(db::Database& db, const std::vector<memory::DomainPack>& index,
                                                         const std::vector<std::string>& entities) {
    std::vector<memory::DomainPack> out;
    for (const auto& d : index) {
        if (!d.entity || !auto_briefing_has(entities, *d.entity)) continue;
        // The facts are loaded into this copy, so the shared index stays as it was.
        out.push_back(d);
        // A domain whose facts cannot be read contributes no facts; it still names a person.
        log_if_failed(memory::domains::load_domain_facts(db, out.back()), "[auto-briefing] Reading a domain's facts");
    }
    return out;
}

}  // namespace

// Keeps the commitments whose owner or description contains a participant's name as a plain
// substring. Underscores in a name become spaces, so "anna_berg" finds "Anna Berg sends the
// draft". Only the commitment's text is lowered, so names are expected in lower case. With no
// participants nothing matches.
std::vector<OpenCommitment> participant_commitments(const std::vector<std::string>& participants,
                                                    const std::vector<nlohmann::json>& commitments) {
    std::vector<std::string> needles;
    for (const auto& p : participants) needles.push_back(replace_all(p, "_", " "));
    std::vector<OpenCommitment> out;
    for (const auto& c : commitments) {
        auto owner = c.find("owner"), description = c.find("description");
        // Must come before the get_ref calls, which throw on a value that is not a string. Entries
        // lacking either field are skipped.
        if (owner == c.end() || description == c.end() || !owner->is_string() || !description->is_string()) continue;
        const std::string lower_owner = to_lower_full(owner->get_ref<const std::string&>());
        const std::string lower_description = to_lower_full(description->get_ref<const std::string&>());
        const bool named = std::any_of(needles.begin(), needles.end(), [&](const std::string& n) {
            return lower_owner.find(n) != std::string::npos || lower_description.find(n) != std::string::npos;
        });
        if (!named) continue;
        auto status = c.find("status");
        // The lowered copies serve only the match; the result carries the original spelling. A
        // missing or non-string status becomes "open".
        out.push_back(OpenCommitment{owner->get<std::string>(), description->get<std::string>(),
                                     status != c.end() && status->is_string() ? status->get<std::string>() : "open"});
    }
    return out;
}

Result<BriefingPacket> generate_auto_briefing(const llm::SharedLlmEngine& engine, db::Database& db,
                                              const std::vector<std::string>& participants, std::string_view context) {
    // Brings the stored domains up to date; what the build returns is read back below.
    for (const auto& p : participants)
        log_if_failed(memory::domains::build_entity_domain(db, engine, p), "[auto-briefing] Building a participant's domain");
    auto index = memory::domains::load_domain_index(db);
    if (!index) return std::unexpected(index.error().context("auto-briefing"));

    // Leaves out participants and repeats, so the two domain lists built below share no domain and
    // no fact is listed through both. A participant whose relations cannot be read adds none.
    std::vector<std::string> related;
    for (const auto& p : participants) {
        auto pairs = memory::domains::get_related_entities(db, p);
        if (!pairs) continue;
        for (const auto& [other, type] : *pairs)
            if (!auto_briefing_has(participants, other) && !auto_briefing_has(related, other)) related.push_back(other);
    }
    const auto participant_domains = auto_briefing_domains_of(db, *index, participants);
    const auto related_domains = auto_briefing_domains_of(db, *index, related);

    BriefingPacket packet;
    auto commitments = db::get_commitments(db, "open");
    packet.open_commitments =
        participant_commitments(participants, commitments.value_or(std::vector<nlohmann::json>{}));

    std::unordered_map<std::string, std::string> last_interaction;
    {
        // One lock covers all the queries, and the block releases it before the packet is
        // assembled from data already in memory.
        auto lock = db.lock();
        for (const auto& p : participants) {
            auto newest = db.query_one("SELECT MAX(created_at) FROM facts WHERE entity = ?1", {p},
                                       [](const db::Statement& r) { return r.get<std::optional<std::string>>(0); });
            // MAX over no rows still returns one row holding NULL, so the query's success, the row
            // and the column are tested in turn. A participant without facts gets no entry.
            if (newest && *newest && **newest) last_interaction[p] = std::move(***newest);
        }
    }

    for (const auto* list : {&participant_domains, &related_domains}) {
        for (const auto& d : *list) {
            // The cap counts positions, not facts kept: with 14 facts of which two among the first
            // ten are blank, the domain adds eight. Participants' domains come first in the
            // packet.
            const std::size_t n = std::min(d.facts.size(), kFactsPerDomain);
            for (std::size_t i = 0; i < n; ++i) {
                const auto& f = d.facts[i];
                if (f.attribute.empty() && f.value.empty()) continue;
                packet.facts.push_back(BriefingFact{.key = fmt::format("{}.{}", f.entity, f.attribute),
                                                    .value = f.value,
                                                    .source = fmt::format("domain:{}", d.name),
                                                    .context = std::string(context),
                                                    .importance = f.importance});
            }
        }
    }
    for (const auto& d : participant_domains) {
        std::vector<DomainFactLine> lines;
        lines.reserve(d.facts.size());
        // A person is built from all the domain's facts, not just the first ten. Related entities
        // get no person entry.
        for (const auto& f : d.facts) lines.push_back({f.attribute, f.value});
        packet.people.push_back(briefing_person_from_domain(d.name, d.entity, lines, last_interaction));
    }
    for (const auto* list : {&participant_domains, &related_domains}) {
        for (const auto& d : *list) {
            for (const auto& c : d.contradictions) {
                auto words = split_unicode_whitespace(c.description);
                if (words.size() > kWatchWords) words.resize(kWatchWords);
                std::vector<std::string> first(words.begin(), words.end());
                // "Anna moved to Berlin" gives the pattern "Anna|moved|to", with the full
                // description as the response.
                packet.watch_for.push_back(
                    WatchPattern{.pattern = join(first, "|"), .card_type = "contradiction", .response = c.description});
            }
        }
    }

    qv::log("[briefing] Auto-generated: {} facts, {} people, {} commitments, {} watch patterns", packet.facts.size(),
            packet.people.size(), packet.open_commitments.size(), packet.watch_for.size());
    return packet;
}

}  // namespace qv::meeting
