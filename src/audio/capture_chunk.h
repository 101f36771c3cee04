// What every capture source hands on: owned chunks of 16 kHz mono signed 16-bit samples on an
// unbounded channel. A disconnected receiver means the source has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/channel.h"

namespace qv::audio {

using SampleChunk = std::vector<std::int16_t>;
using ChunkSender = Sender<SampleChunk>;
using ChunkReceiver = Receiver<SampleChunk>;

// Where forwarded chunks go (the session's audio channel, tagged with its lane). Answers true
// when forwarding must stop because the other end is gone. Never blocks.
using ChunkSink = std::function<bool(SampleChunk)>;

inline constexpr int kCaptureSampleRate = 16000;

}  // namespace qv::audio
