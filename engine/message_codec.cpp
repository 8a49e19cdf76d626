/*
 * Turns channel values, method calls and reply envelopes into tagged bytes and back. Writer puts
 * one tag byte before each value's payload and recurses into lists and maps; Reader moves a cursor
 * over the same layout and throws CodecError, with a byte offset, on input it cannot accept.
 * Numbers and sizes are little-endian in both directions, so a layout change in one class needs
 * its mirror in the other. The decode functions for values, calls and non-empty envelopes finish
 * with expectEnd(), so leftover bytes reject the whole message.
 */
#include "engine/message_codec.h"

#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vx {

namespace {

// These numbers are the wire format itself: Writer::value() and Reader::value() must agree on
// them, and renumbering one breaks a peer built with the old values.
enum Tag : std::uint8_t {
    tagNull = 0x00,
    tagFalse = 0x01,
    tagTrue = 0x02,
    tagInt32 = 0x03,
    tagInt64 = 0x04,
    tagReal = 0x05,
    tagText = 0x06,
    tagBytes = 0x07,
    tagList = 0x08,
    tagMap = 0x09,
};

enum Envelope : std::uint8_t { envelopeSuccess = 0x00, envelopeError = 0x01 };

// The size field has four bytes and could hold up to 0xFFFFFFFF; both directions refuse the upper
// half, so an accepted size also fits a signed 32-bit integer.
constexpr std::uint32_t kMaxSize = 0x7FFFFFFF;

// Accepts only types whose <=> is already a strong ordering. A double yields a partial ordering
// and would not compile here, which is why reals take another route.
template<typename T>
std::strong_ordering compareWith(const T &a, const T &b)
{
    return a <=> b;
}

// Also turns the sign of a compare() result into an ordering: a result of -1 against 0 gives less.
std::strong_ordering compareInts(int a, int b)
{
    return a <=> b;
}

class Writer {
public:
    QByteArray out;

    void byte(std::uint8_t b) { out.append(char(b)); }

    // Lowest byte first: 0x01020304 with width 4 is written as 04 03 02 01.
    void littleEndian(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            byte(std::uint8_t(v >> (8 * i)));
    }

    void size(qsizetype n)
    {
        if (n < 0 || std::uint64_t(n) > kMaxSize)
            throw CodecError(out.size(), "size too large");
        littleEndian(std::uint64_t(n), 4);
    }

    // The size counts bytes, not characters: the one-letter text "é" becomes 06 02 00 00 00 C3 A9.
    void blob(std::uint8_t tag, const QByteArray &bytes)
    {
        byte(tag);
        size(bytes.size());
        out.append(bytes);
    }

    // `depth` is the number of lists and maps around this value. Only containers check it, so a
    // scalar may still sit inside the deepest permitted container, and the recursion stays
    // bounded.
    void value(const ChannelValue &v, int depth)
    {
        switch (v.kind()) {
        case ChannelValue::Kind::null:
            byte(tagNull);
            return;
        case ChannelValue::Kind::boolean:
            byte(*v.as<bool>() ? tagTrue : tagFalse);
            return;
        case ChannelValue::Kind::int32:
            byte(tagInt32);
            littleEndian(std::uint32_t(*v.as<std::int32_t>()), 4);
            return;
        case ChannelValue::Kind::int64:
            byte(tagInt64);
            littleEndian(std::uint64_t(*v.as<std::int64_t>()), 8);
            return;
        case ChannelValue::Kind::real:
            byte(tagReal);
            // Sends the bit pattern rather than a converted number, so negative zero and NaN bits
            // are kept.
            littleEndian(std::bit_cast<std::uint64_t>(*v.as<double>()), 8);
            return;
        case ChannelValue::Kind::text:
            blob(tagText, v.as<QString>()->toUtf8());
            return;
        case ChannelValue::Kind::bytes:
            blob(tagBytes, *v.as<QByteArray>());
            return;
        case ChannelValue::Kind::list: {
            if (depth >= kMaxNestingDepth)
                throw CodecError(out.size(), "nested too deeply");
            const auto &list = *v.as<ChannelList>();
            byte(tagList);
            size(qsizetype(list.size()));
            for (const auto &item : list)
                value(item, depth + 1);
            return;
        }
        case ChannelValue::Kind::map: {
            if (depth >= kMaxNestingDepth)
                throw CodecError(out.size(), "nested too deeply");
            const auto &map = *v.as<ChannelMap>();
            byte(tagMap);
            size(qsizetype(map.size()));
            // The size counts pairs, while two values follow for each: the key, then directly its
            // item.
            for (const auto &[key, item] : map) {
                value(key, depth + 1);
                value(item, depth + 1);
            }
            return;
        }
        }
    }
};

// Reads through a view without copying the message, so the bytes must outlive the Reader. Each
// read checks the remaining length before it touches the data, and the cursor only moves forward.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : _bytes(bytes) {}

