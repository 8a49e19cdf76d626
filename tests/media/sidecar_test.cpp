/*
 * Runs the sidecar lookup against real temporary folders, and the choice among embedded tracks as
 * a plain function call. Each lookup test fills a folder with touch and then calls discover, which
 * drives the coroutine to its end and lets its exception out for failureCode to read. Later steps
 * reuse the files left by earlier ones, so their order matters.
 */
#include "src/media/sidecar.h"
#include "tests/media/media_test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::failureCode;

const QByteArray kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
const QByteArray kVtt = "WEBVTT\n\n00:03.000 --> 00:04.000\nWorld\n";

// Opening for writing truncates, so touching a path again replaces its content. A failed open ends
// this helper only, not the calling test.
void touch(const QString &path, const QByteArray &bytes = {})
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

std::optional<TrackMaterial> discover(const QString &video, std::optional<QString> language = std::nullopt)
{
    return test::runTask(discoverSidecar(video, QStringLiteral("media-1"), std::move(language), 60));
}

TEST(DiscoverSidecar, FindsTheOneSubtitleFileOfTheSameBaseName)
{
    QTemporaryDir dir;
    const QString video = dir.filePath("Movie.MKV");
    touch(video);
    touch(dir.filePath("movie.srt"), kSrt);
    touch(dir.filePath("Movie.mkv.srt"), kVtt); // another base name
    const auto found = discover(video, QStringLiteral("eng"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->label, "movie.srt");
    // The three-letter code passed in comes back in its two-letter form.
    EXPECT_EQ(found->srcLang, QStringLiteral("en"));
    EXPECT_EQ(found->kind, "lp");
    EXPECT_TRUE(found->id.startsWith("private-sidecar:sidecar-v1:sha256:"));
    ASSERT_EQ(found->cues.size(), 1u);
    EXPECT_EQ(found->cues[0].text, "Hello");

    // Differs from the video's base name in case only, so it counts as a second candidate.
    touch(dir.filePath("MOVIE.vtt"), kVtt);
    EXPECT_FALSE(discover(video)) << "an SRT and a WebVTT file: no choice is made";
}

TEST(DiscoverSidecar, IgnoresLinksDirectoriesAndNamesWithoutExtension)
{
    QTemporaryDir dir;
    const QString video = dir.filePath("clip.mp4");
    touch(video);
    touch(dir.filePath("elsewhere.txt"), kSrt);
    // The link has a matching name and leads to a readable SRT; being a link is all that rules it
    // out.
    ASSERT_TRUE(QFile::link(dir.filePath("elsewhere.txt"), dir.filePath("clip.srt")));
    ASSERT_TRUE(QDir(dir.path()).mkdir("clip.vtt"));
    EXPECT_FALSE(discover(video));

    touch(dir.filePath("noext"));
    touch(dir.filePath("noext.srt"), kSrt);
    EXPECT_FALSE(discover(dir.filePath("noext")));
    EXPECT_FALSE(discover(QStringLiteral("content://media/external/video/12#vx-name=a.mp4")));
    EXPECT_FALSE(discover(dir.filePath("missing-folder/x.mp4")));
}

TEST(DiscoverSidecar, RefusesHugeDirectoriesAndPassesReadFailuresOn)
{
    QTemporaryDir dir;
    const QString video = dir.filePath("v.mkv");
    touch(video);
    touch(dir.filePath("v.srt"), "not a subtitle\n");
    EXPECT_EQ(failureCode([&] { discover(video); }), "subtitle_cue_invalid");
    touch(dir.filePath("v.srt"), kSrt);
    // The video and the SRT are two entries already, so starting at 2 fills the folder to exactly
    // the limit. The hidden file added later is one too many.
    for (int i = 2; i < kSidecarDirectoryMaxEntries; ++i)
        touch(dir.filePath(QStringLiteral("f%1").arg(i)));
    ASSERT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 10000);
    EXPECT_TRUE(discover(video));
    touch(dir.filePath(".hidden"));
    EXPECT_EQ(failureCode([&] { discover(video); }), "sidecar_directory_budget");
}

EmbeddedTextTrack track(int64_t id, const char *language, bool isDefault = false)
{
    EmbeddedTextTrack t;
    t.id = id;
    if (language)
        t.language = QString::fromLatin1(language);
    t.isDefault = isDefault;
    return t;
}

TEST(PreferredEmbeddedTrack, PrefersLanguageThenDefaultThenFirst)
{
    const std::vector<EmbeddedTextTrack> tracks{track(1, "en-US"), track(2, "en"), track(3, "jpn", true)};
    const auto pick = [&](const char *wanted) {
        const auto t = preferredEmbeddedTrack(tracks, wanted ? std::optional<QString>(wanted) : std::nullopt);
        return t ? t->id : 0;
    };
    // The exact tag wins over "en-US", though that track comes first; "en-GB" has no exact match
    // and takes the first English track.
    EXPECT_EQ(pick("en"), 2);
    EXPECT_EQ(pick("en-GB"), 1);
    EXPECT_EQ(pick("ja"), 3);
    EXPECT_EQ(pick(nullptr), 3);
    EXPECT_EQ(pick("de"), 3);
    // With no wanted language and no default flag, list order decides.
    const std::vector<EmbeddedTextTrack> plain{track(4, nullptr), track(5, "fr")};
    EXPECT_EQ(preferredEmbeddedTrack(plain, std::nullopt)->id, 4);
    EXPECT_FALSE(preferredEmbeddedTrack({}, QStringLiteral("en")));
}

} // namespace
} // namespace vx
