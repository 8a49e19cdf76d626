#include "src/media/media_identity.h"

#include <QCryptographicHash>

#include <algorithm>

namespace vx {

namespace {

void feedLength(QCryptographicHash &hash, uint32_t length)
{
    const char bytes[4]
        = {char(length >> 24), char((length >> 16) & 0xFF), char((length >> 8) & 0xFF), char(length & 0xFF)};
    hash.addData(QByteArrayView(bytes, 4));
}

} // namespace

QString ByteRange::toString() const
{
    return QStringLiteral("{\"start\":%1,\"end\":%2}").arg(start).arg(end);
}

MediaIdentityException::MediaIdentityException(QString code, QString detail)
    : code(std::move(code)), detail(std::move(detail)), _what(toString().toStdString())
{}

QString MediaIdentityException::toString() const
{
    return QStringLiteral("MediaIdentityException(") + code + QStringLiteral(": ") + detail + QLatin1Char(')');
}

std::vector<ByteRange> fingerprintRanges(int64_t size)
{
    if (size < 1)
        throw MediaIdentityException(QString::fromLatin1(kMediaIdentityUnreadable), QStringLiteral("empty file"));
    std::vector<ByteRange> ranges;
    for (int i = 0; i < kFingerprintSamplePositions; ++i) {
        // (size − 1) × i / 3 in integers: exact for any 64-bit size of a real file.
        const int64_t centre = int64_t((__int128(size - 1) * i) / (kFingerprintSamplePositions - 1));
        int64_t start = std::max<int64_t>(0, centre - kFingerprintHalfSample);
        start = std::min(start, std::max<int64_t>(0, size - kFingerprintSampleBytes));
        const ByteRange range{start, std::min(size, start + kFingerprintSampleBytes)};
        if (std::find(ranges.begin(), ranges.end(), range) == ranges.end())
            ranges.push_back(range);
    }
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange &a, const ByteRange &b) { return a.start < b.start; });
    return ranges;
}

QString fingerprintManifest(int64_t size, const std::vector<ByteRange> &ranges)
{
    QString text = QStringLiteral("{\"version\":\"") + QLatin1String(kFingerprintVersion)
        + QStringLiteral("\",\"size\":") + QString::number(size) + QStringLiteral(",\"ranges\":[");
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i)
            text += QLatin1Char(',');
        text += ranges[i].toString();
    }
    text += QStringLiteral("]}");
    return text;
}

QCoro::Task<MediaIdentity> computeMediaIdentity(ByteRangeSource &source)
{
    const int64_t size = source.size();
    const std::vector<ByteRange> ranges = fingerprintRanges(size);
    const QByteArray manifest = fingerprintManifest(size, ranges).toUtf8();

    QCryptographicHash hash(QCryptographicHash::Sha256);
    feedLength(hash, uint32_t(manifest.size()));
    hash.addData(manifest);
    for (const ByteRange &range : ranges) {
        const QByteArray bytes = co_await source.read(range.start, range.end);
        if (int64_t(bytes.size()) != range.end - range.start)
            throw MediaIdentityException(QString::fromLatin1(kMediaIdentityUnreadable),
                                         QStringLiteral("short read at ") + QString::number(range.start));
        feedLength(hash, uint32_t(bytes.size()));
        hash.addData(bytes);
    }
    co_return MediaIdentity{QString::fromLatin1(kFingerprintIdPrefix) + QString::fromLatin1(hash.result().toHex())};
}

} // namespace vx
