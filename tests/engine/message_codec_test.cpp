/*
 * Checks the binary codec that carries values, method calls and reply envelopes between the two
 * sides of a channel. Fixed byte strings pin the format in both directions, and round trips cover
 * values at the edges of their types. The rest feeds in damaged, cut or random bytes and expects
 * either a CodecError or a value that survives being encoded again. The tables are written as
 * spaced hex, and encoded bytes are shown in that same form, so a mismatch reads like the row it
 * came from.
 */
#include "engine/message_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vx {

// Lives in vx and not in the unnamed namespace below, since argument-dependent lookup for a
// ChannelValue would not find it there.
void PrintTo(const ChannelValue &value, std::ostream *os)
{
    // Encoding throws for a value nested beyond kMaxNestingDepth. Catching it here keeps a failure
    // message from raising an exception of its own.
    try {
        *os << encodeValue(value).toHex(' ').toStdString();
    } catch (const CodecError &) {
        *os << "(too deep to show)";
    }
}

namespace {

// The spaces only group the bytes for the reader. They are removed first, so adjacent string
// literals can be joined without a space between them.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

std::string show(const QByteArray &bytes)
{
    return bytes.toHex(' ').toStdString();
}

// Wraps the number 7 in the given number of one-item lists: a depth of 0 is the bare 7, and a
// depth of 2 is [[7]].
ChannelValue nested(int depth)
{
    ChannelValue v = 7;
    for (int i = 0; i < depth; ++i)
        v = ChannelList{v};
    return v;
}

struct Golden {
    const char *name;
    ChannelValue value;
    const char *bytes;
};

TEST(MessageCodec, EveryTypeHasItsGoldenBytes)
{
    const Golden cases[] = {
        {"null", ChannelValue(), "00"},
        {"false", false, "01"},
        {"true", true, "02"},
        {"int32 negative", -2, "03 fe ff ff ff"},
        {"int32 byte order", 0x01020304, "03 04 03 02 01"},
        {"int64 byte order", 0x0102030405060708LL, "04 08 07 06 05 04 03 02 01"},
        {"int64 small stays 64-bit", 1LL, "04 01 00 00 00 00 00 00 00"},
        {"real", 1.5, "05 00 00 00 00 00 00 f8 3f"},
        {"real negative zero", -0.0, "05 00 00 00 00 00 00 00 80"},
        {"text", QStringLiteral("h\u00e9"), "06 03 00 00 00 68 c3 a9"},
        {"empty text", QString(), "06 00 00 00 00"},
        {"bytes", QByteArray("\x00\xff", 2), "07 02 00 00 00 00 ff"},
        {"list", ChannelList{1, "a"}, "08 02 00 00 00 03 01 00 00 00 06 01 00 00 00 61"},
        {"empty list", ChannelList{}, "08 00 00 00 00"},
        // Keys are written in ascending order whatever order they were added in.
        {"map", ChannelMap{{"k", ChannelValue()}, {"a", true}},
         "09 02 00 00 00 06 01 00 00 00 61 02 06 01 00 00 00 6b 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as hex text so that a failure shows both byte strings in the notation of the
        // table.
        EXPECT_EQ(show(encodeValue(c.value)), show(hex(c.bytes)));
        EXPECT_EQ(decodeValue(hex(c.bytes)), c.value);
    }
}

TEST(MessageCodec, MethodCallsAndRepliesHaveTheirGoldenBytes)
{
    // A call is just two values one after the other, the name as text and then the arguments, with
    // no count or envelope around them.
    const QByteArray call = encodeMethodCall({QStringLiteral("launch"), ChannelList{"a", "b"}});
    EXPECT_EQ(show(call),
              show(hex("06 06 00 00 00 6c 61 75 6e 63 68"
                       "08 02 00 00 00 06 01 00 00 00 61 06 01 00 00 00 62")));
    const MethodCall decoded = decodeMethodCall(call);
    EXPECT_EQ(decoded.method, QStringLiteral("launch"));
    EXPECT_EQ(decoded.arguments, (ChannelValue(ChannelList{"a", "b"})));

    // Missing arguments are still written, as a null (00). The decoder relies on this and refuses
    // a call that stops after the name.
    EXPECT_EQ(show(encodeMethodCall({QStringLiteral("resolve"), {}})),
              show(hex("06 07 00 00 00 72 65 73 6f 6c 76 65 00")));

    EXPECT_EQ(show(encodeSuccessEnvelope(true)), show(hex("00 02")));
    // After the 01 come code, message and details, in that order. An absent message takes its
    // place as a null, so the details can't be mistaken for it.
    EXPECT_EQ(show(encodeErrorEnvelope({QStringLiteral("bad"), std::nullopt, {}})),
              show(hex("01 06 03 00 00 00 62 61 64 00 00")));

    const MethodResult ok = decodeEnvelope(hex("00 02"));
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.value(), ChannelValue(true));

    const MethodResult failed = decodeEnvelope(hex("01 06 03 00 00 00 62 61 64 06 01 00 00 00 6d 03 05 00 00 00"));
    ASSERT_EQ(failed.kind(), MethodResult::Kind::error);
    EXPECT_EQ(failed.error().code, QStringLiteral("bad"));
    EXPECT_EQ(failed.error().message, QStringLiteral("m"));
    EXPECT_EQ(failed.error().details, ChannelValue(5));

    // An empty reply has a meaning of its own here, whereas decodeValue refuses empty input.
    EXPECT_EQ(decodeEnvelope(QByteArray()).kind(), MethodResult::Kind::notImplemented);
}

TEST(MessageCodec, ValuesSurviveARoundTrip)
{
    // The length is given explicitly below because the text contains a NUL, where a search for the
    // terminator would stop. The subtracted 1 leaves out the terminator itself.
    static const char withNul[] = "astral \xf0\x9f\x98\x80 and nul \0 inside";
    // NaN is compared after the round trip and also serves as a map key, so ChannelValue equality
    // has to treat it as equal to itself, unlike plain double comparison.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const ChannelValue values[] = {
        std::numeric_limits<int>::min(),
        std::numeric_limits<int>::max(),
        ChannelValue(std::numeric_limits<long long>::min()),
        ChannelValue(std::numeric_limits<long long>::max()),
        nan,
        -inf,
        std::numeric_limits<double>::denorm_min(),
        QStringLiteral("\ufeffkept byte order mark"),
        QString::fromUtf8(withNul, sizeof(withNul) - 1),
        QByteArray("\0\0\x80", 3),
        ChannelMap{{1, "int key"}, {ChannelList{1, 2}, "list key"}, {nan, "nan key"}, {ChannelValue(), "null key"}},
        ChannelList{ChannelMap{{"kind", "windows"}, {"value", QByteArray("\x01")}}, ChannelList{}, ChannelMap{}},
        nested(kMaxNestingDepth),
    };
    for (const auto &value : values) {
        const QByteArray bytes = encodeValue(value);
        // Only the first 64 bytes go into the trace, which keeps the deeply nested value from
        // flooding the output.
        SCOPED_TRACE(show(bytes.left(64)));
        EXPECT_EQ(decodeValue(bytes), value);
    }
    // Widths are part of the value.
    EXPECT_NE(ChannelValue(1), ChannelValue(1LL));
    EXPECT_EQ(ChannelValue(1).integer(), ChannelValue(1LL).integer());
}

