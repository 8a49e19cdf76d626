// The JSON facade and the wire number formatting.
#include "base/change_notifier.h"
#include "base/json.h"
#include "base/json_object.h"
#include "base/number_format.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace vx;

TEST(Json, KeepsIntegersAndRealsApart)
{
    // The value of big is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, so
    // jsonInteger has to refuse it rather than wrap it to -1.
    const Json value = parseJson(R"({"i": 5, "r": 5.0, "big": 18446744073709551615, "neg": -3, "s": "x"})");
    EXPECT_TRUE(isJsonInteger(value["i"]));
    EXPECT_TRUE(isJsonReal(value["r"]));
    EXPECT_EQ(jsonInteger(value, "i"), 5);
    EXPECT_EQ(jsonInteger(value, "r"), std::nullopt) << "5.0 is a real, not an integer";
    EXPECT_EQ(jsonNumber(value, "r"), 5.0);
    EXPECT_EQ(jsonNumber(value, "i"), 5.0);
    EXPECT_EQ(jsonInteger(value, "big"), std::nullopt) << "beyond 64 signed bits";
    EXPECT_EQ(jsonInteger(value, "neg"), -3);
    EXPECT_EQ(jsonString(value, "s"), QStringLiteral("x"));
    EXPECT_EQ(jsonString(value, "i"), std::nullopt);
    EXPECT_EQ(jsonString(value, "missing"), std::nullopt);
    EXPECT_EQ(jsonString(parseJson("[1]"), "s"), std::nullopt) << "not an object";
    EXPECT_EQ(toJsonBytes(value["r"]), "5.0");
    EXPECT_EQ(toJsonBytes(value["i"]), "5");
}

TEST(Json, RefusesWhatIsNotOneWellFormedValue)
{
    // The last text is well formed and fails by depth alone: 300 nested arrays are too many, while
    // the 200 tried after the loop pass, so the limit lies from 200 to 299.
    const QByteArray cases[] = {
        "",
        "{",
        "{} {}",
        "{\"a\": 1,}",
        "\"\xff\"", // broken UTF-8 inside a string
        "\"\xc3\"", // truncated sequence
        "\xc3\xa9", // non-ASCII outside a string
        "// comment\n{}",
        "[1e400]", // beyond any double
        QByteArray(300, '[') + QByteArray(300, ']'),
    };
    for (const QByteArray &text : cases) {
        EXPECT_THROW(parseJson(text), JsonParseError) << text.left(40).toStdString();
        EXPECT_EQ(tryParseJson(text), std::nullopt);
    }
    EXPECT_NO_THROW(parseJson(QByteArray(200, '[') + QByteArray(200, ']')));
    EXPECT_EQ(jsonString(parseJson("{\"t\": \"caf\xc3\xa9\"}"), "t"), QStringLiteral("caf\u00e9"));
}

TEST(Json, OrderedParseKeepsMemberOrder)
{
    // z before a tells the two kinds of value apart: a plain Json sorts its members by name and
    // would write a first.
    const OrderedJson value = parseOrderedJson(R"({"z": 1, "a": 2})");
    EXPECT_EQ(toJsonBytes(value), R"({"z":1,"a":2})");
}

// The nesting limit counts containers, whatever mix of arrays and objects.
TEST(Json, NestingStopsAtTheLimitForBothKindsOfContainer)
{
    // [{"k":[{"k":...1...}]}]
    auto nested = [](int depth) {
        // Even levels open an array and odd ones an object; closing runs from the innermost level
        // outwards so that each bracket meets its partner. A depth of 3 gives [{"k":[1]}], which
        // is three containers, since the number inside adds no level.
        QByteArray text;
        for (int i = 0; i < depth; ++i)
            text += i % 2 ? "{\"k\":" : "[";
        text += "1";
        for (int i = depth - 1; i >= 0; --i)
            text += i % 2 ? "}" : "]";
        return text;
    };
    EXPECT_NO_THROW(parseJson(nested(kJsonMaxDepth)));
    EXPECT_NO_THROW(parseOrderedJson(nested(kJsonMaxDepth)));
    EXPECT_THROW(parseJson(nested(kJsonMaxDepth + 1)), JsonParseError);
    EXPECT_THROW(parseOrderedJson(nested(kJsonMaxDepth + 1)), JsonParseError);
}

