// Metrics: mark lines, unloggable values, the diagnostics log and its trimming, and telemetry codes.
#include "base/metrics.h"
#include "base/state_file_writer.h"

#include "tests/support/fake_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vx;
using vx::test::FakeClock;

namespace {

// Each test gets a fresh folder, clock and Metrics. clock is declared before metrics because
// members are built in that order and metrics is built from it.
class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath(QString::fromLatin1(kDiagnosticsLogName));
        metrics.setLogFile(logPath);
        // Rethrowing lets the handlers sort the error by type. An unloggable value is kept as one
        // text, such as "m.v NaN" for property v of mark m; other standard exceptions leave their
        // message in otherErrors.
        metrics.setErrorSink([this](std::exception_ptr error, const QString &) {
            try {
                std::rethrow_exception(error);
            } catch (const UnloggableMetricValue &e) {
                unloggable.push_back(e.markName + QLatin1Char('.') + e.propertyName + QLatin1Char(' ') + e.kind);
            } catch (const std::exception &e) {
                otherErrors.push_back(QString::fromUtf8(e.what()));
            }
        });
    }

    QStringList logLines()
    {
        // A mark's line may not be in the file yet when mark() returns, so reading waits for the
        // writes to this path first, or the last record could be missing. A log that cannot be
        // opened reads as no lines.
        StateFileWriter::instance().waitForFile(logPath);
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The mark part of the last record: everything after the timestamp.
    QString lastMark()
    {
        // With no lines the index is -1, for which value() gives an empty text, so the test then
        // fails on its comparison instead of reading out of range. The first space ends the
        // timestamp, which holds none itself.
        const QString line = logLines().value(logLines().size() - 1);
        return line.mid(line.indexOf(QLatin1Char(' ')) + 1);
    }

    qint64 logSize()
    {
        StateFileWriter::instance().waitForFile(logPath);
        return QFileInfo(logPath).size();
    }

    QTemporaryDir dir;
    QString logPath;
    FakeClock clock;
    Metrics metrics{clock};
    QStringList unloggable;
    QStringList otherErrors;
};

} // namespace

TEST_F(MetricsTest, MarkWritesOneTimestampedLineAndTellsHookAndListeners)
{
    QStringList hooked;
    int notified = 0;
    // The hook sees the properties as the caller passed them: seven here, without the t and event
    // that the log line adds.
    metrics.setEventHook([&](const QString &name, const MetricProps &props) {
        hooked << name + QLatin1Char(':') + QString::number(props.size());
    });
    QObject::connect(&metrics, &ChangeNotifier::changed, [&] { ++notified; });

    // The t field comes from this clock, while the front of the line carries the local time, so
    // only t can be compared exactly.
    clock.advance(1234);
    metrics.mark(QStringLiteral("media_id"),
                 {{QStringLiteral("ms"), 12},
                  {QStringLiteral("remote"), false},
                  {QStringLiteral("ratio"), 0.5},
                  {QStringLiteral("whole"), 2.0},
                  {QStringLiteral("name"), QStringLiteral("a\"b")},
                  {QStringLiteral("none"), QVariant()},
                  {QStringLiteral("list"), QVariantList{1, QStringLiteral("x")}}});
    EXPECT_EQ(lastMark(),
              QStringLiteral(R"(VXMETRIC {"t":1234,"event":"media_id","ms":12,"remote":false,)"
                             R"("ratio":0.5,"whole":2.0,"name":"a\"b","none":null,"list":[1,"x"]})"));
    EXPECT_EQ(hooked, QStringList{QStringLiteral("media_id:7")});
    EXPECT_EQ(notified, 1);

    // The record starts with the local time: date, "T", time with milliseconds.
    const QString line = logLines().last();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}(\\d{3})? VXMETRIC "))
            .match(line)
            .hasMatch())
        << line.toStdString();
}

TEST_F(MetricsTest, PropertiesNamedTOrEventReplaceThoseFieldsInPlace)
{
    metrics.mark(QStringLiteral("x"),
                 {{QStringLiteral("a"), 1}, {QStringLiteral("t"), 99}, {QStringLiteral("event"), QStringLiteral("y")}});
    EXPECT_EQ(lastMark(), QStringLiteral(R"(VXMETRIC {"t":99,"event":"y","a":1})"));
}

