/*
 * Turns 320-sample PCM frames into Opus packets through four functions looked up in a library
 * opened at run time. The constructor binds them, then creates and configures the native encoder,
 * and stores it only once every step has succeeded. Each encodeFrame call reuses the same two
 * buffers, so calls must not overlap, and destroy ends encoding for good.
 */
#include "opus/libopus_frame_encoder.h"

#include "opus/libopus_library.h"

// Prototypes and request numbers only: the functions come from the library opened at run time.
#include <opus.h>

#include <algorithm>
#include <string>

namespace vx {

struct LibopusFrameEncoder::Api {
    decltype(&::opus_encoder_create) create = nullptr;
    decltype(&::opus_encode) encode = nullptr;
    decltype(&::opus_encoder_destroy) destroy = nullptr;
    decltype(&::opus_encoder_ctl) ctl = nullptr;
};

namespace {

// Fn must be the named function's own pointer type: the cast checks nothing, so a mismatched pair
// would still compile.
template<typename Fn>
Fn bind(const LibopusLibrary &library, const char *name)
{
    return reinterpret_cast<Fn>(library.symbol(name));
}

} // namespace

LibopusFrameEncoder::LibopusFrameEncoder(std::shared_ptr<LibopusLibrary> library)
    : _library(std::move(library)), _api(std::make_unique<Api>())
{
    // Every function is bound before the native encoder exists, so no failure can leave an
    // encoder behind that we could not destroy.
    _api->create = bind<decltype(Api::create)>(*_library, "opus_encoder_create");
    _api->encode = bind<decltype(Api::encode)>(*_library, "opus_encode");
    _api->destroy = bind<decltype(Api::destroy)>(*_library, "opus_encoder_destroy");
    _api->ctl = bind<decltype(Api::ctl)>(*_library, "opus_encoder_ctl");

    int error = 0;
    OpusEncoder *encoder = _api->create(kOpusInputRateHz, kOpusChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != 0 || !encoder) {
        if (encoder)
            _api->destroy(encoder);
        throw OpusStateError("opus_encoder_create failed: " + std::to_string(error));
    }
    try {
        _input = std::make_unique<int16_t[]>(kOpusFrameSamples); // value-initialised: silence
        _output = std::make_unique<unsigned char[]>(kOpusMaxPacketBytes);

        // opus_encoder_ctl is variadic, so the compiler does not convert to the type it reads: the
        // value must already be an opus_int32, and the look-ahead below needs a pointer to one.
        const int bitrate = _api->ctl(encoder, OPUS_SET_BITRATE_REQUEST, opus_int32(kOpusBitRate));
        if (bitrate != 0)
            throw OpusStateError("OPUS_SET_BITRATE failed: " + std::to_string(bitrate));
        opus_int32 lookahead = 0;
        const int got = _api->ctl(encoder, OPUS_GET_LOOKAHEAD_REQUEST, &lookahead);
        if (got != 0)
            throw OpusStateError("OPUS_GET_LOOKAHEAD failed: " + std::to_string(got));
        _lookaheadSamples = int(lookahead);
    } catch (...) {
        // An encoder that a later step refused is released at once, not left to the caller.
        _api->destroy(encoder);
        throw;
    }
    // A throw before this point skips the destructor, hence the release in the catch block; from
    // here destroy() does it.
    _encoder = encoder;
}

LibopusFrameEncoder::~LibopusFrameEncoder()
{
    destroy();
}

QByteArray LibopusFrameEncoder::encodeFrame(std::span<const int16_t> frame)
{
    if (_destroyed)
        throw OpusStateError("encoder destroyed");
    if (frame.size() != size_t(kOpusFrameSamples))
        throw OpusArgumentError("frame", "must be 320 samples", static_cast<long long>(frame.size()));
    std::copy(frame.begin(), frame.end(), _input.get());
    const opus_int32 length = _api->encode(static_cast<OpusEncoder *>(_encoder), _input.get(), kOpusFrameSamples,
                                           _output.get(), kOpusMaxPacketBytes);
    if (length < 0)
        throw OpusStateError("opus_encode failed: " + std::to_string(length));
    // Copies only the bytes written, so the packet outlives the next call's overwrite of _output.
    // At 32000 bit/s a 20 ms frame averages about 80 bytes of the 4000 available.
    return QByteArray(reinterpret_cast<const char *>(_output.get()), qsizetype(length));
}

void LibopusFrameEncoder::destroy()
{
    if (_destroyed)
        return;
    _destroyed = true;
    // _library is still held here, and must be, since the destroy pointer came from it.
    if (_encoder && _api && _api->destroy)
        _api->destroy(static_cast<OpusEncoder *>(_encoder));
    _encoder = nullptr;
    _input.reset();
    _output.reset();
}

} // namespace vx
