// Media id resolution of local files with its measurements, and the caption source a screen
// starts with.
#include "src/media/media_id_resolution.h"

#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;

// Records the measurements a resolution reports. Both lists grow together, so props[i] belongs to
// names[i].
struct Marks {
    QStringList names;
    std::vector<MetricProps> props;
    MarkFunction sink()
    {
        // Captures the object by pointer, so the Marks must outlive every use of the returned
        // function.
        return [this](const QString &name, const MetricProps &p) {
            names << name;
            props.push_back(p);
        };
    }
};

// Gives the first value under the name, or an invalid QVariant when there is none, so isValid()
// tells whether the entry was reported.
QVariant prop(const MetricProps &props, const char *name)
{
    for (const auto &[key, value] : props) {
        if (key == QLatin1String(name))
            return value;
    }
    return {};
}

// Creates missing parent folders, which the "copy/a.mkv" case needs. A failed open ends only this
// helper, not the test that called it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(ResolveMediaId, CopiesOfOneFileMeetOnOneId)
{
    QTemporaryDir dir;
    const QByteArray content = QByteArray(300 * 1024, 'v') + "end";
    writeFile(dir.filePath(u"a.mkv"_qs), content);
    writeFile(dir.filePath(u"copy/a.mkv"_qs), content);
    Marks marks;
    const auto first = runTask(resolveMediaId(dir.filePath(u"a.mkv"_qs), marks.sink()));
    const auto second = runTask(resolveMediaId(dir.filePath(u"copy/a.mkv"_qs), marks.sink()));
    // Must come before the comparison of the two ids: two missing ids would also be equal. It also
    // guards the access through the pointer.
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->startsWith(u"private-content:private-media-content-fingerprint-v1:sha256:"_qs));
    EXPECT_EQ(first, second);
    EXPECT_EQ(marks.names, (QStringList{u"media_id"_qs, u"media_id"_qs}));
    EXPECT_EQ(prop(marks.props[0], "remote"), QVariant(false));
    // The duration differs from run to run, so only its presence is checked.
    EXPECT_TRUE(prop(marks.props[0], "ms").isValid());
}

TEST(ResolveMediaId, FailuresGiveNoIdAndAreMeasuredFirst)
{
    QTemporaryDir dir;
    writeFile(dir.filePath(u"empty.mp4"_qs), {});
    struct Case {
        QString path;
        // An empty start matches any text. It is used where the message is not pinned down,
        // leaving the checks for a non-empty single line.
        const char *errorStart;
    };
    const Case cases[] = {
        {dir.filePath(u"missing.mp4"_qs), ""},
        {dir.filePath(u"empty.mp4"_qs), "MediaIdentityException(media_identity_file_unreadable: empty file)"},
        {dir.path(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        Marks marks;
        EXPECT_FALSE(runTask(resolveMediaId(c.path, marks.sink())));
        // The error is reported before the usual measurement, which still follows. Stopping here
        // on a mismatch keeps props[0] from being read in an empty list.
        ASSERT_EQ(marks.names, (QStringList{u"media_id_error"_qs, u"media_id"_qs}));
        const QString error = prop(marks.props[0], "error").toString();
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(error.contains(u'\n'));
        EXPECT_TRUE(error.startsWith(QString::fromLatin1(c.errorStart))) << error.toStdString();
    }
}

// All twelve combinations of three remembered states, audio and track. The first expected flag is
// true in just two rows, those where the remembered source is absent and the other is there: asr
// without audio but with a track, and track without a track but with audio. With nothing
// remembered it stays false.
TEST(DefaultSource, Table)
{
    using R = RememberedSource;
    struct Row {
        std::optional<R> remembered;
        bool hasAudio;
        bool hasTrack;
        DefaultSource expected;
    };
    const Row rows[] = {
        {R::asr, true, true, {false, false}},        {R::asr, true, false, {false, false}},
        {R::asr, false, true, {true, true}},         {R::asr, false, false, {false, false}},
        {R::track, true, true, {false, true}},       {R::track, false, true, {false, true}},
        {R::track, true, false, {true, false}},      {R::track, false, false, {false, false}},
        {std::nullopt, true, true, {false, true}},   {std::nullopt, false, true, {false, true}},
        {std::nullopt, true, false, {false, false}}, {std::nullopt, false, false, {false, false}},
    };
    for (const Row &row : rows) {
        // The arguments are in a different order from the row: audio, track, then the remembered
        // source. Swapping the two bools would still compile.
        const DefaultSource got = defaultSource(row.hasAudio, row.hasTrack, row.remembered);
        EXPECT_EQ(got, row.expected) << (row.remembered ? rememberedSourceName(*row.remembered).toStdString() : "none")
                                     << " audio=" << row.hasAudio << " track=" << row.hasTrack;
    }
}

TEST(SourcePreference, LocalFilesShareOneKeyAndHaveNoPage)
{
    EXPECT_EQ(playerSourcePreferenceKey(std::nullopt, false), u"file"_qs);
    // With false as the second argument the address makes no difference to the key.
    EXPECT_EQ(playerSourcePreferenceKey(u"https://example.com/v"_qs, false), u"file"_qs);
    // A title alone makes no page, while an address without a title does.
    EXPECT_FALSE(webSourcePageOf(std::nullopt, u"Title"_qs));
    EXPECT_EQ(webSourcePageOf(u"https://example.com/v"_qs, std::nullopt),
              (WebSourcePage{u"https://example.com/v"_qs, std::nullopt}));
}

} // namespace
} // namespace vx