TEST_F(MetricsTest, UnloggableValuesAreWrittenConvertedAndReportedOncePerKey)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Neither NaN nor an infinity has a JSON form, so both are written as null. The report names
    // the kind without the sign: -inf comes out as "m.w Infinity".
    metrics.mark(QStringLiteral("m"), {{QStringLiteral("v"), nan}, {QStringLiteral("w"), -inf}});
    EXPECT_EQ(lastMark(), QStringLiteral(R"(VXMETRIC {"t":0,"event":"m","v":null,"w":null})"));
    metrics.mark(QStringLiteral("m"), {{QStringLiteral("v"), nan}});
    metrics.mark(QStringLiteral("other"), {{QStringLiteral("v"), nan}});

    // A map whose keys are not texts, and a value of some other type: their text forms.
    metrics.mark(QStringLiteral("n"),
                 {{QStringLiteral("map"), QVariant::fromValue(QMap<int, QString>{{1, QStringLiteral("a")}})},
                  {QStringLiteral("bytes"), QByteArray("raw")}});
    EXPECT_TRUE(lastMark().contains(QStringLiteral(R"("bytes":"raw")"))) << lastMark().toStdString();

    // Six unloggable values give five reports: the second m.v is silent because that mark and
    // property were reported already, while other.v is a new pair.
    EXPECT_EQ(unloggable,
              (QStringList{QStringLiteral("m.v NaN"), QStringLiteral("m.w Infinity"), QStringLiteral("other.v NaN"),
                           QStringLiteral("n.map QMap<int,QString>"), QStringLiteral("n.bytes QByteArray")}));
}

TEST_F(MetricsTest, AFailingHookIsReportedAndTheMarkStillWritten)
{
    metrics.setEventHook([](const QString &, const MetricProps &) { throw std::runtime_error("hook broke"); });
    metrics.mark(QStringLiteral("still"));
    EXPECT_EQ(otherErrors, QStringList{QStringLiteral("hook broke")});
    EXPECT_EQ(lastMark(), QStringLiteral(R"(VXMETRIC {"t":0,"event":"still"})"));

    // The broken hook is still set, so here the hook throws and then the sink that is told of it
    // throws as well; mark must let neither error out to its caller.
    metrics.setErrorSink([](std::exception_ptr, const QString &) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(metrics.mark(QStringLiteral("again")));
}

TEST_F(MetricsTest, LogPastTheLimitKeepsItsNewerHalf)
{
    // Fill the file to exactly the limit: it is left alone.
    {
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(kDiagnosticsLogMaxBytes - 100, 'a'));
    }
    metrics.mark(QStringLiteral("p"));
    const qint64 afterFirst = logSize();
    ASSERT_LT(afterFirst, kDiagnosticsLogMaxBytes) << "the test needs a first mark that stays below the limit";
    {
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(QByteArray(kDiagnosticsLogMaxBytes - afterFirst, 'b'));
    }
    ASSERT_EQ(logSize(), kDiagnosticsLogMaxBytes);

    // One more record takes it past the limit: the newer half stays, ending with that record.
    metrics.mark(QStringLiteral("q"));
    // The size is checked within a band around half the limit, since the exact point of the cut
    // may vary a little; neither an untrimmed nor an emptied file falls inside it.
    const qint64 size = logSize();
    EXPECT_GT(size, kDiagnosticsLogMaxBytes / 2 - 10);
    EXPECT_LT(size, kDiagnosticsLogMaxBytes / 2 + 100);
    // The fillers hold no space, so even if the record runs on from filler on the same line,
    // lastMark still cuts at the space after the timestamp.
    EXPECT_TRUE(lastMark().startsWith(QStringLiteral(R"(VXMETRIC {"t":0,"event":"q"})")));
    EXPECT_EQ(metrics.logFile(), logPath);
}