TEST(MessageCodec, BadInputIsRefusedWithAnError)
{
    struct Bad {
        const char *name;
        QByteArray bytes;
    };
    // Each row breaks one rule. The oversized counts must be refused although hardly any bytes
    // follow them, and the duplicate key row holds null twice, once with false and once with true.
    // The row one level too deep puts a list header in front of an encoded value of the greatest
    // depth, because encodeValue itself refuses to go deeper.
    const Bad cases[] = {
        {"empty", QByteArray()},
        {"truncated int32", hex("03 01 00")},
        {"truncated real", hex("05 00 00 00")},
        {"truncated size", hex("06 01 00")},
        {"text longer than the message", hex("06 05 00 00 00 61")},
        {"size above the limit", hex("07 ff ff ff ff")},
        {"list count no message could hold", hex("08 ff ff ff 7f 00")},
        {"map count no message could hold", hex("09 00 00 00 40 00 00")},
        {"map missing its value", hex("09 01 00 00 00 00")},
        {"unknown tag", hex("0a")},
        {"trailing bytes", hex("00 00")},
        {"overlong UTF-8", hex("06 02 00 00 00 c0 80")},
        {"UTF-8 surrogate", hex("06 03 00 00 00 ed a0 80")},
        {"UTF-8 above U+10FFFF", hex("06 04 00 00 00 f4 90 80 80")},
        {"UTF-8 cut short", hex("06 02 00 00 00 e2 82")},
        {"duplicate map key", hex("09 02 00 00 00 00 01 00 02")},
        {"nested one level too deep", encodeValue(nested(kMaxNestingDepth)).prepend(hex("08 01 00 00 00"))},
        {"nested far too deep", hex("08 01 00 00 00").repeated(100000) + hex("00")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decodeValue(c.bytes), CodecError);
    }

    try {
        // The list tag and its four count bytes fill offsets 0 to 4 and the null sits at 5, so the
        // unknown tag is at 6. The error has to name that byte, not the start of the list.
        decodeValue(hex("08 02 00 00 00 00 0a"));
        FAIL() << "unknown tag accepted";
    } catch (const CodecError &e) {
        EXPECT_EQ(e.offset(), 6);
    }
}

