// One native libopus encoder (16 kHz mono, 32 kbit/s, 20 ms frames) with its reused buffers.
// Thread contract: created, used and destroyed on one worker thread; never shared.
#pragma once

#include "opus/frame_encoder.h"

#include <memory>

namespace vx {

class LibopusLibrary;

class LibopusFrameEncoder final : public FrameEncoder {
public:
    // Creates the native encoder and sets the bit rate; reads the look-ahead. Throws
    // OpusStateError ("opus_encoder_create failed: <n>", "OPUS_SET_BITRATE failed: <n>",
    // "OPUS_GET_LOOKAHEAD failed: <n>") after releasing whatever it had created, or
    // LibopusLoadError when the library lacks a function.
    explicit LibopusFrameEncoder(std::shared_ptr<LibopusLibrary> library);
    ~LibopusFrameEncoder() override;
    LibopusFrameEncoder(const LibopusFrameEncoder &) = delete;
    LibopusFrameEncoder &operator=(const LibopusFrameEncoder &) = delete;

    int lookaheadSamples() const override { return _lookaheadSamples; }
    // OpusStateError "encoder destroyed" after destroy(); OpusArgumentError("frame",
    // "must be 320 samples", actual length); OpusStateError "opus_encode failed: <n>".
    QByteArray encodeFrame(std::span<const int16_t> frame) override;
    // Releases the native encoder and the buffers; a second call does nothing.
    void destroy();
    bool destroyed() const { return _destroyed; }

    struct Api;

private:
    std::shared_ptr<LibopusLibrary> _library;
    std::unique_ptr<Api> _api;
    void *_encoder = nullptr;
    std::unique_ptr<int16_t[]> _input;
    std::unique_ptr<unsigned char[]> _output;
    bool _destroyed = false;
    int _lookaheadSamples = 0;
};

} // namespace vx
