// The media id of a local file: SHA-256 over a manifest and up to four 64 KiB samples of its bytes.
// Pure functions, and one asynchronous read through a ByteRangeSource (on the source's thread).
#pragma once

#include "src/media/byte_range_source.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace vx {

inline constexpr int64_t kFingerprintSampleBytes = 65536;
inline constexpr int64_t kFingerprintHalfSample = 32768;
inline constexpr int kFingerprintSamplePositions = 4;
inline constexpr char kFingerprintVersion[] = "private-media-content-fingerprint-v1";
inline constexpr char kFingerprintIdPrefix[] = "private-content:private-media-content-fingerprint-v1:sha256:";
inline constexpr char kMediaIdentityUnreadable[] = "media_identity_file_unreadable";

struct ByteRange {
    int64_t start = 0;
    int64_t end = 0; // exclusive

    // {"start":<start>,"end":<end>}
    QString toString() const;
    friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

struct MediaIdentity {
    QString id;
    friend bool operator==(const MediaIdentity &, const MediaIdentity &) = default;
};

class MediaIdentityException : public std::exception {
public:
    MediaIdentityException(QString code, QString detail);
    QString code;
    QString detail;
    // "MediaIdentityException(" + code + ": " + detail + ")"
    QString toString() const;
    const char *what() const noexcept override { return _what.c_str(); }

private:
    std::string _what;
};

// The ranges to sample, sorted by start, duplicates removed. Throws MediaIdentityException
// ("empty file") for size < 1.
std::vector<ByteRange> fingerprintRanges(int64_t size);
// {"version":"private-media-content-fingerprint-v1","size":<size>,"ranges":[...]}
QString fingerprintManifest(int64_t size, const std::vector<ByteRange> &ranges);

// Reads the ranges one after the other and hashes them as they arrive. Throws
// MediaIdentityException for an empty file or a read that came back with the wrong length
// ("short read at <start>"); the source's own errors pass through. The source must outlive
// the task; it is not closed here.
QCoro::Task<MediaIdentity> computeMediaIdentity(ByteRangeSource &source);

} // namespace vx

template<>
struct std::hash<vx::ByteRange> {
    size_t operator()(const vx::ByteRange &r) const noexcept
    {
        return std::hash<int64_t>{}(r.start) * 31 + std::hash<int64_t>{}(r.end);
    }
};
