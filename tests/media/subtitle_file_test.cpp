/*
 * Tests subtitle reading in three layers: strict UTF-8 decoding, parsing of SRT and WebVTT text,
 * and the file reader that puts a size limit in front of both. Parser tests work on strings in
 * memory, with expectCues for documents that must parse and parseCode for those that must fail
 * with a given code. Reader tests write real files and use readCode in the same way. The decoder
 * keeps a byte-order mark, and the parser is the one to skip it.
 */
#include "src/media/byte_range_source.h"
#include "src/media/subtitle_file.h"
#include "tests/media/media_test_util.h"

#include <QFile>
#include <QStringConverter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::failureCode;

std::string parseCode(const QString &doc)
{
    return failureCode([&] { parseSubtitleFile(doc); });
}

struct Expected {
    int64_t start;
    int64_t end;
    const char *text;
};

// A parse failure is reported with its code and offset and ends the comparison, so the calling
// test goes on to its next document.
void expectCues(const QString &doc, std::initializer_list<Expected> expected)
{
    std::vector<TimedText> cues;
    try {
        cues = parseSubtitleFile(doc);
    } catch (const MediaFormatError &e) {
        ADD_FAILURE() << "failed with " << e.code().toStdString() << " at " << e.offset() << " for:\n"
                      << doc.toStdString();
        return;
    }
    // Has to be fatal: the loop below indexes cues by the expected entries.
    ASSERT_EQ(cues.size(), expected.size()) << doc.toStdString();
    size_t i = 0;
    for (const Expected &e : expected) {
        EXPECT_EQ(cues[i].startMs, e.start) << doc.toStdString();
        EXPECT_EQ(cues[i].endMs, e.end) << doc.toStdString();
        EXPECT_EQ(cues[i].text, QString::fromUtf8(e.text)) << doc.toStdString();
        ++i;
    }
}

TEST(ParseSubtitleFile, ReadsSrtAndWebVttCues)
{
    expectCues("1\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,000\nSecond\n",
               {{1000, 2500, "Hello world"}, {3000, 4000, "Second"}});
    expectCues("1\r\n0:00:01,500 --> 0:00:02,000\r\nCRLF\r\n\r\n\r\n", {{1500, 2000, "CRLF"}});
    expectCues("WEBVTT\n\n00:01.500 --> 00:02.000 align:start\nShort form\n", {{1500, 2000, "Short form"}});
    expectCues(QString(QChar(0xFEFF)) + "WEBVTT - title\n\nid-1\n00:00:01.000 --> 00:00:02.000\n<v Bob>Hi</v>\n",
               {{1000, 2000, "Hi"}});
    // NOTE and STYLE blocks yield no cue. Hours may have more than two digits: 100 h is
    // 360,000,000 ms.
    expectCues("WEBVTT\n\nNOTE a comment\nmore\n\nSTYLE\n::cue {}\n\n100:00:00.000 --> 100:00:01.000\nLate\n",
               {{360000000, 360001000, "Late"}});
    // Blank lines may hold blanks and tabs; cues come back in file order, overlaps and all.
    expectCues("00:00:05,000 --> 00:00:06,000\nB\n \t \n00:00:01,000 --> 00:00:09,000\nA\n",
               {{5000, 6000, "B"}, {1000, 9000, "A"}});
}

TEST(ParseSubtitleFile, WebVttHeaderRules)
{
    EXPECT_EQ(parseCode("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nx\n"),
              "segmented_vtt");
    // The header needs a blank line after it; a timing line directly below is refused.
    EXPECT_EQ(parseCode("WEBVTT\n00:01.000 --> 00:02.000\nx\n"), "subtitle_cue_invalid");
    // Not WebVTT: read as SRT, where the header line is text without a cue.
    EXPECT_EQ(parseCode("WEBVTTX\n\n00:00:01,000 --> 00:00:02,000\nx\n"), "subtitle_cue_invalid");
    // A tab may follow the signature just as a space may; a letter, as in WEBVTTX, may not.
    expectCues("WEBVTT\tx\n\n00:01.000 --> 00:02.000\nx\n", {{1000, 2000, "x"}});
    EXPECT_EQ(parseCode("WEBVTT"), "track_empty");
}