    qsizetype position() const { return _pos; }
    qsizetype remaining() const { return _bytes.size() - _pos; }
    bool atEnd() const { return _pos == _bytes.size(); }

    std::uint8_t byte()
    {
        need(1);
        return std::uint8_t(_bytes[_pos++]);
    }

    std::uint64_t littleEndian(int width)
    {
        need(width);
        std::uint64_t v = 0;
        // The inner cast to an unsigned byte matters where char is signed: 0x80 would otherwise
        // widen with all its upper bits set and spoil the bytes above it.
        for (int i = 0; i < width; ++i)
            v |= std::uint64_t(std::uint8_t(_bytes[_pos + i])) << (8 * i);
        _pos += width;
        return v;
    }

    // A size prefix, checked against what is left so the input never picks an allocation.
    qsizetype size(qsizetype minBytesPerItem)
    {
        // Kept because reading the size moves the cursor; both errors below then point at the size
        // field itself.
        const qsizetype at = _pos;
        const std::uint64_t n = littleEndian(4);
        if (n > kMaxSize)
            throw CodecError(at, "size too large");
        // Divides instead of multiplying, so a huge count cannot overflow. With 10 bytes left and
        // 2 per item, 5 passes and 6 throws. `minBytesPerItem` must not be zero.
        if (qsizetype(n) > remaining() / minBytesPerItem)
            throw CodecError(at, "size exceeds the message");
        return qsizetype(n);
    }

    // The result points into the message; callers copy or convert it before handing it on.
    QByteArrayView take(qsizetype n)
    {
        need(n);
        auto view = _bytes.sliced(_pos, n);
        _pos += n;
        return view;
    }

    // Reads one whole value, tag included, with the same depth rule as Writer::value(), so
    // whatever nesting one side writes the other accepts.
    ChannelValue value(int depth)
    {
        const qsizetype at = _pos;
        switch (byte()) {
        case tagNull:
            return {};
        case tagFalse:
            return false;
        case tagTrue:
            return true;
        case tagInt32:
            // Going through the unsigned 32-bit type restores the sign: FF FF FF FF reads as -1,
            // not 4294967295.
            return int(std::int32_t(std::uint32_t(littleEndian(4))));
        case tagInt64:
            return ChannelValue(static_cast<long long>(std::int64_t(littleEndian(8))));
        case tagReal:
            return std::bit_cast<double>(littleEndian(8));
        case tagText:
            return text();
        case tagBytes: {
            const qsizetype n = size(1);
            return take(n).toByteArray();
        }
        case tagList: {
            if (depth >= kMaxNestingDepth)
                throw CodecError(at, "nested too deeply");
            // The smallest item is a lone tag byte, such as null, so the count cannot exceed the
            // bytes left and the reserve below stays in proportion to the message.
            const qsizetype n = size(1);
            ChannelList list;
            list.reserve(std::size_t(n));
            for (qsizetype i = 0; i < n; ++i)
                list.push_back(value(depth + 1));
            return list;
        }
        case tagMap: {
            if (depth >= kMaxNestingDepth)
                throw CodecError(at, "nested too deeply");
            const qsizetype n = size(2);
            ChannelMap map;
            for (qsizetype i = 0; i < n; ++i) {
                const qsizetype keyAt = _pos;
                // Key and item are read in separate statements because the order in which function
                // arguments are evaluated is unspecified; reading both inside emplace() could swap
                // them.
                ChannelValue key = value(depth + 1);
                ChannelValue item = value(depth + 1);
                // A repeated key rejects the message instead of silently letting one of the two
                // items win.
                if (!map.emplace(std::move(key), std::move(item)).second)
                    throw CodecError(keyAt, "duplicate map key");
            }
            return map;
        }
        default:
            throw CodecError(at, "unknown tag");
        }
    }

