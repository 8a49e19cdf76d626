// The failure every container and subtitle reader throws for bytes it refuses, and the strict
// text decoders those readers share. Pure functions; safe on any thread.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace vx {

// A refused input. `code()` is a short snake_case word ("mkv_budget", "track_empty", …) that goes
// to metrics and is never shown to a user; what() is the same code. `offset()` is the byte (in the
// file, the movie box or the text, as the reader knows it) where reading stopped, or -1.
class MediaFormatError : public std::runtime_error {
public:
    explicit MediaFormatError(const char *code, int64_t offset = -1);
    explicit MediaFormatError(const QString &code, int64_t offset = -1);
    const QString &code() const { return _code; }
    int64_t offset() const { return _offset; }

private:
    QString _code;
    int64_t _offset;
};

// Bytes that are not well-formed UTF-8 (code "utf8_invalid"; offset = first bad byte plus the
// base the caller gave). A MediaFormatError, so every reader's caller handles it alike.
class Utf8DecodeError : public MediaFormatError {
public:
    explicit Utf8DecodeError(int64_t offset);
};

// Well-formed UTF-8 only: no overlong forms, no encoded surrogates, nothing above U+10FFFF,
// no truncated sequence. A leading byte order mark is kept as U+FEFF. Throws Utf8DecodeError
// with `baseOffset` + the index of the first bad byte.
QString decodeUtf8Strict(QByteArrayView bytes, int64_t baseOffset = 0);

// Index of the first byte that breaks UTF-8, or -1 when all of it is well-formed.
qsizetype firstInvalidUtf8(QByteArrayView bytes);

} // namespace vx