TEST(ParseSubtitleFile, TimingRules)
{
    // A fraction needs exactly three digits, minutes and seconds stop at 59, and the end may not
    // lie before the start. At most one line may stand above the timing line, and a second timing
    // line needs a blank line before it. Twenty-digit hours overflow and are refused, not wrapped
    // round.
    const struct {
        const char *doc;
        const char *code;
    } cases[] = {
        {"1\n00:00:01.5 --> 00:00:02.000\nx\n", "subtitle_cue_invalid"},
        {"WEBVTT\n\n00:00:01.5 --> 00:00:02.000\nx\n", "subtitle_cue_invalid"},
        {"1\n00:60:00,000 --> 01:00:00,000\nx\n", "subtitle_cue_invalid"},
        {"1\n00:00:60,000 --> 00:01:00,000\nx\n", "subtitle_cue_invalid"},
        {"1\n00:00:02,000 --> 00:00:01,000\nx\n", "subtitle_cue_invalid"},
        {"WEBVTT\n\n00:01.000 --> 00:02.000 --> 00:03.000\nx\n", "subtitle_cue_invalid"},
        {"a\nb\n00:00:01,000 --> 00:00:02,000\nx\n", "subtitle_cue_invalid"},
        {"00:00:01,000 --> 00:00:02,000\nx\n00:00:03,000 --> 00:00:04,000\n", "subtitle_cue_invalid"},
        {"1\n99999999999999999999:00:00,000 --> 99999999999999999999:00:01,000\nx\n", "subtitle_cue_invalid"},
        {"", "track_empty"},
        {"\n\n  \n", "track_empty"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseCode(QString::fromUtf8(c.doc)), c.code) << c.doc;
    // Outer blanks are trimmed and either separator is accepted: 3,600,000 + 120,000 + 3,000 + 4.
    EXPECT_EQ(subtitleTimeMs(u" 1:02:03.004 "), 3723004);
    EXPECT_EQ(subtitleTimeMs(u"02:03,004"), 123004);
    EXPECT_EQ(subtitleTimeMs(u":02:03,004"), -1);
    // Without hours the minutes need two digits, though an hour may have just one.
    EXPECT_EQ(subtitleTimeMs(u"2:03,004"), -1);
    EXPECT_EQ(subtitleTimeMs(u"\u0661\u0662:03,004"), -1); // Arabic-Indic digits are not digits here
}

TEST(ParseSubtitleFile, ContinuationZeroLengthAndLoneNumbers)
{
    // A text-only block continues the cue before it.
    expectCues("00:00:01,000 --> 00:00:02,000\nHello\n\nworld\n", {{1000, 2000, "Hello world"}});
    // A zero-length cue takes its continuation with it; the file still reads.
    expectCues("00:00:05,000 --> 00:00:05,000\ngone\n\nalso gone\n\n00:00:06,000 --> 00:00:07,000\nkept\n",
               {{6000, 7000, "kept"}});
    // A lone cue number, then its timing block.
    expectCues("1\n\n00:00:01,000 --> 00:00:02,000\nx\n", {{1000, 2000, "x"}});
    // No earlier cue exists that the stray text could continue.
    EXPECT_EQ(parseCode("1\n\nstray text\n"), "subtitle_cue_invalid");
    // A timing line followed by a blank line: the cue has no text and its continuation is lost.
    expectCues("00:00:01,000 --> 00:00:02,000\n\nlost\n\n00:00:03,000 --> 00:00:04,000\nkept\n",
               {{3000, 4000, "kept"}});
    // Something shaped like a timing line that is not one.
    EXPECT_EQ(parseCode("00:00:01,000 --> 00:00:02,000\nx\n\n00:00:03,5 -> 00:00:04,000\n"), "subtitle_cue_invalid");
    // In WebVTT a block of digits is text, not a cue number.
    expectCues("WEBVTT\n\n00:01.000 --> 00:02.000\nx\n\n42\n", {{1000, 2000, "x 42"}});
    EXPECT_EQ(parseCode("NOTE\n00:00:01,000 --> 00:00:02,000\n"), "subtitle_cue_invalid");
}

TEST(ParseSubtitleFile, CleansCueText)
{
    // Tags are removed before entities are decoded, so an escaped &lt;i&gt; stays visible as text.
    // Control characters become blanks and runs of blanks shrink to one. References to zero or
    // beyond 10FFFF (1114111) vanish, unknown names stay as written, and a "<" that is never
    // closed is plain text.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"&amp; &#233; &#0; &foo; &LT;b&gt;", "& \u00e9 &foo; <b>"},
        {"<b>bold</b> a<b", "bold a<b"},
        {"&#x1F600; &#X41; &#1114112; &#x110000;", "\U0001F600 A"},
        {"&lrm;x&rlm;&nbsp;&quot;&apos;", "\u200ex\u200f \"'"},
        {"{\\an8}top", "top"},
        {"a\x01\x7f"
         "b\tc",
         "a b c"},
        {"line one\nline two", "line one line two"},
        {"&lt;i&gt;shown&lt;/i&gt;", "<i>shown</i>"},
        {"&#xD800;x", "\xED\xA0\x80x"},
    };
    for (const auto &c : cases) {
        const QString doc = QStringLiteral("00:00:01,000 --> 00:00:02,000\n") + QString::fromUtf8(c.in) + u'\n';
        std::vector<TimedText> cues = parseSubtitleFile(doc);
        ASSERT_EQ(cues.size(), 1u) << c.in;
        // A reference to D800 yields a lone surrogate, which fromUtf8 cannot produce from bytes,
        // so the expected string is built from the code unit itself.
        if (QByteArray(c.out).startsWith("\xED"))
            EXPECT_EQ(cues[0].text, QString(QChar(0xD800)) + u'x');
        else
            EXPECT_EQ(cues[0].text, QString::fromUtf8(c.out)) << c.in;
    }
    // Override groups are an SRT matter only.
    expectCues("WEBVTT\n\n00:01.000 --> 00:02.000\n{\\an8}top\n", {{1000, 2000, "{\\an8}top"}});
    // A cue of a zero-width space only is not kept; with nothing else the file is empty.
    EXPECT_EQ(parseCode(QStringLiteral("00:00:01,000 --> 00:00:02,000\n\u200b\n")), "track_empty");
    EXPECT_EQ(parseCode(QStringLiteral("00:00:01,000 --> 00:00:02,000\n<i></i>\n")), "track_empty");
}

