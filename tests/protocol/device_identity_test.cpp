// Device identity: the host answer's validation and digest, the installation id, the failure
// codes of a load, and the header's exact bytes.
#include "protocol/device_identity.h"

#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;

// A key listed twice would keep its last value, because insert replaces an earlier entry.
QVariantMap answer(std::initializer_list<std::pair<const char *, QVariant>> members)
{
    QVariantMap map;
    for (const auto &[key, value] : members)
        map.insert(QString::fromLatin1(key), value);
    return map;
}

// The valid answer that the tests start from. Its value is in upper case on purpose, so a digest
// over "abcd" shows that the value is lower-cased before hashing.
const QVariantMap kRegistry = answer({{"kind", u"windows"_qs},
                                      {"scope", u"windows-unpackaged"_qs},
                                      {"source", u"registry"_qs},
                                      {"publisher", u""_qs},
                                      {"value", u"ABCD"_qs}});

// Takes the map by value, so the shared kRegistry is never changed and calls can be nested to
// replace two members.
QVariantMap with(QVariantMap map, const char *key, QVariant value)
{
    map.insert(QString::fromLatin1(key), std::move(value));
    return map;
}

TEST(ScopedDeviceIdentity, DigestOfTheCompactArray)
{
    const auto entry = scopedDeviceIdentity(kRegistry);
    ASSERT_TRUE(entry);
    // The digest covers exactly these bytes: a JSON array without spaces, holding the number 1,
    // kind, scope, publisher and the lower-cased value. An empty publisher keeps its place as "",
    // and source takes no part. Any change in order or spacing would change the id.
    const QByteArray expected
        = QCryptographicHash::hash(R"([1,"windows","windows-unpackaged","","abcd"])", QCryptographicHash::Sha256)
              .toHex();
    EXPECT_EQ(entry->id, QString::fromLatin1(expected));
    EXPECT_EQ(entry->kind, u"windows"_qs);
    EXPECT_EQ(entry->source, u"registry"_qs);
    // Member order is checked too, since the text is compared byte for byte. The raw string stops
    // right after the opening quote of the id, and the last piece closes that quote and the
    // object.
    EXPECT_EQ(entry->toJson(),
              R"({"kind":"windows","scope":"windows-unpackaged","source":"registry","id":")" + expected + "\"}");

    // With the publisher scope the publisher fills the fourth place of the array, so the same
    // value gives another id.
    const auto published = scopedDeviceIdentity(
        with(with(kRegistry, "scope", u"windows-publisher"_qs), "publisher", u"8wekyb3d8bbwe"_qs));
    ASSERT_TRUE(published);
    EXPECT_EQ(
        published->id,
        QString::fromLatin1(QCryptographicHash::hash(R"([1,"windows","windows-publisher","8wekyb3d8bbwe","abcd"])",
                                                     QCryptographicHash::Sha256)
                                .toHex()));
}

TEST(ScopedDeviceIdentity, RefusesAnswersOfAnotherShape)
{
    // All but the last entry are the accepted answer with one or two members replaced, so each
    // refusal comes from the replaced members. The entries with two changes are the accepted
    // publisher answer of the test above, but with a publisher that is malformed.
    const QVariantMap refused[] = {
        with(kRegistry, "value", u"abc"_qs), // odd length
        with(kRegistry, "value", u"abzz"_qs), // not hex
        with(kRegistry, "value", u""_qs),
        with(kRegistry, "value", QVariant(1234)), // not text
        with(kRegistry, "source", u"bios"_qs),
        with(kRegistry, "kind", u"linux"_qs),
        with(kRegistry, "scope", u"windows-publisher"_qs), // publisher scope without publisher
        with(kRegistry, "publisher", u"abc"_qs), // unpackaged with a publisher
        with(with(kRegistry, "scope", u"windows-publisher"_qs), "publisher", u"ABC"_qs),
        with(with(kRegistry, "scope", u"windows-publisher"_qs), "publisher", u"abc\n"_qs), // a final line break
        with(kRegistry, "value", u"abc\n"_qs), // even length only with the line break
        with(kRegistry, "publisher", QVariant(false)),
        answer({{"availability", u"unsupported"_qs}}),
    };
    for (const QVariantMap &map : refused)
        EXPECT_FALSE(scopedDeviceIdentity(map)) << QVariant(map).toString().toStdString();
    EXPECT_FALSE(scopedDeviceIdentity(std::nullopt));
    // Both lengths around the limit are even and pure hex: 256 digits pass and 258 do not, so only
    // the length can be what refuses the longer one.
    EXPECT_TRUE(scopedDeviceIdentity(with(kRegistry, "value", QString(256, u'a'))));
    EXPECT_TRUE(isInstallationId(QString(32, u'a')));
    EXPECT_FALSE(isInstallationId(QString(32, u'a') + u'\n')) << "the whole text, no final line break";
    EXPECT_FALSE(scopedDeviceIdentity(with(kRegistry, "value", QString(258, u'a'))));
}

