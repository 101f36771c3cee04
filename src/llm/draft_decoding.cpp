#include "llm/draft_decoding.h"

#include <algorithm>
#include <array>

#include "core/process.h"
#include "core/switches.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/llm_switches.h"

namespace qv::llm::speculative {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRemoved = "has been removed";

// A program that hangs on --help must not hang the server start with it.
constexpr auto kProbeLimit = 30s;

constexpr std::array<std::string_view, 5> kNgramTypes = {"ngram-simple", "ngram-cache", "ngram-mod", "ngram-map-k",
                                                         "ngram-map-k4v"};

std::string_view help_strip_commas(std::string_view w) {
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    return w;
}

bool help_lists(const HelpEntry& e, std::string_view flag) {
    return std::find(e.flags.begin(), e.flags.end(), flag) != e.flags.end();
}

// Whether the file's metadata can be read (a dangling link counts as missing).
bool drafter_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

ResolvedSpeculativeArgs resolve_ngram(std::string_view help, const LlmSpeculativeConfig& s) {
    using namespace flags;
    if (!flag_advertised(help, "--spec-type"))
        return ResolvedSpeculativeArgs::disabled(
            "requested ngram speculation but this llama-server's --help does not advertise --spec-type");
    std::string type = std::find(kNgramTypes.begin(), kNgramTypes.end(), s.ngram_type) != kNgramTypes.end()
                           ? s.ngram_type
                           : "ngram-simple";
    if (!spec_type_advertised(help, type))
        return ResolvedSpeculativeArgs::disabled(fmt::format(
            "requested ngram speculation but this llama-server's --spec-type values do not include {}", type));
    ResolvedSpeculativeArgs r;
    r.label = "ngram:" + type;
    r.args = {"--spec-type", type};
    auto add = [&](std::string flag, std::uint32_t v) {
        r.args.push_back(std::move(flag));
        r.args.push_back(std::to_string(v));
    };
    if (flag_advertised(help, "--draft-max")) add("--draft-max", s.draft_max);
    else if (type == "ngram-mod" && flag_advertised(help, "--spec-ngram-mod-n-max"))
        add("--spec-ngram-mod-n-max", s.draft_max);
    std::string_view suffix = type;
    while (suffix.starts_with("ngram-")) suffix.remove_prefix(6);
    for (auto [shared, per_type, value] :
         {std::tuple{"--spec-ngram-size-n", "-size-n", s.ngram_size_n},
          std::tuple{"--spec-ngram-size-m", "-size-m", s.ngram_size_m}}) {
        std::string own = fmt::format("--spec-ngram-{}{}", suffix, per_type);
        if (flag_advertised(help, shared)) add(shared, value);
        else if (flag_advertised(help, own)) add(own, value);
    }
    return r;
}

ResolvedSpeculativeArgs resolve_draft_model(std::string_view help, const LlmSpeculativeConfig& s) {
    using namespace flags;
    auto flag = advertised_draft_model_flag(help, "--model-draft", "--spec-draft-model", "-md");
    if (!flag)
        return ResolvedSpeculativeArgs::disabled(
            "requested draft-model speculation but this llama-server's --help does not advertise a draft-model flag "
            "(--model-draft / --spec-draft-model / -md)");
    if (!s.draft_model_path)
        return ResolvedSpeculativeArgs::disabled(
            "requested draft-model speculation but no draft_model_path is configured");
    if (!drafter_exists(*s.draft_model_path))
        return ResolvedSpeculativeArgs::disabled(
            fmt::format("requested draft-model speculation but draft model is missing: {}", *s.draft_model_path));
    ResolvedSpeculativeArgs r;
    r.label = "draft_model";
    r.args = {*flag, *s.draft_model_path};
    bool draft = flag_advertised(help, "--draft"), draft_max = flag_advertised(help, "--draft-max");
    if (draft) {
        r.args.insert(r.args.end(), {"--draft", std::to_string(s.draft_tokens)});
        if (draft_max) r.args.insert(r.args.end(), {"--draft-max", std::to_string(s.draft_max)});
    } else if (draft_max) {
        r.args.insert(r.args.end(), {"--draft-max", std::to_string(s.draft_max)});
    } else if (flag_advertised(help, "--spec-draft-n-max")) {
        r.args.insert(r.args.end(), {"--spec-draft-n-max", std::to_string(s.draft_tokens)});
    }
    return r;
}

ResolvedSpeculativeArgs resolve_mtp(std::string_view help, const LlmSpeculativeConfig& s) {
    using namespace flags;
    if (!switches<LlmSwitches>().mtp_experiment)
        return ResolvedSpeculativeArgs::disabled(
            "Gemma MTP is isolated-only; set QEL_LLM_ENABLE_MTP_EXPERIMENT=1 for local experiments");
    if (!spec_type_advertised(help, "draft-mtp"))
        return ResolvedSpeculativeArgs::disabled(
            "requested Gemma MTP but this llama-server's --spec-type values do not include draft-mtp");
    if (!s.mtp_draft_model_path)
        return ResolvedSpeculativeArgs::disabled("requested Gemma MTP but no mtp_draft_model_path is configured");
    if (!drafter_exists(*s.mtp_draft_model_path))
        return ResolvedSpeculativeArgs::disabled(
            fmt::format("requested Gemma MTP but MTP drafter model is missing: {}", *s.mtp_draft_model_path));
    auto flag = advertised_draft_model_flag(help, "-md", "--spec-draft-model", "--model-draft");
    if (!flag)
        return ResolvedSpeculativeArgs::disabled(
            "requested Gemma MTP but this llama-server's --help does not advertise a draft-model flag "
            "(-md / --spec-draft-model / --model-draft)");
    ResolvedSpeculativeArgs r;
    r.label = "gemma4_mtp_experiment";
    r.args = {"--spec-type", "draft-mtp", *flag, *s.mtp_draft_model_path};
    if (flag_advertised(help, "--spec-draft-n-max"))
        r.args.insert(r.args.end(),
                      {"--spec-draft-n-max", std::to_string(std::clamp<std::uint32_t>(s.mtp_draft_n_max, 1, 16))});
    return r;
}

}  // namespace

