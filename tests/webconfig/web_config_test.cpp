/*
 * Feeds small JSON texts and addresses to the web configuration helpers and compares what comes
 * back. Many results are compared as compact bytes, so member order is checked along with content.
 * Most input is parsed by two small helpers, one for plain documents and one for optional slices.
 * The cases follow a document's path: the integer and size rules, the request address, the
 * envelope, then the steps that merge separately delivered parts into it. Each test builds its own
 * input, so they can run in any order.
 */
#include "src/webconfig/web_config.h"

#include "src/webconfig/json_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;

namespace {

// Malformed text throws here, so a typo in a case shows up as an exception and not as a wrong
// comparison.
OrderedJson doc(const char *text)
{
    return OrderedJson::parse(text);
}

// Wraps the value for parameters where an empty optional means that the part was not delivered.
std::optional<OrderedJson> opt(const char *text)
{
    return OrderedJson::parse(text);
}

} // namespace

TEST(JsonRules, OneIntegerRuleForEveryParser)
{
    // Both ends of the range 1 to 2147483647 are accepted. 1.0 and 1e0 equal 1 but parse as
    // floating point, so they are refused. The last number is the largest unsigned 64-bit value,
    // which would turn into -1 if it were read as signed.
    struct Case {
        const char *json;
        bool accepted;
    } cases[] = {
        {"1", true},      {"2147483647", true}, {"2147483648", false},
        {"0", false},     {"1.0", false},       {"1e0", false},
        {"\"1\"", false}, {"true", false},      {"18446744073709551615", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(integerIn(doc(c.json), 1, 2147483647).has_value(), c.accepted) << c.json;
}

TEST(JsonRules, SizeIsTheCompactUtf8Dump)
{
    EXPECT_EQ(jsonByteSize(doc(R"({ "a" : [ 1, 2 ] })")), 11); // {"a":[1,2]}
    EXPECT_EQ(jsonByteSize(doc(R"({"t":"é"})")), 10); // two bytes for é
}

TEST(WebConfigUri, SchemaPartsAreReplacedOthersKept)
{
    // The new schema part goes to the end even when the old one came first. Names are compared
    // after percent-decoding, so sch%65ma counts as schema, and so does a bare schema without a
    // value. An empty query gains no leading "&".
    struct Case {
        const char *src;
        const char *schema;
        const char *expected;
    } cases[] = {
        {"https://svc.example/downloads/client-config.json", "16",
         "https://svc.example/downloads/client-config.json?schema=16"},
        {"https://svc.example/c.json?schema=3&v=2", "89", "https://svc.example/c.json?v=2&schema=89"},
        {"https://svc.example/c.json?v=2&sch%65ma=3&schema", "25", "https://svc.example/c.json?v=2&schema=25"},
        // A part whose name does not decode is kept as it was.
        {"https://svc.example/c.json?%E0%A4=1&v", "51", "https://svc.example/c.json?%E0%A4=1&v&schema=51"},
        {"https://svc.example/c.json?", "78", "https://svc.example/c.json?schema=78"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            webConfigUri(QUrl(QString::fromLatin1(c.src)), QString::fromLatin1(c.schema)).toString(QUrl::FullyEncoded),
            QString::fromLatin1(c.expected))
            << c.src;
    }
    // Without a second argument the schema is 16.
    EXPECT_EQ(webConfigUri(QUrl("https://svc.example/c.json")).query(), "schema=16");
}

TEST(WebConfigEnvelope, VersionDecidesWholeDocument)
{
    for (const char *version : {"0", "1.0", "2147483648", "\"3\"", "null"}) {
        // The version is pasted in as raw JSON, so the quoted 3 becomes a string and null a real
        // null. The valid runtime beside it must not survive a bad version.
        const OrderedJson d = doc((std::string(R"({"configVersion":)") + version + R"(,"runtime":{}})").c_str());
        EXPECT_EQ(webConfigEnvelope(d), OrderedJson::object()) << version;
    }
    EXPECT_EQ(webConfigEnvelope(doc("[]")), OrderedJson::object());
}

TEST(WebConfigEnvelope, KeepsItsMembersInOrderNullsIncluded)
{
    // The unknown member x is dropped, and the output follows the envelope's own order, not the
    // order of the input.
    const OrderedJson d = doc(R"({"runtime":{"app":{}},"x":1,"webCaptions":null,"configVersion":7,"webSites":[]})");
    EXPECT_EQ(toJsonBytes(webConfigEnvelope(d)),
              QByteArray(R"({"configVersion":7,"webSites":[],"webCaptions":null,"runtime":{"app":{}}})"));
}

TEST(WebConfigEnvelope, TooLargeGivesEmpty)
{
    OrderedJson d = doc(R"({"configVersion":1,"webSites":""})");
    // Each added letter is one byte in the dump, so the text length sets the envelope size
    // exactly. With an empty text the envelope is 33 bytes, and a text of the maximum minus 33
    // lands on the limit, which is still accepted. One letter more empties the result.
    const auto fill = [&](size_t textBytes) { d["webSites"] = std::string(textBytes, 'a'); };
    fill(0);
    const int64_t overhead = jsonByteSize(webConfigEnvelope(d));
    fill(size_t(kWebConfigMaxBytes - overhead));
    EXPECT_EQ(jsonByteSize(webConfigEnvelope(d)), kWebConfigMaxBytes);
    fill(size_t(kWebConfigMaxBytes - overhead + 1));
    EXPECT_EQ(webConfigEnvelope(d), OrderedJson::object());
}

TEST(WithWebBuiltins, DeliveredBuiltinsAlwaysReplaceTheMainDocuments)
{
    // The rebuilt webGeneric moves behind runtime. Its old builtins go even when none were
    // delivered, while k stays. Builtins that are not an object are ignored, and a webGeneric left
    // with no members disappears. An empty configuration stays empty whatever is delivered.
    const OrderedJson config = doc(R"({"configVersion":1,"webGeneric":{"builtins":{"old":1},"k":2},"runtime":{}})");
    EXPECT_EQ(toJsonBytes(withWebBuiltins(config, opt(R"({"new":1})"))),
              QByteArray(R"({"configVersion":1,"runtime":{},"webGeneric":{"k":2,"builtins":{"new":1}}})"));
    EXPECT_EQ(toJsonBytes(withWebBuiltins(config, std::nullopt)),
              QByteArray(R"({"configVersion":1,"runtime":{},"webGeneric":{"k":2}})"));
    EXPECT_EQ(toJsonBytes(withWebBuiltins(doc(R"({"configVersion":1,"webGeneric":{"builtins":1}})"), opt("[1]"))),
              QByteArray(R"({"configVersion":1})"));
    EXPECT_EQ(withWebBuiltins(OrderedJson::object(), opt("{}")), OrderedJson::object());
}

TEST(WithLateRuntime, LateNamesComeOnlyFromTheLateSlice)
{
    // The slices are told apart by position: the first fills identityFallbackMs, the second holds
    // several app members, the third fills prepStallMs and the fourth holds source members. tickMs
    // is not a late name, so the main document's value stays.
    const OrderedJson main = doc(R"({"configVersion":1,"runtime":{"app":{"tickMs":250,"prepStallMs":9000}}})");
    // Never delivered: the main document's late value is dropped.
    EXPECT_EQ(toJsonBytes(withLateRuntime(main, {}, {}, {}, {})),
              QByteArray(R"({"configVersion":1,"runtime":{"app":{"tickMs":250}}})"));
    EXPECT_EQ(toJsonBytes(withLateRuntime(main, {}, {}, opt("45000"), {})),
              QByteArray(R"({"configVersion":1,"runtime":{"app":{"tickMs":250,"prepStallMs":45000}}})"));
    // A text where a number belongs is dropped.
    EXPECT_EQ(toJsonBytes(withLateRuntime(main, {}, opt(R"({"gatewayBlockKiB":"big","refusalPauseMs":1.5})"), {}, {})),
              QByteArray(R"({"configVersion":1,"runtime":{"app":{"tickMs":250,"refusalPauseMs":1.5}}})"));
}

TEST(WithLateRuntime, GroupsAppearOnlyWhenNeeded)
{
    // Zero is a delivered value, not a missing one, so it creates the source group. No empty app
    // group appears beside it.
    EXPECT_EQ(toJsonBytes(withLateRuntime(doc(R"({"configVersion":1})"), {}, {}, {}, opt(R"({"fragmentJumpMs":0})"))),
              QByteArray(R"({"configVersion":1,"runtime":{"source":{"fragmentJumpMs":0}}})"));
    EXPECT_EQ(toJsonBytes(withLateRuntime(doc(R"({"configVersion":1})"), {}, {}, {}, {})),
              QByteArray(R"({"configVersion":1})"));
    // Nothing is merged into a runtime or group that is not an object.
    for (const char *text : {R"({"configVersion":1,"runtime":[1]})", R"({"configVersion":1,"runtime":{"app":3}})",
                             R"({"configVersion":1,"runtime":{"source":"x"}})"}) {
        // Both values passed here belong to app, yet a source of the wrong type is enough to leave
        // the whole document unchanged.
        EXPECT_EQ(withLateRuntime(doc(text), opt("1"), {}, opt("2"), {}), doc(text)) << text;
    }
    // Other runtime groups keep their place ahead of the merged ones.
    EXPECT_EQ(
        toJsonBytes(withLateRuntime(doc(R"({"configVersion":1,"runtime":{"source":{"a":1},"session":{"b":2}}})"),
                                    opt("7"), {}, {}, {})),
        QByteArray(
            R"({"configVersion":1,"runtime":{"session":{"b":2},"app":{"identityFallbackMs":7},"source":{"a":1}}})"));
}

TEST(MseWorkerSites, InvalidListsAreLeftOutOneByOne)
{
    // Seventeen entries are too many, and the whole list is dropped, not cut short. The valid
    // blobWorkerSites beside it is kept.
    OrderedJson seventeen = OrderedJson::array();
    for (int i = 0; i < 17; ++i)
        seventeen.push_back("w" + std::to_string(i) + ".example");
    OrderedJson capture = doc(R"({"blobWorkerSites":["b.example"]})");
    capture["workerSites"] = seventeen;
    EXPECT_EQ(toJsonBytes(mseWorkerSitesOf(capture)), QByteArray(R"({"blobWorkerSites":["b.example"]})"));
    // One empty host spoils its whole list, whereas a list with no entries is valid and kept.
    EXPECT_EQ(toJsonBytes(mseWorkerSitesOf(doc(R"({"workerSites":["a.example",""],"blobWorkerSites":[]})"))),
              QByteArray(R"({"blobWorkerSites":[]})"));
    EXPECT_EQ(mseWorkerSitesOf(doc("[]")), OrderedJson::object());

    const OrderedJson sites = doc(R"({"workerSites":["a.example"]})");
    // An existing list is replaced where it stands, ahead of k. A null target becomes an object,
    // an array is returned as it was, and empty sites change nothing.
    EXPECT_EQ(toJsonBytes(withMseWorkerSites(doc(R"({"workerSites":["old.example"],"k":1})"), sites)),
              QByteArray(R"({"workerSites":["a.example"],"k":1})"));
    EXPECT_EQ(toJsonBytes(withMseWorkerSites(OrderedJson(), sites)), QByteArray(R"({"workerSites":["a.example"]})"));
    EXPECT_EQ(withMseWorkerSites(doc("[1]"), sites), doc("[1]"));
    EXPECT_EQ(withMseWorkerSites(doc(R"({"k":1})"), OrderedJson::object()), doc(R"({"k":1})"));
}

TEST(MetadataTrackSites, ValidDistinctHostsUpTo512)
{
    OrderedJson list = OrderedJson::array();
    // Of these six entries two survive. The uppercase host, the host without a dot and the bare
    // string are refused. The first a.example is kept without its non-boolean flag, and the second
    // is a duplicate, so its valid flag is not taken over.
    list.push_back(doc(R"({"host":"Upper.example","metadataTracks":true})"));
    list.push_back(doc(R"({"host":"a.example","metadataTracks":1})"));
    list.push_back(doc(R"({"host":"a.example","metadataTracks":true})"));
    list.push_back(doc(R"({"host":"*.b.example","metadataTracks":true})"));
    list.push_back(doc(R"({"host":"nodot"})"));
    list.push_back(doc(R"("c.example")"));
    for (int i = 0; i < 600; ++i)
        list.push_back(OrderedJson{{"host", "h" + std::to_string(i) + ".example"}});
    const std::optional<OrderedJson> sites = metadataTrackSitesOf(list);
    ASSERT_TRUE(sites);
    ASSERT_EQ(sites->size(), 512u);
    EXPECT_EQ(toJsonBytes((*sites)[0]), QByteArray(R"({"host":"a.example"})"));
    EXPECT_EQ(toJsonBytes((*sites)[1]), QByteArray(R"({"host":"*.b.example","metadataTracks":true})"));
    // Two earlier entries leave 510 places for h0 to h509, so the last index, 511, holds h509.
    EXPECT_EQ((*sites)[511]["host"], "h509.example");
    // Input that is not an array gives no value at all, which differs from an empty list.
    EXPECT_FALSE(metadataTrackSitesOf(doc("{}")));
}

TEST(SiteHost, Pattern)
{
    // A wildcard needs two labels after it, and the last label may not start with a digit. The
    // trailing newline case matters because "$" in a regular expression can match just before one.
    struct Case {
        const char *host;
        bool valid;
    } cases[] = {{"a.example", true},   {"*.a.example", true},  {"a.b-c.example", true},
                 {"example", false},    {"A.example", false},   {"a.1com", false},
                 {"-a.example", false}, {"a.example\n", false}, {"*.example", false}};
    for (const Case &c : cases)
        EXPECT_EQ(isSiteHost(QString::fromLatin1(c.host)), c.valid) << c.host;
    // Each label is within the 63 characters DNS allows, but the whole name has 259, above its
    // limit of 253.
    EXPECT_FALSE(isSiteHost(QString(62, 'a') + "." + QString(62, 'b') + "." + QString(62, 'c') + "." + QString(62, 'd')
                            + ".example"));
}
