// Local paths keep every byte of a file name, UTF-8 or not, through the text the program uses.
#include "base/local_path.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(LocalPath, EveryByteSurvivesTheRoundTrip)
{
    const QByteArray names[] = {
        "plain/movie.mkv",
        "\xc3\xa9t\xc3\xa9/\xf0\x9f\x8e\xac.mkv", // valid UTF-8 of every length
        "caf\xe9.mkv", // Latin-1
        "\xff\xfe\x80\xbf", // no UTF-8 at all
        "\xc0\xae\xc1\xbf", // overlong forms
        "\xed\xa0\x80\xed\xbf\xbf", // surrogates written as UTF-8
        "\xf4\x90\x80\x80", // past U+10FFFF
        "ab\xe2\x82", // cut short at the end
        "\xe2\x82x\xe2\x82\xac", // cut short in the middle, then a whole character
    };
    for (const QByteArray &name : names) {
        SCOPED_TRACE(name.toHex().toStdString());
        EXPECT_EQ(localPathBytes(localPathText(name)), name);
    }
    // Valid UTF-8 reads as the usual text, so such paths look and compare as before.
    EXPECT_EQ(localPathText("\xc3\xa9t\xc3\xa9"), QStringLiteral("\u00e9t\u00e9"));
    EXPECT_EQ(localPathBytes(QStringLiteral("\u00e9t\u00e9 \U0001F3AC")), QByteArray("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xac"));
    // A real character whose low half falls in the escape range is not mistaken for a byte.
    const QString astral = QString::fromUcs4(U"\U0001F3AC");
    ASSERT_TRUE(astral.at(1).unicode() >= 0xDC80);
    EXPECT_EQ(localPathBytes(astral), astral.toUtf8());
}

TEST(LocalPath, ArgumentsAndAbsolutePathsKeepTheirBytes)
{
    const char *argv[] = {"vxdev", "tracks", "/media/caf\xe9.mkv"};
    const QStringList arguments = localArguments(3, argv);
    ASSERT_EQ(arguments.size(), 2);
    EXPECT_EQ(localPathBytes(arguments[1]), QByteArray("/media/caf\xe9.mkv"));
    EXPECT_EQ(localPathBytes(absoluteLocalPath(arguments[1])), QByteArray("/media/caf\xe9.mkv"));
    EXPECT_TRUE(absoluteLocalPath(QStringLiteral("a/../b.mkv")).endsWith(QLatin1String("/b.mkv")));

    QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.path()) + "/caf\xe9.mkv";
    FILE *made = std::fopen(file.constData(), "w");
    ASSERT_TRUE(made);
    std::fclose(made);
    EXPECT_TRUE(isLocalFile(localPathText(file)));
    EXPECT_FALSE(isLocalFile(QFile::decodeName(file))) << "Qt's own conversion loses the byte";
    EXPECT_FALSE(isLocalFile(localPathText(QFile::encodeName(dir.path()))));
}

} // namespace
} // namespace vx
