// What a file's name suggests: one table of names through every rule in its order, the base
// name's cuts, and the dominant script counted by code points.
#include "src/media/local_content_kind.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

struct NameCase {
    std::optional<QString> name;
    const char *kind;
    const char *script;
};

QString repeated(const QString &unit, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

TEST(LocalContentKind, NamesThroughEveryRule)
{
    const std::vector<NameCase> cases = {
        // Nothing to go on.
        {std::nullopt, "unnamed", "none"},
        {u""_qs, "unnamed", "none"},
        {u".mp4"_qs, "unnamed", "none"},
        {u"C:\\Users\\me\\Videos\\ .mkv"_qs, "unnamed", "none"},
        // Recordings, before any later rule.
        {u"VID_20240101_123456.mp4"_qs, "recording", "latin"},
        {u"/home/me/Videos/VID_20240101_123456 S01E02.mp4"_qs, "recording", "latin"},
        {u"img-1234.MOV"_qs, "recording", "latin"},
        {u"GX010123.MP4"_qs, "recording", "latin"},
        {u"RPReplay_Final1690000000.mp4"_qs, "recording", "latin"},
        {u"20240101_123456.mp4"_qs, "recording", "none"},
        {u"2024-01-01 12-30-00.mkv"_qs, "recording", "none"},
        {u"Screen Recording 2024-01-05 at 10.00.00.mov"_qs, "recording", "latin"},
        {u"录屏 2024.mp4"_qs, "recording", "han"},
        {u"zoom_0.mp4"_qs, "recording", "latin"},
        {u"WhatsApp Video 2023-05-01.mp4"_qs, "recording", "latin"},
        // A bracketed group needs an episode number or a quality tag as well.
        {u"[SubGroup] Show Name - 01 (1080p) [ABCD1234].mkv"_qs, "anime_release", "latin"},
        {u"[SubGroup] Show Name [03v2].mkv"_qs, "anime_release", "latin"},
        {u"  [SubGroup] Show Name (BD HEVC FLAC).mkv"_qs, "anime_release", "latin"},
        {u"[SubGroup] Show Name.mkv"_qs, "plain", "latin"},
        {u"[Sub.Group] Show Name - 01.mkv"_qs, "plain", "latin"},
        // White space and digits as the script engine defines them: a no-break space is
        // white space, other scripts' digits are not digits.
        {u"[SubGroup] Show\u00A0-\u00A001.mkv"_qs, "anime_release", "latin"},
        {u"Show S\u0661\u0662E\u0660\u0663.mkv"_qs, "plain", "latin"},
        // Site downloads: an 11-character id in brackets at the end, or a known tool's name.
        {u"Funny cats compilation [dQw4w9WgXcQ].webm"_qs, "web_download", "latin"},
        {u"Some release [x264_x265-a].mkv"_qs, "plain", "latin"},
        {u"Funny cats compilation[dQw4w9WgXcQ].webm"_qs, "plain", "latin"},
        {u"ssstik.io_1700000000000.mp4"_qs, "web_download", "latin"},
        {u"TikTok_user_1.mp4"_qs, "web_download", "latin"},
        // Episodes, also with a year and a quality tag.
        {u"Show.Name.S01E02.2019.1080p.WEB-DL.x264.mkv"_qs, "episode", "latin"},
        {u"Show Name 1x02.mkv"_qs, "episode", "latin"},
        {u"Show EP.05.mp4"_qs, "episode", "latin"},
        {u"Show E05.mp4"_qs, "episode", "latin"},
        {u"Episode 12.mp4"_qs, "episode", "latin"},
        {u"某剧 第十二话.mp4"_qs, "episode", "han"},
        {u"第 12 集.mp4"_qs, "episode", "han"},
        {u"드라마 3화.mp4"_qs, "episode", "hangul"},
        {u"Capítulo 5.mp4"_qs, "episode", "latin"},
        {u"Dizi 12. Bölüm.mp4"_qs, "episode", "latin"},
        // Courses.
        {u"Lecture 3 - Linear Algebra.mp4"_qs, "course", "latin"},
        {u"机器学习 第3讲.mp4"_qs, "course", "han"},
        {u"Python教程.mp4"_qs, "course", "latin"},
        // Release codes: letters of one case, not a stop word, a year or a resolution.
        {u"ABC-123.mp4"_qs, "release_code", "latin"},
        {u"abc-123.mp4"_qs, "release_code", "latin"},
        {u"AbC-123.mp4"_qs, "plain", "latin"},
        {u"HDR-123.mp4"_qs, "plain", "latin"},
        {u"ABC-2020.mp4"_qs, "plain", "latin"},
        {u"ABC-1080.mp4"_qs, "plain", "latin"},
        {u"HDR-123 XYZ-456.mp4"_qs, "release_code", "latin"},
        {u"FC2-PPV-1234567.mp4"_qs, "release_code", "latin"},
        // Movies: a year from 1920 to 2049 and a release tag.
        {u"Movie Title 2019 1080p BluRay x264.mkv"_qs, "movie_release", "latin"},
        {u"Movie Title (1984) h.265.mkv"_qs, "movie_release", "latin"},
        {u"Movie Title 2019.mkv"_qs, "plain", "latin"},
        {u"Movie Title 1919 1080p.mkv"_qs, "plain", "latin"},
        // Scripts.
        {u"東京物語の世界.mp4"_qs, "plain", "kana"},
        {u"中文电影名称.mp4"_qs, "plain", "han"},
        {u"中文电影 1080p x264.mkv"_qs, "plain", "han"},
        {u"abcабв.mp4"_qs, "plain", "cyrillic"},
        {u"Ελληνικά.mp4"_qs, "plain", "other"},
        {u"영화 제목.mp4"_qs, "plain", "hangul"},
        {u"فيلم.mp4"_qs, "plain", "arabic"},
        {u"סרט.mp4"_qs, "plain", "hebrew"},
        {u"ภาพยนตร์.mp4"_qs, "plain", "thai"},
        {u"फिल्म.mp4"_qs, "plain", "devanagari"},
        {u"12345 - 678.mp4"_qs, "plain", "none"},
        // Letters outside the first plane count once each, as one code point.
        {u"𠀀𠀁𠀂 ab.mp4"_qs, "plain", "han"},
    };
    for (const NameCase &c : cases) {
        const std::string label = c.name ? c.name->toStdString() : "(none)";
        EXPECT_EQ(localContentKind(c.name), QString::fromLatin1(c.kind)) << label;
        EXPECT_EQ(localNameScript(c.name), QString::fromLatin1(c.script)) << label;
    }
}

TEST(LocalContentKind, ALoneSurrogateDoesNotHideTheRest)
{
    const QString name = QString(QChar(0xD800)) + u"ABC-123.mp4"_qs;
    EXPECT_EQ(localContentKind(name), u"release_code"_qs);
    EXPECT_EQ(localNameScript(name), u"latin"_qs);
}

TEST(LocalContentKind, FactsCarryTheRulesVersion)
{
    const MetricProps expected
        = {{u"contentKind"_qs, u"episode"_qs}, {u"nameScript"_qs, u"latin"_qs}, {u"contentRules"_qs, 1}};
    EXPECT_EQ(localContentFacts(u"Show S01E01.mkv"_qs), expected);
    const MetricProps unnamed
        = {{u"contentKind"_qs, u"unnamed"_qs}, {u"nameScript"_qs, u"none"_qs}, {u"contentRules"_qs, 1}};
    EXPECT_EQ(localContentFacts(std::nullopt), unnamed);
}

TEST(LocalFileBaseName, SuffixesFoldersAndTheCut)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {u"Show S01E01.mp4.crdownload"_qs, u"Show S01E01"_qs},
        {u"clip.mp4.part.part"_qs, u"clip.mp4"_qs},
        {u"clip.PARTIAL"_qs, u"clip"_qs},
        {u"archive.backup1"_qs, u"archive.backup1"_qs},
        {u"C:\\videos/sub\\  name .mkv"_qs, u"name"_qs},
        // A line break after the extension keeps the extension: the end is the end of the text.
        {u"film.mp4\n"_qs, u"film.mp4"_qs},
        {u"\u00A0film\u3000.mp4"_qs, u"film"_qs},
        {repeated(u"a"_qs, 300) + u".mp4"_qs, repeated(u"a"_qs, 256)},
        {repeated(u"😀"_qs, 300), repeated(u"😀"_qs, 256)},
        // Cut first, then trimmed: the blank at the cut goes.
        {repeated(u"a"_qs, 255) + u" "_qs + repeated(u"b"_qs, 50), repeated(u"a"_qs, 255)},
    };
    for (const auto &[name, base] : cases)
        EXPECT_EQ(localFileBaseName(name), base) << name.left(40).toStdString();
    EXPECT_EQ(localFileBaseName(std::nullopt), QString());
}

} // namespace
} // namespace vx