// Taking the index modulo 50 keeps the seconds valid for any count. Times repeat after fifty cues,
// which the parser allows; cue 52, for example, runs from 1,000 to 1,500 ms.
QString cueLines(int count)
{
    QString doc;
    for (int i = 0; i < count; ++i)
        doc += QStringLiteral("%1\n00:00:%2,000 --> 00:00:%3,500\nc\n\n")
                   .arg(i + 1)
                   .arg(i % 50, 2, 10, QChar(u'0'))
                   .arg(i % 50, 2, 10, QChar(u'0'));
    return doc;
}

TEST(ParseSubtitleFile, KeepsAtMostTwentyThousandCues)
{
    EXPECT_EQ(parseSubtitleFile(cueLines(20000)).size(), 20000u);
    EXPECT_EQ(parseCode(cueLines(20001)), "track_budget");
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

std::string readCode(const QString &path)
{
    return failureCode([&] { test::runTask(readSubtitleFile(path)); });
}

TEST(ReadSubtitleFile, ReadsUpToTwoMebibytesOfStrictUtf8)
{
    QTemporaryDir dir;
    const QByteArray cue = "00:00:01,000 --> 00:00:02,000\nx\n";
    // The padding forms a last line of blanks, which adds bytes but no cue. The file is exactly at
    // the limit, and one more blank puts it over.
    QByteArray exact = cue + QByteArray(int(kSubtitleFileMaxBytes) - cue.size(), ' ');
    ASSERT_EQ(exact.size(), kSubtitleFileMaxBytes);
    EXPECT_EQ(test::runTask(readSubtitleFile(writeFile(dir, "exact.srt", exact))).size(), 1u);
    EXPECT_EQ(readCode(writeFile(dir, "over.srt", exact + ' ')), "track_budget");

    const auto bom = test::runTask(
        readSubtitleFile(writeFile(dir, "bom.vtt", "\xEF\xBB\xBFWEBVTT\n\n00:01.000 --> 00:02.000\n\xC3\xA9\n")));
    ASSERT_EQ(bom.size(), 1u);
    EXPECT_EQ(bom[0].text, QStringLiteral("\u00e9"));

    // The mark is written as FF FE, and neither byte can occur in UTF-8.
    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    const QByteArray wide = utf16(QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nx\n"));
    EXPECT_EQ(readCode(writeFile(dir, "wide.srt", wide)), "utf8_invalid");
    EXPECT_EQ(readCode(writeFile(dir, "overlong.srt", cue + "\xC0\xAF\n")), "utf8_invalid");
    // A missing file is a file system error and not a format error, so the type is checked here,
    // not a code.
    EXPECT_THROW(test::runTask(readSubtitleFile(dir.filePath("missing.srt"))), FileSystemError);
}

} // namespace
} // namespace vx

namespace vx {
namespace {

TEST(DecodeUtf8Strict, KeepsTheByteOrderMarkAndPointsAtTheFirstBadByte)
{
    EXPECT_EQ(decodeUtf8Strict("\xEF\xBB\xBFx"), QString(QChar(0xFEFF)) + u'x');
    // The offset is that of the first byte of the bad sequence, even when a later byte is what
    // breaks it: E0 80 80 after "a" reports 1. Overlong forms, encoded surrogates, values above
    // 10FFFF and sequences cut off at the end are all refused.
    const struct {
        QByteArray bytes;
        int64_t offset;
    } bad[] = {
        {"ab\x80", 2},           {"\xC0\xAF", 0},     {"a\xE0\x80\x80", 1}, {"\xED\xA0\x80", 0},
        {"\xF4\x90\x80\x80", 0}, {"\xF0\x9F\x98", 0}, {"\xFF", 0},          {"ok\xC3", 2},
    };
    for (const auto &c : bad) {
        try {
            // The second argument is added to the reported offset, so 2 becomes 102.
            decodeUtf8Strict(c.bytes, 100);
            ADD_FAILURE() << c.bytes.toHex().toStdString();
        } catch (const Utf8DecodeError &e) {
            EXPECT_EQ(e.offset(), 100 + c.offset) << c.bytes.toHex().toStdString();
        }
    }
    EXPECT_EQ(decodeUtf8Strict("\xF0\x9F\x98\x80\xE2\x82\xAC"), QStringLiteral("\U0001F600\u20ac"));
}

} // namespace
} // namespace vx
