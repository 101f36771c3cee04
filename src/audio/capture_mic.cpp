#include "audio/capture_mic.h"

#include <pulse/pulseaudio.h>

#include <cstring>

#include "core/log.h"

namespace qv::audio {
// Named (not anonymous): the handle's stream, which has linkage, holds a connection.
namespace mic_pulse {

// 20 ms per device buffer: the server's own default for recording is seconds.
constexpr double kMicBufferSeconds = 0.020;

struct MicSource {
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// A connection to the sound server on its own event thread. Callbacks run on that thread;
// everything else holds the loop's lock while it touches the context.
class PulseConnection {
public:
    static Result<std::unique_ptr<PulseConnection>> open() {
        auto c = std::unique_ptr<PulseConnection>(new PulseConnection);
        c->loop_ = pa_threaded_mainloop_new();
        if (c->loop_ == nullptr) return fail("Failed to create the sound server event loop");
        c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "quorvane-listener");
        if (c->ctx_ == nullptr) return fail("Failed to create a sound server context");
        pa_context_set_state_callback(c->ctx_, &PulseConnection::on_state, c.get());
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return c->error();
        if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("Failed to start the sound server event loop");
        c->started_ = true;
        Lock lock(c->loop_);
        while (true) {
            auto st = pa_context_get_state(c->ctx_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) return c->error();
            pa_threaded_mainloop_wait(c->loop_);
        }
        return c;
    }

    ~PulseConnection() {
        if (ctx_ != nullptr) {
            if (started_) pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            if (started_) pa_threaded_mainloop_unlock(loop_);
        }
        if (loop_ != nullptr) {
            if (started_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
        ~Lock() { pa_threaded_mainloop_unlock(l_); }
        pa_threaded_mainloop* l_;
    };

    std::unexpected<Error> error() const { return fail(pa_strerror(pa_context_errno(ctx_))); }
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* ctx() const { return ctx_; }

    // Runs one query to its end; call with the lock held.
    Status await(pa_operation* op) {
        if (op == nullptr) return error();
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return error();
        return {};
    }

    struct Inventory {
        std::string default_source;
        std::vector<MicSource> sources;   // monitors left out
    };

    Result<Inventory> inventory() {
        Inventory inv;
        Lock lock(loop_);
        struct Ctx {
            PulseConnection* self;
            Inventory* inv;
        } c{this, &inv};
        auto server_cb = [](pa_context*, const pa_server_info* i, void* u) {
            auto* c = static_cast<Ctx*>(u);
            if (i != nullptr && i->default_source_name != nullptr) c->inv->default_source = i->default_source_name;
            pa_threaded_mainloop_signal(c->self->loop_, 0);
        };
        if (auto s = await(pa_context_get_server_info(ctx_, server_cb, &c)); !s) return std::unexpected(s.error());
        auto source_cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
            auto* c = static_cast<Ctx*>(u);
            if (eol == 0 && i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX) {
                c->inv->sources.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                           i->sample_spec, i->channel_map});
            }
            if (eol != 0) pa_threaded_mainloop_signal(c->self->loop_, 0);
        };
        if (auto s = await(pa_context_get_source_info_list(ctx_, source_cb, &c)); !s) return std::unexpected(s.error());
        return inv;
    }

private:
    PulseConnection() = default;
    static void on_state(pa_context*, void* u) {
        pa_threaded_mainloop_signal(static_cast<PulseConnection*>(u)->loop_, 0);
    }
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

std::optional<MicSampleKind> mic_kind_for(pa_sample_format_t f) {
    switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
        return MicSampleKind::I16;
    // Deeper integer formats reach us as float: the server converts without loss of range.
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return MicSampleKind::F32;
    default:
        return std::nullopt;
    }
}

std::string mic_format_name(pa_sample_format_t f) {
    const char* s = pa_sample_format_to_string(f);
    return s != nullptr ? s : "invalid";
}

}  // namespace mic_pulse

using namespace mic_pulse;

MicChunker::MicChunker(unsigned channels, double rate_hz)
    : channels_(channels == 0 ? 1 : channels), resampler_(rate_hz / kCaptureSampleRate) {}

SampleChunk MicChunker::process_i16(std::span<const std::int16_t> interleaved) {
    const std::size_t frames = interleaved.size() / channels_;
    mono_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        std::int32_t sum = 0;
        for (unsigned c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
        mono_[f] = static_cast<float>(sum / static_cast<std::int32_t>(channels_));
    }
    out_.clear();
    resampler_.process(mono_, out_);
    SampleChunk chunk(out_.size());
    for (std::size_t i = 0; i < out_.size(); ++i) chunk[i] = round_to_i16(out_[i]);
    return chunk;
}

SampleChunk MicChunker::process_f32(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / channels_;
    mono_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
        // Limited before the filter: a NaN or an infinity would smear over its whole window.
        mono_[f] = clamp_unit(sum / static_cast<float>(channels_));
    }
    out_.clear();
    resampler_.process(mono_, out_);
    SampleChunk chunk(out_.size());
    for (std::size_t i = 0; i < out_.size(); ++i) chunk[i] = f32_to_i16(out_[i]);
    return chunk;
}