// Scripted steps: each is a value, a failure, or a wait that never ends.
struct Script {
    // For the read, write and resolve steps: value returns the scripted result, fail throws, and
    // hang runs into the loader's step time-out.
    enum class Step { value, fail, hang };
    // The case table fills these members by position, so their order must stay read, stored,
    // write, writeResult, resolve, native, randomFails.
    Step read = Step::value;
    // Empty means that nothing was stored yet, which is not a failure of the read.
    std::optional<QString> stored;
    Step write = Step::value;
    // Used only when write is Step::value; false stands for a store that answers but did not keep
    // the id.
    bool writeResult = true;
    Step resolve = Step::value;
    // Empty is an answer of its own, a host that returned null, and differs from a resolve that
    // throws.
    std::optional<QVariantMap> native;
    bool randomFails = false;
};

struct Outcome {
    ClientDeviceIdentity identity;
    // Ids handed to the write callback, including those whose write then failed or hung.
    QStringList written;
    int resolves = 0;
};

// A wait that outlasts every step time-out of these tests.
QCoro::Task<void> never()
{
    co_await QCoro::sleepFor(std::chrono::seconds(30));
}

// Runs one loader over scripted callbacks, given in the order read, write, resolve, random bytes,
// with 100 ms for a step. It loads twice and checks that the second load repeats the first result
// without asking the host again.
Outcome loadWith(const Script &script)
{
    // Shared by pointer because the loader holds the callbacks: whichever copy runs, it records
    // into this one object.
    auto out = std::make_shared<Outcome>();
    DeviceIdentityLoader loader(
        [script]() -> QCoro::Task<std::optional<QString>> {
            if (script.read == Script::Step::fail)
                throw std::runtime_error("read");
            if (script.read == Script::Step::hang)
                co_await never();
            co_return script.stored;
        },
        [script, out](QString id) -> QCoro::Task<bool> {
            // Recorded before the scripted failure or wait, so an attempt is seen whatever becomes
            // of it.
            out->written.append(id);
            if (script.write == Script::Step::fail)
                throw std::runtime_error("write");
            if (script.write == Script::Step::hang)
                co_await never();
            co_return script.writeResult;
        },
        [script, out]() -> QCoro::Task<std::optional<QVariantMap>> {
            // Counted first for the same reason: a resolve that throws or hangs must still show up
            // as one call.
            ++out->resolves;
            if (script.resolve == Script::Step::fail)
                throw std::runtime_error("channel");
            if (script.resolve == Script::Step::hang)
                co_await never();
            co_return script.native;
        },
        [script](int count) {
            if (script.randomFails)
                throw std::runtime_error("no entropy");
            // Fixed bytes make the new id predictable: 16 bytes of 0x5a written as hex are "5a"
            // sixteen times, the 32 digits of `made` below.
            return QByteArray(count, '\x5a');
        },
        std::chrono::milliseconds(100));
    out->identity = runTask(loader.load());
    const ClientDeviceIdentity again = runTask(loader.load());
    EXPECT_EQ(again.installationId, out->identity.installationId);
    // Exactly one call over both loads also proves that the host is asked even when the
    // installation id could not be read or written, and that a failed resolve is not tried again.
    EXPECT_EQ(out->resolves, 1);
    return *out;
}