    // Expects the tag to be consumed already, either by value() or by a caller that checked it for
    // itself.
    QString text()
    {
        const qsizetype n = size(1);
        const qsizetype at = _pos;
        const QByteArrayView utf8 = take(n);
        // Must come before the conversion, which would replace malformed bytes instead of failing.
        // The reported offset is the start of the text, not the bad byte.
        if (!isWellFormedUtf8(utf8))
            throw CodecError(at, "text is not well-formed UTF-8");
        return fromWellFormedUtf8(utf8);
    }

    void expectEnd()
    {
        if (!atEnd())
            throw CodecError(_pos, "trailing bytes after the message");
    }

private:
    void need(qsizetype n)
    {
        // Reports the end of the message, where the bytes ran out, rather than the position of the
        // read that failed.
        if (remaining() < n)
            throw CodecError(_bytes.size(), "message is truncated");
    }

    QByteArrayView _bytes;
    qsizetype _pos = 0;
};

} // namespace

// An empty list of texts becomes an empty list value, not null.
ChannelValue::ChannelValue(const QStringList &texts)
{
    ChannelList list;
    list.reserve(std::size_t(texts.size()));
    for (const auto &t : texts)
        list.emplace_back(t);
    _value = std::move(list);
}

// Widens either integer kind to 64 bits, so callers need not care which width was sent; booleans
// and reals give nullopt.
std::optional<std::int64_t> ChannelValue::integer() const
{
    if (auto v = as<std::int32_t>())
        return *v;
    if (auto v = as<std::int64_t>())
        return *v;
    return std::nullopt;
}

// All or nothing: one item that is not text makes the whole result nullopt, while an empty list
// gives an empty QStringList.
std::optional<QStringList> ChannelValue::textList() const
{
    const auto *list = as<ChannelList>();
    if (!list)
        return std::nullopt;
    QStringList texts;
    texts.reserve(qsizetype(list->size()));
    for (const auto &item : *list) {
        const auto *text = item.as<QString>();
        if (!text)
            return std::nullopt;
        texts.append(*text);
    }
    return texts;
}

// Null means either that this is no map or that the key is absent; a key stored with a null item
// still yields a pointer. The pointer leads into this value's own map and must not outlive it.
const ChannelValue *ChannelValue::find(const QString &key) const
{
    const auto *map = as<ChannelMap>();
    if (!map)
        return nullptr;
    auto it = map->find(ChannelValue(key));
    return it == map->end() ? nullptr : &it->second;
}

std::strong_ordering operator<=>(const ChannelValue &a, const ChannelValue &b)
{
    // Kinds are compared before contents, so an int32 1 and an int64 1 are different values and,
    // as map keys, do not collide.
    if (a.kind() != b.kind())
        return compareInts(int(a.kind()), int(b.kind()));
    switch (a.kind()) {
    case ChannelValue::Kind::null:
        return std::strong_ordering::equal;
    case ChannelValue::Kind::boolean:
        return compareWith(*a.as<bool>(), *b.as<bool>());
    case ChannelValue::Kind::int32:
        return compareWith(*a.as<std::int32_t>(), *b.as<std::int32_t>());
    case ChannelValue::Kind::int64:
        return compareWith(*a.as<std::int64_t>(), *b.as<std::int64_t>());
    case ChannelValue::Kind::real:
        // A total order even for reals: a NaN equals itself and -0.0 sorts before +0.0, whereas
        // plain <=> would leave NaN unordered.
        return std::strong_order(*a.as<double>(), *b.as<double>());
    case ChannelValue::Kind::text:
        return compareInts(a.as<QString>()->compare(*b.as<QString>()), 0);
    case ChannelValue::Kind::bytes:
        return compareInts(a.as<QByteArray>()->compare(*b.as<QByteArray>()), 0);
    case ChannelValue::Kind::list: {
        const auto &x = *a.as<ChannelList>();
        const auto &y = *b.as<ChannelList>();
        // The first differing item decides, and a list that is a prefix of the other sorts first:
        // [1] comes before [1, 2].
        return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
    }
    case ChannelValue::Kind::map: {
        const auto &x = *a.as<ChannelMap>();
        const auto &y = *b.as<ChannelMap>();
        return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end(),
                                                      [](const auto &p, const auto &q) {
                                                          if (auto c = p.first <=> q.first; c != 0)
                                                              return c;
                                                          return p.second <=> q.second;
                                                      });
    }
    }
    return std::strong_ordering::equal;
}

// Joins both parts into the message, for example "unknown tag at byte 5", and keeps the offset
// separately as well.
CodecError::CodecError(qsizetype offset, const char *reason)
    : std::runtime_error(std::string(reason) + " at byte " + std::to_string(offset)), _offset(offset)
{}

