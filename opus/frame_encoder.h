// One 20 ms frame of 16 kHz mono PCM in, one Opus packet out: what the Ogg writer needs of an encoder.
// Thread contract: an encoder belongs to the thread that created it (the encoding worker).
#pragma once

#include <QByteArray>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace vx {

inline constexpr int kOpusInputRateHz = 16000;
inline constexpr int kOpusChannels = 1;
inline constexpr int kOpusFrameSamples = 320; // 20 ms at 16 kHz
inline constexpr int kOpusMaxPacketBytes = 4000;
inline constexpr int kOpusBitRate = 32000;

class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    // The encoder's look-ahead in 16 kHz samples, fixed for its lifetime.
    virtual int lookaheadSamples() const = 0;
    // Exactly kOpusFrameSamples samples in; a fresh packet of at most kOpusMaxPacketBytes out.
    virtual QByteArray encodeFrame(std::span<const int16_t> frame) = 0;
};

// The encoder refused, or was used in a state that does not allow the call
// ("opus_encode failed: -3", "encoder destroyed").
class OpusStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call with a bad argument: `name` is the argument, `value` its offending value.
class OpusArgumentError : public std::invalid_argument {
public:
    OpusArgumentError(std::string name, const std::string &message, long long value)
        : std::invalid_argument(message), _name(std::move(name)), _value(value)
    {}
    const std::string &name() const { return _name; }
    long long value() const { return _value; }

private:
    std::string _name;
    long long _value;
};

} // namespace vx