ResolvedSpeculativeArgs ResolvedSpeculativeArgs::disabled(std::string reason) {
    ResolvedSpeculativeArgs r;
    r.warning = std::move(reason);
    return r;
}

std::string cached_probe(ProbeCache& cache, const fs::path& server_path, std::string_view argument) {
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.texts.find(server_path.string()); it != cache.texts.end()) return it->second;
    }
    std::string text;
    auto run = run_process({.argv = {server_path.string(), std::string(argument)}}, {}, kProbeLimit);
    if (run) text = sanitize_utf8(run->out) + sanitize_utf8(run->err);
    if (!text.empty()) {
        std::lock_guard lock(cache.mutex);
        cache.texts[server_path.string()] = text;
    }
    return text;
}

std::string build_from_version_text(std::string_view version_text) {
    std::optional<std::string_view> first;
    for (auto line : split(version_text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto t = trim(line);
        if (t.starts_with("version:")) return std::string(t);
        if (!first && !t.empty()) first = t;
    }
    return first ? std::string(*first) : "unknown";
}

std::string llama_server_build(const fs::path& server_path) {
    return build_from_version_text(cached_probe(VERSION_CACHE, server_path, "--version"));
}

namespace flags {

std::vector<HelpEntry> parse_entries(std::string_view help_text) {
    std::vector<HelpEntry> entries;
    auto lines = split(help_text, '\n');
    // A text ending in a newline has no line after it.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (auto line : lines) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() != '-') {
            if (!entries.empty()) {
                entries.back().text += '\n';
                entries.back().text += line;
            }
            continue;
        }
        HelpEntry e;
        e.text = std::string(line);
        for (auto word : split_unicode_whitespace(line)) {
            auto w = help_strip_commas(word);
            if (w.empty() || w.front() != '-') break;
            e.flags.emplace_back(w);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

bool flag_advertised(std::string_view help_text, std::string_view flag) {
    for (const auto& e : parse_entries(help_text))
        if (help_lists(e, flag) && e.text.find(kRemoved) == std::string::npos) return true;
    return false;
}

bool spec_type_advertised(std::string_view help_text, std::string_view value) {
    for (const auto& e : parse_entries(help_text)) {
        if (!help_lists(e, "--spec-type") || e.text.find(kRemoved) != std::string::npos) continue;
        std::string_view option_line = std::string_view(e.text).substr(0, e.text.find('\n'));
        for (auto word : split_unicode_whitespace(option_line)) {
            auto w = help_strip_commas(word);
            if (!w.empty() && w.front() == '-') continue;
            std::size_t start = 0;
            for (std::size_t i = 0; i <= w.size(); ++i) {
                if (i < w.size() && std::string_view("[]|,").find(w[i]) == std::string_view::npos) continue;
                if (i > start && w.substr(start, i - start) == value) return true;
                start = i + 1;
            }
            return false;
        }
        return false;
    }
    return false;
}

std::optional<std::string> advertised_draft_model_flag(std::string_view help_text, std::string_view first,
                                                       std::string_view second, std::string_view third) {
    for (auto f : {first, second, third})
        if (flag_advertised(help_text, f)) return std::string(f);
    return std::nullopt;
}

}  // namespace flags

ResolvedSpeculativeArgs resolve_with_help(std::string_view help, std::string_view build, const LlmConfig& config) {
    auto mode = config.speculative.mode;
    std::optional<std::string> canary_warning;
    const auto& rec = config.speculative_canary;
    if (rec && rec->server_build == build && rec->model_name == config.model_name && rec->verdict == "fail" &&
        mode == LlmSpeculativeMode::ngram) {
        mode = LlmSpeculativeMode::off;
        canary_warning =
            "perf canary measured ngram speculation below the recorded baseline for this server build + model; "
            "launching baseline until the server build or model changes";
    }
    ResolvedSpeculativeArgs r;
    switch (mode) {
        case LlmSpeculativeMode::off: break;
        case LlmSpeculativeMode::ngram: r = resolve_ngram(help, config.speculative); break;
        case LlmSpeculativeMode::draft_model: r = resolve_draft_model(help, config.speculative); break;
        case LlmSpeculativeMode::mtp_experiment: r = resolve_mtp(help, config.speculative); break;
    }
    if (!r.warning) r.warning = canary_warning;
    return r;
}

ResolvedSpeculativeArgs resolve_launch(const fs::path& server_path, const LlmConfig& config) {
    std::string build = llama_server_build(server_path);
    // Only the modes that read flags pay for the --help probe.
    std::string help;
    if (config.speculative.mode != LlmSpeculativeMode::off) help = cached_probe(HELP_CACHE, server_path, "--help");
    return resolve_with_help(help, build, config);
}

SpeculativeCanaryRecord update_canary_after_measurement(const std::optional<SpeculativeCanaryRecord>& previous,
                                                        std::string_view server_build, std::string_view model_name,
                                                        std::string_view mode_label, double measured) {
    bool same = previous && previous->server_build == server_build && previous->model_name == model_name;
    SpeculativeCanaryRecord r;
    if (same) {
        r = *previous;
    } else {
        r.server_build = std::string(server_build);
        r.model_name = std::string(model_name);
    }
    r.mode = std::string(mode_label);
    r.tps = measured;
    if (!mode_label.starts_with("ngram")) {
        r.baseline_tps = measured;
        return r;
    }
    if (r.baseline_tps && *r.baseline_tps > 0) {
        if (measured < 0.95 * *r.baseline_tps) {
            ++r.below_streak;
            if (r.below_streak >= 2) r.verdict = "fail";
        } else {
            r.verdict = "pass";
            r.below_streak = 0;
        }
    } else {
        r.verdict = "unknown";
    }
    return r;
}

}  // namespace qv::llm::speculative
