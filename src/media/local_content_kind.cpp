/*
 * Sorts a file name into one content kind and one writing system by text rules alone. Both answers
 * start from the same shortened base name: folders, a download suffix and an extension are cut
 * off, then the rest is trimmed. The kind comes from a chain of yes/no checks in which the first
 * hit wins, so their order is part of the rules. The script comes from counting letters after
 * release tags are taken out, with kana deciding at once. The patterns pass through one translator
 * that gives them script-engine meaning, and they are kept as function-local statics, built on
 * first use.
 */
#include "src/media/local_content_kind.h"

#include "base/ecma_text.h"

#include <QChar>
#include <QRegularExpression>

#include <array>
#include <utility>

namespace vx {

namespace {

constexpr qsizetype kBaseNameMaxCodePoints = 256;

// The white space of script-engine patterns, as the inside of a character class. PCRE's own
// "\s" misses the no-break space and the byte order mark, and its Unicode mode would also make
// "\d" match other scripts' digits, which the naming rules must not.
constexpr char16_t kSpaceClass[]
    = uR"(\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})";

// Turns a pattern written with script-engine meaning into the same pattern for PCRE: "\s"
// becomes the explicit class, and "$" (outside a class) the very end of the text, where PCRE's
// "$" would also match before a final line break.
QRegularExpression ecmaPattern(QStringView pattern, bool ignoreCase = false)
{
    QString out;
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        // An escape is consumed as a pair, so "\[" or "\]" never flips inClass and "\$" stays a
        // literal dollar. Without this, the class in "[^\])]" would seem to end at its escaped
        // bracket.
        if (c == u'\\' && i + 1 < pattern.size()) {
            const QChar next = pattern[i + 1];
            ++i;
            if (next == u's') {
                // Inside a class the characters are added bare, because a second "[" there would
                // be taken as a literal member.
                if (inClass) {
                    out += QStringView(kSpaceClass);
                } else {
                    out += u'[';
                    out += QStringView(kSpaceClass);
                    out += u']';
                }
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (c == u'[' && !inClass)
            inClass = true;
        else if (c == u']' && inClass)
            inClass = false;
        // Within a class "$" is an ordinary character and must be copied as it is.
        if (c == u'$' && !inClass)
            out += QStringLiteral("\\z");
        else
            out += c;
    }
    QRegularExpression re(out,
                          ignoreCase ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
    // The patterns are fixed in the code, so an invalid one is a programming error. In a build
    // without assertions it would simply match nothing.
    Q_ASSERT(re.isValid());
    return re;
}

// The search is unanchored, so a rule that holds only at the start or end of the name must carry
// its own "^" or "$".
bool anyMatches(const std::vector<QRegularExpression> &patterns, const QString &text)
{
    for (const QRegularExpression &re : patterns) {
        if (re.match(text).hasMatch())
            return true;
    }
    return false;
}

// Unpaired surrogates become U+FFFD, one code point for one: PCRE refuses to match text that is
// not valid UTF-16 at all, while no rule here looks for a surrogate.
QString withoutLoneSurrogates(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A proper pair is skipped whole; otherwise its low half would be met next and replaced as
        // if it stood alone.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            text[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return text;
}

// Steps over a surrogate pair as one, so the cut never splits a character: with a count of 2 and
// three emoji of two units each, i ends at 4. A shorter text comes back whole.
QString firstCodePoints(const QString &text, qsizetype count)
{
    qsizetype i = 0;
    for (qsizetype taken = 0; taken < count && i < text.size(); ++taken)
        i += (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ? 2 : 1;
    return text.left(i);
}

// Group 1 is the character before the tag, or empty at the start, so a replacement can put it
// back. The end is only a lookahead: in "1080p.x264" the dot stays available as the boundary
// before "x264", and both tags are found.
const QRegularExpression &technicalTag()
{
    static const QRegularExpression re = ecmaPattern(
        uR"re((^|[^A-Za-z0-9])(2160p|1440p|1080p|1080i|720p|576p|480p|360p|4k|uhd|bluray|blu-ray|bdrip|brrip|bd|web-?dl|webrip|web|hdrip|dvdrip|hdtv|x264|x265|h\.?264|h\.?265|hevc|avc|aac|ac3|eac3|ddp?5\.1|dts(?:-hd)?|truehd|atmos|flac|opus|remux|10bit|8bit|hdr10?|dv|sdr)(?=[^A-Za-z0-9]|$))re",
        true);
    return re;
}

// Accepts 1920 to 1999 and 2000 to 2049, with no digit on either side: "2024" inside "12024" is
// not a year. Letters may touch it.
const QRegularExpression &yearPattern()
{
    static const QRegularExpression re = ecmaPattern(uR"re((?:^|[^0-9])(19[2-9][0-9]|20[0-4][0-9])(?![0-9]))re");
    return re;
}

// Camera prefixes and time stamps count only at the start of the name, and a prefix needs at least
// three digits: "IMG_1234" matches, "IMG_12" does not. The phrases of the last pattern may stand
// anywhere, except "zoom", which must come first.
bool isRecording(const QString &base)
{
    static const std::vector<QRegularExpression> patterns = {
        ecmaPattern(uR"re(^(VID|IMG|PXL|MVI|DSC|DSCF|DJI|GOPR|MOV|video|RPReplay)[_-]?\d{3,})re", true),
        ecmaPattern(uR"re(^G[HX]\d{6})re", true),
        ecmaPattern(uR"re(^RPReplay)re", true),
        ecmaPattern(uR"re(^\d{8}[_-]\d{6})re"),
        ecmaPattern(uR"re(^\d{4}-\d{2}-\d{2}[ _]\d{2}[-.:]\d{2})re"),
        ecmaPattern(
            uR"re(screen ?recording|screenrecord|屏幕录制|录屏|錄屏|螢幕錄影|画面収録|화면 ?녹화|^zoom[_ ]|whatsapp video)re",
            true),
    };
    return anyMatches(patterns, base);
}

// Needs both a leading bracketed group and separate evidence, since either alone is common
// elsewhere. "[Group] Title - 07 [1080p]" has "[Group]" in front and " - 07 " as evidence. The
// group may hold no dot, which keeps a bracketed web address from counting as one.
bool isAnimeRelease(const QString &base)
{
    static const QRegularExpression group = ecmaPattern(uR"re(^\s*\[[^\].]{2,40}\])re");
    static const std::vector<QRegularExpression> evidence = {
        ecmaPattern(uR"re(\s-\s\d{2,3}(v\d)?(\s|$|[\[(]))re"),
        ecmaPattern(uR"re(\[\d{2,3}(v\d)?\])re"),
        ecmaPattern(
            uR"re([\[(](?:[^\])]{0,30}[^A-Za-z0-9\])])?(\d{3,4}p|BD|BDRip|BluRay|WEB|WEB-?DL|WEBRip|HEVC|1080|720)(?![A-Za-z0-9])[^\])]{0,30}[\])])re",
            true),
    };
    return group.match(base).hasMatch() && anyMatches(evidence, base);
}

bool webDownloadName(const QString &base)
{
    static const QRegularExpression videoId = ecmaPattern(uR"re(\s\[([A-Za-z0-9_-]{11})\]\s*$)re");
    static const std::vector<QRegularExpression> sites = {
        ecmaPattern(
            uR"re(y2mate|savefrom|snaptik|ssstik|ssyoutube|snapsave|savetik|musicaldown|getfvid|fdown|yt1s|ytmp4|9xbuddy|x2download)re",
            true),
        ecmaPattern(uR"re(^(tiktok|douyin)[_-])re", true),
    };
    // The id must follow white space and close the name. "Show [1080p-10bit]" also has eleven
    // characters in its brackets, but the tag "1080p" in them turns it down, and the site names
    // are tried next.
    const QRegularExpressionMatch id = videoId.match(base);
    // An eleven-character run of codec tags in brackets is a release's, not a site's video id.
    if (id.hasMatch() && !technicalTag().match(id.captured(1)).hasMatch())
        return true;
    return anyMatches(sites, base);
}

// The boundaries keep numbers from being cut out of longer ones: "2x05" is an episode, while in
// "1920x1080" the "20" follows another digit and fails. Full-width digits are listed by hand
// because "\d" covers ASCII digits only.
bool isEpisode(const QString &base)
{
    static const std::vector<QRegularExpression> patterns = {
        ecmaPattern(uR"re((?:^|[^A-Za-z0-9])S\d{1,2}\s?E\d{1,3}(?![0-9]))re", true),
        ecmaPattern(uR"re((?:^|[^A-Za-z0-9])\d{1,2}x\d{2}(?![0-9A-Za-z]))re", true),
        ecmaPattern(uR"re((?:^|[^A-Za-z0-9])EP[._ -]?\d{1,3}(?![0-9]))re", true),
        ecmaPattern(uR"re((?:^|[^A-Za-z0-9])E\d{2,3}(?![0-9]))re", true),
        ecmaPattern(uR"re((?:^|[^A-Za-z])episode\s?\d{1,3}(?![0-9]))re", true),
        ecmaPattern(uR"re(第\s?[0-9０-９一二三四五六七八九十百零〇两]+\s?[集话話回期])re"),
        ecmaPattern(uR"re(\d{1,4}\s?(화|회|話))re"),
        ecmaPattern(uR"re((?:^|[^A-Za-z])(folge|cap[ií]tulo|episodio|[ée]pisode)\s?\d{1,3})re", true),
        ecmaPattern(uR"re(\d{1,3}\.\s?b[öo]l[üu]m)re", true),
    };
    return anyMatches(patterns, base);
}

// English words must stand free of other letters, so "course" inside "racecourse" does not count,
// while digits may touch them. The Chinese and Korean words match anywhere, as those scripts often
// put no space between words.
bool isCourse(const QString &base)
{
    static const std::vector<QRegularExpression> patterns = {
        ecmaPattern(uR"re((?:^|[^A-Za-z])(lecture|lesson|course|tutorial|webinar|masterclass|workshop)(?![A-Za-z]))re",
                    true),
        ecmaPattern(uR"re(第\s?[0-9０-９一二三四五六七八九十百]+\s?[课課讲講节節])re"),
        ecmaPattern(uR"re(课程|課程|教程|講座|讲座|网课|강의|강좌)re"),
    };
    return anyMatches(patterns, base);
}

// Looks for two to six letters, a hyphen and three to five digits, then drops candidates that have
// an everyday meaning. "ABC-123" passes; "Abc-123" (mixed case), "WEB-1080" (stop word),
// "abc-2021" (year) and "abc-1080" (resolution) do not.
bool releaseCode(const QString &base)
{
    static const QRegularExpression fc2
        = ecmaPattern(uR"re((?:^|[^A-Za-z0-9])FC2[-_ ]?PPV[-_ ]?\d{5,8}(?![0-9]))re", true);
    static const QRegularExpression code
        = ecmaPattern(uR"re((?:^|[^A-Za-z0-9])([A-Za-z]{2,6})-(\d{3,5})(?![0-9A-Za-z]))re");
    // Letters before a hyphen and a number that name a format, a medium, a part or a subject.
    static const QStringList stopWords = {
        "DTS",   "AAC",    "AC",    "DD",     "DDP",  "HDR",  "MPEG", "WEB",    "BD",   "DVD",    "HD",
        "UHD",   "REMUX",  "ATMOS", "FLAC",   "OPUS", "PCM",  "LPCM", "TRUEHD", "EAC",  "BLURAY", "BDRIP",
        "BRRIP", "WEBRIP", "HDRIP", "DVDRIP", "HDTV", "EP",   "CH",   "VOL",    "PART", "CD",     "DISC",
        "ISO",   "LESSON", "UNIT",  "WEEK",   "DAY",  "TEST", "LEC",  "NO",     "TAKE", "CLIP",   "CAM",
        "REC",   "CS",     "MATH",  "PHYS",   "CHEM", "BIO",  "ECON", "HIST",   "ENG",  "STAT",   "COMP",
        "MAT",   "ART",    "MUS",   "PSY",    "LAW",  "MED",
    };
    static const QStringList resolutions = {
        "360", "480", "540", "576", "720", "1080", "1440", "2160", "4320",
    };

    if (fc2.match(base).hasMatch())
        return true;
    // A rejected candidate must not end the search: in "DVD-100 ABC-123" the first is a stop word
    // and the second still decides.
    QRegularExpressionMatchIterator it = code.globalMatch(base);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString letters = m.captured(1);
        const QString digits = m.captured(2);
        const QString upper = letters.toUpper();
        // Codes are taken in all upper or all lower case; mixed case reads as an ordinary word or
        // title.
        if (letters != upper && letters != letters.toLower())
            continue;
        if (stopWords.contains(upper))
            continue;
        if (digits.size() == 4 && yearPattern().match(digits).hasMatch())
            continue;
        if (resolutions.contains(digits))
            continue;
        return true;
    }
    return false;
}

// Year and tag are both required, in any order. The tag list is narrower than technicalTag():
// words such as "web" or "opus" do not count here.
bool isMovieRelease(const QString &base)
{
    static const QRegularExpression tag = ecmaPattern(
        uR"re((?:^|[^A-Za-z0-9])(2160p|1080p|720p|480p|4k|bluray|blu-ray|bdrip|brrip|web-?dl|webrip|hdrip|dvdrip|hdtv|x264|x265|h\.?264|h\.?265|hevc|remux)(?![A-Za-z0-9]))re",
        true);
    return yearPattern().match(base).hasMatch() && tag.match(base).hasMatch();
}

} // namespace

QString localFileBaseName(const std::optional<QString> &name)
{
    static const QRegularExpression downloadSuffix
        = ecmaPattern(uR"re(\.(part|crdownload|download|!ut|tmp|partial)$)re", true);
    static const QRegularExpression extension = ecmaPattern(uR"re(\.[A-Za-z0-9]{1,5}$)re");

    // A missing name is treated like an empty one. Surrogates are repaired first because the
    // suffix patterns below run on this text.
    QString text = withoutLoneSurrogates(name.value_or(QString()));
    // Either slash may separate folders. With neither present both searches give -1, and mid(0)
    // keeps the whole name.
    const qsizetype separator = std::max(text.lastIndexOf(u'\\'), text.lastIndexOf(u'/'));
    text = text.mid(separator + 1);
    // Both patterns end at the end of the text, so each removes at most one suffix.
    text.remove(downloadSuffix);
    // Must come after the download suffix: "Film.mkv.part" loses ".part", then ".mkv". The other
    // way round ".part" would go as the extension and ".mkv" would remain.
    text.remove(extension);
    // The cut comes after the suffixes are removed, since they sit at the end of a long name, and
    // before the trim, which also clears a blank left at the cut.
    return ecma::trimmed(firstCodePoints(text, kBaseNameMaxCodePoints)).toString();
}

// Names often satisfy several checks, so moving one changes answers: "Show.2021.S01E02.1080p.mkv"
// has the year and tag of a movie release but is caught earlier as an episode.
QString localContentKind(const std::optional<QString> &name)
{
    const QString base = localFileBaseName(name);
    if (base.isEmpty())
        return QStringLiteral("unnamed");
    if (isRecording(base))
        return QStringLiteral("recording");
    if (isAnimeRelease(base))
        return QStringLiteral("anime_release");
    if (webDownloadName(base))
        return QStringLiteral("web_download");
    if (isEpisode(base))
        return QStringLiteral("episode");
    if (isCourse(base))
        return QStringLiteral("course");
    if (releaseCode(base))
        return QStringLiteral("release_code");
    if (isMovieRelease(base))
        return QStringLiteral("movie_release");
    return QStringLiteral("plain");
}

QString localNameScript(const std::optional<QString> &name)
{
    QString base = localFileBaseName(name);
    if (base.isEmpty())
        return QStringLiteral("none");
    // Release tags such as 1080p or x264 say nothing about the language of the title.
    base.replace(technicalTag(), QStringLiteral("\\1 "));

    // Whole code points are needed, as a letter outside the basic plane would otherwise be seen as
    // two surrogates without a script.
    const QList<uint> codePoints = base.toUcs4();
    // One kana character outweighs any number of Han ones, because Japanese titles mix the two:
    // "東京の夜" has three Han characters and one Hiragana, and gives "kana".
    for (uint c : codePoints) {
        const QChar::Script script = QChar::script(char32_t(c));
        if (script == QChar::Script_Hiragana || script == QChar::Script_Katakana)
            return QStringLiteral("kana");
    }

    // Counted scripts in the order that breaks ties; the last slot counts every other letter.
    static const std::array<std::pair<QChar::Script, const char *>, 8> scripts = {{
        {QChar::Script_Han, "han"},
        {QChar::Script_Hangul, "hangul"},
        {QChar::Script_Cyrillic, "cyrillic"},
        {QChar::Script_Arabic, "arabic"},
        {QChar::Script_Hebrew, "hebrew"},
        {QChar::Script_Thai, "thai"},
        {QChar::Script_Devanagari, "devanagari"},
        {QChar::Script_Latin, "latin"},
    }};
    std::array<qsizetype, scripts.size() + 1> counts{};
    qsizetype letters = 0;
    for (uint c : codePoints) {
        // Digits, blanks and punctuation carry no vote, so a name like "2019 - 07" ends with no
        // letters and gives "none".
        if (!QChar::isLetter(char32_t(c)))
            continue;
        ++letters;
        const QChar::Script script = QChar::script(char32_t(c));
        // Starts at the extra last slot, where a letter stays if its script is not in the table.
        size_t slot = scripts.size();
        for (size_t i = 0; i < scripts.size(); ++i) {
            if (scripts[i].first == script) {
                slot = i;
                break;
            }
        }
        ++counts[slot];
    }
    if (letters == 0)
        return QStringLiteral("none");
    size_t best = 0;
    // The comparison is strict, so on a tie the earlier slot stays: two Han and two Latin letters
    // give "han". "Other" comes last and loses every tie.
    for (size_t i = 1; i < counts.size(); ++i) {
        if (counts[i] > counts[best])
            best = i;
    }
    return best < scripts.size() ? QString::fromLatin1(scripts[best].second) : QStringLiteral("other");
}

// Pass the name as it came, not a base name: each helper shortens it itself, and a second pass
// could eat part of the title, as "Show.Vol.mkv" becomes "Show.Vol" and then "Show".
MetricProps localContentFacts(const std::optional<QString> &name)
{
    using namespace content_facts_key;
    return {
        {QString::fromLatin1(kContentKind), localContentKind(name)},
        {QString::fromLatin1(kNameScript), localNameScript(name)},
        {QString::fromLatin1(kContentRules), kLocalContentRules},
    };
}

} // namespace vx
