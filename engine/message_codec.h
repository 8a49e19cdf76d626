// The binary message codec that every method channel between the host and the application
// speaks: values, method calls and reply envelopes, and the byte layout both sides share.
#pragma once

#include "engine/engine_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

// Byte layout (frozen: host and application are built apart, so both must read it alike).
//
//   value  := tag payload
//   tag    payload
//   0x00   null            nothing
//   0x01   false           nothing
//   0x02   true            nothing
//   0x03   32-bit integer  4 bytes, little-endian two's complement
//   0x04   64-bit integer  8 bytes, little-endian two's complement
//   0x05   real            8 bytes, little-endian IEEE 754 binary64 (every bit pattern kept)
//   0x06   text            size, then `size` bytes of well-formed UTF-8
//   0x07   byte list       size, then `size` bytes
//   0x08   list            size, then `size` values
//   0x09   map             size, then `size` pairs of key value and value value; keys unique,
//                          written in ascending key order
//   size   := 4 bytes, little-endian unsigned, at most 0x7FFFFFFF
//
//   method call   := text value (the method name), then one value (the arguments; null when none)
//   reply         := empty                      -> not implemented
//                  | 0x00 value                 -> success
//                  | 0x01 text (text | null) value
//                                               -> error: code, message, details
//
// A message holds exactly one of these with nothing after it. Lists and maps nest at most
// kMaxNestingDepth deep. Decoding refuses anything else with a CodecError naming the offset.

namespace vx {

inline constexpr int kMaxNestingDepth = 64;

class ChannelValue;
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::map<ChannelValue, ChannelValue>;

// One value of the codec. Integers keep their width: 32-bit and 64-bit are different values.
class VX_ENGINE_API ChannelValue {
public:
    enum class Kind : std::uint8_t { null, boolean, int32, int64, real, text, bytes, list, map };

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) {}
    ChannelValue(bool value) : _value(value) {}
    ChannelValue(int value) : _value(std::int32_t(value)) {}
    ChannelValue(long value) : _value(std::int64_t(value)) {}
    ChannelValue(long long value) : _value(std::int64_t(value)) {}
    ChannelValue(double value) : _value(value) {}
    ChannelValue(QString value) : _value(std::move(value)) {}
    ChannelValue(const char *utf8) : _value(QString::fromUtf8(utf8)) {}
    ChannelValue(QByteArray value) : _value(std::move(value)) {}
    ChannelValue(ChannelList value) : _value(std::move(value)) {}
    ChannelValue(ChannelMap value) : _value(std::move(value)) {}
    ChannelValue(const QStringList &texts);
    // No implicit unsigned or pointer conversions: they would pick a surprising width.
    ChannelValue(unsigned) = delete;
    ChannelValue(unsigned long) = delete;
    ChannelValue(const void *) = delete;

    Kind kind() const { return Kind(_value.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The held value when it is of type T, else nullptr.
    template<typename T>
    const T *as() const
    {
        return std::get_if<T>(&_value);
    }
    template<typename T>
    T *as()
    {
        return std::get_if<T>(&_value);
    }

    // Either integer width, widened.
    std::optional<std::int64_t> integer() const;
    // The texts of a list whose items are all texts; nullopt for anything else.
    std::optional<QStringList> textList() const;
    // Map lookup by text key; nullptr when this is not a map or the key is absent.
    const ChannelValue *find(const QString &key) const;

    // A total order (kind first, reals by IEEE total order) so values can key a map.
    friend VX_ENGINE_API std::strong_ordering operator<=>(const ChannelValue &a, const ChannelValue &b);
    friend bool operator==(const ChannelValue &a, const ChannelValue &b) { return (a <=> b) == 0; }

private:
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, QString, QByteArray, ChannelList, ChannelMap>
        _value;
};

// Bad bytes: where decoding stopped and why.
class VX_ENGINE_API CodecError : public std::runtime_error {
public:
    CodecError(qsizetype offset, const char *reason);
    qsizetype offset() const { return _offset; }

private:
    qsizetype _offset;
};

// Throws CodecError for a value nested deeper than kMaxNestingDepth, so nothing is written
// that the other side would refuse. Text with unpaired surrogates is written with U+FFFD.
VX_ENGINE_API QByteArray encodeValue(const ChannelValue &value);
VX_ENGINE_API ChannelValue decodeValue(QByteArrayView bytes);

struct MethodCall {
    QString method;
    ChannelValue arguments;
};

VX_ENGINE_API QByteArray encodeMethodCall(const MethodCall &call);
VX_ENGINE_API MethodCall decodeMethodCall(QByteArrayView bytes);

struct MethodError {
    QString code;
    std::optional<QString> message;
    ChannelValue details;
};

// What a method call came back with. `notAvailable` is not on the wire: nobody on the
// other side handles the channel.
class VX_ENGINE_API MethodResult {
public:
    enum class Kind { success, error, notImplemented, notAvailable };

    static MethodResult success(ChannelValue value = {});
    static MethodResult failure(MethodError error);
    static MethodResult notImplemented();
    static MethodResult notAvailable();

    Kind kind() const { return _kind; }
    bool isSuccess() const { return _kind == Kind::success; }
    // Not implemented by the handler, or no handler at all: the caller's "missing" case.
    bool isMissing() const { return _kind == Kind::notImplemented || _kind == Kind::notAvailable; }
    const ChannelValue &value() const { return _value; }
    const MethodError &error() const { return _error; }

private:
    Kind _kind = Kind::notImplemented;
    ChannelValue _value;
    MethodError _error;
};

VX_ENGINE_API QByteArray encodeSuccessEnvelope(const ChannelValue &value);
VX_ENGINE_API QByteArray encodeErrorEnvelope(const MethodError &error);
// An empty reply decodes as not implemented; never yields notAvailable.
VX_ENGINE_API MethodResult decodeEnvelope(QByteArrayView bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncation.
VX_ENGINE_API bool isWellFormedUtf8(QByteArrayView bytes);
// Decodes UTF-8 that passed isWellFormedUtf8, keeping a leading byte order mark (which
// QString::fromUtf8 would drop), so text round-trips exactly.
VX_ENGINE_API QString fromWellFormedUtf8(QByteArrayView bytes);

} // namespace vx
