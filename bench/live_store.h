// The store of the live-meeting benchmarks: a meeting of 2,000 rows, a full prep (briefing,
// talking points, prep conversation, packet, meeting frame), 10,000 memory facts, the given
// number of knowledge domains (the first a participant's) and 40 open commitments.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/commitments.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "meeting/briefing.h"
#include "support/temp_dir.h"

namespace qv::bench {

inline constexpr const char* kSession = "bench-session";
// Read by both the filling loop and recent_text, so changing it moves the tail of the meeting
// along with its length.
inline constexpr int kRows = 2000;
inline constexpr int kFacts = 10000;
inline constexpr int kCommitments = 40;

// The fillers index this array with a literal 12 as modulus. A shorter list would be read past its
// end, and added words would not be picked until those literals change too.
inline const char* const kWords[] = {"pricing",  "renewal", "budget", "roadmap", "security", "migration",
                                     "contract", "hiring",  "launch", "latency", "support",  "onboarding"};

// Appends whole units until the length is reached, so the result can run over by up to one unit
// less a byte: a 34-byte unit asked for 600 bytes gives 18 copies, 612 bytes. The unit must not be
// empty, or the loop would not end for a non-zero size.
inline std::string repeat_to(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

struct LiveStore {
    // Declared before the database because members are built in order and destroyed in reverse:
    // the folder exists when the database opens in it and outlasts it.
    qv::test::TempDir dir{"bench-live"};
    db::Database database = *db::Database::open(dir.path());

    explicit LiveStore(int domains) {
        (void)db::create_session(database, kSession, "Acme renewal");
        (void)database.transaction([&]() -> qv::Status {
            // Odd rows are Dana Reyes with index 1, even rows Lee Park with index 2, so the
            // speaker changes at every row. Each row lasts 5 s with a 1 s pause after it; row 2000
            // runs from 12000 s to 12005 s.
            for (int n = 1; n <= kRows; ++n) {
                auto id = db::insert_segment(
                    database, {.session_id = kSession,
                               .sequence_number = n,
                               .speaker = n % 2 ? "Dana Reyes" : "Lee Park",
                               .speaker_index = n % 2 ? 1 : 2,
                               .text = fmt::format("Row {} covers the {} plan and the {} budget for next year.", n,
                                                   kWords[n % 12], kWords[(n / 12) % 12]),
                               .start_time = 6.0 * n,
                               .end_time = 6.0 * n + 5.0,
                               .audio_source = "system"});
                if (!id) return std::unexpected(id.error());
            }
            // Prepared once and bound again for each fact, which spares parsing the insert 10,000
            // times.
            auto st = database.prepare(
                "INSERT INTO facts (id, entity, attribute, value, source, confidence, importance) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            if (!st) return std::unexpected(st.error());
            for (int i = 0; i < kFacts; ++i) {
                st->reset();
                // Ten facts share an entity: fact 9999 is attribute 9 of entity_0999. The factors
                // 37 and 53 scatter the scores without a random source, so every run stores the
                // same ones. Fact 1 gets confidence 0.2 + 0.8 * 0.37 = 0.496 and importance 0.1 +
                // 0.8 * 0.53 = 0.524.
                st->bind_all({fmt::format("fact-{:05}", i), fmt::format("entity_{:04}", i / 10),
                              fmt::format("attribute {}", i % 10),
                              fmt::format("the {} plan for {} was agreed with the {} team", kWords[i % 12],
                                          kWords[(i / 12) % 12], kWords[(i / 7) % 12]),
                              "meeting", 0.2 + 0.8 * ((i * 37) % 100) / 100.0, 0.1 + 0.8 * ((i * 53) % 100) / 100.0});
                if (auto r = st->run(); !r) return std::unexpected(r.error());
            }
            for (int d = 0; d < domains; ++d) {
                // Domain 0 carries the name of a speaker in the rows; with a count of 0 no domain
                // is stored at all.
                const std::string entity = d == 0 ? "dana_reyes" : fmt::format("domain_{:02}", d);
                if (auto r = database.execute(
                        "INSERT INTO domain_index (id, entity, name, briefing_text, keywords) VALUES (?1, ?2, ?3, ?4, ?5)",
                        {"entity:" + entity, entity, fmt::format("Domain {}", d),
                         repeat_to(fmt::format("Domain {} knows the {} story. ", d, kWords[d % 12]), 600),
                         nlohmann::json::array({kWords[d % 12], kWords[(d + 5) % 12]}).dump()});
                    !r)
                    return std::unexpected(r.error());
            }
            // Ids run from c-00 to c-39, with Lee owning the even ones and Dana the odd.
            for (int c = 0; c < kCommitments; ++c)
                if (auto r = db::add_commitment_with_assignment(
                        database, {.id = fmt::format("c-{:02}", c),
                                   .session_id = std::string(kSession),
                                   .type = "action_item",
                                   .owner = c % 2 ? "Dana" : "Lee",
                                   .description = fmt::format("Follow up on the {} question", kWords[c % 12])});
                    !r)
                    return std::unexpected(r.error());
            return {};
        });

        // Filled completely before the field loop below, which serialises it into context_cache.
        qv::meeting::BriefingPacket packet;
        for (int i = 0; i < 40; ++i)
            packet.facts.push_back({.key = fmt::format("acme_corp.attribute_{}", i),
                                    .value = fmt::format("the {} figure is {}k", kWords[i % 12], 10 + i),
                                    .source = "crm"});
        for (int i = 0; i < 6; ++i)
            packet.people.push_back({.name = fmt::format("Person {}", i), .role = "Director", .likely_position = "open"});
        for (int i = 0; i < 8; ++i)
            packet.talking_points.push_back({.topic = kWords[i], .what_to_say = "Lead with the pilot results."});
        (void)db::create_meeting_prep(database, "prep-1", "Acme renewal", "Dana Reyes, Lee Park", std::nullopt,
                                      "Close the renewal");
        // The prep was created without a session; the session_id entry here ties it to the
        // meeting. The sizes are lower bounds, as repeat_to finishes its last unit.
        for (const auto& [field, value] : std::vector<std::pair<const char*, std::string>>{
                 {"session_id", kSession},
                 {"generated_notes", repeat_to("Acme grew 30% last year and wants a usage-based renewal. ", 9000)},
                 {"talking_points", repeat_to("- Lead with the pilot results\n", 1500)},
                 {"prep_chat", repeat_to("User: what matters to Dana?\nAssistant: the budget cycle.\n", 5000)},
                 {"research_plan", repeat_to("Frame: renewal at risk on price. ", 1200)},
                 {"context_cache", packet.to_json()}})
            (void)db::update_meeting_prep_field(database, "prep-1", field, value);
    }

    // The last ten rows as the live view hands them on.
    std::string recent_text(int n) const {
        std::string out;
        // Covers rows 1991 to 2000, built from the numbers alone without reading the database.
        for (int row = kRows - 9; row <= kRows; ++row)
            out += fmt::format("Speaker: Row {} covers the plan.\n", row);
        // Only this closing question depends on n, so a new n is what makes the text a new
        // question. The benchmarks count up from 1 and use -1 for the single request, so the two
        // do not collide.
        return out + fmt::format("Dana Reyes: What is your pricing model for option {}?", n);
    }
};

}  // namespace qv::bench
