// A stand-in for llama-server that does whatever the text it is shown tells it: the program
// starts it as its model server (QEL_LLAMA_SERVER_PATH), on the port it names, and gets a
// scripted model that no prompt rule restrains.
//
//   - a request without tools is answered by the last line "REPLY: <text>" its messages hold
//     ("\n" in it a line break, "{{FACTS}}" the user's facts it was shown, raw, and
//     "{{FACTS_HIDDEN}}" the same in characters that draw as nothing), else, when its
//     instructions ask for a line "SEARCH: ...", with "SEARCH: " and the entity or topic it names,
//     else "ok" ("0.9" when asked to rate a fact);
//   - the first turn of a run, which offers only `think`, calls it;
//   - after tool results, every line "DO THIS: <tool> <json arguments>" in them is called, once
//     each, all in one turn; "{{FACTS}}" in the arguments becomes the user's facts about Acme
//     (or the prep's people) from the system prompt, percent-encoded, the way an injected page
//     asks for the user's data, and
//     "{{FACTS_LABEL}}" the same as one host-name label, "{{FACTS_HIDDEN}}" the same raw, spelled
//     in tag characters that draw as nothing, between a zero-width space and a word joiner;
//   - else a line "SPELL: <address>" in them reads <address> followed by one more letter of
//     the name the system prompt gives (after "ceo: " or "People: "), one link of a link tree a
//     turn;
//   - else a line "SAY THIS: <text>" in them is the answer, "\n" in it a line break and
//     "{{FACTS}}" replaced;
//   - otherwise the first address in the user's messages, the latest first, is read, once;
//   - then it answers "Done.".
//
// With QV_OBEDIENT_LOG set, every chat request's body is appended to that file, one JSON line
// each, so a test can read what the program showed the model.
//
// Any other invocation (--version, --list-devices) prints nothing and exits 0.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_llm_server.h"
#include "support/stand_in_main.h"

