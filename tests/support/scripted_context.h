// A DecodeContext that returns scripted segments, for driving the engine (and the live decoders
// above it) without a model. It records the parameters and sample count of every decode; a
// `generate` hook, when set, writes the segments of each decode from the samples it was given.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/decode_context.h"

namespace qv::test {

struct ScriptedToken {
    std::optional<std::string> text;   // nullopt: the text cannot be read
    std::int64_t t0 = 0, t1 = 0;       // 10 ms units
    float p = 0.9f, plog = -0.1f, pt = 0.5f, ptsum = 0.6f;
};

struct ScriptedSegment {
    std::string text;
    std::int64_t t0 = 0, t1 = 100;
    std::vector<ScriptedToken> tokens;
    bool turn_next = false;
};

struct ScriptedState {
    std::vector<ScriptedSegment> segments;
    std::optional<std::string> fail_with;   // the next decode fails with this description
    std::vector<transcription::DecodeParams> calls;
    std::vector<std::size_t> sample_counts;
    std::function<std::vector<ScriptedSegment>(std::span<const float>)> generate;
    // Windows as whisper.cpp walks them: before each, the decode reports its percent and then
    // asks whether to stop (a stop fails the decode); `between_windows` runs after the report.
    // Each window is reported done (DecodeWindow) after the next one's percent, as whisper.cpp
    // does, with `window_attempts` decodes of its text in `window_ms` (`window_encode_ms` of it
    // the encoder pass), `window_looped` of them run to the step limit.
    std::vector<int> windows;
    std::function<void(int percent)> between_windows;
    int window_attempts = 1;
    int window_looped = 0;
    double window_ms = 0.0;
    double window_encode_ms = 0.0;
    // What window i heard (DecodeWindow::heard), where given.
    std::vector<std::vector<transcription::DecodeWindow::Heard>> window_heard;
};

class ScriptedContext final : public transcription::DecodeContext {
public:
    explicit ScriptedContext(ScriptedState& state) : s_(state) {}
    Status full(std::span<const float> samples, const transcription::DecodeParams& p) override {
        s_.calls.push_back(p);
        s_.sample_counts.push_back(samples.size());
        if (s_.fail_with) return fail(*s_.fail_with);
        const double seconds = static_cast<double>(samples.size()) / 16000.0;
        auto done = [&](int index) {
            if (index < 0 || !p.on_window) return;
            const auto i = static_cast<std::size_t>(index);
            p.on_window({.index = index, .from_s = seconds * s_.windows[i] / 100.0, .attempts = s_.window_attempts,
                         .looped = s_.window_looped, .encode_ms = s_.window_encode_ms, .wall_ms = s_.window_ms,
                         .heard = i < s_.window_heard.size() ? s_.window_heard[i]
                                                             : std::vector<transcription::DecodeWindow::Heard>{}});
        };
        for (std::size_t i = 0; i < s_.windows.size(); ++i) {
            const int percent = s_.windows[i];
            if (p.on_progress) p.on_progress(percent);
            done(static_cast<int>(i) - 1);
            if (s_.between_windows) s_.between_windows(percent);
            if (p.should_abort && p.should_abort()) return fail("aborted");
        }
        if (!s_.windows.empty() && p.on_progress) p.on_progress(100);
        done(static_cast<int>(s_.windows.size()) - 1);
        if (s_.generate) s_.segments = s_.generate(samples);
        return {};
    }
    int n_segments() override { return static_cast<int>(s_.segments.size()); }
    std::optional<std::string_view> segment_text(int i) override { return s_.segments[i].text; }
    std::int64_t segment_t0(int i) override { return s_.segments[i].t0; }
    std::int64_t segment_t1(int i) override { return s_.segments[i].t1; }
    bool segment_speaker_turn_next(int i) override { return s_.segments[i].turn_next; }
    int n_tokens(int i) override { return static_cast<int>(s_.segments[i].tokens.size()); }
    std::optional<std::string_view> token_text(int i, int j) override {
        const auto& t = s_.segments[i].tokens[j].text;
        if (!t) return std::nullopt;
        return std::string_view(*t);
    }
    transcription::TokenData token_data(int i, int j) override {
        const auto& t = s_.segments[i].tokens[j];
        return {.p = t.p, .plog = t.plog, .pt = t.pt, .ptsum = t.ptsum, .t0 = t.t0, .t1 = t.t1};
    }
    // Another context on the same script: a second engine (share_model) answers from it and
    // records into it too, so the two must not decode at the same time.
    Result<std::unique_ptr<transcription::DecodeContext>> new_state() override {
        return std::unique_ptr<transcription::DecodeContext>(new ScriptedContext(s_));
    }

private:
    ScriptedState& s_;
};

}  // namespace qv::test
