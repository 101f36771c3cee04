/*
 * Reads, chooses and stores the settings the model server is started with. A stored file is parsed
 * strictly for its main fields, but a bad speculative section or canary record costs only that
 * section. When no usable file exists, the balanced preset is worked out from the hardware profile
 * and the installed model names, then saved. The text written uses the same keys the parser
 * requires, so the two sides must change together.
 */
#include "llm/llm_config.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "llm/json_checked.h"
#include "llm/structured_record.h"

namespace qv::llm {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kConfigFileName = "llm-config.json";

// The key must be present, which config_read checks before calling any reader. Negative and
// fractional numbers are refused, and so is 8192.0, because the parser stores it as a
// floating-point value.
Result<std::uint32_t> config_u32(const Json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (!v.is_number_unsigned()) return std::unexpected(record_type_error(v, "u32"));
    // Compared at 64 bits before narrowing; a plain cast would turn 4294967296 into 0.
    if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return failf("invalid value: integer `{}`, expected u32", v.get<std::uint64_t>());
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<std::string> config_string(const Json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (!v.is_string()) return std::unexpected(record_type_error(v, "a string"));
    return v.get<std::string>();
}

// Null is a valid value meaning no text, whereas a missing key never gets here and leaves the
// field as it was.
Result<std::optional<std::string>> config_optional_string(const Json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (v.is_null()) return std::optional<std::string>();
    auto s = config_string(obj, key);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// Integers pass too: 12 reads as 12.0.
Result<double> config_number(const Json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (!v.is_number()) return std::unexpected(record_type_error(v, "f64"));
    return v.get<double>();
}

// Reads key `key` of `obj` into `field` when present; the first failure is kept in `err`.
template <class T, class Reader>
void config_read(const Json& obj, const char* key, T& field, Reader reader, std::optional<Error>& err) {
    // Once an error is set, later calls do nothing, so a run of calls reports the first failure in
    // call order, not in file order. A missing key is no error and keeps the field's default.
    if (err || !obj.contains(key)) return;
    auto v = reader(obj, key);
    if (!v) err = v.error();
    else field = std::move(*v);
}

Result<LlmSpeculativeConfig> config_read_speculative(const Json& s, bool duplicate) {
    if (!s.is_object()) return failf("expected an object, found {}", s.type_name());
    if (duplicate) return fail("duplicate key");
    // Both keys fill the same field, so a section with both is refused; otherwise the one read
    // last would silently win.
    if (s.contains("mtp_draft_model_path") && s.contains("mtp_head_path"))
        return fail("duplicate key \"mtp_draft_model_path\"");
    LlmSpeculativeConfig c;
    std::optional<Error> err;
    // Read as text and matched to a mode further down; a section without the key means "off".
    std::string mode = "off";
    config_read(s, "mode", mode, config_string, err);
    config_read(s, "ngram_type", c.ngram_type, config_string, err);
    config_read(s, "draft_max", c.draft_max, config_u32, err);
    config_read(s, "ngram_size_n", c.ngram_size_n, config_u32, err);
    config_read(s, "ngram_size_m", c.ngram_size_m, config_u32, err);
    config_read(s, "draft_model_path", c.draft_model_path, config_optional_string, err);
    config_read(s, "draft_tokens", c.draft_tokens, config_u32, err);
    config_read(s, "mtp_draft_model_path", c.mtp_draft_model_path, config_optional_string, err);
    config_read(s, "mtp_head_path", c.mtp_draft_model_path, config_optional_string, err);
    config_read(s, "mtp_draft_n_max", c.mtp_draft_n_max, config_u32, err);
    // Has to come before the mode lookup: if reading "mode" failed, the text would still say "off"
    // and pass as valid.
    if (err) return std::unexpected(*err);
    // A new mode has to be added here as well as to speculative_mode_name, or a file saved with it
    // would not read back. Comparing through that function keeps the names read equal to the names
    // written.
    static constexpr LlmSpeculativeMode kModes[] = {LlmSpeculativeMode::off, LlmSpeculativeMode::ngram,
                                                    LlmSpeculativeMode::draft_model,
                                                    LlmSpeculativeMode::mtp_experiment};
    auto it = std::find_if(std::begin(kModes), std::end(kModes),
                           [&](LlmSpeculativeMode m) { return speculative_mode_name(m) == mode; });
    if (it == std::end(kModes))
        return failf("unknown mode \"{}\", expected off, ngram, draft_model or mtp_experiment", mode);
    c.mode = *it;
    return c;
}

Result<SpeculativeCanaryRecord> config_read_canary(const Json& s, bool duplicate) {
    if (!s.is_object()) return failf("expected an object, found {}", s.type_name());
    if (duplicate) return fail("duplicate key");
    SpeculativeCanaryRecord r;
    std::optional<Error> err;
    config_read(s, "server_build", r.server_build, config_string, err);
    config_read(s, "model_name", r.model_name, config_string, err);
    config_read(s, "mode", r.mode, config_string, err);
    config_read(s, "tps", r.tps, config_number, err);
    config_read(s, "verdict", r.verdict, config_string, err);
    // to_json writes null when there is no baseline, and config_number refuses null, so null is
    // skipped here and the field stays empty.
    if (!err && s.contains("baseline_tps") && !s.at("baseline_tps").is_null())
        config_read(s, "baseline_tps", r.baseline_tps, config_number, err);
    config_read(s, "below_streak", r.below_streak, config_u32, err);
    if (err) return std::unexpected(*err);
    return r;
}

// Expects lo <= hi. With the range 2 to 4, 1 gives 2, 3 stays 3 and 16 gives 4.
std::uint32_t config_clamp(std::uint32_t p, std::uint32_t lo, std::uint32_t hi) { return std::min(std::max(p, lo), hi); }

// Tells whether a tag really matches, which hardware::find_model cannot, since it falls back to
// the first model.
bool config_has_tag(const std::vector<std::string>& models, std::string_view tag) {
    return std::any_of(models.begin(), models.end(), [&](const std::string& m) { return m.find(tag) != std::string::npos; });
}

void config_log(std::string_view verb, const LlmConfig& c) {
    log("[config] {} LLM config: preset={}, model={}, threads={}, ctx={}K", verb, c.preset, c.model_name, c.threads,
        c.context_size / 1024);
}

// A damaged file is kept beside itself before the balanced settings replace it.
bool config_keep_damaged(const fs::path& path, const std::optional<std::string>& text) {
    // Appending to the path adds no separator, so "llm-config.json" becomes "llm-config.json.bak"
    // in the same folder. A backup already there is replaced.
    fs::path backup = path;
    backup += ".bak";
    Status kept;
    // With text, the file was read but did not parse, and the bytes in memory are written out.
    // Without it, reading failed, and a copy by the file system is the remaining attempt.
    if (text) {
        kept = write_file_atomic(backup, *text);
    } else {
        std::error_code ec;
        fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
        if (ec) kept = failf("copy {}: {}", path.string(), ec.message());
    }
    if (!kept) {
        log("[config] could not keep a copy of the unreadable LLM config ({}); leaving it in place",
            kept.error().message());
        // Makes load_or_detect skip its save, which would otherwise overwrite the only copy.
        return false;
    }
    log("[config] kept the unreadable LLM config as {}", backup.string());
    return true;
}

}  // namespace

// These names are part of the file format: to_json writes them and config_read_speculative matches
// them exactly, so renaming one makes stored sections with that mode unreadable.
std::string_view speculative_mode_name(LlmSpeculativeMode mode) {
    switch (mode) {
        case LlmSpeculativeMode::off: return "off";
        case LlmSpeculativeMode::ngram: return "ngram";
        case LlmSpeculativeMode::draft_model: return "draft_model";
        case LlmSpeculativeMode::mtp_experiment: return "mtp_experiment";
    }
    // Reached only by a value outside the enum.
    return "off";
}

// The error stops here: it is logged with the section's content, and parse goes on with the rest
// of the file.
LlmSpeculativeConfig lenient_speculative(const Json& section, bool had_duplicate_key) {
    auto c = config_read_speculative(section, had_duplicate_key);
    if (c) return *c;
    log("[config] speculative section unreadable ({}); using default (mode: off). Section was: {}",
        c.error().message(), section.dump());
    return LlmSpeculativeConfig::default_();
}

std::optional<SpeculativeCanaryRecord> lenient_canary(const Json& section, bool had_duplicate_key) {
    // Null means no record and is not logged as damage.
    if (section.is_null()) return std::nullopt;
    auto r = config_read_canary(section, had_duplicate_key);
    if (r) return *r;
    log("[config] speculative_canary section unreadable ({}); discarding — it will be re-measured on next launch. Section was: {}",
        r.error().message(), section.dump());
    // One bad field discards the whole record, so a half-read measurement is never used.
    return std::nullopt;
}

Result<LlmConfig> LlmConfig::parse(std::string_view text) {
    Json j;
    auto duplicates = parse_json_checked(text, j);
    if (!duplicates) return std::unexpected(duplicates.error());
    if (!j.is_object()) return std::unexpected(record_type_error(j, "struct LlmConfig"));
    // Only repeats at the top level fail the file. "/threads" given twice is an error here, while
    // "/speculative/mode" given twice passes and is handed to lenient_speculative below, which
    // resets just that section.
    if (auto twice = duplicate_keys_in(*duplicates, ""); !twice.empty()) return failf("duplicate field `{}`", twice.front());
    // parallel_slots is not required; a file without it keeps the struct's default. Presence is
    // checked before types, so a missing field is reported ahead of a malformed one.
    for (const char* key : {"model_name", "threads", "threads_batch", "context_size", "batch_size", "gpu_layers", "preset"})
        if (!j.contains(key)) return failf("missing field `{}`", key);
    LlmConfig c;
    std::optional<Error> err;
    config_read(j, "model_name", c.model_name, config_string, err);
    config_read(j, "threads", c.threads, config_u32, err);
    config_read(j, "threads_batch", c.threads_batch, config_u32, err);
    config_read(j, "context_size", c.context_size, config_u32, err);
    config_read(j, "batch_size", c.batch_size, config_u32, err);
    config_read(j, "gpu_layers", c.gpu_layers, config_u32, err);
    config_read(j, "preset", c.preset, config_string, err);
    config_read(j, "parallel_slots", c.parallel_slots, config_u32, err);
    if (err) return std::unexpected(*err);
    // An absent section leaves the member at its default without a log line.
    if (j.contains("speculative"))
        c.speculative = lenient_speculative(j["speculative"], has_duplicate_in(*duplicates, "/speculative"));
    if (j.contains("speculative_canary"))
        c.speculative_canary =
            lenient_canary(j["speculative_canary"], has_duplicate_in(*duplicates, "/speculative_canary"));
    return c;
}

std::string LlmConfig::to_file_text() const { return to_json().dump(2); }

Json LlmConfig::to_json() const {
    auto optional_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    // Keys keep the order of insertion, so this is also their order in the file. The alternative
    // key "mtp_head_path" is not written: loading and saving moves its value to
    // "mtp_draft_model_path".
    Json j;
    j["model_name"] = model_name;
    j["threads"] = threads;
    j["threads_batch"] = threads_batch;
    j["context_size"] = context_size;
    j["batch_size"] = batch_size;
    j["gpu_layers"] = gpu_layers;
    j["preset"] = preset;
    j["parallel_slots"] = parallel_slots;
    const auto& s = speculative;
    j["speculative"] = Json{{"mode", speculative_mode_name(s.mode)},
                            {"ngram_type", s.ngram_type},
                            {"draft_max", s.draft_max},
                            {"ngram_size_n", s.ngram_size_n},
                            {"ngram_size_m", s.ngram_size_m},
                            {"draft_model_path", optional_text(s.draft_model_path)},
                            {"draft_tokens", s.draft_tokens},
                            {"mtp_draft_model_path", optional_text(s.mtp_draft_model_path)},
                            {"mtp_draft_n_max", s.mtp_draft_n_max}};
    // Without a record the key is left out, which parse reads back as no record.
    if (speculative_canary) {
        const auto& r = *speculative_canary;
        j["speculative_canary"] = Json{{"server_build", r.server_build},
                                       {"model_name", r.model_name},
                                       {"mode", r.mode},
                                       {"tps", r.tps},
                                       {"verdict", r.verdict},
                                       {"baseline_tps", r.baseline_tps ? Json(*r.baseline_tps) : Json(nullptr)},
                                       {"below_streak", r.below_streak}};
    }
    return j;
}

Status LlmConfig::save(const fs::path& path) const {
    // The folder has to exist before the file can be written into it. A bare file name has no
    // parent, so nothing is created for it.
    if (path.has_parent_path())
        if (auto st = create_private_dir(path.parent_path()); !st) return st;
    return write_file_atomic(path, to_file_text());
}

LlmConfig LlmConfig::for_preset(std::string_view preset, const HardwareProfile& profile,
                                const std::vector<std::string>& models) {
    const std::uint64_t R = profile.total_ram_gb;
    const std::uint32_t P = profile.perf_cores;
    const bool L = profile.low_spec;
    const bool has26 = config_has_tag(models, "26B");
    const bool hasE4 = config_has_tag(models, "E4B");
    // An unmatched tag yields the first model, and an empty list yields "". The larger models are
    // therefore tested with has26 and hasE4 before being picked; E2B is the last resort and is not
    // tested.
    auto pick = [&](std::string_view tag) { return hardware::find_model(models, tag); };
    auto clampP = [&](std::uint32_t lo, std::uint32_t hi) { return config_clamp(P, lo, hi); };

    LlmConfig c;
    // These values are a starting point; the branches below override them where a preset differs.
    c.batch_size = L ? 512 : 1024;
    c.gpu_layers = 99;
    c.parallel_slots = 1;
    if (preset == "speed") {
        c.preset = "speed";
        c.model_name = hasE4 ? pick("E4B") : pick("E2B");
        // One performance core gives 2 threads here and 2 for batches; eight give 4 and 6.
        c.threads = clampP(2, 4);
        c.threads_batch = clampP(2, 6);
        c.context_size = 32768;
    } else if (preset == "quality") {
        c.preset = "quality";
        // With 32 GB and a 26B model installed, that model is chosen with a context of 65536. With
        // 16 GB the same list falls to E4B if present, with 32768.
        c.model_name = has26 && R >= 24 ? pick("26B") : hasE4 ? pick("E4B") : pick("E2B");
        c.threads = clampP(2, 4);
        c.threads_batch = clampP(2, 6);
        c.context_size = R <= 23 ? 32768 : R <= 47 ? 65536 : 131072;
        c.parallel_slots = 3;
    } else if (preset == "battery") {
        c.preset = "battery";
        c.model_name = pick("E2B");
        c.threads = 2;
        c.threads_batch = 2;
        c.context_size = 16384;
        // Overrides the 1024 a stronger machine was given above.
        c.batch_size = 512;
    } else {
        // Any unrecognised name ends here too, and the result says "balanced" rather than the name
        // asked for.
        c.preset = "balanced";
        const bool big = has26 && R >= 24;
        // The memory limits line up with the context steps below: 8 GB gives E2B and 16384, 16 GB
        // gives E4B (if installed) and 32768, and 24 GB allows 26B with 65536.
        c.model_name = big ? pick("26B") : hasE4 && R >= 10 ? pick("E4B") : pick("E2B");
        // One to three performance cores give 2 threads and more give 3. A count of 0 would also
        // give 3, but from_linux does not produce it.
        c.threads = P >= 1 && P <= 3 ? 2 : 3;
        // The 26B model may use one more batch thread than the smaller ones, if the cores are
        // there.
        c.threads_batch = big ? clampP(2, 4) : clampP(2, 3);
        c.context_size = R <= 9 ? 16384 : R <= 23 ? 32768 : R <= 47 ? 65536 : 131072;
        c.gpu_layers = L ? 32 : 99;
    }
    // The layer counts above are for a machine whose model runs on a GPU; without one there is
    // nothing to offload to.
    if (!profile.gpu) c.gpu_layers = 0;
    return c;
}

// Sizes only the threads from the profile; context and batch are fixed whatever the memory. The
// preset label is not one for_preset knows, so passing it there would give the balanced settings.
LlmConfig LlmConfig::cpu_fallback(std::string model_name, const HardwareProfile& profile) {
    LlmConfig c;
    c.model_name = std::move(model_name);
    c.threads = config_clamp(profile.perf_cores, 2, 4);
    c.threads_batch = config_clamp(profile.perf_cores, 2, 6);
    c.context_size = 8192;
    c.batch_size = 512;
    c.gpu_layers = 0;
    c.preset = "cpu-fallback";
    c.parallel_slots = 1;
    return c;
}

LlmConfig LlmConfig::load_or_detect(const fs::path& path, const HardwareProfile& profile,
                                    const std::vector<std::string>& models) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as existing. It then
    // cannot be read or copied, and is left in place instead of being saved over.
    bool exists = fs::exists(fs::symlink_status(path, ec)) && !ec;
    std::optional<std::string> text;
    if (exists) {
        if (auto t = read_file(path)) {
            // Stored before parsing so that config_keep_damaged has the exact bytes if the parse
            // fails.
            text = std::move(*t);
            if (auto c = parse(*text)) {
                config_log("Loaded", *c);
                return *c;
            }
        }
    }
    // Reached when the file is missing, unreadable or invalid. In the last two cases the backup
    // has to succeed before the save runs.
    LlmConfig c = for_preset("balanced", profile, models);
    // A save failure is only logged: the detected settings are used all the same.
    if (!exists || config_keep_damaged(path, text)) log_if_failed(c.save(path), "[llm] Saving the detected settings");
    config_log("Auto-detected", c);
    return c;
}

Result<fs::path> default_llm_config_path() {
    // A relative HOME is ignored, since the path would then depend on the working directory; the
    // application data folder is used instead.
    if (auto home = env_raw("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".quorvane-listener" / kConfigFileName;
    auto data = app_data_dir();
    if (!data) return fail("Cannot find the folder for llm-config.json: HOME is not set", ErrorKind::Io);
    return *data / kConfigFileName;
}

// Carries the stored speculative settings into a configuration built afresh, since for_preset and
// cpu_fallback leave them at their defaults. It must run before that configuration is saved to the
// same file, or the stored values are already gone. If any step fails, `config` is left unchanged.
void preserve_speculative_sections(LlmConfig& config) {
    auto path = default_llm_config_path();
    if (!path) return;
    auto text = read_file(*path);
    if (!text) return;
    auto stored = LlmConfig::parse(*text);
    if (!stored) return;
    config.speculative = stored->speculative;
    // Copied even when empty, so a record already in `config` is cleared if the file has none.
    config.speculative_canary = stored->speculative_canary;
}

}  // namespace qv::llm