QByteArray encodeValue(const ChannelValue &value)
{
    Writer w;
    w.value(value, 0);
    return w.out;
}

ChannelValue decodeValue(QByteArrayView bytes)
{
    Reader r(bytes);
    ChannelValue v = r.value(0);
    r.expectEnd();
    return v;
}

// Name and arguments simply follow each other as two values. "launch" with null arguments takes 12
// bytes: tag, four size bytes, six letters and the null tag.
QByteArray encodeMethodCall(const MethodCall &call)
{
    Writer w;
    w.value(call.method, 0);
    w.value(call.arguments, 0);
    return w.out;
}

MethodCall decodeMethodCall(QByteArrayView bytes)
{
    Reader r(bytes);
    // The tag is checked by hand so that a call starting with another kind of value gets its own
    // error; text() then continues right after the tag.
    if (r.byte() != tagText)
        throw CodecError(0, "method name is not text");
    MethodCall call;
    call.method = r.text();
    call.arguments = r.value(0);
    r.expectEnd();
    return call;
}

MethodResult MethodResult::success(ChannelValue value)
{
    MethodResult r;
    r._kind = Kind::success;
    r._value = std::move(value);
    return r;
}

MethodResult MethodResult::failure(MethodError error)
{
    MethodResult r;
    r._kind = Kind::error;
    r._error = std::move(error);
    return r;
}

// Relies on a default-constructed MethodResult already having this kind.
MethodResult MethodResult::notImplemented()
{
    return {};
}

// Has no encoded form: decodeEnvelope() does not produce it from any bytes.
MethodResult MethodResult::notAvailable()
{
    MethodResult r;
    r._kind = Kind::notAvailable;
    return r;
}

// Even a null result takes two bytes, 00 00, so a success can never be mistaken for an empty
// reply.
QByteArray encodeSuccessEnvelope(const ChannelValue &value)
{
    Writer w;
    w.byte(envelopeSuccess);
    w.value(value, 0);
    return w.out;
}

QByteArray encodeErrorEnvelope(const MethodError &error)
{
    Writer w;
    w.byte(envelopeError);
    w.value(error.code, 0);
    // A missing message is written as null rather than left out, which keeps the details in third
    // place for the decoder.
    w.value(error.message ? ChannelValue(*error.message) : ChannelValue(), 0);
    w.value(error.details, 0);
    return w.out;
}

MethodResult decodeEnvelope(QByteArrayView bytes)
{
    // A BinaryReply dropped without being sent answers with empty bytes, so a handler that forgot
    // its reply ends up here too.
    if (bytes.isEmpty())
        return MethodResult::notImplemented();
    Reader r(bytes);
    switch (r.byte()) {
    case envelopeSuccess: {
        ChannelValue value = r.value(0);
        r.expectEnd();
        return MethodResult::success(std::move(value));
    }
    case envelopeError: {
        MethodError error;
        const qsizetype codeAt = r.position();
        if (r.byte() != tagText)
            throw CodecError(codeAt, "error code is not text");
        error.code = r.text();
        const qsizetype messageAt = r.position();
        // Read as a general value because two kinds are allowed: text sets the message, null
        // leaves it unset, and anything else rejects the envelope.
        ChannelValue message = r.value(0);
        if (auto *text = message.as<QString>())
            error.message = *text;
        else if (!message.isNull())
            throw CodecError(messageAt, "error message is neither text nor null");
        error.details = r.value(0);
        r.expectEnd();
        return MethodResult::failure(std::move(error));
    }
    default:
        throw CodecError(0, "unknown reply envelope");
    }
}

QString fromWellFormedUtf8(QByteArrayView bytes)
{
    // By default the decoder drops a leading byte order mark; this flag keeps it as U+FEFF, so
    // such a text survives the round trip unchanged.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

// Walks one sequence at a time: the lead byte fixes the length and the range of the second byte,
// and later bytes need only be continuation bytes. Empty input is well-formed.
bool isWellFormedUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms; with stray
        // continuation bytes and F5 upwards they fall through to the final refusal.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // A sequence needs extra + 1 bytes: E2 82 at the very end has 2 left with extra 2 and is
        // refused before any read past the end.
        if (n - i <= extra)
            return false;
        // The narrowed range does its work here: ED A0 80 would encode the surrogate U+D800, and
        // A0 lies above the limit 9F.
        if (p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (int k = 2; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

} // namespace vx
