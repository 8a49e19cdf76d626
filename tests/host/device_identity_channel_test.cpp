// The host's device-identity channel over the machine id source: the three answer shapes, the
// exact method name, and a value that is the machine id's keyed digest, never the id itself.
#include "host/device_identity_channel.h"

#include "engine/host_channels.h"
#include "platform/device_id/device_id_source.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;

// Each test gets its own folder and its own pair of messengers, so no file or handler carries
// over. The channel under test sits on the host end and the caller on the app end, so each request
// crosses the link as a real one would.
class DeviceIdentityChannelTest : public ::testing::Test {
protected:
    DeviceIdentityChannelTest() { BinaryMessenger::link(host, app); }

    // Opening for writing truncates, so a second call with the same name replaces the content. The
    // local QFile closes on return, which flushes the bytes before the caller reads the path.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // The channel lives for this one call only, while the source is shared, so a test can ask the
    // same source again through a fresh channel.
    MethodResult call(std::shared_ptr<DeviceIdSource> source, const QString &method, ChannelValue arguments = {})
    {
        auto channel = DeviceIdentityChannel(host, std::move(source));
        MethodChannel caller(app, QString::fromLatin1(kDeviceIdentityChannel));
        return runTask(caller.invokeMethod(method, std::move(arguments)));
    }

    // A missing key and a value that is not text both give "<absent>", which keeps them apart from
    // a text that is present but empty, as publisher is below.
    static QString text(const MethodResult &result, const char *key)
    {
        const ChannelValue *value = result.value().find(QString::fromLatin1(key));
        return value && value->as<QString>() ? *value->as<QString>() : QStringLiteral("<absent>");
    }

    QTemporaryDir dir;
    BinaryMessenger host;
    BinaryMessenger app;
};

TEST_F(DeviceIdentityChannelTest, AnswersTheMachineIdsKeyedDigest)
{
    const QByteArray machineId = "0123456789abcdef0123456789abcdef";
    const QString path = writeFile(u"machine-id"_qs, machineId + "\n");
    // The first path does not exist, so the answer also proves that the search goes on to the
    // second.
    auto source = std::make_shared<MachineIdSource>(QStringList{dir.filePath(u"missing"_qs), path});

    const MethodResult result = call(source, u"resolve"_qs);
    ASSERT_TRUE(result.isSuccess());
    const ChannelMap *map = result.value().as<ChannelMap>();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 5u);
    EXPECT_EQ(text(result, "kind"), u"windows"_qs);
    EXPECT_EQ(text(result, "scope"), u"windows-unpackaged"_qs);
    EXPECT_EQ(text(result, "source"), u"registry"_qs);
    EXPECT_EQ(text(result, "publisher"), u""_qs);
    const QString value = text(result, "value");
    EXPECT_EQ(value.size(), 64);
    EXPECT_EQ(value, value.toLower());
    EXPECT_FALSE(value.contains(QString::fromLatin1(machineId)));
    // The file ends in a newline but the expected digest is taken from the bare 32 characters, so
    // the line end must be trimmed before hashing.
    EXPECT_EQ(value, scopedMachineId(machineId));
    EXPECT_NE(value, QString::fromLatin1(QCryptographicHash::hash(machineId, QCryptographicHash::Sha256).toHex()));

    // An argument changes nothing; another machine gives another id.
    EXPECT_EQ(text(call(source, u"resolve"_qs, ChannelValue(u"x"_qs)), "value"), value);
    // The same source object is asked again after its file changed, so an id remembered from the
    // first read would fail here.
    writeFile(u"machine-id"_qs, "fedcba9876543210fedcba9876543210");
    EXPECT_NE(text(call(source, u"resolve"_qs), "value"), value);
}

TEST_F(DeviceIdentityChannelTest, WithoutAMachineIdTheAnswerSaysWhy)
{
    auto none = std::make_shared<MachineIdSource>(QStringList{dir.filePath(u"a"_qs), dir.filePath(u"b"_qs)});
    const MethodResult unsupported = call(none, u"resolve"_qs);
    ASSERT_TRUE(unsupported.isSuccess());
    EXPECT_EQ(unsupported.value().as<ChannelMap>()->size(), 1u);
    EXPECT_EQ(text(unsupported, "availability"), u"unsupported"_qs);

    // A file that exists but holds no usable id is "unavailable", whereas no file at all is
    // "unsupported". The folder below is the other such case: the path is there but yields no id.
    auto garbled = std::make_shared<MachineIdSource>(QStringList{writeFile(u"bad"_qs, "not a machine id")});
    EXPECT_EQ(text(call(garbled, u"resolve"_qs), "availability"), u"unavailable"_qs);
    auto folder = std::make_shared<MachineIdSource>(QStringList{dir.path()});
    EXPECT_EQ(text(call(folder, u"resolve"_qs), "availability"), u"unavailable"_qs);
}

TEST_F(DeviceIdentityChannelTest, OnlyTheExactMethodNameIsAnswered)
{
    auto source = std::make_shared<MachineIdSource>(QStringList{});
    EXPECT_EQ(call(source, u"Resolve"_qs).kind(), MethodResult::Kind::notImplemented);
    EXPECT_EQ(call(source, u"resolve "_qs).kind(), MethodResult::Kind::notImplemented);
}

} // namespace
} // namespace vx
