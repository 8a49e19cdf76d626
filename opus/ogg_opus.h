// The Ogg Opus stream of one window: identification and comment headers, audio pages with
// granule positions and end trimming, the Ogg CRC. Our own writer; the packets come from a FrameEncoder.
// Pure functions; run on the encoding worker.
#pragma once

#include "opus/frame_encoder.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <span>

namespace vx {

inline constexpr uint32_t kOggStreamSerial = 0x56580001;
inline constexpr int kOpusGranuleRatio = 3; // 48 kHz granules per 16 kHz sample
inline constexpr int kOpusGranulesPerPacket = 960; // 20 ms at 48 kHz
inline constexpr int kOggMaxLacingValues = 255;
inline constexpr char kOpusVendor[] = "veltrano-app";
inline constexpr char kOggOpusContentType[] = "audio/ogg";

inline constexpr uint8_t kOggFlagBeginOfStream = 0x02;
inline constexpr uint8_t kOggFlagEndOfStream = 0x04;

// The Ogg CRC-32: polynomial 0x04C11DB7, initial 0, unreflected, no final XOR.
uint32_t oggCrc32(QByteArrayView bytes, uint32_t crc = 0);

// The 19-byte "OpusHead" packet for one channel at 16 kHz with the given pre-skip (48 kHz units).
QByteArray opusHeadPacket(uint16_t preSkip);
// The "OpusTags" packet: vendor "veltrano-app", no comments.
QByteArray opusTagsPacket();

// The complete stream for 16 kHz mono samples: ceil((lookahead + n) / 320) packets so the last
// real sample passes the encoder's look-ahead, pre-skip 3 × lookahead, and a final granule of
// pre-skip + 3n that trims the decoded output to exactly n samples. Throws what the encoder
// throws, and OpusStateError for a look-ahead that no pre-skip field can hold.
QByteArray encodeOggOpus(std::span<const int16_t> samples, FrameEncoder &encoder);

} // namespace vx