struct CaptureHandle::Stream {
    std::unique_ptr<PulseConnection> conn;
    pa_stream* stream = nullptr;
    MicSampleKind kind;
    MicChunker chunker;
    ChunkSender tx;
    bool running = false;   // errors before this are the start's result, not log lines
    bool error_logged = false;

    Stream(std::unique_ptr<PulseConnection> c, MicSampleKind k, unsigned channels, double rate, ChunkSender t)
        : conn(std::move(c)), kind(k), chunker(channels, rate), tx(std::move(t)) {}

    ~Stream() {
        if (stream != nullptr) {
            PulseConnection::Lock lock(conn->loop());
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        conn.reset();
        tx.reset();
    }

    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<Stream*>(u);
        SampleChunk chunk;
        const void* data = nullptr;
        std::size_t n = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
            if (data != nullptr) {   // null data is a hole in the stream: nothing to convert
                SampleChunk part = self->kind == MicSampleKind::I16
                    ? self->chunker.process_i16({static_cast<const std::int16_t*>(data), n / sizeof(std::int16_t)})
                    : self->chunker.process_f32({static_cast<const float*>(data), n / sizeof(float)});
                // Usually one piece per callback: take it whole instead of copying it.
                if (chunk.empty()) chunk = std::move(part);
                else chunk.insert(chunk.end(), part.begin(), part.end());
            }
            pa_stream_drop(s);
        }
        // A released receiver only means nobody listens; the stream runs until the handle goes.
        self->tx.send(std::move(chunk));
    }

    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<Stream*>(u);
        auto st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED && self->running && !self->error_logged) {
            self->error_logged = true;
            qv::log("[mic] Stream error: {}", pa_strerror(pa_context_errno(self->conn->ctx())));
        }
        pa_threaded_mainloop_signal(self->conn->loop(), 0);
    }
};

CaptureHandle::CaptureHandle(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
CaptureHandle::CaptureHandle(CaptureHandle&&) noexcept = default;
CaptureHandle& CaptureHandle::operator=(CaptureHandle&&) noexcept = default;
CaptureHandle::~CaptureHandle() = default;

Result<std::vector<AudioDevice>> list_devices() {
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto inv = (*conn)->inventory();
    if (!inv) return std::unexpected(inv.error());
    std::vector<AudioDevice> out;
    for (auto& s : inv->sources) out.push_back({s.name, s.description, s.name == inv->default_source});
    return out;
}

Result<std::pair<ChunkReceiver, CaptureHandle>> start_capture(const std::optional<std::string>& device_id) {
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto inv = (*conn)->inventory();
    if (!inv) return std::unexpected(inv.error());

    const MicSource* source = nullptr;
    const std::string& wanted = device_id ? *device_id : inv->default_source;
    for (auto& s : inv->sources) {
        if (s.name == wanted) {
            source = &s;
            break;
        }
    }
    if (source == nullptr) {
        if (device_id) return failf("Audio device not found: {}", *device_id);
        return fail("No default input device available");
    }

    const auto& spec = source->spec;
    qv::log("[mic] Device default config: {}Hz, {} channels, format: {}", spec.rate, spec.channels,
            mic_format_name(spec.format));
    auto kind = mic_kind_for(spec.format);
    if (!kind) return failf("Unsupported sample format: {}", mic_format_name(spec.format));

    auto [tx, rx] = make_channel<SampleChunk>();
    auto st = std::make_unique<CaptureHandle::Stream>(std::move(*conn), *kind, spec.channels, spec.rate, std::move(tx));
    const double ratio = st->chunker.ratio();
    pa_sample_spec want{*kind == MicSampleKind::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, spec.rate, spec.channels};
    {
        PulseConnection::Lock lock(st->conn->loop());
        st->stream = pa_stream_new(st->conn->ctx(), "microphone", &want, &source->map);
        if (st->stream == nullptr) return st->conn->error();
        pa_stream_set_read_callback(st->stream, &CaptureHandle::Stream::on_read, st.get());
        pa_stream_set_state_callback(st->stream, &CaptureHandle::Stream::on_state, st.get());
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
            static_cast<pa_usec_t>(kMicBufferSeconds * PA_USEC_PER_SEC), &want));
        // A vanished device must end this stream, not move it to whatever source is left.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(st->stream, source->name.c_str(), &attr, flags) < 0) return st->conn->error();
        while (true) {
            auto s = pa_stream_get_state(st->stream);
            if (s == PA_STREAM_READY) {
                st->running = true;
                break;
            }
            if (!PA_STREAM_IS_GOOD(s)) return st->conn->error();
            pa_threaded_mainloop_wait(st->conn->loop());
        }
    }
    qv::log("[mic] Capture started: {} ({}Hz {}ch \xE2\x86\x92 16kHz mono, ratio {:.2f})",
            source->description.empty() ? "unknown" : source->description, spec.rate, spec.channels, ratio);
    return std::pair{std::move(rx), CaptureHandle(std::move(st))};
}

}  // namespace qv::audio
