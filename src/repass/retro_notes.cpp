#include "repass/retro_notes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/notes.h"
#include "db/segments.h"
#include "db/telemetry.h"
#include "llm/engine_start.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/grounding/measure.h"
#include "meeting/meeting_document.h"
#include "meeting/prompts.h"
#include "repass/pass_context.h"

namespace qv::repass {
namespace {

namespace grounding = meeting::grounding;

constexpr std::string_view kNotesTag = "meeting-notes";
// Later pieces are reminded of the start of the notes so far, so the prompt does not grow with
// every piece of a long meeting.
constexpr std::size_t kPreviousNotesBytes = 1000;
// The quote only names the source to the judge; the excerpt carries the substance, and the judge
// and the repair both read it, so a larger one slows two calls.
constexpr std::size_t kEvidenceQuoteBytes = 240;
constexpr std::size_t kExcerptBytes = 8000;
// Tags are stored with the note; the first few missed anchors say what is open without the tag
// growing with the contract. The first dozen findings bound the repair prompt the same way.
constexpr std::size_t kMaxMissedAnchors = 5;
constexpr std::size_t kMaxRepairFindings = 12;

// The notes of every piece, each reply followed by a line break; "" when no piece answered.
std::string retro_draft(const llm::SharedLlmEngine& engine, std::string_view transcript, std::string_view context,
                        std::string_view summary) {
    std::string notes;
    const auto pieces = retro_pieces(transcript);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string info(context);
        if (i > 0 && !notes.empty())
            info += fmt::format("\n\nPrevious sections covered:\n{}\n\nContinuing from where we left off:",
                                truncate_utf8(notes, kPreviousNotesBytes));
        const auto prompt = meeting::prompts::generate_meeting_notes(pieces[i], info, summary);
        auto reply = engine.simple_chat(prompt.system, prompt.user, 4000, 0.3f);
        if (!reply) {
            log("[retro-notes] LLM call failed: {}", reply.error().describe());
            continue;
        }
        notes += *reply;
        notes += '\n';
    }
    return notes;
}

// The draft revised against the fit's findings; none when the request fails or the reply is
// empty.
std::optional<std::string> retro_repair(const llm::SharedLlmEngine& engine, const grounding::TargetContract& contract,
                                        const grounding::TargetFit& fit, std::string_view draft,
                                        std::string_view excerpt, std::string_view context) {
    auto facts = fit.failed_criteria_facts();
    if (facts.size() > kMaxRepairFindings) facts.resize(kMaxRepairFindings);
    for (auto& f : facts) f = "- " + f;
    const std::string findings = join(facts, "\n");
    const std::string target = meeting::prompts::render_target_block(contract);
    const auto prompt = meeting::prompts::repair_meeting_notes({.current_draft = draft,
                                                                .target_block = target,
                                                                .review_findings = findings,
                                                                .transcript_excerpt = excerpt,
                                                                .meeting_context = context});
    auto reply = engine.simple_chat(prompt.system, prompt.user, 4000, 0.3f);
    if (!reply) {
        log("[retro-notes] repair pass declined: {}", reply.error().describe());
        return std::nullopt;
    }
    const auto cleaned = meeting::clean_document_reply(*reply);
    if (cleaned.empty()) return std::nullopt;
    return std::string(cleaned);
}

}  // namespace

std::string retro_note_tags(const grounding::TargetFit& fit, bool repaired) {
    std::vector<std::string> tags = {"ai", std::string(kNotesTag),
                                     fmt::format("target-fit:{}:{}", fit.verdict.empty() ? "unmeasured" : fit.verdict,
                                                 fit.fit)};
    if (!fit.missed_anchors.empty()) {
        std::vector<std::string> first(fit.missed_anchors.begin(),
                                       fit.missed_anchors.begin() +
                                           static_cast<std::ptrdiff_t>(std::min(fit.missed_anchors.size(), kMaxMissedAnchors)));
        tags.push_back("target-missed:" + join(first, "|"));
    }
    if (fit.verification_status == "unverified") tags.emplace_back("target-fit-unverified");
    if (repaired) tags.emplace_back("target-fit-repaired");
    try {
        return nlohmann::json(tags).dump();
    } catch (const nlohmann::json::exception&) {
        return R"(["ai","meeting-notes"])";
    }
}

std::vector<std::string_view> retro_pieces(std::string_view transcript, std::size_t max_chars) {
    std::vector<std::string_view> pieces;
    while (!transcript.empty()) {
        const auto piece = take_utf8_chars(transcript, max_chars);
        pieces.push_back(piece);
        transcript.remove_prefix(piece.size());
    }
    return pieces;
}

Result<std::uint32_t> generate_notes_retroactive(db::Database& db, const llm::LlmHost& host,
                                                 std::string_view session_id) {
    if (pass_blocked("[retro-notes]")) return 0u;
    if (auto ready = pass_model_ready(host); !ready) return std::unexpected(ready.error());
    auto segments = db::get_segments(db, session_id);
    if (!segments) return failf("Failed to get segments: {}", segments.error().message());
    if (segments->empty()) return 0u;

    const llm::SharedLlmEngine& engine = host.engine;
    const std::string transcript = pass_speaker_lines(*segments);
    const std::string context = pass_meeting_context(db, session_id, false);
    const std::string summary = pass_summary(engine, transcript, context, "...\n[transcript continues]");
    const std::string notes = retro_draft(engine, transcript, context, summary);
    const std::string_view draft = trim(notes);
    if (draft.empty()) return 0u;

    const std::string intent = fmt::format(
        "Comprehensive meeting notes that let someone who missed the meeting reconstruct what was discussed, "
        "decided, and owed.\n{}",
        context);
    const auto contract = grounding::load_grounding_contract(db, "meeting_notes", session_id)
                              .value_or(grounding::TargetContract::seeded_from_prompt(intent));
    const std::string_view excerpt = truncate_utf8(transcript, kExcerptBytes);
    grounding::MeasureInput input;
    input.draft = std::string(draft);
    input.request = intent;
    input.facts = fmt::format("meeting summary used as generation context: {}", summary);
    input.evidence = {nlohmann::json{{"source_id", fmt::format("transcript:{}", session_id)},
                                     {"quote", truncate_utf8(transcript, kEvidenceQuoteBytes)}}};
    input.source_context = std::string(excerpt);
    input.artifact_type = grounding::ArtifactType::Brief;
    const auto fit = grounding::measure_against_target(engine, contract, input);

    std::string final_text(draft);
    bool repaired = false;
    // One repair at most, and only on the judge's word: an unverified fit has no real findings.
    if (fit.verification_status == "verified" && fit.verdict != "ready")
        if (auto revised = retro_repair(engine, contract, fit, draft, excerpt, context)) {
            final_text = std::move(*revised);
            repaired = true;
        }

    const std::string note_id = new_uuid_v4();
    if (auto added = db::add_note(db, note_id, session_id, final_text, std::nullopt, std::nullopt,
                                  retro_note_tags(fit, repaired));
        !added)
        return failf("Failed to store meeting notes: {}", added.error().message());
    if (auto removed = db::delete_notes_by_tag(db, session_id, kNotesTag, note_id); !removed)
        log("[retro-notes] Failed to remove earlier meeting notes: {}", removed.error().describe());
    log("[retro-notes] Stored meeting notes for session {} ({} chars; target fit {} {}/100{}{})",
        db::short_session_id(session_id), final_text.size(), fit.verdict, fit.fit,
        repaired ? "; one repair pass applied" : "", fit.verification_status == "unverified" ? "; unverified" : "");
    return 1u;
}

}  // namespace qv::repass