TEST(MessageCodec, BadCallsAndRepliesAreRefused)
{
    EXPECT_THROW(decodeMethodCall(hex("00 00")), CodecError); // name not text
    EXPECT_THROW(decodeMethodCall(hex("06 01 00 00 00 61")), CodecError); // no arguments
    EXPECT_THROW(decodeMethodCall(hex("06 01 00 00 00 61 00 00")), CodecError); // trailing
    EXPECT_THROW(decodeEnvelope(hex("02 00")), CodecError); // unknown envelope
    EXPECT_THROW(decodeEnvelope(hex("00")), CodecError); // success without value
    EXPECT_THROW(decodeEnvelope(hex("00 00 00")), CodecError); // trailing
    EXPECT_THROW(decodeEnvelope(hex("01 03 00 00 00 00 00 00")), CodecError); // code not text
    EXPECT_THROW(decodeEnvelope(hex("01 06 00 00 00 00 02 00")), CodecError); // message not text/null
}

TEST(MessageCodec, EveryCutOfAValidMessageIsRefused)
{
    const QByteArray full = encodeMethodCall(
        {QStringLiteral("drop"),
         ChannelList{QStringLiteral("/v/\u00e9t\u00e9.mkv"), ChannelMap{{"n", 3LL}, {"r", 0.25}}, QByteArray("xy")}});
    // Starts with the empty message and stops one byte short of the whole. No prefix may pass as a
    // shorter valid call.
    for (qsizetype n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(decodeMethodCall(full.left(n)), CodecError);
    }
    EXPECT_NO_THROW(decodeMethodCall(full));
}

TEST(MessageCodec, RandomBytesNeverCrashTheDecoder)
{
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    const QByteArray seed = encodeValue(ChannelList{ChannelMap{{"a", ChannelList{1, 2.5, "x"}}}, QByteArray("q")});
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes = seed;
        // Between 1 and 4 bytes are overwritten per round. A round may hit one position twice or
        // write the value already there, so some messages stay unchanged.
        const int flips = 1 + int(random() % 4);
        for (int f = 0; f < flips; ++f)
            bytes[qsizetype(random() % quint32(bytes.size()))] = char(random() % 256);
        try {
            const ChannelValue v = decodeValue(bytes);
            // Values are compared, not bytes, because encoding writes map keys in ascending order
            // whatever order they arrived in.
            EXPECT_EQ(decodeValue(encodeValue(v)), v);
            ++decoded;
        } catch (const CodecError &) {}
    }
    // If nothing had decoded, the round-trip check above would have passed without running once.
    EXPECT_GT(decoded, 0);
}

TEST(MessageCodec, EncodingRefusesWhatTheOtherSideWouldRefuse)
{
    EXPECT_NO_THROW(encodeValue(nested(kMaxNestingDepth)));
    // The encoder stops at the same depth as the decoder, so a sender learns of the problem before
    // the message leaves.
    EXPECT_THROW(encodeValue(nested(kMaxNestingDepth + 1)), CodecError);
}

TEST(MessageCodec, StrictUtf8)
{
    struct Case {
        QByteArray bytes;
        bool ok;
    };
    // Many rows sit on a boundary. ed 9f bf is U+D7FF, the last code point before the surrogates,
    // and f4 8f bf bf is U+10FFFF, the highest allowed. c1 bf, e0 9f bf and f0 8f bf bf spell
    // U+007F, U+07FF and U+FFFF with one byte too many.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xef\xbb\xbf", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xed\x9f\xbf", true},
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},
        {"\xc3", false},
        {"\xe2\x28\xa1", false},
        {"\xff", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(show(c.bytes));
        EXPECT_EQ(isWellFormedUtf8(c.bytes), c.ok);
    }
}

TEST(ChannelValue, HelpersReadTheCommonShapes)
{
    const ChannelValue map = ChannelMap{{"kind", "windows"}, {"n", 2}};
    ASSERT_NE(map.find(QStringLiteral("kind")), nullptr);
    EXPECT_EQ(*map.find(QStringLiteral("kind")), ChannelValue("windows"));
    EXPECT_EQ(map.find(QStringLiteral("absent")), nullptr);
    // Looking up a key in something that isn't a map gives null, just like an absent key, so
    // callers needn't test the type first.
    EXPECT_EQ(ChannelValue("x").find(QStringLiteral("kind")), nullptr);

    EXPECT_EQ(ChannelValue(QStringList{"a", ""}).textList(), (QStringList{"a", ""}));
    // A single item that isn't text spoils the whole list. The result is nullopt, not a list with
    // that item left out.
    EXPECT_EQ(ChannelValue(ChannelList{"a", 1}).textList(), std::nullopt);
    EXPECT_EQ(ChannelValue("a").textList(), std::nullopt);
}

} // namespace
} // namespace vx