// A repeated member name keeps its first place and takes the last value, in both kinds of value;
// a large object keeps every member in order.
TEST(Json, RepeatedNamesAndLargeObjects)
{
    EXPECT_EQ(toJsonBytes(parseOrderedJson(R"({"a":1,"b":2,"a":{"x":[3]},"c":4})")), R"({"a":{"x":[3]},"b":2,"c":4})");
    EXPECT_EQ(toJsonBytes(parseJson(R"({"b":2,"a":1,"a":3})")), R"({"a":3,"b":2})");

    QByteArray text = "{";
    // Names count down while values count up, so the first member is "4999":0 and the last is
    // "0":4999. Sorting by name would put "0" first, so the check on the first key fails if the
    // order is lost.
    for (int i = 0; i < 5000; ++i)
        text += (i ? ",\"" : "\"") + QByteArray::number(4999 - i) + "\":" + QByteArray::number(i);
    text += "}";
    const OrderedJson ordered = parseOrderedJson(text);
    ASSERT_EQ(ordered.size(), 5000u);
    EXPECT_EQ(ordered.begin().key(), "4999");
    EXPECT_EQ(ordered.at("0"), 4999);
    EXPECT_EQ(parseJson(text).at("0"), 4999);
    EXPECT_EQ(parseOrderedJson(R"([1, 2.0, "x", null, true, {}, []])").dump(), R"([1,2.0,"x",null,true,{},[]])");

    // Past a few members the repeat is found by hash; members whose values are objects and
    // arrays, built while the object grows, come out whole and in place.
    QByteArray wide = "{";
    for (int i = 0; i < 3000; ++i)
        wide += (i ? ",\"m" : "\"m") + QByteArray::number(i) + "\":{\"v\":[" + QByteArray::number(i) + "]}";
    // After the 3000 members come a repeat of m7 and the new name tail, so 3002 are written and
    // 3001 remain. m7 stays at index 7, behind m0 to m6, with its object replaced by the text.
    wide += ",\"m7\":\"last\",\"tail\":{\"a\":{}}}";
    const OrderedJson merged = parseOrderedJson(wide);
    ASSERT_EQ(merged.size(), 3001u);
    EXPECT_EQ(merged.at("m7"), "last");
    EXPECT_EQ(std::next(merged.begin(), 7).key(), "m7");
    EXPECT_EQ(merged.at("m2999").dump(), R"({"v":[2999]})");
    EXPECT_EQ(std::prev(merged.end()).key(), "tail");
    EXPECT_EQ(toJsonBytes(parseOrderedJson(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"b":0})")),
              R"({"a":1,"b":0,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})");
}

// The one-pass builder writes the same bytes as setting the members one by one, repeats
// included (first place, last value), so files written either way are the same files.
TEST(Json, OrderedObjectMatchesMemberByMemberAssignment)
{
    // The third list comes to {"a":[3],"b":true,"c":null}, and the last to {"nested":{}}, because
    // a repeat replaces the whole value and does not merge the two objects. The empty text is a
    // valid name and repeats like any other.
    std::vector<OrderedMembers> cases{
        {},
        {{"b", 1}, {"a", 2.5}, {"c", "x"}},
        {{"a", 1}, {"b", 2}, {"a", OrderedJson::array({3})}, {"c", nullptr}, {"b", true}},
        {{"\xC3\xA9t\xC3\xA9", 1}, {"\xE6\x97\xA5", 2}, {"", 3}, {"", 4}},
        {{"nested", OrderedJson::parse(R"({"z":1,"a":{"y":[]}})")}, {"nested", OrderedJson::object()}},
    };
    OrderedMembers wide;
    // 7919 and 2000 share no factor, so the first 2000 rounds give each name from m0 to m1999
    // once, in scattered order, and the last 1000 repeat names from 2000 rounds before. m1919
    // comes at i = 1 and again at i = 2001, so it keeps second place and ends with the value 2001.
    for (int i = 0; i < 3000; ++i)
        wide.emplace_back("m" + std::to_string((i * 7919) % 2000), i);
    cases.push_back(wide);
    for (const OrderedMembers &members : cases) {
        OrderedJson expected = OrderedJson::object();
        for (const auto &[name, value] : members)
            expected[name] = value;
        const OrderedJson built = orderedObject(members);
        EXPECT_EQ(built.dump(), expected.dump());
        EXPECT_TRUE(built.is_object());
    }
}

TEST(NumberFormat, ShortestRoundTripText)
{
    struct Case {
        double value;
        const char *text;
    };
    // The rows sit on both sides of each change of notation: plain digits at about 1.2e20 and an
    // exponent at 1e21, plain again at 0.000001 and an exponent at 1e-7. Negative zero loses its
    // sign, and 0.1 + 0.2 needs 17 digits to read back as itself.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {30, "30"},
        {-2, "-2"},
        {30.5, "30.5"},
        {1799.872, "1799.872"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e15, "1000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {1.5e22, "1.5e+22"},
        {0.000001, "0.000001"},
        {0.0000015, "0.0000015"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatNumber(c.value), QString::fromLatin1(c.text)) << c.text;
        // NaN equals nothing, itself included, so the comparison would fail for it even after a
        // perfect round trip. Negative zero passes, since 0 and -0.0 compare equal.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(formatNumber(c.value).toDouble(), c.value) << c.text << " must read back unchanged";
        }
    }
}

TEST(ValueNotifier, NotifiesOnlyWhenTheValueChanges)
{
    // Three calls give two signals: the repeated 3 is silent, and going back to no value counts as
    // a change.
    ValueNotifier<std::optional<int>> holder;
    int notified = 0;
    QObject::connect(&holder, &ChangeNotifier::changed, [&] { ++notified; });
    EXPECT_TRUE(holder.setValue(3));
    EXPECT_FALSE(holder.setValue(3));
    EXPECT_TRUE(holder.setValue(std::nullopt));
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(holder.value(), std::nullopt);
}