// One row of the table: the script, then what the loaded identity must hold.
struct LoadCase {
    const char *name;
    Script script;
    // "available" as soon as one of the two identities exists, so a host identity alone is enough
    // when the installation id is lost.
    const char *availability;
    // Tells about the host identity only, whatever happened to the installation id.
    const char *primaryAvailability;
    // Empty when no step failed. An unsupported host and a null answer give no code, though the
    // null answer still counts as unavailable.
    std::optional<QString> failureCode;
    bool primary;
    std::optional<QString> installationId;
};

TEST(DeviceIdentityLoader, StepsAndTheirFailureCodes)
{
    using Step = Script::Step;
    const QString stored = u"0123456789abcdef0123456789abcdef"_qs;
    // The id that the fixed random bytes lead to, expected wherever a new one is made and its
    // write succeeds.
    const QString made = u"5a"_qs.repeated(16);
    // The two host refusals differ in their effect: unsupported is a normal state without a
    // failure code, while unavailable is reported as native_failed.
    const std::optional<QVariantMap> unsupported = answer({{"availability", u"unsupported"_qs}});
    const std::optional<QVariantMap> unavailable = answer({{"availability", u"unavailable"_qs}});
    // Where both sides fail, the installation side's code is the one kept: with a failed write and
    // a silent host the result is write_failed, not timeout. An id whose write fails, is refused
    // or hangs is left out of the result, so installationId stays empty although an id was made. A
    // stored id in upper case or of 8 digits counts as malformed and is replaced without a failure
    // code.
    const LoadCase cases[] = {
        {"both identities",
         {Step::value, stored, Step::value, true, Step::value, kRegistry},
         "available",
         "available",
         std::nullopt,
         true,
         stored},
        {"upper-case id is replaced",
         {Step::value, stored.toUpper(), Step::value, true, Step::value, kRegistry},
         "available",
         "available",
         std::nullopt,
         true,
         made},
        {"odd host value",
         {Step::value, stored, Step::value, true, Step::value, with(kRegistry, "value", u"abc"_qs)},
         "available",
         "unavailable",
         u"invalid_result"_qs,
         false,
         stored},
        {"unsupported host",
         {Step::value, stored, Step::value, true, Step::value, unsupported},
         "available",
         "unsupported",
         std::nullopt,
         false,
         stored},
        {"unavailable host",
         {Step::value, stored, Step::value, true, Step::value, unavailable},
         "available",
         "unavailable",
         u"native_failed"_qs,
         false,
         stored},
        {"null answer",
         {Step::value, stored, Step::value, true, Step::value, std::nullopt},
         "available",
         "unavailable",
         std::nullopt,
         false,
         stored},
        {"channel fails",
         {Step::value, stored, Step::value, true, Step::fail, std::nullopt},
         "available",
         "unavailable",
         u"native_failed"_qs,
         false,
         stored},
        {"write fails, host silent",
         {Step::value, std::nullopt, Step::fail, true, Step::hang, std::nullopt},
         "unavailable",
         "unavailable",
         u"write_failed"_qs,
         false,
         std::nullopt},
        {"write says no",
         {Step::value, std::nullopt, Step::value, false, Step::value, unsupported},
         "unavailable",
         "unsupported",
         u"write_failed"_qs,
         false,
         std::nullopt},
        {"write hangs",
         {Step::value, std::nullopt, Step::hang, true, Step::value, kRegistry},
         "available",
         "available",
         u"timeout"_qs,
         true,
         std::nullopt},
        {"read fails",
         {Step::fail, std::nullopt, Step::value, true, Step::value, unsupported},
         "unavailable",
         "unsupported",
         u"read_failed"_qs,
         false,
         std::nullopt},
        {"read hangs",
         {Step::hang, std::nullopt, Step::value, true, Step::value, kRegistry},
         "available",
         "available",
         u"timeout"_qs,
         true,
         std::nullopt},
        {"no randomness",
         {Step::value, std::nullopt, Step::value, true, Step::value, unsupported, true},
         "unavailable",
         "unsupported",
         u"random_failed"_qs,
         false,
         std::nullopt},
        {"nothing at all",
         {Step::value, stored.left(8), Step::value, true, Step::value, unsupported},
         "available",
         "unsupported",
         std::nullopt,
         false,
         made},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = loadWith(c.script);
        EXPECT_EQ(out.identity.availability, QString::fromLatin1(c.availability));
        EXPECT_EQ(out.identity.primaryAvailability, QString::fromLatin1(c.primaryAvailability));
        EXPECT_EQ(out.identity.failureCode, c.failureCode);
        EXPECT_EQ(out.identity.primary.has_value(), c.primary);
        EXPECT_EQ(out.identity.installationId, c.installationId);
        // The loader measures real time here, so only the sign can be checked.
        EXPECT_GE(out.identity.elapsedMs, 0);
        // A new id is written exactly when the stored one was missing or malformed and was read.
        const bool makesOne = c.script.read == Step::value && !(c.script.stored && isInstallationId(*c.script.stored))
            && !c.script.randomFails;
        // One entry is expected even for a write that fails, says no or hangs, which also shows
        // that a write is not repeated.
        EXPECT_EQ(out.written, makesOne ? QStringList{made} : QStringList{});
    }
}

