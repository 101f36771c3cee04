/*
 * Turns model answer text into decision records in two steps: a parse that also notices repeated
 * keys, then a check of each field's presence and type. The array form goes straight to the list
 * reader, while the object form is unwrapped first. The first problem found ends the read with an
 * error, so a caller gets the full list or none of it. The parse and the envelope read can also be
 * called separately, and then both need the same token-index setting.
 */
#include "speaker/review_decision_json.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace qv::speaker::review_decision_json {
namespace {

using Json = nlohmann::ordered_json;

// The flag acts in two places: it adds "token_index" to the keys watched for repeats, and it makes
// decision() read that member. When it is off, "token_index" is ignored like an unknown key,
// whatever its type.
struct StrictReader {
    bool with_token_index = false;

    bool watched(std::string_view key) const {
        // These are the keys that decision() and envelope() look up. A key newly read there
        // belongs here too, or a repeat of it would pass unnoticed. The watch applies at any
        // depth, also inside objects that are otherwise ignored.
        static constexpr std::array<std::string_view, 5> kRead{"id", "verdict", "confidence", "reason", "decisions"};
        return std::find(kRead.begin(), kRead.end(), key) != kRead.end() || (with_token_index && key == "token_index");
    }

    // Parses the region, failing on a watched key given twice in one object.
    Result<Json> parse(std::string_view text) const {
        // Depth is checked on the raw text, before the parser builds any value from it.
        if (!json_depth_within(text)) return fail(fmt::format("JSON nested deeper than {} levels", kJsonMaxDepth));
        // One key list for each object now open, innermost last. {"id":"a","x":{"id":"b"}} passes
        // because the two "id" keys land in different lists; {"id":"a","id":"b"} fails.
        std::vector<std::vector<std::string>> open_keys;
        std::optional<std::string> repeated;
        // Repeats have to be caught during the parse, since the finished object holds one entry
        // per key and no longer shows them.
        const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
            using Event = Json::parse_event_t;
            if (event == Event::object_start) open_keys.emplace_back();
            else if (event == Event::object_end && !open_keys.empty()) open_keys.pop_back();
            else if (event == Event::key && !open_keys.empty() && !repeated) {
                const std::string& key = parsed.get_ref<const std::string&>();
                auto& seen = open_keys.back();
                if (watched(key) && std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = key;
                seen.push_back(key);
            }
            // Returning false would make the parser drop the value; the callback only watches.
            return true;
        };
        Json value;
        try {
            value = Json::parse(text, watch);
        } catch (const nlohmann::json::exception& e) {
            return fail(e.what());
        }
        // Looked at only after a successful parse, so a syntax error is reported in preference to
        // a repeated key.
        if (repeated) return failf("duplicate key \"{}\"", *repeated);
        return value;
    }

    Result<StrictDecision> decision(const Json& element, std::size_t position) const {
        if (!element.is_object()) return failf("decision {} is not an object", position);
        // A null pointer means the key is absent. A JSON null is found as a member: the optional
        // fields treat it as absent, the required ones refuse it as not a string.
        const auto member = [&](const char* key) -> const Json* {
            auto it = element.find(key);
            return it == element.end() ? nullptr : &*it;
        };
        StrictDecision d;
        // The first letter of the key picks the field below, so another required key needs more
        // than an entry in this list.
        for (const char* key : {"id", "verdict"}) {
            const Json* v = member(key);
            if (!v) return failf("decision {}: missing \"{}\"", position, key);
            if (!v->is_string()) return failf("decision {}: \"{}\" is not a string", position, key);
            (key[0] == 'i' ? d.id : d.verdict) = v->get<std::string>();
        }
        if (with_token_index)
            if (const Json* t = member("token_index"); t && !t->is_null()) {
                // 17 is accepted; -1 and 17.0 are refused.
                if (!t->is_number_unsigned())
                    return failf("decision {}: \"token_index\" is not a non-negative integer", position);
                d.token_index = t->get<std::uint64_t>();
            }
        // Only the type is checked, not the range: 86 is stored as 86.0.
        if (const Json* c = member("confidence"); c && !c->is_null()) {
            if (!c->is_number()) return failf("decision {}: \"confidence\" is not a number", position);
            d.confidence = c->get<double>();
        }
        if (const Json* r = member("reason"); r && !r->is_null()) {
            if (!r->is_string()) return failf("decision {}: \"reason\" is not a string", position);
            d.reason = r->get<std::string>();
        }
        return d;
    }

    Result<std::vector<StrictDecision>> list(const Json& value) const {
        if (!value.is_array()) return fail("expected an array of decisions");
        std::vector<StrictDecision> out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Positions in messages count from 1, so element 0 is "decision 1".
            auto d = decision(value[i], i + 1);
            if (!d) return std::unexpected(d.error());
            out.push_back(std::move(*d));
        }
        return out;
    }

    Result<std::vector<StrictDecision>> envelope(const Json& value) const {
        if (!value.is_object()) return fail("expected an object with \"decisions\"");
        auto it = value.find("decisions");
        if (it == value.end()) return fail("missing \"decisions\"");
        return list(*it);
    }
};

}  // namespace

Result<std::vector<StrictDecision>> read_strict_decisions(std::string_view region, bool with_token_index) {
    const StrictReader reader{.with_token_index = with_token_index};
    auto value = reader.parse(region);
    if (!value) return failf("decision JSON: {}", value.error().message());
    // Anything that is not an array goes to the envelope reader, so a bare string or number is
    // reported as an envelope error.
    if (value->is_array()) {
        auto decisions = reader.list(*value);
        if (!decisions) return failf("decision array: {}", decisions.error().message());
        return decisions;
    }
    auto decisions = reader.envelope(*value);
    if (!decisions) return failf("decision envelope: {}", decisions.error().message());
    return decisions;
}

Result<Json> parse_strict(std::string_view text, bool with_token_index) {
    return StrictReader{.with_token_index = with_token_index}.parse(text);
}

// Repeated keys can't be seen in an already parsed value; that check belongs to parse_strict.
Result<std::vector<StrictDecision>> read_strict_envelope(const Json& value, bool with_token_index) {
    return StrictReader{.with_token_index = with_token_index}.envelope(value);
}

}  // namespace qv::speaker::review_decision_json
