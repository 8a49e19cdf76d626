#include "src/media/media_format_error.h"

#include <QStringDecoder>

namespace vx {

MediaFormatError::MediaFormatError(const char *code, int64_t offset)
    : MediaFormatError(QString::fromLatin1(code), offset)
{}

MediaFormatError::MediaFormatError(const QString &code, int64_t offset)
    : std::runtime_error(code.toStdString()), _code(code), _offset(offset)
{}

Utf8DecodeError::Utf8DecodeError(int64_t offset) : MediaFormatError("utf8_invalid", offset)
{}

qsizetype firstInvalidUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        qsizetype length;
        unsigned char lo = 0x80, hi = 0xBF; // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0)
                lo = 0xA0; // overlong
            else if (b == 0xED)
                hi = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0)
                lo = 0x90; // overlong
            else if (b == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return i;
        }
        if (i + 1 >= n || p[i + 1] < lo || p[i + 1] > hi)
            return i;
        for (qsizetype k = 2; k < length; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80)
                return i;
        }
        i += length;
    }
    return -1;
}

QString decodeUtf8Strict(QByteArrayView bytes, int64_t baseOffset)
{
    const qsizetype bad = firstInvalidUtf8(bytes);
    if (bad >= 0)
        throw Utf8DecodeError(baseOffset + bad);
    // Kept as U+FEFF: a byte order mark is text here, and only the subtitle parser drops one.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace vx