TEST(ClientDeviceIdentity, HeaderAndObservation)
{
    ClientDeviceIdentity identity;
    // Without any identity there is nothing to send, so there is no header at all.
    EXPECT_FALSE(identity.header());

    identity.installationId = u"00112233445566778899aabbccddeeff"_qs;
    identity.primary = scopedDeviceIdentity(kRegistry);
    identity.availability = u"available"_qs;
    identity.primaryAvailability = u"available"_qs;
    identity.elapsedMs = 12;
    const auto header = identity.header();
    ASSERT_TRUE(header);
    // Padding is left out, and the decoder below accepts the text without it.
    EXPECT_FALSE(header->contains(u'='));
    const QByteArray decoded = QByteArray::fromBase64(header->toLatin1(), QByteArray::Base64UrlEncoding);
    // The host identity comes first and the installation id second, and the host entry has the
    // same bytes as toJson.
    EXPECT_EQ(
        decoded,
        R"({"version":1,"usage":true,"identities":[)" + identity.primary->toJson()
            + R"(,{"kind":"installation","scope":"app-installation","source":"preferences","id":"00112233445566778899aabbccddeeff"}]})");

    MetricProps props = identity.observation();
    QStringList names;
    for (const auto &[name, value] : props)
        names << name;
    // The order of the properties is fixed, and failureCode is missing as long as no failure is
    // set.
    EXPECT_EQ(names,
              (QStringList{u"kind"_qs, u"scope"_qs, u"source"_qs, u"availability"_qs, u"primaryAvailability"_qs,
                           u"elapsedMs"_qs}));
    EXPECT_EQ(props[0].second.toString(), u"windows"_qs);

    identity.primary.reset();
    identity.failureCode = u"invalid_result"_qs;
    props = identity.observation();
    // Without a host identity the observation describes the installation instead.
    EXPECT_EQ(props[0].second.toString(), u"installation"_qs);
    // Index 5 belonged to elapsedMs above; a failure code is put in before it.
    EXPECT_EQ(props[5].first, u"failureCode"_qs);
    // Every length of id still gives a header without padding.
    for (int length = 16; length <= 20; ++length) {
        // Each extra character adds one byte to the JSON, so five lengths in a row meet all three
        // remainders of a division by 3, including the two that base64 would normally pad.
        identity.installationId = QString(length, u'a');
        EXPECT_FALSE(identity.header()->contains(u'='));
    }
}

} // namespace
} // namespace vx
