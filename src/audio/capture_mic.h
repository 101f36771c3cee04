// Microphone capture inside this process, through the sound server (libpulse): the fallback
// when the `hushwell` helper cannot run. Delivers one chunk of 16 kHz mono signed 16-bit
// samples per buffer of the device on a channel like the helpers'.
//
// Devices are the server's sources without the monitors of its sinks (a monitor is what the
// computer plays, not a microphone). A device's `id` is the server's source name, which the
// override setting stores and start_capture matches; `name` is its description for people.
//
// A CaptureHandle owns the running stream; releasing it stops and closes the stream and then
// disconnects the chunk channel. If the device disappears, "[mic] Stream error: {}" is logged
// and chunks simply stop coming while the handle lives.
// Thread rule: list_devices and start_capture from any ordinary thread; a handle has one owner.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_chunk.h"
#include "audio/capture_resample.h"
#include "core/error.h"

namespace qv::audio {

struct AudioDevice {
    std::string id;
    std::string name;
    bool is_default = false;
};

enum class MicSampleKind { I16, F32 };

// What one device buffer becomes: frames mixed to mono (16-bit: the integer mean truncated
// toward zero; float: the mean), converted to 16 kHz with the position carried between
// buffers, then to 16-bit samples (float: clamped, times 32767, truncated).
class MicChunker {
public:
    MicChunker(unsigned channels, double rate_hz);
    SampleChunk process_i16(std::span<const std::int16_t> interleaved);
    SampleChunk process_f32(std::span<const float> interleaved);
    double ratio() const { return resampler_.ratio(); }

private:
    unsigned channels_;
    Resampler resampler_;
    std::vector<float> mono_, out_;
};

class CaptureHandle {
public:
    struct Stream;
    explicit CaptureHandle(std::unique_ptr<Stream> s);
    CaptureHandle(CaptureHandle&&) noexcept;
    CaptureHandle& operator=(CaptureHandle&&) noexcept;
    ~CaptureHandle();

private:
    std::unique_ptr<Stream> s_;
};

// The input devices in the server's order; none marked default when the default source is a
// monitor or unknown.
Result<std::vector<AudioDevice>> list_devices();

// Opens the device whose id equals `device_id` byte for byte, or the default input device.
Result<std::pair<ChunkReceiver, CaptureHandle>> start_capture(const std::optional<std::string>& device_id);

}  // namespace qv::audio