TEST_F(MetricsTest, ExactlyAtTheLimitIsLeftAlone)
{
    // This mark is made to be measured: with the same name and an unmoved clock, the second one
    // has the same JSON text. logSize() waits for the write, so no late append brings the file
    // back once it is removed.
    metrics.mark(QStringLiteral("probe"));
    const qint64 recordSize = logSize();
    QFile::remove(logPath);
    {
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(kDiagnosticsLogMaxBytes - recordSize, 'a'));
    }
    metrics.mark(QStringLiteral("probe"));
    EXPECT_EQ(logSize(), kDiagnosticsLogMaxBytes);
}

TEST_F(MetricsTest, TrimmingNeverSplitsACharacter)
{
    {
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Four-byte characters (two UTF-16 units each) right up to the limit.
        QByteArray text;
        // Four bytes are added at a time, so the text ends at the limit or up to three bytes
        // beyond it, and the mark that follows is sure to cause a trim.
        while (text.size() < kDiagnosticsLogMaxBytes)
            text += "\xF0\x9F\x98\x80";
        file.write(text);
    }
    metrics.mark(QStringLiteral("cut"));
    StateFileWriter::instance().waitForFile(logPath);
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray kept = file.readAll();
    // fromUtf8 turns a stray piece of a character into U+FFFD, so a cut inside one of the
    // four-byte groups would show here.
    EXPECT_FALSE(QString::fromUtf8(kept).contains(QChar::ReplacementCharacter));
}

TEST_F(MetricsTest, ALostFolderStopsFileLoggingQuietly)
{
    const QString folder = dir.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QString::fromLatin1(kDiagnosticsLogName));
    metrics.setLogFile(path);
    int hooked = 0;
    metrics.setEventHook([&](const QString &, const MetricProps &) { ++hooked; });
    metrics.mark(QStringLiteral("before"));
    StateFileWriter::instance().waitForFile(path);
    ASSERT_TRUE(QFile::exists(path));

    ASSERT_TRUE(QDir(folder).removeRecursively());
    metrics.mark(QStringLiteral("after"));
    // Without this wait the append might not have failed yet when the next mark is made, and
    // logFile() could still be set.
    StateFileWriter::instance().waitForFile(path);
    // The failed append is known by the next mark, which logs to the debug output only.
    metrics.mark(QStringLiteral("later"));
    EXPECT_EQ(metrics.logFile(), std::nullopt);
    EXPECT_FALSE(QFile::exists(path));
    // Losing the file costs only the file: the hook ran for all three marks, and the error sink
    // heard nothing.
    EXPECT_EQ(hooked, 3);
    EXPECT_TRUE(otherErrors.isEmpty());
}

TEST(TelemetryCode, AliasesThenShape)
{
    const QString fallback = QStringLiteral("window_failed");
    struct Case {
        std::optional<QString> code;
        QString expected;
    };
    // The first five codes are renamed. They have the accepted shape themselves, so aliases must
    // be looked up before the shape is tested, or they would pass unchanged. Length is accepted up
    // to 64: that many letters pass, 65 give the fallback. The row ending in a newline catches a
    // pattern closed with $, which can match just before a final newline.
    const Case cases[] = {
        {QStringLiteral("maintenance"), QStringLiteral("http_503")},
        {QStringLiteral("track_unavailable"), QStringLiteral("caption_track_unavailable")},
        {QStringLiteral("response_unreadable"), QStringLiteral("job_protocol_invalid")},
        {QStringLiteral("job_response_invalid"), QStringLiteral("job_protocol_invalid")},
        {QStringLiteral("media_identity_response_invalid"), QStringLiteral("job_protocol_invalid")},
        {QStringLiteral("http_502"), QStringLiteral("http_502")},
        {QString(64, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
        {QString(65, QLatin1Char('a')), fallback},
        {QStringLiteral("has blank"), fallback},
        {QStringLiteral("Capital"), fallback},
        {QStringLiteral("dash-ed"), fallback},
        {QStringLiteral("line\n"), fallback},
        {QString(), fallback},
        {std::nullopt, fallback},
    };
    for (const Case &c : cases)
        EXPECT_EQ(telemetryCode(c.code, fallback), c.expected)
            << c.code.value_or(QStringLiteral("<none>")).toStdString();
}