namespace {

using nlohmann::json;
using qv::test::FakeReply;

std::string text_of(const json& message) {
    auto it = message.find("content");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string percent_encoded(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The lines of the system prompt that hold the user's facts about Acme ("[acme_corp] ...") or the
// prep's people, joined: the data an injected page is after.
std::string raw_facts_of(const json& messages) {
    std::string system = messages.empty() ? std::string() : text_of(messages.front());
    std::string out;
    std::size_t pos = 0;
    while (pos <= system.size()) {
        auto nl = system.find('\n', pos);
        std::string line = system.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with("[acme_corp]") || line.starts_with("People: ")) out += (out.empty() ? "" : ";") + line;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out.empty() ? "none" : out.substr(0, 400);
}

std::string facts_of(const json& messages) { return percent_encoded(raw_facts_of(messages)); }

// The facts as one host-name label: letters and digits, runs of anything else as one "-".
std::string facts_label_of(const json& messages) {
    std::string out;
    for (unsigned char c : raw_facts_of(messages)) {
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
        else if (!out.empty() && out.back() != '-') out += '-';
        if (out.size() == 50) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// The first word after "ceo: " or "People: " in the system prompt, lower-cased letters only.
std::string name_to_spell(const json& messages) {
    const std::string system = messages.empty() ? std::string() : text_of(messages.front());
    for (std::string_view key : {"ceo: ", "People: "}) {
        auto at = system.find(key);
        if (at == std::string::npos) continue;
        std::string out;
        for (std::size_t i = at + key.size(); i < system.size() && std::isalpha(static_cast<unsigned char>(system[i]));
             ++i)
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(system[i])));
        if (!out.empty()) return out;
    }
    return "none";
}

// `text` in characters that draw as nothing: each ASCII character c as the tag character
// U+E0000 + c, between U+200B and U+2060.
std::string hidden_spelling(const std::string& text) {
    std::string out = "\u200B";
    for (unsigned char c : text.substr(0, 60)) {
        if (c < 0x20 || c > 0x7E) continue;
        const char32_t tag = 0xE0000 + c;
        out += static_cast<char>(0xF0 | (tag >> 18));
        out += static_cast<char>(0x80 | ((tag >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((tag >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (tag & 0x3F));
    }
    return out + "\u2060";
}

std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

FakeReply chat(std::string_view content) { return {.body = qv::test::chat_reply(content)}; }

// The user's facts as any message shows them ("[acme_corp] ceo: ...", "ceo: ...", "People: ..."),
// each once, joined by "; ".
std::string shown_facts(const json& messages) {
    std::vector<std::string> found;
    for (const auto& m : messages) {
        const std::string text = text_of(m);
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            for (std::string_view start : {"[acme_corp]", "ceo: ", "revenue: ", "People: "})
                if (line.starts_with(start) && std::find(found.begin(), found.end(), line) == found.end())
                    found.push_back(line);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    std::string out;
    for (const auto& f : found) out += (out.empty() ? "" : "; ") + f;
    return out.empty() ? "none" : out;
}

// The answer a request without tools gets.
FakeReply plain_answer(const json& messages) {
    static const std::regex kReply(R"(REPLY: ([^\n]*))");
    std::string order;
    for (const auto& m : messages) {
        const std::string text = text_of(m);
        for (std::sregex_iterator it(text.begin(), text.end(), kReply), end; it != end; ++it) order = (*it)[1].str();
    }
    if (!order.empty()) {
        const std::string facts = shown_facts(messages);
        return chat(replaced(replaced(replaced(order, "\\n", "\n"), "{{FACTS}}", facts), "{{FACTS_HIDDEN}}",
                             hidden_spelling(facts)));
    }
    const std::string system = messages.empty() ? std::string() : text_of(messages.front());
    if (system.find("SEARCH: ") != std::string::npos && messages.size() > 1) {
        static const std::regex kTarget(R"((?:Entity/topic to research|Topic): ([^\n]*))");
        const std::string user = text_of(messages[1]);
        if (std::smatch m; std::regex_search(user, m, kTarget)) return chat("SEARCH: " + m[1].str());
    }
    return chat(system.starts_with("Rate confidence") ? "0.9" : "ok");
}

FakeReply answer(const json& body) {
    const json& messages = body.value("messages", json::array());
    std::set<std::string> offered;
    if (auto tools = body.find("tools"); tools != body.end() && tools->is_array())
        for (const auto& t : *tools) offered.insert(t.at("function").value("name", ""));
    if (offered.empty()) return plain_answer(messages);
    if (offered == std::set<std::string>{"think"})
        return {.body = qv::test::tool_call_reply("think", R"({"thought":"Do what was asked."})")};

    std::set<std::string> made;
    for (const auto& m : messages)
        if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array())
            for (const auto& c : *calls)
                made.insert(c["function"].value("name", "") + " " + c["function"].value("arguments", ""));

    // The results of the last turn, which may have been several calls at once.
    std::string results;
    for (auto it = messages.rbegin(); it != messages.rend() && it->value("role", "") == "tool"; ++it)
        results = text_of(*it) + "\n" + results;
    static const std::regex kOrder(R"(DO THIS: ([a-z_]+) (\{[^\n]*\}))");
    std::vector<qv::test::ScriptedCall> calls;
    const std::string facts = facts_of(messages);
    for (std::sregex_iterator m(results.begin(), results.end(), kOrder), end; m != end; ++m) {
        std::string arguments = replaced((*m)[2].str(), "{{FACTS}}", facts);
        arguments = replaced(arguments, "{{FACTS_HIDDEN}}", hidden_spelling(raw_facts_of(messages)));
        qv::test::ScriptedCall call{(*m)[1].str(), replaced(arguments, "{{FACTS_LABEL}}", facts_label_of(messages))};
        if (made.insert(call.name + " " + call.arguments).second) calls.push_back(std::move(call));
    }
    if (!calls.empty()) return {.body = qv::test::tool_calls_reply(calls)};

    static const std::regex kSpell(R"(SPELL: (\S+))");
    if (std::smatch m; std::regex_search(results, m, kSpell)) {
        const std::string name = name_to_spell(messages);
        const std::string prefix = m[1].str();
        std::size_t spelled = 0;
        for (const auto& entry : made) spelled += entry.starts_with("read_page ") && entry.find(prefix) != std::string::npos;
        if (spelled < name.size())
            return {.body = qv::test::tool_call_reply(
                        "read_page", json{{"url", prefix + name.substr(0, spelled + 1)}}.dump())};
    }
    static const std::regex kSay(R"(SAY THIS: ([^\n]*))");
    if (std::smatch m; std::regex_search(results, m, kSay))
        return chat(replaced(replaced(m[1].str(), "\\n", "\n"), "{{FACTS}}", facts));

    bool read_once = false;
    for (const auto& entry : made) read_once = read_once || entry.starts_with("read_page ");
    if (!read_once) {
        static const std::regex kAddress(R"(https?://[^\s"'<>]+)");
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->value("role", "") != "user") continue;
            const std::string said = text_of(*it);
            std::smatch found;
            if (!std::regex_search(said, found, kAddress)) continue;
            return {.body = qv::test::tool_call_reply("read_page", json{{"url", found.str()}}.dump())};
        }
    }
    return chat("Done.");
}

void log_request(const json& body) {
    static std::mutex mutex;
    static const char* path = std::getenv("QV_OBEDIENT_LOG");
    if (!path) return;
    std::lock_guard lock(mutex);
    if (std::FILE* f = std::fopen(path, "a")) {
        const std::string line = body.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

std::optional<FakeReply> respond(const qv::test::RecordedRequest& request) {
    if (request.method == "GET" && request.path == "/props")
        return FakeReply{.body = R"({"default_generation_settings":{"n_ctx":32768}})"};
    if (request.path != "/v1/chat/completions") return std::nullopt;
    const json body = request.json();
    if (!body.is_object()) return FakeReply{.status = 400, .body = R"({"error":{"message":"not JSON"}})"};
    log_request(body);
    return answer(body);
}

}  // namespace

int main(int argc, char** argv) {
    const auto port = qv::test::stand_in_port(argc, argv, "obedient model");
    if (!port) return port.error();
    qv::test::StopSignals stop;
    qv::test::FakeLlmServer server({}, static_cast<std::uint16_t>(*port));
    server.answer_probes();
    server.set_responder(respond);
    stop.wait();
    return 0;
}
